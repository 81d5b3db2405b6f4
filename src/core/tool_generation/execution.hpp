// The tool executor: runs one invocation of a generated tool in a child
// interpreter that confines itself before the code runs (resource limits,
// seccomp, Landlock; see _sandbox_exec_py.cpp), optionally inside
// bubblewrap's namespaces as well.
//
// Each run gets a fresh 0700 working folder holding the payload, removed
// afterwards whatever happens (however deep the tool nested it; a failure
// is logged); the child gets an empty environment, a wall clock that kills
// its whole process group, capped output, and a disk allowance for its
// folder. The result is the last line the child writes to stdout; a child
// that writes none (a limit killed it, it timed out, it failed before it
// could report) or one that cannot be read gives ok false with the reason.
//
// The executor knows the Landlock ABI it gets: the rights a lower ABI lacks
// (truncation, TCP bind, device ioctls) the child's seccomp filter refuses
// instead; where nothing can stand in (no seccomp, neither Landlock nor
// bubblewrap) nothing runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tool_generation/sandbox_limits.hpp"
#include "vt/json.hpp"

namespace vt::toolgen {

inline constexpr std::string_view kIsolated = "sandbox_isolated";
inline constexpr std::string_view kNet = "sandbox_net";
inline constexpr double kMaxTimeoutSeconds = 3600;  // a tool call never holds an agent longer

struct ExecutorConfig {
  std::string mode{kIsolated};
  vt::json::Value memory_mb = 256;   // as the payload carries it
  std::vector<std::string> allowlist;
  std::string python;                      // the child interpreter (python3.12)
  std::filesystem::path child_module;      // the _sandbox_exec extension file
  double timeout_s = 10.0;                 // wall clock, in (0, kMaxTimeoutSeconds]
  long long disk_mb = sandbox::kDefaultDiskMiB;  // the work folder's allowance (and /tmp's under bubblewrap)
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
  bool seccomp_notify = false;  // seccomp user notification: the thread cap
};
const SandboxSupport& sandbox_support();

// The Landlock ABI a run of `cfg` uses: the kernel's, or less when asked.
int effective_landlock_abi(const ExecutorConfig& cfg, const SandboxSupport& support);

// Why nothing can run with these layers, or nullopt when the sandbox is
// complete: seccomp (with user notification) is required, and so is
// Landlock or bubblewrap.
std::optional<std::string> sandbox_unavailable_reason(const ExecutorConfig& cfg,
                                                      const SandboxSupport& support = sandbox_support());

// The layers and limits a run of `cfg` has, as one line of text.
std::string describe_layers(const ExecutorConfig& cfg, const SandboxSupport& support = sandbox_support());

// Logs describe_layers at INFO when the sandbox is complete.
void log_layers(const ExecutorConfig& cfg, const SandboxSupport& support = sandbox_support());

// Runs `code`'s function `name` with `input`. Throws only for the host's
// interrupt (after the child's group is killed and the folder removed) and
// for a failure to set up the run (folder, payload); every outcome of the
// child is an ExecutionOutcome. Where the layers are incomplete nothing
// runs: the outcome says "sandbox unavailable: ..." and the first such
// refusal of each kind is logged once at WARNING.
ExecutionOutcome execute(const ExecutorConfig& cfg, std::string_view code, std::string_view name,
                         const vt::json::Value& input, const SandboxSupport& support = sandbox_support());

// Removes `root` and everything under it however deep (no paths built, a
// few descriptors open), never following a link; "" or why it could not.
// What the executor does with every work folder.
std::string remove_tree(const std::filesystem::path& root);

// The command line of one run (for tests and diagnostics).
std::vector<std::string> child_argv(const ExecutorConfig& cfg, const std::filesystem::path& workdir,
                                    const std::filesystem::path& payload, bool use_bwrap);

}  // namespace vt::toolgen
