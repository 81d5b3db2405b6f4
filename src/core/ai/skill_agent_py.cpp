// core.ai.skill_agent: SkillAgent, the manifest by which a capability adds
// one sub-agent to an assistant. A frozen record that stores what it is
// given as it is (no validation), compares by all fields and, holding a
// dict, cannot be hashed: the host's frozen dataclass is exactly that shape.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include "bind/module.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kShapes = R"py(
from dataclasses import dataclass as _dataclass, field as _field


@_dataclass(frozen=True)
class SkillAgent:
    """One capability's sub-agent: role, prompt, scoped tools, routing and
    approval data, model role, an optional context enricher and the memory
    scopes it declares (only thread_memory_scope is acted on)."""

    role_id: str
    summary: str
    system_prompt: str
    tool_names: tuple
    request_types: tuple = ()
    approval_actions: tuple = ()
    model_role: str = "reasoning"
    context_enricher: object = None
    keywords: tuple = ()
    thread_memory_scope: str = "per_agent"
    user_memory_scope: str = "shared"
    org_memory_scope: str = "shared"
    specialist_roles: tuple = ()
    metadata: dict = _field(default_factory=dict)


__all__ = ["SkillAgent"]
)py";

}  // namespace

PYBIND11_MODULE(skill_agent, m) {
  vt::bind::install_common(m);
  m.doc() = "The capability-agent record SkillAgent.";
  py::dict ns = m.attr("__dict__");
  py::exec(kShapes, ns);
}
