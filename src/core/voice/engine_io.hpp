// What the speech engines share: their temporary audio files, the text of
// their failures (a peer's body or a child's error output, cut to 200
// characters after any key is scrubbed out), the key looked up at call time
// and the rule that a key only travels over TLS or to this machine.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::voice {

// The public origin of the OpenAI API, the default of the base URL setting.
inline constexpr const char* kDefaultOpenAIBaseUrl = "https://api.openai.com";

// tempfile.gettempdir's first choice: TMPDIR, TEMP or TMP, else /tmp.
std::string temp_dir();

// A new file in temp_dir() named tmp<random><suffix>, created exclusively
// with mode 0600, holding `data`. A failure to create or write it raises
// vt::OSError (or FileNotFoundError / PermissionError) with Python's text.
std::string save_temp(std::string_view data, std::string_view suffix);

// Unlinks `path` when it is non-empty and exists; errors (a directory, a
// race) are swallowed.
void cleanup(const std::string& path) noexcept;

// Removes its file when it goes out of scope, whatever the way out.
class TempPath {
 public:
  explicit TempPath(std::string path = {}) : path_(std::move(path)) {}
  ~TempPath() { cleanup(path_); }
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  const std::string& path() const { return path_; }
  // Hands the file over: it is no longer removed here.
  std::string release() { return std::exchange(path_, {}); }
  void reset(std::string path) {
    cleanup(path_);
    path_ = std::move(path);
  }

 private:
  std::string path_;
};

// The whole file; FileNotFoundError "[Errno 2] No such file or directory: '<path>'"
// and the like when it cannot be read.
std::string read_whole(const std::string& path);

// Bytes as text the way a lenient decoder reads them (malformed UTF-8 and
// surrogates become U+FFFD), each key scrubbed out first, then cut to its
// first `chars` code points.
std::string failure_excerpt(std::string_view raw, const std::vector<std::string>& keys, std::size_t chars = 200);

// A child's captured text output as text mode gives it: lenient UTF-8, then
// "\r\n" and "\r" read as "\n".
std::string child_text(std::string_view raw);

// Throws what Python's str.encode("utf-8") raises for text holding lone
// surrogates (kept in their three-byte form): "'utf-8' codec can't encode
// character '\ud800' in position 5: surrogates not allowed".
void check_encodable(std::string_view text);

// The key for a call: `stored` when non-empty, else OPENAI_API_KEY now.
std::string key_at_call(const std::string& stored);

// `base` joined with `path` (one slash between). vt::ValueError unless the
// base is https, or http to a loopback host, so that a key never crosses a
// network in the clear.
std::string openai_url(const std::string& base, std::string_view path);

// An exception's text as Python shows it (OS errors with their "[Errno N]").
std::string exception_text(const std::exception& e);

// subprocess.TimeoutExpired's text: "Command '[...]' timed out after 30 seconds".
std::string timeout_text(const std::vector<std::string>& argv, double seconds);

// What a child's error output is scrubbed of: the stored key and
// OPENAI_API_KEY, which every child inherits.
std::vector<std::string> child_secrets(const std::string& stored_key);

// Code points of UTF-8 text, a surrogate's three bytes counting as one.
std::size_t char_count(std::string_view text);

}  // namespace vt::voice
