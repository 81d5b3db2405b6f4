// Page-aware chunking of extracted text: paragraphs packed into windows of a
// maximum size with an optional overlap, every length in code points.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vt::ingest {

struct TextChunk {
  std::string text;
  std::int64_t chunk_index = 0;
};

// Pieces between blank lines ("\n\s*\n"), trimmed, blank ones dropped.
std::vector<std::string> split_paragraphs(std::string_view text);
// The last `overlap` code points, cut after their first plain space.
std::string overlap_tail(std::string_view text, std::int64_t overlap);
// Sliding windows of `size` code points advancing by max(1, size - overlap).
std::vector<std::string> hard_split(std::string_view text, std::int64_t size, std::int64_t overlap);
// The text chunks of one page; size and overlap are clamped, never refused.
std::vector<TextChunk> chunk_text(std::string_view text, std::int64_t size, std::int64_t overlap);

}  // namespace vt::ingest
