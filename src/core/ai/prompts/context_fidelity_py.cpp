// core.ai.prompts.context_fidelity: one fixed prompt block, CONTEXT_FIDELITY.
#include <pybind11/pybind11.h>

#include "core/ai/prompts/fixed_templates.hpp"
#include "core/ai/py_text.hpp"

// Sets the attribute at import from the shared table; the name passed must match the table's
// constant exactly.
PYBIND11_MODULE(context_fidelity, m) {
  m.doc() = "Keep the answer to the supplied context.";
  m.attr("CONTEXT_FIDELITY") = vt::ai::pyb::to_str(vt::prompts::fixed_template("CONTEXT_FIDELITY"));
}
