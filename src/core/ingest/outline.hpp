// Section headings of long texts: title normalisation, the keyword
// detector, and the pieces of the model-based detector that need no model
// (windows, prompt, fenced payload, locating a title in a window).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::ingest {

struct HeadingHit {
  std::string title;  // normalised
  std::string raw;    // as written, trimmed
  std::int64_t start; // code points
};

// Trim, dashes to "-", whitespace runs to " ", trailing [:.-] run dropped, casefold.
std::string normalize_title(std::string_view title);
// The same, with the code point offset in `title` that each output code point came from.
std::pair<std::u32string, std::vector<std::int64_t>> normalize_title_mapped(std::u32string_view title);

std::vector<HeadingHit> detect_headings_heuristic(std::string_view text);

// Windows of `size` code points every max(1, size - overlap); size is
// clamped to at least 1 and overlap to [0, size - 1].
std::vector<std::pair<std::int64_t, std::string>> heading_windows(std::string_view text, std::int64_t size,
                                                                   std::int64_t overlap);
std::string heading_prompt(std::string_view window);
// The bracketed array inside the first ```json fence, or the whole reply.
std::string fenced_payload(std::string_view reply);
// Offset of title_raw in the window (exact), else of its normalised form in
// the normalised window mapped back to the raw window; nullopt if neither.
std::optional<std::int64_t> locate_title(std::string_view window, std::string_view title_raw);

}  // namespace vt::ingest
