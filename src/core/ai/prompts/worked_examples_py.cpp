// core.ai.prompts.worked_examples: one fixed prompt block, WORKED_EXAMPLES_EXAMPLES.
#include <pybind11/pybind11.h>

#include "core/ai/prompts/fixed_templates.hpp"
#include "core/ai/py_text.hpp"

// The text is stored at import exactly as a template, so its examples placeholder must be filled
// by whoever uses it.
PYBIND11_MODULE(worked_examples, m) {
  m.doc() = "The worked-examples frame (unrendered: examples).";
  m.attr("WORKED_EXAMPLES_EXAMPLES") = vt::ai::pyb::to_str(vt::prompts::fixed_template("WORKED_EXAMPLES_EXAMPLES"));
}
