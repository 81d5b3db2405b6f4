#include "core/auth/token_cache_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <cctype>
#include <filesystem>

#include "core/security/redaction.hpp"
#include "vt/errors.hpp"
#include "vt/fileio.hpp"
#include "vt/utf8.hpp"

namespace vt::auth {

CacheLoad load_cache_file(const std::string& path, TokenCache& cache) {
  CacheLoad out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return out;
  out.present = true;
  // A pipe or device there would block the read (and the host) for good.
  if (!S_ISREG(st.st_mode)) throw vt::OSError("the token cache is not a regular file: " + path);
  const std::string text = vt::fileio::read_file(path);
  if (!vt::text::is_valid_utf8(text)) throw vt::ValueError("'utf-8' codec can't decode the token cache file " + path);
  cache.deserialize(text);
  out.chars = vt::text::count_code_points(text);
  return out;
}

void write_cache_text(const std::string& path, const std::string& text) {
  vt::fileio::atomic_write(path, text, static_cast<mode_t>(0600));
}

namespace {

// An exclusive lock on "<path>.lockfile" (the name the identity library's
// persistence uses) for the read-merge-write of a save; the cache file
// itself is replaced by a rename, so it cannot carry the lock.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    fd_ = ::open((path + ".lockfile").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;  // a directory we cannot write: the save itself reports it
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::close(fd_);
        fd_ = -1;
        throw vt::OSError("timed out waiting for the token cache lock: " + path + ".lockfile");
      }
      vt::poll_interrupt();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// The file's text now: nullopt when nothing is there; a text that does not
// parse for a file that cannot be merged (not regular, not UTF-8, unreadable),
// which the save then replaces.
std::optional<std::string> current_text(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return std::string("\x01");
  try {
    std::string text = vt::fileio::read_file(path);
    if (!vt::text::is_valid_utf8(text)) return std::string("\x01");
    return text;
  } catch (const vt::Error&) {
    return std::string("\x01");
  }
}

}  // namespace

std::optional<std::size_t> save_cache_file(const std::string& path, TokenCache& cache) {
  std::lock_guard lock(cache.save_mutex());
  if (!cache.has_state_changed()) return std::nullopt;
  // Another program (the identity library, another instance) may have
  // changed the file since it was read: its sign-outs must not come back.
  FileLock file_lock(path);
  const std::string text = cache.serialize_merged(current_text(path));
  try {
    write_cache_text(path, text);
    cache.saved();
  } catch (...) {
    // Still unsaved: the next save tries again.
    cache.mark_changed();
    throw;
  }
  return vt::text::count_code_points(text);
}

std::vector<std::string> request_scopes(const std::vector<std::string>& scopes) {
  std::vector<std::string> out;
  for (const auto& s : scopes)
    if (!is_reserved_scope(s)) out.push_back(s);
  if (out.empty()) out.emplace_back("User.Read");
  return out;
}

std::string last4(const std::string& text) {
  const std::size_t n = vt::text::count_code_points(text);
  if (n <= 4) return text;
  return text.substr(vt::text::skip_code_points(text, 0, n - 4));
}

namespace {

bool secret_key(const std::string& key) {
  std::string k;
  for (char c : key) k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"password", "secret", "token", "apikey", "api_key", "api-key", "authorization",
                           "credential", "passwd"})
    if (k.find(word) != std::string::npos) return true;
  return false;
}

std::string mask_text(std::string text) {
  for (const auto& pattern : vt::security::secret_patterns()) {
    const auto matches = pattern.finditer(text);
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
      const std::size_t b = it->byte_start(2), e = it->byte_end(2);
      text.replace(b, e - b, "***");
    }
  }
  return text;
}

}  // namespace

Json masked_for_log(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      out[it.key()] = (secret_key(it.key()) && !it.value().is_null()) ? Json("***") : masked_for_log(it.value());
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(masked_for_log(v));
    return out;
  }
  if (value.is_string()) return mask_text(value.get<std::string>());
  return value;
}

}  // namespace vt::auth
