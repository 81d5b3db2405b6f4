// Assistant replies made fit for speech: Markdown marks, code blocks, tables
// and long paths turned into plain prose, then cut into sentences.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/voice/pronunciations.hpp"

namespace vt::voice {

inline constexpr std::string_view kCodeBlockPlaceholder = "See the code block below.";
inline constexpr std::string_view kTablePlaceholder = "See the table below.\n";

// The reply as speakable text; the overrides (when any) are its last step,
// and their errors reach the caller.
std::string preprocess_for_tts(std::string_view text, bool skip_code_blocks, const Pronunciations& overrides);

// Trimmed, non-empty sentences, cut after ".", "!" or "?" and whitespace.
std::vector<std::string> split_sentences(std::string_view text);

}  // namespace vt::voice
