// Runs a detector over a long text in overlapping chunks and maps its hits
// back to offsets in the whole text. Each chunk repeats the last `overlap`
// characters of the one before, so a token of up to overlap + 1 characters
// that straddles a boundary is seen whole in some chunk.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/privacy/models.hpp"

namespace vt::privacy::detection::stream_slicer {

inline constexpr std::int64_t kDefaultSize = 512;
inline constexpr std::int64_t kDefaultOverlap = 64;

struct Chunk {
  std::string_view text;  // a view into the caller's text
  std::int64_t base = 0;  // code point offset of its first character
};

// Chunks on demand. Arguments are checked on the first next(), not before:
// size <= 0 raises vt::ValueError "size must be positive", then an overlap
// outside [0, size) raises "require 0 <= overlap < size". Chunks start at 0,
// step = size - overlap apart; the last is the first that reaches the end.
// The text must outlive the iterator.
class ChunkIterator {
 public:
  ChunkIterator(std::string_view text, std::int64_t size, std::int64_t overlap)
      : text_(text), size_(size), overlap_(overlap) {}

  std::optional<Chunk> next();

  // The checks of the first next(), on their own.
  static void check_args(std::int64_t size, std::int64_t overlap);

 private:
  std::string_view text_;
  std::int64_t size_;
  std::int64_t overlap_;
  bool checked_ = false;
  bool done_ = false;
  std::size_t byte_ = 0;  // of the next chunk's start
  std::int64_t cp_ = 0;
};

// The algorithm over any hit type: `detect(chunk_text)` returns the chunk's
// hits, `span(hit)` its (start, end) in the chunk, `shifted(hit, start, end)`
// a copy with those offsets. The first hit of each absolute span is kept;
// the result is stably sorted by start.
template <class Hit, class Detect, class Span, class Shift>
std::vector<Hit> detect_streaming_with(std::string_view text, Detect&& detect, Span&& span, Shift&& shifted,
                                       std::int64_t size, std::int64_t overlap) {
  std::set<std::pair<std::int64_t, std::int64_t>> seen;
  std::vector<std::pair<std::int64_t, Hit>> found;
  ChunkIterator chunks(text, size, overlap);
  while (auto chunk = chunks.next()) {
    for (auto& hit : detect(chunk->text)) {
      const auto [s, e] = span(hit);
      const std::int64_t start = s + chunk->base, end = e + chunk->base;
      if (!seen.emplace(start, end).second) continue;
      found.emplace_back(start, shifted(hit, start, end));
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Hit> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

using Detector = std::function<std::vector<DetectionHit>(std::string_view chunk)>;

std::vector<DetectionHit> detect_streaming(std::string_view text, const Detector& detector,
                                           std::int64_t size = kDefaultSize, std::int64_t overlap = kDefaultOverlap);

}  // namespace vt::privacy::detection::stream_slicer
