// core.ai.agent_scope: the framework's active-agent functions, passed on as
// the framework's own objects so every orchestrator path shares one value.
#include <pybind11/pybind11.h>

#include "bind/module.hpp"

namespace py = pybind11;

PYBIND11_MODULE(agent_scope, m) {
  vt::bind::install_common(m);
  m.doc() = "The active agent role and per-agent thread ids, from the agent framework.";
  py::module_ framework = py::module_::import("taskloom.agents.agent_scope");
  for (const char* name : {"current_agent_role", "use_agent_role", "scoped_thread_id"})
    m.attr(name) = framework.attr(name);
  m.attr("__all__") = py::list(py::make_tuple("current_agent_role", "use_agent_role", "scoped_thread_id"));
}
