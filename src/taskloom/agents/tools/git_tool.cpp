#include "taskloom/agents/tools/git_tool.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "vt/errors.hpp"
#include "vt/http.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"
#include "vt/tool_run.hpp"

namespace vt::taskloom::git {

namespace {

using vt::json::Value;

constexpr const char* kOperations = "status, log, diff, show, branches, current_branch";

void check_ref(const std::string& ref) {
  if (ref.empty() || ref.front() == '-')
    throw vt::ValueError("git_operations: ref " + vt::py::repr_str(ref) + " is not a revision");
  for (unsigned char c : ref)
    if (c < 0x20 || c == 0x7F || c == ' ')
      throw vt::ValueError("git_operations: ref " + vt::py::repr_str(ref) + " is not a revision");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (auto& line : vt::text::split(text, "\n"))
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace

Value run(const Request& r) {
  const double timeout = vt::http::checked_timeout(r.timeout_s, "timeout_s");
  if (r.max_count < 1 || r.max_count > 10000) throw vt::ValueError("git_operations: max_count must be 1 to 10000");
  if (r.ref) check_ref(*r.ref);
  if (r.path && (r.path->empty() || r.path->find('\0') != std::string::npos))
    throw vt::ValueError("git_operations: path must name a file of the repository");
  const auto git = vt::tool::which("git");
  Value out = Value::object();
  out["ok"] = false;
  out["operation"] = r.operation;
  if (!git) {
    out["error"] = "git is not installed (not found on PATH)";
    return out;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(r.repo_path, ec)) {
    out["error"] = "not a directory: " + r.repo_path;
    return out;
  }
  // The repository's configuration may name programs to run: none of them runs.
  std::vector<std::string> argv{*git, "--no-pager", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null",
                                "-c", "diff.external=", "-c", "log.showSignature=false", "-C", r.repo_path};
  // Content filters (clean, smudge, process) run on diff and status whenever
  // an attribute names them: every driver the configuration defines is
  // emptied, which git reads as no filter. Reading the configuration runs
  // nothing.
  {
    const vt::tool::Run names = vt::tool::run(
        {*git, "-C", r.repo_path, "config", "--null", "--name-only", "--get-regexp", "^filter\\."}, r.repo_path,
        timeout);
    std::vector<std::string> drivers;
    for (const auto& name : vt::text::split(names.out, std::string(1, '\0'))) {
      const auto last = name.rfind('.');
      if (name.rfind("filter.", 0) != 0 || last == std::string::npos || last <= 7) continue;
      std::string driver = name.substr(7, last - 7);
      if (std::find(drivers.begin(), drivers.end(), driver) == drivers.end()) drivers.push_back(std::move(driver));
    }
    std::vector<std::string> off;
    for (const auto& d : drivers)
      for (const char* key : {"clean", "smudge", "process"}) {
        off.push_back("-c");
        off.push_back("filter." + d + "." + key + "=");
      }
    argv.insert(argv.begin() + 1, off.begin(), off.end());
  }
  auto with_path = [&] {
    if (r.path) {
      argv.push_back("--");
      argv.push_back(*r.path);
    }
  };
  const std::string& op = r.operation;
  if (op == "status") {
    argv.insert(argv.end(), {"status", "--porcelain=v1", "--branch"});
  } else if (op == "log") {
    argv.insert(argv.end(), {"log", "--no-ext-diff", "--no-textconv", "--max-count=" + std::to_string(r.max_count),
                             "--date=iso-strict", "--format=%H%x09%an%x09%ad%x09%s"});
    if (r.ref) argv.push_back(*r.ref);
    with_path();
  } else if (op == "diff") {
    argv.insert(argv.end(), {"diff", "--no-ext-diff", "--no-textconv", "--no-color"});
    if (r.ref) argv.push_back(*r.ref);
    with_path();
  } else if (op == "show") {
    argv.insert(argv.end(), {"show", "--no-ext-diff", "--no-textconv", "--no-color", r.ref.value_or("HEAD")});
    with_path();
  } else if (op == "branches") {
    argv.insert(argv.end(), {"branch", "--list", "--no-color", "--format=%(refname:short)"});
  } else if (op == "current_branch") {
    argv.insert(argv.end(), {"rev-parse", "--abbrev-ref", "HEAD"});
  } else {
    throw vt::ValueError("git_operations: operation " + vt::py::repr_str(op) + " is not one of " + kOperations +
                         " (the tool runs read-only operations only)");
  }
  const vt::tool::Run done = vt::tool::run(argv, r.repo_path, timeout);
  out["ok"] = done.returncode == 0;
  out["returncode"] = done.returncode;
  out["output"] = done.out;
  if (done.returncode != 0) {
    out["error"] = vt::text::strip(done.err);
    return out;
  }
  if (op == "log") {
    Value commits = Value::array();
    for (const auto& line : lines_of(done.out)) {
      auto f = vt::text::split(line, "\t", 3);
      if (f.size() < 4) continue;
      commits.push_back({{"sha", f[0]}, {"author", f[1]}, {"date", f[2]}, {"subject", f[3]}});
    }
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
