/*
 * Gives the speech engines their file, text and key handling. Audio is written to a private file
 * by save_temp, read by read_whole and deleted by cleanup, with open, read and write failures
 * turned into typed errors by raise_errno. Output from peers and children passes through lenient,
 * with keys scrubbed from excerpts beforehand. openai_url checks a base address before a key is
 * sent there, and the remaining text helpers reproduce Python's wording.
 */
#include "core/voice/engine_io.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "vt/env.hpp"
#include "vt/errors.hpp"
#include "vt/http.hpp"
#include "vt/pyrepr.hpp"
#include "vt/utf8.hpp"

namespace vt::voice {

namespace {

// EACCES and EPERM both become PermissionError. exception_text looks for the [Errno prefix written
// here, so that it is not added twice.
[[noreturn]] void raise_errno(int err, const std::string& path) {
  std::string msg = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + vt::py::repr_str(path);
  if (err == ENOENT) throw vt::FileNotFoundError(msg);
  if (err == EACCES || err == EPERM) throw vt::PermissionError(msg);
  throw vt::OSError(msg);
}

}  // namespace

// A variable set to empty text is skipped like an unset one, so the result is never empty;
// save_temp relies on that when it calls dir.back().
std::string temp_dir() {
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    auto v = vt::env::get(name);
    if (v && !v->empty()) return *v;
  }
  return "/tmp";
}

std::string save_temp(std::string_view data, std::string_view suffix) {
  std::string dir = temp_dir();
  std::string templ = dir + (dir.back() == '/' ? "" : "/") + "tmpXXXXXXXX" + std::string(suffix);
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkstemps rewrites the X run in place, hence the writable, null-terminated buffer. The suffix
  // length tells it where that run ends: 4 for ".wav".
  const int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) raise_errno(errno, templ);
  std::string path(buf.data());
  // mkstemps already creates 0600; say so for umasks that would widen it.
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < data.size()) {
    // A write may take fewer bytes than asked: if 60 of 100 are taken, the next call offers the
    // other 40.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close and the calls inside cleanup may overwrite errno, so it is saved first.
      const int err = errno;
      ::close(fd);
      cleanup(path);
      raise_errno(err, path);
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a delayed write error, so a failure here also removes the file.
  if (::close(fd) != 0) {
    const int err = errno;
    cleanup(path);
    raise_errno(err, path);
  }
  return path;
}

void cleanup(const std::string& path) noexcept {
  if (path.empty()) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  ::unlink(path.c_str());
}

std::string read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) raise_errno(errno, path);
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      raise_errno(err, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

std::string lenient(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    char32_t cp = 0;
    std::size_t j = i;
    // Decoding advances j, so i still marks the start on failure and moves by one byte. A
    // surrogate stored as ED A0 80 therefore becomes three U+FFFD, one per byte.
    if (vt::text::decode_utf8(raw, j, cp) && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      out.append(raw.substr(i, j - i));
      i = j;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string failure_excerpt(std::string_view raw, const std::vector<std::string>& keys, std::size_t chars) {
  // Scrubbing must precede the cut: a key split at the limit would no longer match, and its first
  // part would stay in the text.
  std::string text = lenient(vt::http::scrub(std::string(raw), keys));
  const std::size_t end = vt::text::skip_code_points(text, 0, chars);
  text.resize(end);
  return text;
}

std::string child_text(std::string_view raw) {
  std::string text = lenient(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void check_encodable(std::string_view text) {
  // Positions count code points, not bytes, and only the first run of adjacent surrogates is
  // reported. For "ab", two surrogates and "c", first is 2, last is 3, and "c" ends the loop.
  std::size_t i = 0, pos = 0, first = 0, last = 0;
  bool found = false;
  char32_t first_cp = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    if (!vt::text::decode_utf8(text, i, cp)) {
      ++i;
      ++pos;
      continue;
    }
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    if (surrogate && !found) {
      found = true;
      first = last = pos;
      first_cp = cp;
    } else if (surrogate && found && pos == last + 1) {
      last = pos;
    } else if (found) {
      break;
    }
    ++pos;
  }
  if (!found) return;
  std::ostringstream msg;
  if (first == last) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(first_cp));
    msg << "'utf-8' codec can't encode character '\\u" << hex << "' in position " << first
        << ": surrogates not allowed";
  } else {
    msg << "'utf-8' codec can't encode characters in position " << first << "-" << last
        << ": surrogates not allowed";
  }
  throw vt::ValueError(msg.str());
}

// With neither source set the result is an empty string, not an error.
std::string key_at_call(const std::string& stored) {
  if (!stored.empty()) return stored;
  auto v = vt::env::get("OPENAI_API_KEY");
  return v ? *v : std::string();
}

std::string openai_url(const std::string& base, std::string_view path) {
  std::string scheme, host;
  CURLU* u = curl_url();
  // If parsing fails, scheme and host stay empty and the check below rejects the base. Each part
  // is allocated by curl and freed once copied.
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = part, curl_free(part);
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) host = part, curl_free(part);
  }
  curl_url_cleanup(u);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme.empty() || host.empty()) throw vt::ValueError("the OpenAI base URL is not an http(s) URL");
  if (scheme != "https" && !(scheme == "http" && vt::http::is_loopback_host(host)))
    throw vt::ValueError("refusing to send the API key to " + scheme + "://" + host +
                         ": the OpenAI base URL must use https (plain http only to this machine)");
  // All trailing slashes are dropped, so path must bring its own: v1// and /audio give v1/audio.
  std::string url = base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + std::string(path);
}

std::string exception_text(const std::exception& e) {
  std::string what = e.what();
  if (what.rfind("[Errno", 0) == 0) return what;
  // Messages without the prefix get the numbers of ENOENT and EACCES.
  if (dynamic_cast<const vt::FileNotFoundError*>(&e)) return "[Errno 2] " + what;
  if (dynamic_cast<const vt::PermissionError*>(&e)) return "[Errno 13] " + what;
  return what;
}

std::string timeout_text(const std::vector<std::string>& argv, double seconds) {
  vt::json::Value cmd = vt::json::Value::array();
  for (const auto& a : argv) cmd.push_back(a);
  // Whole limits lose their fraction, so 30.0 prints as 30 while 2.5 goes through float_repr. The
  // 1e15 bound keeps the cast within long long.
  const std::string limit = std::floor(seconds) == seconds && std::fabs(seconds) < 1e15
                                ? std::to_string(static_cast<long long>(seconds))
                                : vt::py::float_repr(seconds);
  return "Command '" + vt::py::repr(cmd) + "' timed out after " + limit + " seconds";
}

std::vector<std::string> child_secrets(const std::string& stored_key) {
  std::vector<std::string> keys{stored_key};
  if (auto env = vt::env::get("OPENAI_API_KEY")) keys.push_back(*env);
  return keys;
}

std::size_t char_count(std::string_view text) { return vt::text::count_code_points(text); }

}  // namespace vt::voice
