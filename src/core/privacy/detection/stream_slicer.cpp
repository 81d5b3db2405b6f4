/*
 * Cuts UTF-8 text into overlapping chunks sized in code points but sliced by bytes. The iterator
 * moves a byte offset and a code point offset together, so a chunk's base needs no recount of the
 * text before it. The detection function only supplies span access and copying; the header's
 * template pulls the chunks and merges the hits.
 */
#include "core/privacy/detection/stream_slicer.hpp"

#include "vt/errors.hpp"

namespace vt::privacy::detection::stream_slicer {
namespace {

inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Byte offset `count` code points after `from`, or the end of the text.
std::size_t advance(std::string_view text, std::size_t from, std::int64_t count) {
  std::size_t b = from;
  for (std::int64_t i = 0; i < count && b < text.size(); ++i) {
    ++b;
    while (b < text.size() && is_cont(static_cast<unsigned char>(text[b]))) ++b;
  }
  return b;
}

}  // namespace

void ChunkIterator::check_args(std::int64_t size, std::int64_t overlap) {
  if (size <= 0) throw vt::ValueError("size must be positive");
  if (!(overlap >= 0 && overlap < size)) throw vt::ValueError("require 0 <= overlap < size");
}

std::optional<Chunk> ChunkIterator::next() {
  if (!checked_) {
    check_args(size_, overlap_);
    checked_ = true;
  }
  if (done_ || byte_ >= text_.size()) {
    done_ = true;
    return std::nullopt;
  }
  const std::int64_t step = size_ - overlap_;
  const std::size_t start = byte_;
  const std::size_t next_start = advance(text_, start, step);
  // size_ - step is the overlap, so this scan goes on from next_start. With size 4 and overlap 1,
  // "abcdefgh" gives "abcd" at 0, "defg" at 3 and "gh" at 6.
  const std::size_t end = advance(text_, next_start, size_ - step);
  Chunk chunk{text_.substr(start, end - start), cp_};
  // Going on from here with an overlap above 0 would yield the tail again as a chunk of its own.
  if (end >= text_.size()) {
    done_ = true;  // this chunk reaches the end
  } else {
    byte_ = next_start;
    cp_ += step;
  }
  return chunk;
}

std::vector<DetectionHit> detect_streaming(std::string_view text, const Detector& detector, std::int64_t size,
                                           std::int64_t overlap) {
  return detect_streaming_with<DetectionHit>(
      text, [&](std::string_view chunk) { return detector(chunk); },
      [](const DetectionHit& h) { return std::pair{h.start, h.end}; },
      [](const DetectionHit& h, std::int64_t start, std::int64_t end) {
        DetectionHit copy = h;
        copy.start = start;
        copy.end = end;
        return copy;
      },
      size, overlap);
}

}  // namespace vt::privacy::detection::stream_slicer
