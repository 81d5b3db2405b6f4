// git run over a repository nobody vouches for. A repository's configuration
// can name programs (an upload-pack, an ssh command, a credential helper, a
// signature checker, filters) and files outside it (a mailmap); the settings
// here switch those off for the run. They go in as environment configuration
// (GIT_CONFIG_COUNT, git 2.31+), which comes after every configuration file
// and takes any key as it stands, '=' and all, as "-c key=value" cannot.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vt::git_guard {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Key and value of the entry every guarded run carries, so a caller can see
// that git read the environment configuration at all (a git older than 2.31
// ignores it, and every other entry with it).
inline constexpr const char* kProbeKey = "veltrane.guarded";
inline constexpr const char* kProbeValue = "true";

// What any read-only run needs: no lazy fetch from a promisor remote and no
// transport at all (so no upload-pack, ssh command, askpass or credential
// helper runs), no fsmonitor, hooks, external diff or signature check, no
// submodule recursion, no mailmap or attributes file from the configuration,
// the default show format, and UTF-8 output.
Entries base_config();

// The variables to set over the allow-listed environment: the entries as
// GIT_CONFIG_COUNT/GIT_CONFIG_KEY_n/GIT_CONFIG_VALUE_n (the probe first), no
// system configuration, no lazy fetch, no prompt.
std::map<std::string, std::string> environment(const Entries& config);

}  // namespace vt::git_guard
