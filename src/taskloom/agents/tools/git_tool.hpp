// Read-only git operations on a local repository, for the assistant's named
// tools: status, log, diff, show, branches and the current branch. git runs
// as an outside program (no shell, a bounded run, an environment without the
// platform's secrets or the host's GIT_ variables). The repository may be
// anyone's and the arguments a steered model's: repo_path must lie in a work
// tree whose files are all its own (vt::git_guard then switches off every
// program its configuration names), a ref is always a revision and never an
// option or a file, a path a literal path inside the work tree.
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
// arguments raise vt::ValueError; a repo_path that is no readable work tree
// (with the reason) and git's own failures are an "ok": false map.
vt::json::Value run(const Request& request);

}  // namespace vt::taskloom::git
