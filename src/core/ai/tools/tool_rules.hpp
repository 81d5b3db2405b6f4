// Small rules the assistant's retrieval and document tools share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vt/errors.hpp"

namespace vt::ai::tools {

// k as the retrieval tools take it: at most 20, at least 1.
constexpr std::int64_t clamp_k(std::int64_t k) { return k > 20 ? 20 : (k < 1 ? 1 : k); }

inline constexpr std::string_view kTruncationMarker = "\n... (truncated)";

// The text cut to max_chars characters plus the marker when it is longer;
// max_chars of 0 or less keeps it whole.
VT_API std::string truncate_text(const std::string& text, std::int64_t max_chars);

// True for the canonical document key: "doc:sha256:" and 64 lower-case hex digits.
VT_API bool is_document_key(std::string_view doc_key);

}  // namespace vt::ai::tools
