// core.ai.prompts.rubric_scoring: one fixed prompt block, RUBRIC_SCORING.
#include <pybind11/pybind11.h>

#include "core/ai/prompts/fixed_templates.hpp"
#include "core/ai/py_text.hpp"

// Converts the named block to a Python str at import; the attribute name and the lookup name are
// the same.
PYBIND11_MODULE(rubric_scoring, m) {
  m.doc() = "Evaluate content as a source-selection board member.";
  m.attr("RUBRIC_SCORING") = vt::ai::pyb::to_str(vt::prompts::fixed_template("RUBRIC_SCORING"));
}
