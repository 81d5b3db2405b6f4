#include "taskloom/agents/tools/git_tool.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "vt/errors.hpp"
#include "vt/git_guard.hpp"
#include "vt/http.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"
#include "vt/tool_run.hpp"

namespace vt::taskloom::git {

namespace {

namespace fs = std::filesystem;
using vt::json::Value;

constexpr const char* kOperations = "status, log, diff, show, branches, current_branch";

[[noreturn]] void bad_ref(const std::string& ref, const std::string& why) {
  throw vt::ValueError("git_operations: ref " + vt::py::repr_str(ref) + " is not a revision (" + why + ")");
}

// A revision expression (HEAD~1, main..feature/x, a sha, v1^{tree},
// HEAD:README.md), never an option and never a file: git diff compares two
// plain files when one of its words names a path outside the repository.
void check_ref(const std::string& ref) {
  if (ref.empty()) bad_ref(ref, "empty");
  if (ref.front() == '-') bad_ref(ref, "it starts with '-'");
  if (ref.front() == '/') bad_ref(ref, "it starts with '/'");
  for (unsigned char c : ref)
    if (c < 0x20 || c == 0x7F || c == ' ') bad_ref(ref, "spaces and control characters have no place in one");
  for (const auto& part : vt::text::split(ref, "/"))
    if (part == "..") bad_ref(ref, "'..' as a path step");
}

bool within(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // the empty last step of "/a/"
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (auto& line : vt::text::split(text, "\n"))
    if (!line.empty()) out.push_back(line);
  return out;
}

struct Layout {
  fs::path top, git_dir;
  std::string refusal;  // empty when the layout may be read
};

// Every file git reads for these operations must be the repository's own:
// its .git a plain folder right under the work tree, no other common
// folder, no borrowed objects, no link out of it. A linked worktree or a
// submodule checkout (a gitfile) is refused with the rest.
Layout check_layout(const fs::path& start, const std::string& inside, const std::string& top_s,
                    const std::string& git_dir_s, const std::string& common_s) {
  Layout l;
  std::error_code ec;
  l.top = fs::canonical(top_s, ec);
  if (ec) return {{}, {}, "cannot resolve its work tree " + top_s + ": " + ec.message()};
  l.git_dir = fs::canonical(git_dir_s, ec);
  if (ec) return {{}, {}, "cannot resolve its git directory " + git_dir_s + ": " + ec.message()};
  const fs::path common = fs::canonical(common_s, ec);
  if (ec) return {{}, {}, "cannot resolve its common directory " + common_s + ": " + ec.message()};
  const fs::path dot_git = l.top / ".git";
  struct stat st {};
  const bool has_dot_git = ::lstat(dot_git.c_str(), &st) == 0;
  if (has_dot_git && S_ISLNK(st.st_mode)) {
    l.refusal = dot_git.string() + " is a symbolic link (to " + l.git_dir.string() + ")";
  } else if (has_dot_git && S_ISREG(st.st_mode)) {
    l.refusal = dot_git.string() + " is a gitfile naming " + l.git_dir.string() +
                " (linked worktrees and submodule checkouts are not read)";
  } else if (l.git_dir != dot_git) {
    l.refusal = "its work tree " + l.top.string() + " is not the folder of its git directory " +
                l.git_dir.string() + " (core.worktree)";
  } else if (inside != "true" || !within(l.top, start)) {
    l.refusal = start.string() + " is not inside its work tree " + l.top.string();
  } else if (common != l.git_dir) {
    l.refusal = "its git directory takes its objects and refs from " + common.string() + " (commondir)";
  }
  if (!l.refusal.empty()) return l;
  // A link inside .git would have git read another file as the repository's
  // own (packed-refs prints a line it cannot parse). Hooks never run and
  // submodules are never entered, so their folders are not looked at.
  fs::recursive_directory_iterator it(l.git_dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const bool link = it->is_symlink(entry_ec);
    if (!link) {
      const auto name = it->path().filename();
      if (it.depth() == 0 && (name == "hooks" || name == "modules")) it.disable_recursion_pending();
      continue;
    }
    const fs::path target = fs::weakly_canonical(it->path(), entry_ec);
    if (entry_ec || !within(l.top, target)) {
      l.refusal = it->path().string() + " is a symbolic link to " +
                  (entry_ec ? std::string("a path it cannot resolve") : target.string()) + ", outside the repository";
      return l;
    }
  }
  if (ec) {
    l.refusal = "cannot read its git directory " + l.git_dir.string() + ": " + ec.message();
    return l;
  }
  {
    std::ifstream alternates(l.git_dir / "objects" / "info" / "alternates");
    std::string line;
    while (alternates && std::getline(alternates, line)) {
      const std::string t = vt::text::strip(line);
      if (!t.empty() && t.front() != '#') {
        l.refusal = "it borrows objects from " + t + " (objects/info/alternates)";
        return l;
      }
    }
  }
  return l;
}

}  // namespace

Value run(const Request& r) {
  const double timeout = vt::http::checked_timeout(r.timeout_s, "timeout_s");
  const std::string& op = r.operation;
  if (op != "status" && op != "log" && op != "diff" && op != "show" && op != "branches" && op != "current_branch")
    throw vt::ValueError("git_operations: operation " + vt::py::repr_str(op) + " is not one of " + kOperations +
                         " (the tool runs read-only operations only)");
  if (r.max_count < 1 || r.max_count > 10000) throw vt::ValueError("git_operations: max_count must be 1 to 10000");
  if (r.repo_path.find('\0') != std::string::npos)
    throw vt::ValueError("git_operations: repo_path must not contain a NUL character");
  if (r.ref) check_ref(*r.ref);
  if (r.path && (r.path->empty() || r.path->find('\0') != std::string::npos))
    throw vt::ValueError("git_operations: path must name a file of the repository");
  if (r.path && r.path->front() == '/')
    throw vt::ValueError("git_operations: path " + vt::py::repr_str(*r.path) +
                         " must be relative to repo_path, not absolute");
  // Found from this process's working folder, as a relative PATH entry
  // reads; every run starts in the repository, which may ship its own.
  std::optional<std::string> git = vt::tool::which("git");
  if (git) {
    std::error_code abs_ec;
    const fs::path full = fs::absolute(*git, abs_ec);
    if (abs_ec) git.reset();
    else git = full.lexically_normal().string();
  }
  Value out = Value::object();
  out["ok"] = false;
  out["operation"] = r.operation;
  if (!git) {
    out["error"] = "git is not installed (not found on PATH)";
    return out;
  }
  if (r.repo_path.empty()) {
    out["error"] = "not a directory: ''";
    return out;
  }
  // Resolved once, here: every git run starts in this folder.
  std::error_code ec;
  const fs::path start = fs::canonical(fs::absolute(r.repo_path, ec), ec);
  if (ec || !fs::is_directory(start, ec)) {
    out["error"] = "not a directory: " + r.repo_path;
    return out;
  }
  vt::tool::Settings settings;
  vt::git_guard::Entries config = vt::git_guard::base_config();
  settings.set_env = vt::git_guard::environment(config);
  auto refuse = [&](const std::string& why) {
    out["error"] = "refusing to read " + start.string() + ": " + why;
    return out;
  };

  const vt::tool::Run where = vt::tool::run(
      {*git, "rev-parse", "--path-format=absolute", "--is-inside-work-tree", "--show-toplevel", "--absolute-git-dir",
       "--git-common-dir"},
      start.string(), timeout, settings);
  if (where.returncode != 0) {
    out["error"] = "not a git work tree: " + start.string() + " (" + vt::text::strip(where.err) + ")";
    return out;
  }
  const auto facts = vt::text::split(vt::text::rstrip(where.out, "\n"), "\n");
  if (facts.size() != 4) return refuse("git rev-parse did not describe it plainly (git older than 2.31, or a newline in a "
                                         "folder name)");
  const Layout layout = check_layout(start, facts[0], facts[1], facts[2], facts[3]);
  if (!layout.refusal.empty()) return refuse(layout.refusal);
  if (r.path && !within(layout.top, (start / *r.path).lexically_normal()))
    throw vt::ValueError("git_operations: path " + vt::py::repr_str(*r.path) + " leaves the repository");

  // Content filters (clean, smudge, process) run on diff and status whenever
  // an attribute names them, and a protocol setting of the repository's own
  // outranks protocol.allow: every driver and protocol the configuration
  // names is switched off by its exact name. The probe shows that git read
  // the environment configuration at all.
  {
    const vt::tool::Run names = vt::tool::run(
        {*git, "config", "--null", "--show-scope", "--name-only", "--get-regexp", "^(filter|protocol|veltrane)\\."},
        start.string(), timeout, settings);
    if (names.returncode != 0 && names.returncode != 1) {
      out["error"] = "git config failed: " + vt::text::strip(names.err);
      return out;
    }
    const auto fields = vt::text::split(names.out, std::string(1, '\0'));
    bool probed = false;
    std::vector<std::string> drivers, protocols;
    auto add_once = [](std::vector<std::string>& v, std::string s) {
      if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(std::move(s));
    };
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
      const std::string& scope = fields[i];
      const std::string& name = fields[i + 1];
      const auto last = name.rfind('.');
      if (scope == "command" && name == vt::git_guard::kProbeKey) probed = true;
      // "filter..clean" is the driver "", which "filter=" names.
      else if (name.rfind("filter.", 0) == 0 && last != std::string::npos && last >= 7)
        add_once(drivers, name.substr(7, last - 7));
      else if (name.rfind("protocol.", 0) == 0 && last != std::string::npos && last > 9 &&
               name.substr(last) == ".allow")
        add_once(protocols, name.substr(9, last - 9));
    }
    if (!probed)
      return refuse("this git ignores configuration given in the environment (GIT_CONFIG_COUNT needs git 2.31 "
                    "or later), so the repository's programs could not be switched off");
    for (const auto& d : drivers) {
      for (const char* key : {"clean", "smudge", "process"}) config.emplace_back("filter." + d + "." + key, "");
      config.emplace_back("filter." + d + ".required", "false");  // else an emptied driver fails the run
    }
    for (const auto& p : protocols) config.emplace_back("protocol." + p + ".allow", "never");
  }
  settings.set_env = vt::git_guard::environment(config);
  // Discovery stops at the checked work tree; paths are names, never
  // pathspec magic or globs; status leaves the index as it is.
  if (layout.top.has_parent_path() && layout.top.parent_path() != layout.top)
    settings.set_env["GIT_CEILING_DIRECTORIES"] = layout.top.parent_path().string();
  settings.set_env["GIT_LITERAL_PATHSPECS"] = "1";
  settings.set_env["GIT_OPTIONAL_LOCKS"] = "0";

