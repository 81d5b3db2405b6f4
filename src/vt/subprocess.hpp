// Runs an outside program: argv only (never a shell), output captured with a
// cap, a time-out, and nothing it started left running once it is done.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::subprocess {

struct Options {
  std::optional<std::filesystem::path> cwd;                 // nullopt: the caller's
  std::optional<std::map<std::string, std::string>> env;    // nullopt: inherit; else the whole environment
  std::chrono::milliseconds timeout{30000};                 // <= 0 expires at once
  std::size_t output_cap = 10 * 1024 * 1024;                // per stream
  std::string stdin_data;                                   // then EOF; the child never sees our stdin
  // Run under the reaper (vt_child_reaper beside the library): descendants
  // that left the program's group (setsid) end with the run too. Off only
  // for a child that must be our own direct child and can start no process.
  bool reap_descendants = true;
  std::string logger = "core.subprocess";                   // where the run's closing line goes
};

struct Result {
  int exit_code = -1;      // as Python's returncode: the exit status, or -N when killed by signal N
  int signal = 0;          // the terminating signal, 0 when it exited
  bool timed_out = false;  // killed (SIGKILL to its process group) at the time-out
  bool truncated = false;  // out or err went over output_cap; the excess was discarded
  double cpu_seconds = 0;  // processor time (user + system) of the child and the children it waited for
  int ended = 0;           // processes still running after the child ended (or at the time-out) that were killed
  std::string out;
  std::string err;
};

// argv[0] is searched on the caller's PATH when it has no '/'; a relative
// path is taken from the child's working directory. The child runs in a new
// process group with default SIGPIPE/SIGXFSZ handling and only fds 0-2 open.
// When it exits (or at the time-out) its group is killed, and with
// reap_descendants every process it left behind, wherever it moved; the
// number ended is in the result and in the run's log line (DEBUG, INFO when
// it ended any). Safe to call from several threads at once.
// Throws vt::FileNotFoundError("No such file or directory: '<prog>'") when the
// program (or cwd) does not exist, vt::PermissionError when it may not be
// executed, vt::ValueError for an empty argv or an argument with a NUL byte,
// vt::OSError for other failures to start it. While it waits it asks the
// host for an interrupt (vt::poll_interrupt) at least every 100 ms; what that
// throws passes through once the child's group is killed and the child reaped.
Result run(const std::vector<std::string>& argv, const Options& opts = {});

// Python's shutil.which(cmd): a name with a '/' is tested as it stands, any
// other is looked for in each directory of PATH (os.defpath when unset; an
// empty entry is the working directory). The answer names an existing
// non-directory the caller may execute, joined as os.path.join would.
std::optional<std::string> which(std::string_view cmd);

}  // namespace vt::subprocess
