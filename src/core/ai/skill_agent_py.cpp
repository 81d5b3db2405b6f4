// core.ai.skill_agent: SkillAgent, the manifest by which a capability adds
// one sub-agent to an assistant. A frozen record that stores what it is
// given as it is (no validation), compares by all fields and, holding a
// dict, cannot be hashed: the host's frozen dataclass is exactly that shape.
#include <pybind11/pybind11.h>

#include "bind/module.hpp"
#include "bind/pyclass.hpp"

namespace py = pybind11;

PYBIND11_MODULE(skill_agent, m) {
  vt::bind::install_common(m);
  m.doc() = "The capability-agent record SkillAgent.";
  py::object empty = py::tuple();
  vt::bind::frozen_dataclass(
      m, "SkillAgent",
      "One capability's sub-agent: role, prompt, scoped tools, routing and approval data, model role, an optional "
      "context enricher and the memory scopes it declares (only thread_memory_scope is acted on).",
      {{"role_id", {}, {}, "str"},
       {"summary", {}, {}, "str"},
       {"system_prompt", {}, {}, "str"},
       {"tool_names", {}, {}, "Sequence[str]"},
       {"request_types", empty, {}, "Sequence[str]"},
       {"approval_actions", empty, {}, "Sequence[str]"},
       {"model_role", py::str("reasoning"), {}, "str"},
       {"context_enricher", py::none(), {}, "Callable[..., list[str] | None] | None"},
       {"keywords", empty, {}, "Sequence[str]"},
       {"thread_memory_scope", py::str("per_agent"), {}, "str"},
       {"user_memory_scope", py::str("shared"), {}, "str"},
       {"org_memory_scope", py::str("shared"), {}, "str"},
       {"specialist_roles", empty, {}, "Sequence[str]"},
       {"metadata", std::nullopt, py::module_::import("builtins").attr("dict"), "dict[str, Any]"}});
  m.attr("__all__") = py::list(py::make_tuple("SkillAgent"));
}
