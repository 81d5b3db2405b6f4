// core.ai.prompts.reasoning_trace: one fixed prompt block, REASONING_TRACE.
#include <pybind11/pybind11.h>

#include "core/ai/prompts/fixed_templates.hpp"
#include "core/ai/py_text.hpp"

// Resolves the named block during import and keeps it as a module attribute, so no later lookup is
// needed.
PYBIND11_MODULE(reasoning_trace, m) {
  m.doc() = "Think step by step before answering.";
  m.attr("REASONING_TRACE") = vt::ai::pyb::to_str(vt::prompts::fixed_template("REASONING_TRACE"));
}
