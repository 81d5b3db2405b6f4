// C++ side of the memory services: the versioner over JSON values, and the
// data-root path text against Python's pathlib on the same inputs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/memory/bitemporal.hpp"
#include "core/memory/paper_recall_service.hpp"
#include "vt/json.hpp"

namespace bt = vt::memory::bitemporal;
namespace pr = vt::memory::paper_recall;
using Json = vt::json::Value;
using std::chrono::days;

namespace {

// Day 0 is 1 January 2025, so day(5) is 6 January. Fixed instants keep the expected times below
// independent of the clock.
bt::Instant day(int n) { return bt::Instant(std::chrono::sys_days(std::chrono::year{2025} / 1 / 1)) + days(n); }

bt::Entries<Json> entries(std::initializer_list<std::pair<std::string, Json>> list) { return {list}; }

// Throws before the base class sees the record, so a refused append leaves no row behind. The
// counter drops once per refusal: with refuse = 2, two appends in a row fail and the third is
// stored.
class RefusingStore : public bt::InMemoryBitemporalStore<Json> {
 public:
  int refuse = 0;  // how many appends to refuse
  void append(bt::RecordPtr<Json> record) override {
    if (refuse > 0) {
      --refuse;
      throw vt::OSError("disk full");
    }
    InMemoryBitemporalStore::append(std::move(record));
  }
};

TEST(Versioner, LateCorrectionOverJsonValues) {
  bt::InMemoryBitemporalStore<Json> store;
  bt::BitemporalVersioner<Json> v(store);
  auto id = entries({{"b", 2}, {"a", nullptr}});
  auto first = v.write_version("register", "org-a", id, entries({{"rate", 10}}), day(0), day(0));
  EXPECT_TRUE(first.created);
  // The same identity in another key order, and 10.0 in place of 10, count as unchanged, so no row
  // is added. The row count of 2 below relies on this.
  EXPECT_FALSE(v.write_version("register", "org-a", entries({{"a", nullptr}, {"b", 2}}), entries({{"rate", 10.0}}),
                               std::nullopt, day(1))
                   .created);
  // A late correction: the new rate holds from day 5 but is only recorded on day 10.
  v.write_version("register", "org-a", id, entries({{"rate", 12}}), day(5), day(10));
  ASSERT_EQ(store.rows().size(), 2u);
  // The first row is closed on both time axes: it stops being valid on day 5 and stops being the
  // recorded belief on day 10.
  EXPECT_EQ(store.rows()[0]->valid_to, day(5));
  EXPECT_EQ(store.rows()[0]->superseded_at, day(10));
  // Identity entries are stored sorted by key, as id was given with "b" first.
  EXPECT_EQ(store.rows()[1]->identity[0].first, "a");
  // The first time asks what was valid then, the second what was recorded by then. Valid on day 7
  // gives 12, since the first row ended on day 5. Known on day 7 gives 10, since the correction
  // came on day 10. Both together give nothing: the 10 row is no longer valid on day 7 and the 12
  // row is not yet recorded.
  EXPECT_EQ(v.as_of("register", "org-a", id, day(7))->content[0].second, 12);
  EXPECT_EQ(v.as_of("register", "org-a", id, std::nullopt, day(7))->content[0].second, 10);
  EXPECT_EQ(v.as_of("register", "org-a", id, day(7), day(7)), nullptr);
}

TEST(Versioner, FailedAppendKeepsACurrentVersionAndRaisesTheFirstError) {
  RefusingStore store;
  bt::BitemporalVersioner<Json> v(store);
  auto id = entries({{"k", "x"}});
  v.write_version("register", "org-a", id, entries({{"n", 1}}), std::nullopt, day(0));
  // Only the append of the new version fails; the one that puts the old content back then goes
  // through.
  store.refuse = 1;
  EXPECT_THROW(v.write_version("register", "org-a", id, entries({{"n", 2}}), std::nullopt, day(3)), vt::OSError);
  auto current = v.current("register", "org-a", id);
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->content[0].second, 1);
  // The old content returns as a row recorded at the time of the failed write, while its validity
  // still starts on day 0.
  EXPECT_EQ(current->recorded_at, day(3));
  EXPECT_EQ(current->valid_from, day(0));

