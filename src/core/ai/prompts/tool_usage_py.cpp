// core.ai.prompts.tool_usage: one fixed prompt block, TOOL_USAGE_PREAMBLE.
#include <pybind11/pybind11.h>

#include "core/ai/prompts/fixed_templates.hpp"
#include "core/ai/py_text.hpp"

// One lookup at import supplies the attribute; the conversion helper turns the UTF-8 text into a
// Python str.
PYBIND11_MODULE(tool_usage, m) {
  m.doc() = "How to choose and chain tools.";
  m.attr("TOOL_USAGE_PREAMBLE") = vt::ai::pyb::to_str(vt::prompts::fixed_template("TOOL_USAGE_PREAMBLE"));
}
