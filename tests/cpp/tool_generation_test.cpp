// Tool generation's pure C++: the hardening rules over hand-built node views,
// the secret detectors, the fixed texts, the manifest digest and decisions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "core/tool_generation/aspects.hpp"
#include "core/tool_generation/execution.hpp"
#include "core/tool_generation/hardening.hpp"
#include "core/tool_generation/manifest.hpp"
#include "core/tool_generation/policy.hpp"
#include "core/tool_generation/texts.hpp"
#include "vt/errors.hpp"
#include "vt/log.hpp"

namespace hd = vt::toolgen::hardening;
using hd::NodeKind;
using hd::NodeView;

namespace {

NodeView import_of(std::vector<std::string> names, int line) {
  NodeView v;
  v.kind = NodeKind::Import;
  v.names = std::move(names);
  v.line = line;
  return v;
}

NodeView call(NodeView::Callee c, std::string name, std::string attr, std::vector<bool> shell, int line) {
  NodeView v;
  v.kind = NodeKind::Call;
  v.callee = c;
  v.callee_name = std::move(name);
  v.callee_attr = std::move(attr);
  v.keyword_shell_true = std::move(shell);
  v.line = line;
  return v;
}

NodeView named(NodeKind k, std::string ident, int line) {
  NodeView v;
  v.kind = k;
  v.ident = std::move(ident);
  v.line = line;
  return v;
}

std::vector<std::string> rules_of(const std::vector<hd::Finding>& f) {
  std::vector<std::string> out;
  for (const auto& x : f) out.push_back(x.rule_id);
  return out;
}

}  // namespace

TEST(HardeningRules, FollowNodeOrderAndShapes) {
  std::vector<NodeView> tree{
      import_of({"os", "os.path", "json", "subprocess.x"}, 1),
      named(NodeKind::ImportFrom, "", 2),
      named(NodeKind::ImportFrom, "pickle.x", 3),
      call(NodeView::Callee::Name, "eval", "", {false, true, true}, 4),
      call(NodeView::Callee::NameDotAttr, "subprocess", "Popen", {}, 5),
      call(NodeView::Callee::NameDotAttr, "subprocess", "popen", {}, 6),
      call(NodeView::Callee::NameDotAttr, "os", "Popen", {}, 7),
      call(NodeView::Callee::Other, "", "", {}, 8),
      named(NodeKind::Attribute, "__dict__", 9),
      named(NodeKind::Name, "___", 10),
      named(NodeKind::Name, "____", 11),
      NodeView{},
  };
  std::vector<hd::Finding> out;
  hd::check_tree(tree, out);
  EXPECT_EQ(rules_of(out), (std::vector<std::string>{"banned_import.os", "banned_import.os", "banned_import.subprocess",
                                                     "banned_import.pickle", "banned_call.eval", "shell_true",
                                                     "shell_true", "banned_call.subprocess.Popen", "dunder_access",
                                                     "dunder_access"}));
  EXPECT_EQ(out[1].message, "import of 'os.path' is not allowed");
  EXPECT_EQ(out[3].message, "import from 'pickle.x' is not allowed");
  EXPECT_EQ(out[4].message, "use of eval() is not allowed");
  EXPECT_EQ(out[7].message, "use of subprocess.Popen() is not allowed");
  EXPECT_EQ(out[8].message, "access to dunder attribute '__dict__' is not allowed");
  EXPECT_EQ(out[9].message, "reference to dunder name '____' is not allowed");
  EXPECT_EQ(*out[9].line, 11);
  EXPECT_EQ(hd::banned_calls().size(), 10u);
  EXPECT_EQ(hd::dangerous_modules().size(), 16u);
  EXPECT_EQ(hd::banned_attr().size(), 11u);
}

