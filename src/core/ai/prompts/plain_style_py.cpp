// core.ai.prompts.plain_style: one fixed prompt block, PLAIN_STYLE.
#include <pybind11/pybind11.h>

#include "core/ai/prompts/fixed_templates.hpp"
#include "core/ai/py_text.hpp"

// Fetches the block by name when Python imports the module, then exposes the text as a str
// attribute.
PYBIND11_MODULE(plain_style, m) {
  m.doc() = "Revise a supplied text into plain, concise prose.";
  m.attr("PLAIN_STYLE") = vt::ai::pyb::to_str(vt::prompts::fixed_template("PLAIN_STYLE"));
}
