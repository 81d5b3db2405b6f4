// taskloom.agents (the package itself): re-exports the orchestrators, their
// records and the deep agent's stores from the modules that define them,
// so `from taskloom.agents import DeepAgentOrchestrator` works.
//
// Each name is imported on first use (module __getattr__): while this module
// initialises, the package is not importable yet, and a host that needs one
// orchestrator does not load the others.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "bind/module.hpp"

namespace py = pybind11;

namespace {

const std::vector<std::pair<const char*, const char*>>& exports() {
  static const auto* table = new std::vector<std::pair<const char*, const char*>>{
      {"Orchestrator", "taskloom.agents.orchestrator"},
      {"StreamEventType", "taskloom.agents.orchestrator"},
      {"StreamEvent", "taskloom.agents.orchestrator"},
      {"HierarchicalOrchestrator", "taskloom.agents.hierarchical_orchestrator"},
      {"AgentCatalogEntry", "taskloom.agents.agent_catalog"},
      {"DeepAgentOrchestrator", "taskloom.agents.deep_agent"},
      {"DeepAgentEvent", "taskloom.agents.deep_agent"},
      {"DeepAgentRun", "taskloom.agents.deep_agent"},
      {"Workspace", "taskloom.agents.deep_agent"},
      {"DuckDBDeepAgentCheckpointStore", "taskloom.agents.deep_agent_store"},
      {"DuckDBDeepAgentMemoryStore", "taskloom.agents.deep_agent_store"},
      {"SecurityContext", "taskloom.agents.security_context"},
      {"RolePolicy", "taskloom.agents.security_context"},
      {"ApprovalContext", "taskloom.agents.security_context"},
  };
  return *table;
}

}  // namespace

PYBIND11_MODULE(agents, m) {
  vt::bind::install_common(m);
  m.doc() = "The framework's agents: orchestrators, security context and the deep agent's stores.";

  py::list all;
  for (const auto& [name, module] : exports()) all.append(name);
  m.attr("__all__") = all;

  m.def(
      "__getattr__",
      [](const std::string& name) -> py::object {
        for (const auto& [export_name, module] : exports())
          if (name == export_name) return py::module_::import(module).attr(export_name);
        throw py::attribute_error("module 'taskloom.agents' has no attribute '" + name + "'");
      },
      py::arg("name"));
  m.def("__dir__", [all]() { return all; });
}