TEST(HardeningRules, SecretsCountLinesInBytes) {
  std::vector<hd::Finding> out;
  hd::check_secrets("é = 1\n# ü\nk = 'AKIAABCDEFGHIJKLMNOP'; password = 'abcd'\n-----BEGIN EC PRIVATE KEY-----", out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(rules_of(out), (std::vector<std::string>{"secret.aws_key", "secret.hardcoded_secret", "secret.private_key"}));
  EXPECT_EQ(*out[0].line, 3);
  EXPECT_EQ(*out[1].line, 3);
  EXPECT_EQ(*out[2].line, 4);
  EXPECT_EQ(hd::unparseable("", std::nullopt).message, "syntax error");
  EXPECT_FALSE(hd::unparseable("x", std::nullopt).line.has_value());
}

TEST(ToolTexts, FixedLengthsAndNames) {
  vt::toolgen::PrimeInput in;
  EXPECT_EQ(vt::toolgen::prime(in).size(), 300u + std::string("(input: dict) -> :").size() + 4 + 3 + 3 + 14);
  EXPECT_EQ(vt::toolgen::repair_prompt("", "").size(), 115u);
  EXPECT_EQ(vt::toolgen::stub("n", std::nullopt).size(), 152u + 4 + 9);
  EXPECT_THROW(vt::toolgen::stub("a\nb", std::nullopt), vt::ValueError);
  EXPECT_TRUE(vt::toolgen::valid_tool_name(std::string(64, 'a')));
  EXPECT_FALSE(vt::toolgen::valid_tool_name(std::string(65, 'a')));
  EXPECT_FALSE(vt::toolgen::valid_tool_name("abc\n"));
  EXPECT_FALSE(vt::toolgen::valid_tool_name(""));
  EXPECT_EQ(vt::toolgen::strip_fences("```python\nx\n```"), "x");
}

TEST(ToolManifest, CanonicalDigest) {
  vt::json::Value m = vt::json::Value::object();
  m["name"] = "echo";
  m["description"] = "Echo";
  m["data_source"] = nullptr;
  m["operation"] = "read";
  m["parameters"] = {{"text", "str"}};
  m["returns"] = "dict";
  m["code_sha256"] = "59c9c3e2194dac842c51cbc9636d7dfa6ee5ba9128999ee856b2e64bd7497a2f";
  m["schema_version"] = 1;
  EXPECT_EQ(vt::toolgen::canonical_json(m),
            "{\"code_sha256\":\"59c9c3e2194dac842c51cbc9636d7dfa6ee5ba9128999ee856b2e64bd7497a2f\",\"data_source\":"
            "null,\"description\":\"Echo\",\"name\":\"echo\",\"operation\":\"read\",\"parameters\":{\"text\":\"str\"},"
            "\"returns\":\"dict\",\"schema_version\":1}");
  EXPECT_EQ(vt::toolgen::manifest_digest(m), "fe8cd39fae3defa8f275a3d4b6c5d0be6728d848149f74e659770bf5bd54328b");
}

TEST(ToolPolicy, DecisionOrder) {
  vt::toolgen::PolicyRules r;
  r.deny = {"d"};
  r.wrap = {{"w", "guard"}, {"both", "g"}};
  r.constrained = {"c", "both"};
  EXPECT_EQ(vt::toolgen::decide(r, "d").action, vt::toolgen::Action::Withhold);
  EXPECT_EQ(vt::toolgen::decide(r, "both").wrapper, "g");
  EXPECT_EQ(vt::toolgen::decide(r, "c").action, vt::toolgen::Action::Constrain);
  EXPECT_EQ(vt::toolgen::decide(r, "x").action, vt::toolgen::Action::Allow);
  r.allow = {"x"};
  EXPECT_EQ(vt::toolgen::decide(r, "w").action, vt::toolgen::Action::Withhold);
  EXPECT_EQ(vt::toolgen::decide(r, "x").action, vt::toolgen::Action::Allow);
}

TEST(ToolAspects, KeywordsAndEntities) {
  auto a = vt::toolgen::extract_aspects("COUNT in MySQL, limit=5 limit: 6 x=1");
  EXPECT_EQ(a.data_sources, (std::vector<std::string>{"mysql"}));
  EXPECT_EQ(a.operations, (std::vector<std::string>{"count"}));
  ASSERT_EQ(a.entities.size(), 2u);
  EXPECT_EQ(a.entities[0], (std::pair<std::string, std::string>{"limit", "6"}));
}

TEST(ToolExecutor, NothingRunsWithoutACompleteSandbox) {
  std::vector<std::string> warnings;
  vt::log::set_sink([&](const vt::log::Record& r) {
    if (r.level == vt::log::Level::Warning && r.logger == "core.tool_generation.execution") warnings.push_back(r.message);
  });
  vt::toolgen::ExecutorConfig cfg;
  cfg.python = "/bin/false";  // never started
  cfg.child_module = "/nonexistent/_sandbox_exec.so";
  struct Case {
    vt::toolgen::SandboxSupport support;
    std::optional<bool> bwrap;
    std::string reason;
  };
  std::vector<Case> cases{
      {{false, 7, true, "/usr/bin/bwrap", true}, std::nullopt, "sandbox unavailable: seccomp is not available"},
      {{true, 0, false, "", true}, std::nullopt, "sandbox unavailable: neither Landlock nor bubblewrap is available"},
      {{true, 0, true, "/usr/bin/bwrap", true}, false,
       "sandbox unavailable: neither Landlock nor bubblewrap is available"},
      {{true, 7, false, "", true}, true, "sandbox unavailable: bubblewrap does not run here"},
      {{true, 7, true, "/usr/bin/bwrap", false}, std::nullopt,
       "sandbox unavailable: seccomp cannot hand thread creation to a supervisor here"},
  };
  for (const auto& c : cases) {
    cfg.bwrap = c.bwrap;
    for (int i = 0; i < 2; ++i) {
      auto out = vt::toolgen::execute(cfg, "def f(i): return 1", "f", 1, c.support);
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.error, c.reason);
      EXPECT_EQ(out.mode, "sandbox_isolated");
    }
  }
  // One WARNING per kind of refusal, however often it recurs.
  EXPECT_EQ(warnings, (std::vector<std::string>{"sandbox unavailable: seccomp is not available",
                                                "sandbox unavailable: neither Landlock nor bubblewrap is available",
                                                "sandbox unavailable: bubblewrap does not run here",
                                                "sandbox unavailable: seccomp cannot hand thread creation to a "
                                                "supervisor here"}));
  vt::log::clear_sink();
  cfg.bwrap = std::nullopt;
  EXPECT_EQ(vt::toolgen::sandbox_unavailable_reason(cfg, {true, 0, true, "/usr/bin/bwrap", true}), std::nullopt);
  EXPECT_EQ(vt::toolgen::sandbox_unavailable_reason(cfg, {true, 3, false, "", true}), std::nullopt);
  // Asking for less than the kernel offers: down to none, which needs bubblewrap.
  cfg.landlock_abi = 0;
  EXPECT_EQ(vt::toolgen::sandbox_unavailable_reason(cfg, {true, 7, false, "", true}),
            "sandbox unavailable: neither Landlock nor bubblewrap is available");
  EXPECT_EQ(vt::toolgen::sandbox_unavailable_reason(cfg, {true, 7, true, "/usr/bin/bwrap", true}), std::nullopt);
  cfg.landlock_abi = 9;  // never more
  EXPECT_EQ(vt::toolgen::effective_landlock_abi(cfg, {true, 2, false, "", true}), 2);
}

