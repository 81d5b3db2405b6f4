// The environment of every outside program the platform starts: an
// allow-list, never the host's environment less a deny-list, since no list
// of secret names can know the names a deployment uses.
//
// A child gets PATH, HOME, LANG, the LC_ locale categories, TZ, TMPDIR and
// TERM, the variables its own program is documented to read, and the names
// the host lists in that runner's settings; never a withheld name, even when
// listed (is_withheld). In a process that runs with a sanitizer runtime
// (a sanitizer build's test run) the child gets that runtime too, and its
// options; nothing else of the host's LD_PRELOAD. Values are read through vt::env, so with a Python
// host they are os.environ's.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vt::child_env {

// PATH, HOME, LANG, LC_ALL and the LC_ categories, TZ, TMPDIR, TERM.
const std::vector<std::string>& base_names();

// Never passed to a child: the platform's own secret variables (the prompt
// privacy key, the search cluster's credentials, the Azure client secret,
// the OpenAI key, every MS_ and VT_MS_ sign-in setting), every name the
// platform put into the environment from its secrets (withhold), and every
// name that reads as a secret: what the redaction rule calls secret
// (password, secret, token, api key, credential, ...), or a name with one
// of the words KEY, PASS, AUTH, PAT, DSN (SIGNING_KEY, DB_PASS, BASIC_AUTH,
// GH_PAT, SENTRY_DSN), or a database URL (DATABASE_URL).
bool is_withheld(std::string_view name);

// Adds a name to the withheld ones for the life of the process: the
// environment hydrator calls it for every variable it sets, a runner for
// the variable its settings name as holding the hosted voice key.
void withhold(std::string_view name);

struct Request {
  std::vector<std::string> program_names;  // what the program itself is documented to read
  std::vector<std::string> host_names;     // what the host listed in the runner's settings
  // LD_PRELOAD with the sanitizer runtimes loaded here, and their
  // *_OPTIONS, when there are any; off for a program that cannot run under
  // one.
  bool sanitizer_runtime = true;
};

// The files of the sanitizer runtimes loaded in this process (libasan,
// libubsan, ...), ASan's first; empty in a build without sanitizers.
std::vector<std::string> sanitizer_runtimes();

// name -> value for the variables of the request that are set now; a
// withheld or malformed name is left out.
std::map<std::string, std::string> build(const Request& request = {});

// The host's names that build would leave out, for the runner to warn about
// when it reads its settings.
std::vector<std::string> refused(const std::vector<std::string>& host_names);

}  // namespace vt::child_env
