// Outside tools as the deck renderer, the verification service and the
// security scan start them: the executable lookup a shell uses, POSIX word
// splitting, and one bounded run (time-out, output cap, the allow-listed
// environment, empty stdin, nothing left running) whose output is decoded
// as text.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::tool {

// shutil.which(name): a name with a '/' is tested as that path, else each
// PATH entry in turn (an empty entry is the working directory); only an
// existing regular file with execute permission counts.
std::optional<std::string> which(std::string_view name);

// The same lookup for a program that will run in `dir`: a relative path,
// and a bare name's relative (or empty) PATH entries, are taken from `dir`,
// as they will be when it starts there. The answer is absolute when made
// from `dir`.
std::optional<std::string> which_in(std::string_view name, const std::string& dir);

// shlex.split(text) in POSIX mode (no comments). vt::ValueError("No closing
// quotation") or ("No escaped character") as shlex raises them.
std::vector<std::string> shlex_split(std::string_view text);

// Bytes as text: UTF-8 with U+FFFD for every byte that does not decode,
// "\r\n" and a lone "\r" read as "\n".
std::string decode_text(std::string_view bytes);

// The output cap per stream.
inline constexpr std::size_t kOutputCap = 16u * 1024u * 1024u;

// Environment variables a child never sees, whoever lists them
// (vt::child_env::is_withheld).
bool is_secret_variable(std::string_view name);

// A caller's argument that names a path, as no program can take for an
// option: one that starts with '-' gets "./" in front (the same path).
std::string path_argument(std::string_view path);

struct Settings {
  std::vector<std::string> pass_env;     // names the host lists in the runner's settings
  std::vector<std::string> program_env;  // names the program itself is documented to read
  std::map<std::string, std::string> set_env;  // values the runner itself sets, over the allow-listed ones
  std::string logger = "core.subprocess";  // where the run's closing line goes
};

struct Run {
  int returncode = 0;
  std::string out;  // decoded
  std::string err;  // decoded; a time-out or cap adds its own line
  bool timed_out = false;
};

// Starts argv (no shell) in cwd with the environment vt::child_env builds
// for the settings and an empty stdin; waits at most `timeout` (then
// everything it started is killed: returncode -9, "timed out after N s" on
// stderr). Each stream keeps at most kOutputCap bytes, with a line saying
// so. Nothing it started is left running afterwards. Start failures raise
// as vt::subprocess::run does; so do interrupts.
Run run(const std::vector<std::string>& argv, const std::string& cwd, double timeout_s,
        const Settings& settings = {});

}  // namespace vt::tool
