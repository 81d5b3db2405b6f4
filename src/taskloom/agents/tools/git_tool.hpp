// Read-only git operations on a local repository, for the assistant's named
// tools: status, log, diff, show, branches and the current branch. git runs
// as an outside program (no shell, a bounded run, an environment without the
// platform's secrets), with the repository's own hooks, fsmonitor and diff
// drivers switched off, since the repository may be anyone's. Caller values
// never become options: refs are refused when they start with '-', paths go
// after "--".
#pragma once

#include <optional>
#include <string>

#include "vt/json.hpp"

namespace vt::taskloom::git {

struct Request {
  std::string operation;  // "status", "log", "diff", "show", "branches", "current_branch"
  std::string repo_path = ".";
  std::optional<std::string> ref;   // log, diff, show
  std::optional<std::string> path;  // log, diff, show: limits to one path
  long max_count = 20;              // log
  double timeout_s = 60.0;
};

// {"ok", "operation", "returncode", "output"} (+ "commits" for log, "branches"
// for branches, "branch" for current_branch, "error" when not ok). Bad
// arguments raise vt::ValueError; git's own failures are an "ok": false map.
vt::json::Value run(const Request& request);

}  // namespace vt::taskloom::git
