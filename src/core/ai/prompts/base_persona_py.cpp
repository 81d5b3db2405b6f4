// core.ai.prompts.base_persona: one fixed prompt block, BASE_PERSONA.
#include <pybind11/pybind11.h>

#include "core/ai/prompts/fixed_templates.hpp"
#include "core/ai/py_text.hpp"

// Copies the persona text from the shared table into a Python string when the module is first
// imported.
PYBIND11_MODULE(base_persona, m) {
  m.doc() = "The identity of the assistant.";
  m.attr("BASE_PERSONA") = vt::ai::pyb::to_str(vt::prompts::fixed_template("BASE_PERSONA"));
}
