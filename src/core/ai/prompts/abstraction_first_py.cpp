// core.ai.prompts.abstraction_first: one fixed prompt block, ABSTRACTION_FIRST.
#include <pybind11/pybind11.h>

#include "core/ai/prompts/fixed_templates.hpp"
#include "core/ai/py_text.hpp"

// Looks the stored text up by constant name once, at import; a name missing from the table stops
// the import.
PYBIND11_MODULE(abstraction_first, m) {
  m.doc() = "Principles first, then the specific case.";
  m.attr("ABSTRACTION_FIRST") = vt::ai::pyb::to_str(vt::prompts::fixed_template("ABSTRACTION_FIRST"));
}
