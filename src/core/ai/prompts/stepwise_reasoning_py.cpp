// core.ai.prompts.stepwise_reasoning: one fixed prompt block, STEPWISE_REASONING.
#include <pybind11/pybind11.h>

#include "core/ai/prompts/fixed_templates.hpp"
#include "core/ai/py_text.hpp"

// Fetches the block at import and stores it as a str; importing code reads the attribute without
// calling anything.
PYBIND11_MODULE(stepwise_reasoning, m) {
  m.doc() = "A four-step reasoning process.";
  m.attr("STEPWISE_REASONING") = vt::ai::pyb::to_str(vt::prompts::fixed_template("STEPWISE_REASONING"));
}
