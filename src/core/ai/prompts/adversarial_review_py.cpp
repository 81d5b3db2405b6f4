// core.ai.prompts.adversarial_review: one fixed prompt block, ADVERSARIAL_REVIEW.
#include <pybind11/pybind11.h>

#include "core/ai/prompts/fixed_templates.hpp"
#include "core/ai/py_text.hpp"

// Publishes the table's text as a module attribute during import, so later reads from Python do no
// lookup.
PYBIND11_MODULE(adversarial_review, m) {
  m.doc() = "List the high-risk compliance failures.";
  m.attr("ADVERSARIAL_REVIEW") = vt::ai::pyb::to_str(vt::prompts::fixed_template("ADVERSARIAL_REVIEW"));
}
