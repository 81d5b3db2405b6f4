// core.planning.engagement_planner: the repository record that task
// operations accept (the planner itself is not here yet).
#include <pybind11/pybind11.h>

#include "bind/module.hpp"

namespace py = pybind11;

PYBIND11_MODULE(engagement_planner, m) {
  vt::bind::install_common(m);
  m.doc() = "Delivery planning records.";
  // A frozen dataclass, so equality, hashing, repr and keyword construction
  // behave as the host expects of a record.
  py::object dataclasses = py::module_::import("dataclasses");
  py::object field = dataclasses.attr("field");
  py::object tuple_factory = py::module_::import("builtins").attr("tuple");
  py::list fields;
  auto f = [&](const char* name, py::object type, py::object dflt) {
    fields.append(py::make_tuple(name, type, dflt));
  };
  py::object str = py::module_::import("builtins").attr("str");
  py::object obj = py::module_::import("builtins").attr("object");
  fields.append(py::make_tuple("repo_id", str));
  f("name", str, field(py::arg("default") = ""));
  f("description", str, field(py::arg("default") = ""));
  f("repo_type", str, field(py::arg("default") = ""));
  f("depends_on", obj, field(py::arg("default_factory") = tuple_factory));
  f("services", obj, field(py::arg("default_factory") = tuple_factory));
  f("owner_id", obj, field(py::arg("default") = py::none()));
  f("owner_name", obj, field(py::arg("default") = py::none()));
  py::dict ns;
  ns["__module__"] = "core.planning.engagement_planner";
  m.attr("RepositoryTopology") = dataclasses.attr("make_dataclass")("RepositoryTopology", fields, py::arg("frozen") = true,
                                                                     py::arg("namespace") = ns);
}
