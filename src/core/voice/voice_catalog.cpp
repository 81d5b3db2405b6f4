/*
 * Holds the fixed table of OpenAI voices and judges voice texts against it. The sorted id list is
 * derived from the table on first use, and both the membership check and the error message read
 * that list, so a voice added to the table reaches them without further edits. validate_voice_text
 * ties the parts together: it strips the text, consults the list only for OpenAI, and answers with
 * a voice, an error, or neither.
 */
#include "core/voice/voice_catalog.hpp"

#include <algorithm>

#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::voice {

const std::vector<VoiceCatalogOption>& openai_voice_catalog() {
  static const std::vector<VoiceCatalogOption> catalog{
      {"sage", "Sage", "Warm, confident"},       {"nova", "Nova", "Energetic, bright"},
      {"alloy", "Alloy", "Balanced, neutral"},   {"echo", "Echo", "Smooth, measured"},
      {"fable", "Fable", "Expressive, British"}, {"onyx", "Onyx", "Deep, authoritative"},
      {"shimmer", "Shimmer", "Light, clear"},    {"ash", "Ash", "Calm, composed"},
      {"ballad", "Ballad", "Soft, gentle"},      {"coral", "Coral", "Clear, professional"},
  };
  return catalog;
}

const std::vector<std::string>& openai_voice_ids_sorted() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (const auto& o : openai_voice_catalog()) out.push_back(o.id);
    std::sort(out.begin(), out.end());
    return out;
  }();
  return ids;
}

bool is_valid_openai_voice(std::string_view voice_id) {
  const auto& ids = openai_voice_ids_sorted();
  // Relies on the ascending order std::sort gave the list; in an unsorted one the search could
  // miss an id that is there.
  return std::binary_search(ids.begin(), ids.end(), voice_id);
}

bool selects_openai(std::string_view provider) { return vt::text::lower(provider) == "openai"; }

std::pair<std::optional<std::string>, std::optional<std::string>> validate_voice_text(std::string_view provider,
                                                                                   std::string_view voice) {
  std::string cleaned = vt::text::strip(voice);
  if (cleaned.empty()) return {std::nullopt, std::nullopt};
  // A non-blank voice for another provider passes unchecked, only stripped: " nova " comes back as
  // "nova".
  if (selects_openai(provider) && !is_valid_openai_voice(cleaned)) {
    std::string msg = "Unknown voice " + vt::py::repr_str(cleaned) + ". Choose one of: ";
    const auto& ids = openai_voice_ids_sorted();
    for (std::size_t i = 0; i < ids.size(); ++i) msg += (i ? ", " : "") + ids[i];
    return {std::nullopt, msg + "."};
  }
  return {std::move(cleaned), std::nullopt};
}

}  // namespace vt::voice
