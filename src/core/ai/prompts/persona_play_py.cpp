// core.ai.prompts.persona_play: one fixed prompt block, ROLE_DEFINITION.
#include <pybind11/pybind11.h>

#include "core/ai/prompts/fixed_templates.hpp"
#include "core/ai/py_text.hpp"

// Looks the block up once, at import, and publishes it as a Python str with its placeholders
// unfilled.
PYBIND11_MODULE(persona_play, m) {
  m.doc() = "The role frame (unrendered: role, context).";
  m.attr("ROLE_DEFINITION") = vt::ai::pyb::to_str(vt::prompts::fixed_template("ROLE_DEFINITION"));
}