  std::vector<std::string> argv{*git, "--no-pager"};
  // The ref is always a revision, the path always a path.
  auto rev_and_path = [&](const std::optional<std::string>& ref) {
    if (ref) argv.push_back(*ref);
    argv.push_back("--");
    if (r.path) argv.push_back(*r.path);
  };
  if (op == "status") {
    argv.insert(argv.end(), {"status", "--porcelain=v1", "--branch", "--ignore-submodules=all"});
  } else if (op == "log") {
    argv.insert(argv.end(), {"log", "--no-ext-diff", "--no-textconv", "-z",
                             "--max-count=" + std::to_string(r.max_count), "--date=iso-strict",
                             "--format=%H%x00%an%x00%ad%x00%s"});
    rev_and_path(r.ref);
  } else if (op == "diff") {
    argv.insert(argv.end(), {"diff", "--no-ext-diff", "--no-textconv", "--no-color", "--ignore-submodules=all"});
    rev_and_path(r.ref);
  } else if (op == "show") {
    argv.insert(argv.end(), {"show", "--no-ext-diff", "--no-textconv", "--no-color", "--submodule=short"});
    rev_and_path(r.ref.value_or("HEAD"));
  } else if (op == "branches") {
    argv.insert(argv.end(), {"branch", "--list", "--no-color", "--format=%(refname:short)"});
  } else {
    argv.insert(argv.end(), {"rev-parse", "--abbrev-ref", "HEAD"});
  }
  const vt::tool::Run done = vt::tool::run(argv, start.string(), timeout, settings);
  out["ok"] = done.returncode == 0;
  out["returncode"] = done.returncode;
  out["output"] = done.out;
  if (done.returncode != 0) {
    out["error"] = vt::text::strip(done.err);
    return out;
  }
  if (op == "log") {
    // -z ends every record with a NUL and the format puts one between the
    // fields; none of the fields can hold one, so four fields make a commit
    // whatever tabs or newlines a name or subject has.
    auto f = vt::text::split(done.out, std::string(1, '\0'));
    if (!f.empty() && f.back().empty()) f.pop_back();
    Value commits = Value::array();
    std::string text;
    for (std::size_t i = 0; i + 4 <= f.size(); i += 4) {
      commits.push_back({{"sha", f[i]}, {"author", f[i + 1]}, {"date", f[i + 2]}, {"subject", f[i + 3]}});
      text += f[i] + "\t" + f[i + 1] + "\t" + f[i + 2] + "\t" + f[i + 3] + "\n";
    }
    out["output"] = std::move(text);
    out["commits"] = std::move(commits);
  } else if (op == "branches") {
    Value names = Value::array();
    for (const auto& line : lines_of(done.out)) names.push_back(line);
    out["branches"] = std::move(names);
  } else if (op == "current_branch") {
    out["branch"] = vt::text::strip(done.out);
  }
  return out;
}

}  // namespace vt::taskloom::git
