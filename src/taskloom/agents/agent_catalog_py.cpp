// taskloom.agents.agent_catalog: AgentCatalogEntry, one capability agent a
// hierarchical orchestrator may hand tasks to.
//
//   AgentCatalogEntry(role_id="delivery_planner", summary="Plans delivery work.")
#include <pybind11/pybind11.h>

#include <string>

#include "bind/module.hpp"
#include "bind/records.hpp"
#include "taskloom/agents/hierarchical.hpp"

namespace py = pybind11;
namespace tl = vt::taskloom;

PYBIND11_MODULE(agent_catalog, m) {
  vt::bind::install_common(m);
  m.doc() = "The capability-agent catalogue entries of the hierarchical orchestrator.";

  py::class_<tl::CatalogEntry> entry(m, "AgentCatalogEntry",
                                     "A capability agent: its role id and a summary of what it does (used to route "
                                     "tasks to it).");
  // Both arguments are keyword-only. The summary may be left out and is then empty, but an empty
  // role_id raises ValueError before an entry exists. Only emptiness is tested, so a role_id of a
  // single space is accepted.
  entry.def(py::init([](std::string role_id, std::string summary) {
              if (role_id.empty()) throw py::value_error("AgentCatalogEntry needs a non-empty role_id");
              return tl::CatalogEntry{std::move(role_id), std::move(summary)};
            }),
            py::kw_only(), py::arg("role_id"), py::arg("summary") = "");
  // Fields are listed one by one through member pointers, so a member added to CatalogEntry has to
  // be named here, and in the constructor above, to reach Python.
  vt::bind::def_record(entry, {.frozen = true, .dict_methods = {"as_dict", "to_dict"}},
                       vt::bind::field("role_id", &tl::CatalogEntry::role_id),
                       vt::bind::field("summary", &tl::CatalogEntry::summary));
}
