// What the executor and its child program agree on: the child's limits,
// what each Landlock ABI lacks (which the child's seccomp filter makes up
// for), and the lines the child's supervisor writes when it ends a run.
// Header-only: the child program links nothing of ours.
#pragma once

#include <string>

namespace vt::toolgen::sandbox {

inline constexpr int kCpuSeconds = 5;
inline constexpr long long kFileSizeBytes = 10485760;
inline constexpr long long kDefaultDiskMiB = 64;
// Threads of one run: room for the pools a tool may start, not for
// thousands that would eat the machine's process ids.
inline constexpr int kMaxThreads = 64;
// The work folder's allowance beyond its bytes.
inline constexpr long long kMaxEntries = 10000;
inline constexpr int kMaxDepth = 64;

// Rights that arrived in later Landlock ABIs.
struct AbiGaps {
  bool truncate;   // ABI 3: truncating a file
  bool tcp_bind;   // ABI 4: binding TCP ports
  bool dev_ioctl;  // ABI 5: ioctl on devices
  bool scope;      // ABI 6: signals and abstract sockets to the outside
};
constexpr AbiGaps gaps_of(int abi) { return {abi < 3, abi < 4, abi < 5, abi < 6}; }

// The supervisor's last line on stderr when it killed the tool for its
// work folder; the executor turns it into the run's reason.
inline constexpr const char* kNotePrefix = "vt-sandbox: ";
inline std::string disk_bytes_note(long long mib) {
  return "disk allowance of " + std::to_string(mib) + " MiB exceeded";
}
inline std::string disk_entries_note() { return "disk allowance of " + std::to_string(kMaxEntries) + " entries exceeded"; }
inline std::string disk_depth_note() {
  return "disk allowance of " + std::to_string(kMaxDepth) + " folder levels exceeded";
}

}  // namespace vt::toolgen::sandbox
