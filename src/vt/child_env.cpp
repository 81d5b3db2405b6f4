#include "vt/child_env.hpp"

#include <link.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <set>
#include <utility>

#include "core/observability/redaction.hpp"
#include "vt/env.hpp"

namespace vt::child_env {
namespace {

std::mutex& registry_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::set<std::string>& withheld_names() {
  static auto* s = new std::set<std::string>();
  return *s;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The name's words, upper-cased: split at separators and where a
// lower-case letter meets an upper-case one (signingKey).
std::vector<std::string> words_of(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(upper(word));
    word.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c)) {
      flush();
      continue;
    }
    if (i > 0 && std::isupper(c) && std::islower(static_cast<unsigned char>(name[i - 1]))) flush();
    word.push_back(static_cast<char>(c));
  }
  flush();
  return words;
}

// Words that make a name a secret's: a key, a pass(word), an auth(orization)
// value, a personal access token, a data source name; and a database URL,
// which carries its login. Whole words only: PATH, PASSAGE, AUTHOR, COMPASS
// and other *_URL names stay ordinary.
bool has_secret_word(std::string_view name) {
  static constexpr std::string_view kWords[] = {"KEY", "KEYS", "PASS", "AUTH", "PAT", "DSN"};
  const std::vector<std::string> words = words_of(name);
  // The agent's socket path is no secret value; a host lists it to let git
  // reach the agent.
  if (words == std::vector<std::string>{"SSH", "AUTH", "SOCK"}) return false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (std::string_view w : kWords)
      if (words[i] == w) return true;
    if (words[i] == "URL" && i > 0 && words[i - 1] == "DATABASE") return true;
  }
  return false;
}

bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The runtimes' file names, ASan's first: it must come first in a
// program's initial library list.
constexpr std::array<std::string_view, 5> kRuntimes = {"libasan.so", "libhwasan.so", "libtsan.so", "liblsan.so",
                                                       "libubsan.so"};

}  // namespace

std::vector<std::string> sanitizer_runtimes() {
  std::vector<std::pair<std::size_t, std::string>> found;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        const std::string_view path = info->dlpi_name ? info->dlpi_name : "";
        if (!path.starts_with('/')) return 0;  // the program itself, the vDSO
        const std::string_view file = path.substr(path.rfind('/') + 1);
        for (std::size_t rank = 0; rank < kRuntimes.size(); ++rank)
          if (file.starts_with(kRuntimes[rank]))
            static_cast<decltype(found)*>(data)->emplace_back(rank, std::string(path));
        return 0;
      },
      &found);
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [rank, path] : found)
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  return out;
}

const std::vector<std::string>& base_names() {
  static const auto* names = new std::vector<std::string>{
      "PATH",         "HOME",        "LANG",      "LC_ALL",        "LC_CTYPE",       "LC_NUMERIC",
      "LC_TIME",      "LC_COLLATE",  "LC_MONETARY", "LC_MESSAGES", "LC_PAPER",       "LC_NAME",
      "LC_ADDRESS",   "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION", "TZ", "TMPDIR",
      "TERM"};
  return *names;
}

bool is_withheld(std::string_view name) {
  static constexpr std::string_view kPlatform[] = {"VT_PROMPT_PRIVACY_MASTER_KEY", "ES_USERNAME", "ES_PASSWORD",
                                                   "ES_API_KEY", "AZURE_CLIENT_SECRET", "OPENAI_API_KEY"};
  const std::string up = upper(name);
  for (std::string_view p : kPlatform)
    if (up == p) return true;
  if (up.starts_with("MS_") || up.starts_with("VT_MS_")) return true;
  if (vt::obs::is_secret_name(name) || has_secret_word(name)) return true;
  std::lock_guard<std::mutex> lock(registry_mutex());
  return withheld_names().contains(std::string(name));
}

void withhold(std::string_view name) {
  if (name.empty()) return;
  std::lock_guard<std::mutex> lock(registry_mutex());
  withheld_names().emplace(name);
}

std::map<std::string, std::string> build(const Request& request) {
  std::map<std::string, std::string> env;
  // A sanitizer build's runtimes, when this process runs with them: a child
  // that loads our instrumented code cannot start without them. The files
  // come from the loaded objects, never from the host's LD_PRELOAD, so none
  // of its other entries (nor one added to os.environ since) passes.
  if (request.sanitizer_runtime) {
    std::string preload;
    for (const auto& path : sanitizer_runtimes()) {
      if (path.find_first_of(": ") != std::string::npos) continue;  // LD_PRELOAD's separators
      preload += (preload.empty() ? "" : ":") + path;
    }
    if (!preload.empty()) {
      env.emplace("LD_PRELOAD", std::move(preload));
      for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "HWASAN_OPTIONS"})
        if (auto value = vt::env::get(name); value && value->find('\0') == std::string::npos)
          env.emplace(name, std::move(*value));
    }
  }
  auto take = [&](const std::string& name) {
    if (env.contains(name) || !valid_name(name) || is_withheld(name)) return;
    if (auto value = vt::env::get(name)) {
      if (value->find('\0') == std::string::npos) env.emplace(name, std::move(*value));
    }
  };
  for (const auto& n : base_names()) take(n);
  for (const auto& n : request.program_names) take(n);
  for (const auto& n : request.host_names) take(n);
  return env;
}

std::vector<std::string> refused(const std::vector<std::string>& host_names) {
  std::vector<std::string> out;
  for (const auto& n : host_names)
    if (!valid_name(n) || is_withheld(n)) out.push_back(n);
  return out;
}

}  // namespace vt::child_env
