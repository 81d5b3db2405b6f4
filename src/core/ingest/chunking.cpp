/*
 * Cuts text into numbered chunks, measuring in code points while slicing by byte offset.
 * Paragraphs are gathered in a buffer until the next one would not fit; the buffer then becomes a
 * piece and its tail may open the next. A paragraph longer than the size skips the buffer and is
 * cut into sliding windows.
 */
#include "core/ingest/chunking.hpp"

#include <algorithm>

#include "vt/pytext.hpp"
#include "vt/re.hpp"

namespace vt::ingest {
namespace {

const vt::re::Pattern& para_re() {
  // \s also matches newlines, so a run of several blank lines is one separator.
  static const vt::re::Pattern p("\n\\s*\n");
  return p;
}

bool blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (!vt::text::is_space(vt::text::next_code_point(s, i))) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> split_paragraphs(std::string_view text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  auto keep = [&](std::string_view piece) {
    std::string t = vt::text::strip(piece);
    if (!t.empty()) out.push_back(std::move(t));
  };
  for (const auto& m : para_re().finditer(text)) {
    keep(text.substr(from, m.byte_start() - from));
    from = m.byte_end();
  }
  keep(text.substr(from));
  return out;
}

std::string overlap_tail(std::string_view text, std::int64_t overlap) {
  if (overlap <= 0) return {};
  const auto n = static_cast<std::int64_t>(vt::text::count_code_points(text));
  if (n <= overlap) return std::string(text);
  std::size_t at = vt::text::skip_code_points(text, 0, static_cast<std::size_t>(n - overlap));
  std::string_view tail = text.substr(at);
  std::size_t sp = tail.find(' ');
  // Drops the word the cut may have split: the last 8 of "alpha beta gamma" are "ta gamma", which
  // becomes "gamma". With no space, or only a final one, the tail stays whole.
  if (sp != std::string_view::npos && sp + 1 < tail.size()) tail.remove_prefix(sp + 1);
  return std::string(tail);
}

std::vector<std::string> hard_split(std::string_view text, std::int64_t size, std::int64_t overlap) {
  std::vector<std::string> out;
  // At least 1, so the loop advances even when overlap reaches or exceeds size.
  const std::int64_t step = std::max<std::int64_t>(1, size - overlap);
  if (size <= 0) return out;
  // Byte offset of every code point, so each window is one substring.
  std::vector<std::size_t> offs;
  offs.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    offs.push_back(i);
    vt::text::next_code_point(text, i);
  }
  const auto n = static_cast<std::int64_t>(offs.size());
  // An end marker, so that offs[end] is valid when end equals n.
  offs.push_back(text.size());
  for (std::int64_t start = 0; start < n; start += step) {
    const std::int64_t end = std::min(start + size, n);
    out.emplace_back(text.substr(offs[start], offs[end] - offs[start]));
    // Stops at the first window that reaches the end. For 10 code points, size 4 and overlap 1,
    // the windows start at 0, 3 and 6; one at 9 would only repeat the overlap.
    if (start + size >= n) break;
  }
  return out;
}

std::vector<TextChunk> chunk_text(std::string_view text, std::int64_t size, std::int64_t overlap) {
  std::vector<TextChunk> chunks;
  if (blank(text)) return chunks;
  // Size is clamped first because the overlap limit depends on it: size 0 with overlap 5 becomes 1
  // and 0.
  size = std::max<std::int64_t>(1, size);
  overlap = std::max<std::int64_t>(0, std::min(overlap, size - 1));

  std::vector<std::string> pieces;
  std::string buffer;
  std::int64_t buffer_len = 0;
  for (std::string& para : split_paragraphs(text)) {
    const auto plen = static_cast<std::int64_t>(vt::text::count_code_points(para));
    if (plen > size) {
      // Flushed first to keep the pieces in text order.
      if (!buffer.empty()) pieces.push_back(std::move(buffer));
      buffer.clear();
      buffer_len = 0;
      for (auto& w : hard_split(para, size, overlap)) pieces.push_back(std::move(w));
      continue;
    }
    const std::int64_t cand_len = buffer.empty() ? plen : buffer_len + 2 + plen;
    if (cand_len <= size) {
      if (!buffer.empty()) buffer += "\n\n";
      buffer += para;
      buffer_len = cand_len;
      continue;
    }
    // The buffer cannot be empty here, since a paragraph that fits alone was taken above. The tail
    // must be copied before the buffer is moved away.
    std::string tail = overlap_tail(buffer, overlap);
    pieces.push_back(std::move(buffer));
    if (tail.empty()) {
      buffer = std::move(para);
      buffer_len = plen;
    } else {
      buffer_len = static_cast<std::int64_t>(vt::text::count_code_points(tail)) + 2 + plen;
      buffer = std::move(tail) + "\n\n" + para;
    }
  }
  if (!buffer.empty()) pieces.push_back(std::move(buffer));

  for (auto& p : pieces) {
    if (blank(p)) continue;
    chunks.push_back({std::move(p), static_cast<std::int64_t>(chunks.size())});
  }
  return chunks;
}

}  // namespace vt::ingest
