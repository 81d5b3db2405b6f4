// The fixed prompt blocks of the prompt modules, by module and constant name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vt/errors.hpp"

namespace vt::prompts {

struct FixedTemplate {
  std::string module;    // "core.ai.prompts.plain_style"
  std::string constant;  // "PLAIN_STYLE"
  std::string text;
};

// Every block, in the modules' order: the seventeen template modules, then
// the context-fidelity and humanize blocks.
VT_API const std::vector<FixedTemplate>& fixed_templates();
// vt::KeyError for an unknown constant.
VT_API const std::string& fixed_template(std::string_view constant);

}  // namespace vt::prompts
