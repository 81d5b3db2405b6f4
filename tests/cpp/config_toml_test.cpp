// Configuration file search, the TOML reader and the platform settings, at
// the C++ level (the Python module tests drive the host-visible behaviour).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config/settings.hpp"
#include "core/config/toml.hpp"
#include "vt/log.hpp"
#include "vt/model.hpp"
#include "vt/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
namespace cfg = vt::config;
using vt::json::Value;

// A home and a working directory of their own; restores both afterwards.
class Place : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs apart, and a leftover directory with the same id is
    // removed first.
    root_ = fs::temp_directory_path() / ("vt-config-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    home_ = root_ / "home";
    cwd_ = root_ / "work";
    fs::create_directories(home_);
    fs::create_directories(cwd_);
    // Stays empty when HOME is unset, so that TearDown can unset it again instead of setting it to
    // an empty string.
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    setenv("HOME", home_.c_str(), 1);
    saved_cwd_ = fs::current_path();
    fs::current_path(cwd_);
    // The sink captures this fixture, so TearDown must clear it before the object goes away.
    vt::log::set_sink([this](const vt::log::Record& r) { records_.push_back(r); });
  }
  void TearDown() override {
    vt::log::clear_sink();
    // Leaves the temporary tree before it is deleted below.
    fs::current_path(saved_cwd_);
    if (saved_home_)
      setenv("HOME", saved_home_->c_str(), 1);
    else
      unsetenv("HOME");
    fs::remove_all(root_);
  }

  // Writes a file, creating its parent directories and replacing earlier content; the default text
  // is valid TOML.
  fs::path put(const fs::path& p, const std::string& text = "x = 1\n") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p;
  }

  // Builds options whose warn callback stores the text together with the number of log records
  // seen so far, which lets a test tell whether the warning or the log entry came first. The
  // callback points to this fixture.
  cfg::ResolveOptions options() {
    cfg::ResolveOptions o;
    o.packaged_default = (root_ / "packaged.toml").string();
    o.warn = [this](const std::string& text) {
      warnings_.push_back(text);
      logged_at_warning_.push_back(records_.size());
    };
    return o;
  }

  fs::path root_, home_, cwd_, saved_cwd_;
  std::optional<std::string> saved_home_;
  std::vector<vt::log::Record> records_;
  std::vector<std::string> warnings_;
  std::vector<size_t> logged_at_warning_;
};

TEST(PathText, AgreesWithPathlib) {
  const std::vector<std::string> cases = {"", ".", "./", "a", "a/", "a//b", "./a/./b/.", "../a/..", "/", "//", "///",
                                          "//a//b/", "///a", "/./a", "a/./../b", "~/x/"};
  // The [:-1] drops the piece after the final newline. The empty path, which is the first case,
  // still arrives as a blank line and prints as ".".
  std::string prog = "import pathlib, sys\nfor line in sys.stdin.read().split('\\n')[:-1]:\n"
                     "    print(str(pathlib.PurePosixPath(line)))\n";
  std::string input, got;
  for (const auto& c : cases) {
    input += c + "\n";
    got += cfg::path_text(c) + "\n";
  }
  vt::subprocess::Options opts;
  opts.stdin_data = input;
  vt::subprocess::Result r;
  try {
    r = vt::subprocess::run({VT_PYTHON, "-c", prog}, opts);
  } catch (const vt::Error&) {
    // An interpreter that cannot be started skips the test, whereas a script that fails is an
    // error.
    GTEST_SKIP() << "host interpreter not found at " << VT_PYTHON;
  }
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(got, r.out);
}

// Files are added from the lowest priority to the highest, and each new one must win over those
// already there: packaged default, the veltrane and then the corvel directory under the home, and
// last the working directory.
TEST_F(Place, SearchOrder) {
  auto o = options();
  EXPECT_EQ(cfg::resolve_toml_path(o), std::nullopt);  // packaged default missing too
  put(root_ / "packaged.toml");
  EXPECT_EQ(cfg::resolve_toml_path(o), (root_ / "packaged.toml").string());
  put(home_ / ".config/veltrane/corvel.toml");
  EXPECT_EQ(cfg::resolve_toml_path(o), (home_ / ".config/veltrane/corvel.toml").string());
  put(home_ / ".config/corvel/corvel.toml");
  EXPECT_EQ(cfg::resolve_toml_path(o), (home_ / ".config/corvel/corvel.toml").string());
  put(cwd_ / "corvel.toml");
  EXPECT_EQ(cfg::resolve_toml_path(o), (cwd_ / "corvel.toml").string());
  EXPECT_TRUE(warnings_.empty());
  EXPECT_TRUE(records_.empty());
}

TEST_F(Place, LegacyWarnsBeforeItLogs) {
  auto o = options();
  put(root_ / "packaged.toml");
  // The old name in the working directory still wins over the packaged default.
  auto legacy = put(cwd_ / "veltrane.toml").string();
  EXPECT_EQ(cfg::resolve_toml_path(o), legacy);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(logged_at_warning_[0], 0u);  // nothing logged yet when the warning went out
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].logger, "core.config.toml");
  EXPECT_EQ(records_[0].level, vt::log::Level::Warning);
  EXPECT_EQ(records_[0].message,
            "Config resolved via the deprecated 'veltrane.toml' name at " + legacy + "; rename it to 'corvel.toml'.");
  // A warning turned into an error stops the search there.
  o.warn = [](const std::string&) { throw vt::RuntimeError("warnings are errors"); };
  // The exception leaves before the log call is reached, so the record count stays at one.
  EXPECT_THROW(cfg::resolve_toml_path(o), vt::RuntimeError);
  EXPECT_EQ(records_.size(), 1u);
}

