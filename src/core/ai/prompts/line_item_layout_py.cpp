// core.ai.prompts.line_item_layout: one fixed prompt block, LINE_ITEM_LAYOUT.
#include <pybind11/pybind11.h>

#include "core/ai/prompts/fixed_templates.hpp"
#include "core/ai/py_text.hpp"

// The lookup runs at import, so a constant missing from the fixed templates makes the import
// itself fail.
PYBIND11_MODULE(line_item_layout, m) {
  m.doc() = "Extract contract line items.";
  m.attr("LINE_ITEM_LAYOUT") = vt::ai::pyb::to_str(vt::prompts::fixed_template("LINE_ITEM_LAYOUT"));
}
