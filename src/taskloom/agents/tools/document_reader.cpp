/*
 * Turns a source string into the path, bytes or normalised text of a local file. Reading goes
 * through resolve_document, which refuses URLs and missing, irregular or oversized files, then
 * resolves symlinks and checks the real path against the roots in TL_DOCUMENT_ROOTS.
 * read_document_bytes reads the path that comes back, and ingest_document builds on it to refuse
 * binary content and tidy the text. Refusals are thrown as exceptions.
 */
#include "taskloom/agents/tools/document_reader.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "taskloom/store/paths.hpp"
#include "vt/env.hpp"
#include "vt/errors.hpp"
#include "vt/fileio.hpp"
#include "vt/json.hpp"
#include "vt/pyrepr.hpp"
#include "vt/utf8.hpp"

namespace vt::taskloom::documents {

namespace {

// The name as Python shows the str it came from: a byte that is not UTF-8
// is the lone surrogate os.fsdecode made of it (U+DC80..U+DCFF).
std::string shown_name(const std::string& source) {
  if (vt::text::is_valid_utf8(source)) return vt::py::repr_str(source);
  std::string text;
  std::size_t i = 0;
  while (i < source.size()) {
    const std::size_t at = i;
    char32_t cp = 0;
    if (vt::json::decode_utf8(source, i, cp) && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      text.append(source, at, i - at);
    } else {
      i = at + 1;
      // Byte 0xE9 gives 0xDC00 + 0xE9 = U+DCE9. The unsigned cast matters: where char is signed,
      // the byte would be negative and be subtracted.
      vt::json::append_utf8(text, 0xDC00 + static_cast<unsigned char>(source[at]));
    }
  }
  return vt::py::repr_str(text);
}

bool under(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto rel = path.lexically_relative(root);
  // Whole components are compared, so /data/docs2/a is not under /data/docs: its relative path
  // starts with "..". The root itself gives "." and passes.
  return !rel.empty() && *rel.begin() != "..";
}

void check_roots(const std::filesystem::path& real, const std::string& source) {
  auto roots = vt::env::get("TL_DOCUMENT_ROOTS");
  if (!roots || roots->empty()) return;
  std::size_t start = 0;
  // Splits at colons; "/a:/b" gives "/a" and "/b", then start is 6, past the size 5, and the loop
  // ends. Empty pieces are skipped, so a value of ":" allows no document.
  while (start <= roots->size()) {
    std::size_t end = roots->find(':', start);
    if (end == std::string::npos) end = roots->size();
    std::string root = roots->substr(start, end - start);
    if (!root.empty()) {
      std::error_code ec;
      auto canonical_root = std::filesystem::weakly_canonical(store::expand_user(root), ec);
      if (!ec && under(real, canonical_root)) return;
    }
    start = end + 1;
  }
  throw vt::ValueError("Document " + shown_name(source) + " is outside the allowed document roots");
}

}  // namespace

bool looks_like_url(const std::string& source) {
  auto colon = source.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = source[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                                            c == '-' || c == '.'));
    if (!ok) return false;
  }
  if (source.compare(colon, 3, "://") == 0) return true;
  std::string scheme = source.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Without "//", just these schemes count as URLs, so a file called "notes:today.txt" stays
  // readable.
  return scheme == "data" || scheme == "mailto" || scheme == "javascript" || scheme == "file";
}

std::string normalise_document_text(const std::string& raw) {
  std::string text;
  text.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    char32_t cp = 0;
    std::size_t at = i;
    if (!vt::json::decode_utf8(raw, i, cp) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // Steps a single byte past the bad position, so decoding can resume at the next valid
      // character.
      i = at + 1;
      cp = 0xFFFD;
    }
    if (cp == U'\r') {
      if (i < raw.size() && raw[i] == '\n') ++i;
      cp = U'\n';
    }
    vt::json::append_utf8(text, cp);
  }
  return text;
}

std::filesystem::path resolve_document(const std::string& source) {
  // A NUL would end the C string given to stat, so a shorter path than the one named would be
  // checked.
  if (source.empty() || source.find('\0') != std::string::npos)
    throw vt::ValueError("Document source must be a local file path");
  if (looks_like_url(source))
    throw vt::ValueError("Document source " + shown_name(source) +
                         " is a URL; only local files are read");
  const auto path = store::expand_user(source);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because building the message may overwrite errno.
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) throw vt::FileNotFoundError("No such file: " + shown_name(source));
    throw vt::OSError("Cannot read " + shown_name(source) + ": " + std::strerror(err));
  }
  if (!S_ISREG(st.st_mode))
    throw vt::ValueError("Document " + shown_name(source) + " is not a regular file");
  if (static_cast<std::size_t>(st.st_size) > kMaxDocumentBytes)
    throw vt::ValueError("Document " + shown_name(source) + " is larger than " +
                         std::to_string(kMaxDocumentBytes) + " bytes");
  std::error_code ec;
  // Resolving links first means a link inside a root that points elsewhere is judged by its
  // target.
  auto real = std::filesystem::canonical(path, ec);
  if (ec) throw vt::OSError("Cannot resolve " + shown_name(source) + ": " + ec.message());
  check_roots(real, source);
  return real;
}

std::string read_document_bytes(const std::string& source) { return vt::fileio::read_file(resolve_document(source)); }

std::string ingest_document(const std::string& source) {
  std::string raw = read_document_bytes(source);
  if (raw.find('\0') != std::string::npos)
    throw vt::ValueError("Document " + shown_name(source) + " is not a text file");
  // compare copes with fewer than three bytes, so an empty file passes through unchanged.
  if (raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
  return normalise_document_text(raw);
}

}  // namespace vt::taskloom::documents
