// core.ai.prompts.partials: PromptPartials, a namespace class of ready-made
// prompt blocks. Each attribute is the very object of its source module's
// constant (no copy), so the class is built from the modules' attributes.
// A missing module or name fails the import: there is no smaller class.
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

struct Binding {
  const char* attribute;
  const char* constant;
  const char* module;
};

// The class body's order: persona; reasoning patterns and the threat
// review; contracting and compliance reviews; example, role and context
// frames; reply format; style.
constexpr Binding kBindings[] = {
    {"BASE_PERSONA", "BASE_PERSONA", "core.ai.prompts.base_persona"},
    {"REASONING_TRACE", "REASONING_TRACE", "core.ai.prompts.reasoning_trace"},
    {"STEPWISE_REASONING", "STEPWISE_REASONING", "core.ai.prompts.stepwise_reasoning"},
    {"REFLECTION", "REFLECTION_CORRECTION", "core.ai.prompts.reflection"},
    {"ABSTRACTION_FIRST", "ABSTRACTION_FIRST", "core.ai.prompts.abstraction_first"},
    {"THREAT_REVIEW", "THREAT_REVIEW", "core.ai.prompts.threat_review"},
    {"PUBLIC_SECTOR_COMPLIANCE", "PUBLIC_SECTOR_COMPLIANCE_CITATION", "core.ai.prompts.public_sector_compliance"},
    {"RUBRIC_SCORING", "RUBRIC_SCORING", "core.ai.prompts.rubric_scoring"},
    {"LINE_ITEM_LAYOUT", "LINE_ITEM_LAYOUT", "core.ai.prompts.line_item_layout"},
    {"PRIOR_WORK", "PRIOR_WORK", "core.ai.prompts.prior_work"},
    {"ADVERSARIAL_REVIEW", "ADVERSARIAL_REVIEW", "core.ai.prompts.adversarial_review"},
    {"RFP_SECTIONS", "RFP_SECTIONS", "core.ai.prompts.rfp_sections"},
    {"WORKED_EXAMPLES", "WORKED_EXAMPLES_EXAMPLES", "core.ai.prompts.worked_examples"},
    {"PERSONA_PLAY", "ROLE_DEFINITION", "core.ai.prompts.persona_play"},
    {"CONTEXT_FIDELITY", "CONTEXT_FIDELITY", "core.ai.prompts.context_fidelity"},
    {"REPLY_LIMITS", "REPLY_LIMITS", "core.ai.prompts.reply_limits"},
    {"HUMANIZE", "HUMANIZE", "core.ai.prompts.humanize"},
    {"PLAIN_STYLE", "PLAIN_STYLE", "core.ai.prompts.plain_style"},
};

}  // namespace

PYBIND11_MODULE(partials, m) {
  m.doc() = "PromptPartials: the fixed prompt blocks under short names.";
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = "PromptPartials";
  ns["__doc__"] = "Reusable static prompt components.";
  for (const auto& b : kBindings) ns[b.attribute] = py::module_::import(b.module).attr(b.constant);
  py::object type = py::module_::import("builtins").attr("type");
  m.attr("PromptPartials") = type("PromptPartials", py::tuple(), ns);
}
