// Pronunciation overrides: written forms and the spoken forms that replace
// them before text reaches a speech engine, read from a YAML file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vt/errors.hpp"
#include "vt/json.hpp"
#include "vt/log.hpp"

namespace vt::voice {

// One override as the host handed it. An entry whose written or spoken form
// was not text carries the TypeError text to raise when its turn comes.
struct Pronunciation {
  std::string written;
  std::string spoken;
  std::string type_error;
};
using Pronunciations = std::vector<Pronunciation>;

// A spoken form the substitution refuses as a template (Python's re.error).
class VT_API TemplateError : public vt::ValueError {
 public:
  using vt::ValueError::ValueError;
};

// The logger both operations write to: "core.voice.pronunciations".
const vt::log::Logger& pronunciations_log();

// Every override in order, each matching its written form literally and
// caseless over Unicode anywhere in the text, its spoken form expanded as a
// substitution template. Empty text or no overrides: the text unchanged.
// A bad template raises TemplateError (vt::IndexError for an unknown group
// name) whether or not its written form occurs.
std::string apply_pronunciations(std::string_view text, const Pronunciations& overrides);

// The mapping under "pronunciations" of the first usable candidate file
// ("~" expanded), as loaded (values keep their YAML types; keys are text),
// or an empty object. File problems are logged as a WARNING and skipped.
vt::json::Value load_pronunciations(const std::string& pronunciations_file, const std::string& fallback_video_gen_config);

}  // namespace vt::voice
