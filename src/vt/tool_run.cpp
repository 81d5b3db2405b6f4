/*
 * Finds executables, splits command strings into words and runs a program once with bounded time
 * and output, returning its output as text. The lookups, the splitter and the run do not call one
 * another: a caller splits a command, resolves its first word if it wants to, then passes the argv
 * on. The run translates its settings into subprocess options, lets vt::subprocess do the work,
 * then decodes both streams and appends any notices. No state is kept between calls, though
 * bare-name lookups read PATH afresh each time.
 */
#include "vt/tool_run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "vt/child_env.hpp"
#include "vt/env.hpp"
#include "vt/errors.hpp"
#include "vt/subprocess.hpp"
#include "vt/utf8.hpp"

namespace vt::tool {
namespace {

// Directories usually carry execute permission too, so access() alone would accept them; the
// regular-file test rules them out. stat() follows symbolic links, so a link to an executable
// counts.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::string format_seconds(double s) {
  char buf[64];
  // Whole numbers avoid %g, which would turn 1000000 into 1e+06; 30.0 gives "30" and 2.5 gives
  // "2.5". The 1e15 bound keeps the %.0f text well within buf.
  if (std::floor(s) == s && std::fabs(s) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", s);
  } else {
    std::snprintf(buf, sizeof buf, "%g", s);
  }
  return buf;
}

}  // namespace

