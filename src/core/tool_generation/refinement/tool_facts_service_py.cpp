// core.tool_generation.refinement.tool_facts_service: data-source schemas by
// source name. With roles, a schema's access scope is cut to the fields the
// roles may read (role_fields: role -> fields); with no role map configured
// the scope is empty, so an unknown role sees nothing.
#include <pybind11/pybind11.h>

#include "bind/convert.hpp"
#include "bind/module.hpp"

namespace py = pybind11;

namespace {
struct ToolFactsService {
  py::dict schemas;
  py::object role_fields;  // None or a mapping role -> iterable of field names
};
}  // namespace

PYBIND11_MODULE(tool_facts_service, m) {
  vt::bind::install_common(m);
  m.doc() = "The schema registry of data sources.";
  py::module_::import("core.tool_generation.refinement.models");

  py::class_<ToolFactsService>(m, "ToolFactsService", "Data-source schemas, one per source name.")
      .def(py::init([](py::object role_fields) {
             return ToolFactsService{py::dict(), role_fields.is_none() ? role_fields : py::object(vt::bind::dict_copy(role_fields))};
           }),
           py::kw_only(), py::arg("role_fields") = py::none())
      .def_readonly("_schemas", &ToolFactsService::schemas)
      .def("register", [](ToolFactsService& s, py::object schema) { s.schemas[schema.attr("source")] = schema; },
           py::arg("schema"), "Store the schema under its source, replacing any there.")
      .def("has", [](const ToolFactsService& s, py::object source) { return s.schemas.contains(source); },
           py::arg("source"), "Whether a schema is registered for the source.")
      .def(
          "get_schema",
          [](const ToolFactsService& s, py::object source, py::object roles) -> py::object {
            if (!s.schemas.contains(source)) return py::none();
            py::object schema = s.schemas[source];
            if (roles.is_none()) return schema;
            py::list declared(py::len(schema.attr("rbac_scope")) ? schema.attr("rbac_scope") : schema.attr("fields"));
            py::set permitted;
            if (!s.role_fields.is_none())
              for (py::handle role : roles) {
                py::dict rf(s.role_fields);
                if (rf.contains(role))
                  for (py::handle f : rf[role]) permitted.add(f);
              }
            py::list scope;
            for (py::handle f : declared)
              if (permitted.contains(f)) scope.append(f);
            py::dict update;
            update["rbac_scope"] = scope;
            return schema.attr("model_copy")(py::arg("update") = update);
          },
          py::arg("source"), py::arg("roles") = py::none(),
          "The schema; with roles, a copy whose rbac_scope holds only the declared fields those roles may read.");
}
