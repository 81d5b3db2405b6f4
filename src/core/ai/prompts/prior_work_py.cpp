// core.ai.prompts.prior_work: one fixed prompt block, PRIOR_WORK.
#include <pybind11/pybind11.h>

#include "core/ai/prompts/fixed_templates.hpp"
#include "core/ai/py_text.hpp"

// Runs at import: the block is fetched once by name, and later readers share the resulting str.
PYBIND11_MODULE(prior_work, m) {
  m.doc() = "Rate the relevance of a past project to a solicitation.";
  m.attr("PRIOR_WORK") = vt::ai::pyb::to_str(vt::prompts::fixed_template("PRIOR_WORK"));
}
