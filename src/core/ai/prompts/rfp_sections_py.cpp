// core.ai.prompts.rfp_sections: one fixed prompt block, RFP_SECTIONS.
#include <pybind11/pybind11.h>

#include "core/ai/prompts/fixed_templates.hpp"
#include "core/ai/py_text.hpp"

// The lookup happens in the module's initialiser, so Python code sees a ready str and not a
// function.
PYBIND11_MODULE(rfp_sections, m) {
  m.doc() = "Extract the sections of a solicitation with their pages.";
  m.attr("RFP_SECTIONS") = vt::ai::pyb::to_str(vt::prompts::fixed_template("RFP_SECTIONS"));
}
