// The OpenAI voices this system offers, and the checks a host makes with
// them before it hands a per-request voice to the speech service.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::voice {

struct VoiceCatalogOption {
  std::string id;
  std::string label;
  std::string description;
  bool operator==(const VoiceCatalogOption&) const = default;
};

// The ten voices, in the order every list shows them.
const std::vector<VoiceCatalogOption>& openai_voice_catalog();
// Their ids, sorted.
const std::vector<std::string>& openai_voice_ids_sorted();

// Exact match against the ids: no trimming, no case folding.
bool is_valid_openai_voice(std::string_view voice_id);

// Whether a provider text selects OpenAI: lower-cased (not trimmed) equal to "openai".
bool selects_openai(std::string_view provider);

// validate_voice_override for a text override: (voice, error), either empty
// when absent. Blank text gives neither.
std::pair<std::optional<std::string>, std::optional<std::string>> validate_voice_text(std::string_view provider,
                                                                                   std::string_view voice);

}  // namespace vt::voice
