// The meaningful commits of a local git repository: git log run as a child
// process (argv only, a time limit, a cap on output), its NUL-separated
// output split into commit records, housekeeping commits dropped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vt/subprocess.hpp"

namespace vt::devtools {

// git's time limit in seconds: the setting VT_GIT_TIMEOUT_S, else 600.
double git_timeout_seconds();
inline constexpr std::size_t kGitOutputCap = 256u * 1024u * 1024u;

// Runs git -C <repo> log --no-merges -z --pretty=... [--since=<since>], with
// vt::git_guard's settings: the repository's configuration starts no program.
// Start failures raise as vt::subprocess::run raises them.
vt::subprocess::Result run_git_log(const std::string& repo_path, const std::optional<std::string>& since);

// Not a chore, docs or test commit, and no version bump.
bool is_meaningful_commit(std::string_view message);

struct Commit {
  std::string hash, date, author, subject, body;
  bool is_feature = false;
};
// Five NUL-separated fields per commit; an incomplete last group is ignored.
std::vector<Commit> parse_log(std::string_view text);

}  // namespace vt::devtools
