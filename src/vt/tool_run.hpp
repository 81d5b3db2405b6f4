// Outside tools as the deck renderer and the verification service start
// them: the executable lookup a shell uses, POSIX word splitting, and one
// bounded run (time-out, output cap, no platform secrets, empty stdin) whose
// output is decoded as text.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::tool {

// shutil.which(name): a name with a '/' is tested as that path, else each
// PATH entry in turn (an empty entry is the working directory); only an
// existing regular file with execute permission counts.
std::optional<std::string> which(std::string_view name);

// shlex.split(text) in POSIX mode (no comments). vt::ValueError("No closing
// quotation") or ("No escaped character") as shlex raises them.
std::vector<std::string> shlex_split(std::string_view text);

// Bytes as text: UTF-8 with U+FFFD for every byte that does not decode,
// "\r\n" and a lone "\r" read as "\n".
std::string decode_text(std::string_view bytes);

// The output cap per stream.
inline constexpr std::size_t kOutputCap = 16u * 1024u * 1024u;

// Environment variables a child never sees: the platform's secrets.
bool is_secret_variable(std::string_view name);

struct Run {
  int returncode = 0;
  std::string out;  // decoded
  std::string err;  // decoded; a time-out or cap adds its own line
  bool timed_out = false;
};

// Starts argv (no shell) in cwd with the caller's environment less its
// secrets and an empty stdin; waits at most `timeout` (then the group is
// killed: returncode -9, "timed out after N s" on stderr). Each stream keeps
// at most kOutputCap bytes, with a line saying so. Start failures raise as
// vt::subprocess::run does; so do interrupts.
Run run(const std::vector<std::string>& argv, const std::string& cwd, double timeout_s);

}  // namespace vt::tool
