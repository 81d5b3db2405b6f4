#include "vt/git_guard.hpp"

namespace vt::git_guard {

Entries base_config() {
  Entries e{
      {"core.fsmonitor", "false"},
      {"core.hooksPath", "/dev/null"},
      {"diff.external", ""},
      // gpg.program would verify a signed commit or tag.
      {"log.showSignature", "false"},
      // A transport would start the repository's upload-pack, ssh command,
      // askpass or credential helper; a per-protocol setting outranks
      // protocol.allow, so each known one is named too.
      {"protocol.allow", "never"},
      {"core.sshCommand", ""},
      {"core.askPass", ""},
      {"credential.helper", ""},
      // A submodule has its own configuration: nothing runs inside one.
      {"submodule.recurse", "false"},
      {"diff.submodule", "short"},
      {"status.submoduleSummary", "false"},
      // The configuration may name any file as the mailmap; show prints its
      // names.
      {"mailmap.file", ""},
      // Or as the attributes file: git quotes every line it cannot parse in
      // a warning, and a failed run returns them.
      {"core.attributesFile", "/dev/null"},
      // A default format of the configuration may ask for a signature
      // check (%G?), which runs gpg.program.
      {"format.pretty", "medium"},
      // An output encoding such as UTF-16 puts NULs inside every field that
      // -z output separates with NULs.
      {"i18n.logOutputEncoding", "UTF-8"},
  };
  for (const char* p : {"file", "git", "ssh", "http", "https", "ext"})
    e.emplace_back(std::string("protocol.") + p + ".allow", "never");
  return e;
}

std::map<std::string, std::string> environment(const Entries& config) {
  std::map<std::string, std::string> env{
      {"GIT_CONFIG_NOSYSTEM", "1"},
      // git 2.39.4 and later (the 2.45.1 fixes, carried back) never fetch a
      // missing object then; the transport settings cover an older git.
      {"GIT_NO_LAZY_FETCH", "1"},
      {"GIT_TERMINAL_PROMPT", "0"},
  };
  std::size_t n = 0;
  auto add = [&](const std::string& key, const std::string& value) {
    env["GIT_CONFIG_KEY_" + std::to_string(n)] = key;
    env["GIT_CONFIG_VALUE_" + std::to_string(n)] = value;
    ++n;
  };
  add(kProbeKey, kProbeValue);
  for (const auto& [key, value] : config) add(key, value);
  env["GIT_CONFIG_COUNT"] = std::to_string(n);
  return env;
}

}  // namespace vt::git_guard
