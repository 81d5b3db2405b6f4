// core.ai.prompts.reply_limits: one fixed prompt block, REPLY_LIMITS.
#include <pybind11/pybind11.h>

#include "core/ai/prompts/fixed_templates.hpp"
#include "core/ai/py_text.hpp"

// Publishes the block at import with its three placeholders still in the text, so whoever uses it
// must fill them in.
PYBIND11_MODULE(reply_limits, m) {
  m.doc() = "The reply-format template (unrendered: format_type, schema, additional_constraints).";
  m.attr("REPLY_LIMITS") = vt::ai::pyb::to_str(vt::prompts::fixed_template("REPLY_LIMITS"));
}
