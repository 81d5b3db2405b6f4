// core.ai.prompts.reflection: one fixed prompt block, REFLECTION_CORRECTION.
#include <pybind11/pybind11.h>

#include "core/ai/prompts/fixed_templates.hpp"
#include "core/ai/py_text.hpp"

// The text is fetched and converted at import; an exception thrown there makes the import itself
// fail.
PYBIND11_MODULE(reflection, m) {
  m.doc() = "Answer, critique, rewrite.";
  m.attr("REFLECTION_CORRECTION") = vt::ai::pyb::to_str(vt::prompts::fixed_template("REFLECTION_CORRECTION"));
}
