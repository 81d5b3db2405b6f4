// core.ai.prompts.threat_review: one fixed prompt block, THREAT_REVIEW.
#include <pybind11/pybind11.h>

#include "core/ai/prompts/fixed_templates.hpp"
#include "core/ai/py_text.hpp"

// Gets the block by name while the module is being imported and leaves it there as a str.
PYBIND11_MODULE(threat_review, m) {
  m.doc() = "Failure and threat analysis after a solution.";
  m.attr("THREAT_REVIEW") = vt::ai::pyb::to_str(vt::prompts::fixed_template("THREAT_REVIEW"));
}
