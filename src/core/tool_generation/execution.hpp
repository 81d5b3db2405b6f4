// The tool executor: runs one invocation of a generated tool in a child
// interpreter that confines itself before the code runs (resource limits,
// seccomp, Landlock; see _sandbox_exec_py.cpp), optionally inside
// bubblewrap's namespaces as well.
//
// Each run gets a fresh 0700 working folder holding the payload, removed
// afterwards whatever happens; the child gets an empty environment, a wall
// clock that kills its whole process group, and capped output. The result
// is the last line the child writes to stdout; a child that writes none (a
// limit killed it, it timed out, it failed before it could report) gives
// ok false with the reason.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vt/json.hpp"

namespace vt::toolgen {

inline constexpr std::string_view kIsolated = "sandbox_isolated";
inline constexpr std::string_view kNet = "sandbox_net";

struct ExecutorConfig {
  std::string mode{kIsolated};
  vt::json::Value memory_mb = 256;   // as the payload carries it
  std::vector<std::string> allowlist;
  std::string python;                      // the child interpreter (python3.12)
  std::filesystem::path child_module;      // the _sandbox_exec extension file
  double timeout_s = 10.0;                 // wall clock
  std::size_t output_cap = 1024 * 1024;    // per stream
  std::optional<bool> bwrap;               // nullopt: use it where it works
  std::optional<int> landlock_abi;         // ask for at most this ABI (tests of older kernels)
};

struct ExecutionOutcome {
  bool ok = false;
  vt::json::Value result;                 // the tool's return value (ok only)
  std::string mode;
  std::optional<std::string> error;       // the failure (not ok only)
};

// The layers this machine offers, probed once per process.
struct SandboxSupport {
  bool seccomp = false;
  int landlock_abi = 0;  // 0: none
  bool bwrap = false;    // bubblewrap runs here with new namespaces
  std::string bwrap_path;
};
const SandboxSupport& sandbox_support();

// The Landlock ABI a run of `cfg` uses: the kernel's, or less when asked.
int effective_landlock_abi(const ExecutorConfig& cfg, const SandboxSupport& support);

// Why nothing can run with these layers, or nullopt when the sandbox is
// complete: seccomp is required, and so is Landlock or bubblewrap.
std::optional<std::string> sandbox_unavailable_reason(const ExecutorConfig& cfg,
                                                      const SandboxSupport& support = sandbox_support());

// Runs `code`'s function `name` with `input`. Throws only for the host's
// interrupt (after the child's group is killed and the folder removed) and
// for a failure to set up the run (folder, payload); every outcome of the
// child is an ExecutionOutcome. Where the layers are incomplete nothing
// runs: the outcome says "sandbox unavailable: ..." and the first such
// refusal of each kind is logged once at WARNING.
ExecutionOutcome execute(const ExecutorConfig& cfg, std::string_view code, std::string_view name,
                         const vt::json::Value& input, const SandboxSupport& support = sandbox_support());

// The command line of one run (for tests and diagnostics).
std::vector<std::string> child_argv(const ExecutorConfig& cfg, const std::filesystem::path& workdir,
                                    const std::filesystem::path& payload, bool use_bwrap);

}  // namespace vt::toolgen