  store.refuse = 2;  // the restoring append is refused too
  try {
    v.write_version("register", "org-a", id, entries({{"n", 3}}), std::nullopt, day(4));
    FAIL() << "no error";
  } catch (const vt::OSError& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
  // The old row was closed before the appends and neither of them succeeded, so no current version
  // is left.
  EXPECT_EQ(v.current("register", "org-a", id), nullptr);
}

TEST(Versioner, ScopesArePartitions) {
  bt::InMemoryBitemporalStore<Json> store;
  bt::BitemporalVersioner<Json> v(store);
  auto id = entries({{"k", 1}});
  auto a = v.write_version("register", "tenant-a", id, entries({{"n", 1}}));
  // A version id given with another tenant's scope must not close the row; the lookup on the next
  // line would return null if it did.
  store.mark_superseded(a.version_id, "tenant-b", day(1), day(1));
  EXPECT_NE(v.current("register", "tenant-a", id), nullptr);
  EXPECT_FALSE(v.retire("register", "tenant-b", id));
  EXPECT_EQ(store.get_versions("register", "tenant-b", id).size(), 0u);
}

// Gives pathlib's answer for each input, one per line in input order. The inputs must hold no line
// break, or lines would no longer match up with inputs.
std::string python_paths(const std::vector<std::string>& inputs) {
  std::string script = "import json, pathlib, sys\nfor p in json.load(open(sys.argv[1])):\n"
                       "    print(str(pathlib.Path(p).expanduser()))\n";
  auto dir = std::filesystem::temp_directory_path();
  // The process id keeps test processes running at the same time from overwriting each other's
  // files.
  auto script_path = dir / ("vt_paths_" + std::to_string(::getpid()) + ".py");
  auto data_path = dir / ("vt_paths_" + std::to_string(::getpid()) + ".json");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before Python opens it. The data file below relies on the same.
  std::ofstream(script_path) << script;
  Json list = Json::array();
  for (const auto& s : inputs) list.push_back(s);
  std::ofstream(data_path) << vt::json::dumps(list);
  FILE* p = ::popen((std::string(VT_PYTHON) + " " + script_path.string() + " " + data_path.string()).c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for Python to end, so the files can be removed afterwards. A pipe that did not
  // open counts as -1 and fails the check as well.
  EXPECT_EQ(p ? ::pclose(p) : -1, 0);
  std::filesystem::remove(script_path);
  std::filesystem::remove(data_path);
  return out;
}

TEST(DataRoot, PathTextMatchesPathlib) {
  ::setenv("HOME", "/home/tester//", 1);
  // The cases cover repeated slashes, "." parts that vanish, ".." parts that stay, and exactly two
  // leading slashes, which pathlib keeps while it reduces three to one. A "~" counts only at the
  // start of the path.
  std::vector<std::string> inputs = {"",           ".",         "./",          "a//b/./c/",    "/a/../b",
                                     "//net/share", "///x//y",  "~",           "~/",           "~/d/./e/",
                                     "~root/x",     "a/~/b",    "./~/x",       "..",           "../x/..",
                                     "/",           "a/./../b", "/tmp/x y/é/", "~//cache//cag"};
  // Runs while HOME is set above, because the child process inherits it and both sides must expand
  // "~" alike.
  std::string expected = python_paths(inputs);
  std::string got;
  for (const auto& in : inputs) got += pr::resolve_path_text(in) + "\n";
  EXPECT_EQ(got, expected);
  ::unsetenv("HOME");
}

TEST(DataRoot, UnknownUserHasNoHome) {
  // An unknown user is an error here, whereas vt::model::expand_user returns such text unchanged.
  EXPECT_THROW(pr::resolve_path_text("~no_such_user_here_42/x"), vt::RuntimeError);
}

TEST(Shelf, RefusesUnsafeOrgIds) {
  // The last id is built with an explicit length, since a plain literal would end at the NUL and
  // become just "a".
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/abs", "a\\b", std::string("a\0b", 3)})
    EXPECT_THROW(pr::DocumentShelf("/tmp", bad), vt::ValueError) << bad;
  EXPECT_NO_THROW(pr::DocumentShelf("/tmp", " acme "));
}

TEST(Shelf, StampTenant) {
  // Null metadata becomes an object holding only the tenant, and a matching org_id passes through.
  // Another tenant's id, or one that is not a string, is refused and not overwritten.
  EXPECT_EQ(pr::stamp_tenant(nullptr, "acme"), Json({{"org_id", "acme"}}));
  EXPECT_EQ(pr::stamp_tenant(Json({{"a", 1}, {"org_id", "acme"}}), "acme"), Json({{"a", 1}, {"org_id", "acme"}}));
  EXPECT_THROW(pr::stamp_tenant(Json({{"org_id", "globex"}}), "acme"), vt::ValueError);
  EXPECT_THROW(pr::stamp_tenant(Json({{"org_id", 1}}), "acme"), vt::ValueError);
  // Metadata of the wrong shape is a TypeError, as opposed to the ValueError for a wrong org_id.
  EXPECT_THROW(pr::stamp_tenant(Json::array(), "acme"), vt::TypeError);
}

}  // namespace
