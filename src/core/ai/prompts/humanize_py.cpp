// core.ai.prompts.humanize: one fixed prompt block, HUMANIZE.
#include <pybind11/pybind11.h>

#include "core/ai/prompts/fixed_templates.hpp"
#include "core/ai/py_text.hpp"

PYBIND11_MODULE(humanize, m) {
  m.doc() = "Write in a natural, human tone.";
  m.attr("HUMANIZE") = vt::ai::pyb::to_str(vt::prompts::fixed_template("HUMANIZE"));
}