// A work folder is removed whatever the tool left in it, under a low
// descriptor limit and far past PATH_MAX, without following a link out.
TEST(ToolExecutor, RemovesAnyWorkFolder) {
  namespace fs = std::filesystem;
  fs::path base = fs::temp_directory_path() / ("vt-remove-test-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "work");
  fs::path outside = base / "keep.txt";
  { std::FILE* f = std::fopen(outside.c_str(), "w"); std::fputs("keep", f); std::fclose(f); }
  fs::path root = base / "work";
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::symlinkat(outside.c_str(), fd, "link"), 0);
  ASSERT_EQ(::symlinkat(base.c_str(), fd, "link-to-folder"), 0);
  ASSERT_EQ(::mkfifoat(fd, "fifo", 0600), 0);
  ASSERT_EQ(::mkdirat(fd, "locked", 0), 0);
  ASSERT_EQ(::mkdirat(fd, "readonly", 0700), 0);
  int ro = ::openat(fd, "readonly", O_RDONLY | O_DIRECTORY);
  ::close(::openat(ro, "file", O_CREAT | O_WRONLY, 0600));
  ::fchmod(ro, 0500);
  ::close(ro);
  for (int i = 0; i < 3000; ++i) {  // 6000 characters of path, one descriptor at a time
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(next, 0);
    ::close(fd);
    fd = next;
  }
  ::close(::openat(fd, "bottom", O_CREAT | O_WRONLY, 0600));
  ::close(fd);

  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low{16, saved.rlim_max};
  ::setrlimit(RLIMIT_NOFILE, &low);
  std::string why = vt::toolgen::remove_tree(root);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(why, "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(vt::toolgen::remove_tree(root), "");  // already gone: nothing to do
  fs::remove_all(base);
}