TEST_F(Place, ExplicitPath) {
  auto o = options();
  put(cwd_ / "corvel.toml");
  // An explicit path is final: although corvel.toml exists in the working directory, the search
  // does not fall back to it.
  o.path = "~/a/../missing.toml";
  try {
    cfg::resolve_toml_path(o);
    FAIL();
  } catch (const cfg::ConfigurationError& e) {
    // Expanded and tidied as pathlib would show it; ".." is kept.
    EXPECT_EQ(std::string(e.what()), "Config TOML not found: " + home_.string() + "/a/../missing.toml");
    // Nothing was parsed, so there is no parser text; LoadErrors shows the other case.
    EXPECT_TRUE(e.parser_error().empty());
  }
  // Caught as the framework's configuration error too.
  EXPECT_THROW(cfg::resolve_toml_path(o), vt::taskloom::ConfigurationError);
  o.path = "./corvel.toml";
  // The leading "./" is dropped, but the path stays relative.
  EXPECT_EQ(cfg::resolve_toml_path(o), "corvel.toml");
}

TEST_F(Place, LoadErrors) {
  try {
    cfg::load_toml("missing.toml");
    FAIL();
  } catch (const cfg::ConfigurationError& e) {
    EXPECT_STREQ(e.what(), "TOML file not found: missing.toml");
  }
  try {
    // A directory exists but cannot be read as a file, so this is a FileReadError carrying the
    // system's error number, unlike the missing file above.
    cfg::load_toml(cwd_.string());
    FAIL();
  } catch (const cfg::FileReadError& e) {
    EXPECT_EQ(e.error_number(), EISDIR);
    EXPECT_EQ(e.path(), cwd_.string());
  }
  // The array is never closed, so the parser fails and its own text, with the position, becomes
  // the tail of the message.
  put(cwd_ / "bad.toml", "a = 1\nb = [1,\n");
  try {
    cfg::load_toml("bad.toml");
    FAIL();
  } catch (const cfg::ConfigurationError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid TOML in bad.toml: " + e.parser_error());
    EXPECT_NE(e.parser_error().find("(at line "), std::string::npos);
  }
}

TEST_F(Place, TableKeepsDocumentOrderAndTypes) {
  // The keys run z, b, a so that sorting would show. In JSON, dates and times become strings: the
  // half second is written with six digits, and the offset is kept rather than converted to UTC.
  put(cwd_ / "doc.toml", "z = 1\n[b]\ny = 1979-05-27T07:32:00.5+05:30\nx = 07:32:00\n[a]\nw = 1979-05-27\n");
  cfg::TomlTable t = cfg::load_toml("doc.toml");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].first, "z");
  EXPECT_EQ(t[1].first, "b");
  EXPECT_EQ(t[2].first, "a");
  EXPECT_EQ(cfg::to_json(t).dump(), R"({"z":1,"b":{"y":"1979-05-27T07:32:00.500000+05:30","x":"07:32:00"},"a":{"w":"1979-05-27"}})");
}

TEST_F(Place, SettingsLoadFromTheSearch) {
  auto o = options();
  // No file exists yet, not even the packaged one, so the source is empty and the values are the
  // schema's defaults, with data_dir under the test's own HOME.
  cfg::Loaded none = cfg::load_vt_config(o);
  EXPECT_EQ(none.source, std::nullopt);
  EXPECT_EQ(none.values, vt::model::defaults(cfg::vt_config_schema()));
  EXPECT_EQ(none.values["data_dir"], home_.string() + "/.corvel");
  // The quoted "3" is converted to the integer the schema asks for.
  put(cwd_ / "corvel.toml", "[swarm]\nmax_parallelism = \"3\"\n");
  cfg::Loaded found = cfg::load_vt_config(o);
  EXPECT_EQ(found.source, (cwd_ / "corvel.toml").string());
  EXPECT_EQ(found.values["swarm"]["max_parallelism"], 3);
  // Replaces the same file; a negative value is refused with an exception, not swapped for the
  // default.
  put(cwd_ / "corvel.toml", "[swarm]\nmax_parallelism = -1\n");
  EXPECT_THROW(cfg::load_vt_config(o), vt::model::ValidationError);
}

TEST(Settings, PackagedDefaultsMatchTheSchema) {
  cfg::TomlTable t = cfg::load_toml(std::string(VT_SOURCE_DIR) + "/src/core/config/resources/default_corvel.toml");
  // The shipped file must spell out exactly the schema's defaults, so a default changed in one
  // place has to be changed in the other.
  EXPECT_EQ(vt::model::validate(cfg::vt_config_schema(), cfg::to_json(t)), vt::model::defaults(cfg::vt_config_schema()));
}

TEST(Settings, DerivedPaths) {
  // The trailing slash of the base is not doubled, a relative base gives a relative result, and an
  // unknown name raises KeyError.
  EXPECT_EQ(cfg::derived_path("/srv/corvel/", "deep_agent_checkpoint_db_path"), "/srv/corvel/deep_agent/checkpoints.duckdb");
  EXPECT_EQ(cfg::derived_path("rel", "swarm_state_dir"), "rel/swarm");
  EXPECT_THROW(cfg::derived_path("/x", "nope"), vt::KeyError);
}

}  // namespace