std::optional<std::string> which(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string n(name);
  // c_str() would end at an embedded NUL, so the file tested would not be the one named.
  if (n.find('\0') != std::string::npos) return std::nullopt;
  if (n.find('/') != std::string::npos) {
    if (is_executable_file(n)) return n;
    return std::nullopt;
  }
  std::optional<std::string> path = vt::env::get("PATH");
  std::string dirs = path ? *path : std::string("/bin:/usr/bin");
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + n;
    if (is_executable_file(candidate)) return candidate;
    // Tested only after the last entry was tried, so a trailing colon still yields one final empty
    // entry, searched as ".".
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::optional<std::string> which_in(std::string_view name, const std::string& dir) {
  if (name.empty() || dir.empty()) return which(name);
  const std::string n(name);
  if (n.find('\0') != std::string::npos) return std::nullopt;
  // Leaves absolute paths alone and puts dir before the rest. Reading p.front() needs a non-empty
  // p, which is why an empty PATH entry is turned into "." first. With dir "/w", entry "bin" and
  // name "x" the candidate is "/w/bin/x".
  auto from_dir = [&](const std::string& p) { return p.front() == '/' ? p : (dir.back() == '/' ? dir : dir + "/") + p; };
  if (n.find('/') != std::string::npos) {
    const std::string full = from_dir(n);
    if (is_executable_file(full)) return full;
    return std::nullopt;
  }
  std::optional<std::string> path = vt::env::get("PATH");
  std::string dirs = path ? *path : std::string("/bin:/usr/bin");
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = dirs.find(':', start);
    std::string entry = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    const std::string candidate = from_dir(entry.empty() ? std::string(".") : entry) + "/" + n;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::vector<std::string> shlex_split(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word.empty() so that a quoted empty string still counts as a word: a "" b
  // gives three words. Quotes do not end a word, so a'b c'd gives the single word "ab cd".
  bool in_word = false;
  enum { Plain, Single, Double } state = Plain;
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (state == Single) {
      if (c == '\'') state = Plain;
      else word += c;
      continue;
    }
    if (state == Double) {
      if (c == '"') {
        state = Plain;
      } else if (c == '\\') {
        if (i + 1 >= text.size()) throw vt::ValueError("No escaped character");
        const char next = text[i + 1];
        // Inside double quotes a backslash escapes only a double quote or another backslash.
        // Before anything else it stays in the word, and the next character is handled by the next
        // pass.
        if (next == '"' || next == '\\') {
          word += next;
          ++i;
        } else {
          word += c;
        }
      } else {
        word += c;
      }
      continue;
    }
    if (is_ws(c)) {
      if (in_word) {
        words.push_back(word);
        word.clear();
        in_word = false;
      }
    } else if (c == '\'') {
      state = Single;
      in_word = true;
    } else if (c == '"') {
      state = Double;
      in_word = true;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) throw vt::ValueError("No escaped character");
      word += text[++i];
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (state != Plain) throw vt::ValueError("No closing quotation");
  if (in_word) words.push_back(word);
  return words;
}

std::string decode_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      out += '\n';
      i += (i + 1 < bytes.size() && bytes[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t j = i;
    char32_t cp = 0;
    // decode_utf8 moves j past the sequence, so the original bytes i to j are copied unchanged. On
    // failure i has not moved, and the code below works out how much to replace.
    if (vt::text::decode_utf8(bytes, j, cp) && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      out.append(bytes.substr(i, j - i));
      i = j;
      continue;
    }
    // One U+FFFD per maximal invalid prefix, as Python's 'replace' does:
    // take the lead byte and every continuation byte that still fits.
    std::size_t len = 1;
    char32_t lo = 0x80, hi = 0xBF;
    std::size_t need = 0;
    // The second byte has a narrower range after E0, ED, F0 and F4, which excludes overlong forms,
    // surrogates and values above U+10FFFF. So E2 82 41 gives one U+FFFD and then "A", while E0 80
    // gives two, because 80 does not fit after E0. A byte that cannot lead a sequence keeps need
    // at 0 and is replaced alone.
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c >= 0xE0 && c <= 0xEF) { need = 2; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
    else if (c >= 0xF0 && c <= 0xF4) { need = 3; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
    for (std::size_t k = 1; k <= need && i + k < bytes.size(); ++k) {
      const unsigned char b = static_cast<unsigned char>(bytes[i + k]);
      const char32_t l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
      if (b < l || b > h) break;
      ++len;
    }
    out += "\xEF\xBF\xBD";
    i += len;
  }
  return out;
}

bool is_secret_variable(std::string_view name) { return vt::child_env::is_withheld(name); }

std::string path_argument(std::string_view path) {
  if (!path.empty() && path.front() == '-') return "./" + std::string(path);
  return std::string(path);
}

Run run(const std::vector<std::string>& argv, const std::string& cwd, double timeout_s, const Settings& settings) {
  vt::subprocess::Options opts;
  opts.cwd = cwd;
  vt::child_env::Request request;
  request.program_names = settings.program_env;
  request.host_names = settings.pass_env;
  opts.env = vt::child_env::build(request);
  // Applied after build(), so a value set here replaces one of the same name from the allow-listed
  // environment.
  for (const auto& [name, value] : settings.set_env) (*opts.env)[name] = value;
  opts.logger = settings.logger;
  // Infinity cannot be converted to an integer, so a non-finite time-out becomes 1e15 ms; finite
  // ones are clamped to 0 through 1e15 before the cast. 2.5 s becomes 2500 ms.
  const double ms = std::isfinite(timeout_s) ? timeout_s * 1000.0 : 1e15;
  opts.timeout = std::chrono::milliseconds(static_cast<long long>(std::max(0.0, std::min(ms, 1e15))));
  opts.output_cap = kOutputCap;
  vt::subprocess::Result r = vt::subprocess::run(argv, opts);
  Run out;
  out.returncode = r.timed_out ? -9 : r.exit_code;
  out.timed_out = r.timed_out;
  // Measured on the raw bytes, since decoding changes lengths: "\r\n" shrinks to one byte and an
  // invalid byte grows to three. The truncated flag covers both streams together, so the sizes
  // tell which one gets the notice.
  const bool out_full = r.out.size() >= kOutputCap, err_full = r.err.size() >= kOutputCap;
  out.out = decode_text(r.out);
  out.err = decode_text(r.err);
  if (r.truncated && out_full) out.out += "\n[output truncated at 16 MiB]\n";
  if (r.truncated && err_full) out.err += "\n[output truncated at 16 MiB]\n";
  if (r.timed_out) {
    // Starts the time-out notice on its own line when the program's last line was left unfinished.
    if (!out.err.empty() && out.err.back() != '\n') out.err += '\n';
    out.err += "timed out after " + format_seconds(timeout_s) + " s\n";
  }
  return out;
}

}  // namespace vt::tool
