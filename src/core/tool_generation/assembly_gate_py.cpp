// core.tool_generation.assembly_gate: discovered operations become tools
// only as the tenant's governor decides; a policy-named wrapper that is not
// registered fails the build (a guard is never silently dropped).
//
//   tools = build_governed_tools(gov, ops, tool_factory=make, wrapper_registry=construction_wrappers())
#include <pybind11/pybind11.h>

#include "bind/convert.hpp"
#include "bind/exceptions.hpp"
#include "bind/module.hpp"
#include "vt/log.hpp"

namespace py = pybind11;

PYBIND11_MODULE(assembly_gate, m) {
  vt::bind::install_common(m);
  m.doc() = "The construction gate: governed tool building.";
  py::module_::import("core.tool_generation.assembly_policy");
  // Allocated once and never freed, so no destructor touches Python objects after the interpreter
  // is gone; being static, it needs no capture in the lambda.
  static const auto& missing =
      *new vt::bind::NamedException(m, "MissingWrapperError", PyExc_RuntimeError,
                                    "A policy-named construction wrapper is not registered.");
  m.def(
      "build_governed_tools",
      [](py::object governor, py::object discovered_ops, py::object tool_factory, py::object wrapper_registry) {
        static const vt::log::Logger log("core.tool_generation.assembly_gate");
        // None or an empty registry becomes an empty dict, so a "wrap" decision then fails the
        // lookup below.
        py::object registry = vt::bind::truthy(wrapper_registry) ? wrapper_registry : py::dict();
        // The full list of decisions exists before the first factory call. If a build fails later,
        // the decisions have been taken, and audited where the governor does so, but no tools are
        // returned.
        py::list decisions = governor.attr("construct")(py::list(discovered_ops));
        py::dict built;
        long long withheld = 0;
        for (py::handle d : decisions) {
          py::object op = d.attr("op");
          std::string action = vt::bind::str_text(d.attr("action"));
          if (action == "withhold") {
            ++withheld;
          } else if (action == "wrap") {
            py::object name = d.attr("wrapper");
            // Checked before tool_factory runs, so no tool is made for an operation whose guard is
            // absent. The throw also drops the tools already built in this call.
            if (!registry.contains(name)) {
              py::str msg = py::str("policy names wrapper '{}' for op '{}' but it is not registered; "
                                    "a policy-named guard cannot be dropped")
                                .format(name, op);
              PyErr_SetObject(missing.type().ptr(), msg.ptr());
              throw py::error_already_set();
            }
            py::object wrapper = registry[name];
            // The factory's bare tool goes straight into the wrapper and only the result is
            // stored. Results are keyed by operation, so a repeated one is built twice but counted
            // once in the log.
            built[op] = wrapper(tool_factory(op));
          } else if (action == "constrain") {
            built[op] = tool_factory(op, py::arg("constraints") = d.attr("constraints"));
          } else {
            built[op] = tool_factory(op);
          }
        }
        log.info("construction gate: built %d, withheld %d", static_cast<long long>(py::len(built)), withheld);
        return built;
      },
      py::arg("governor"), py::arg("discovered_ops"), py::kw_only(), py::arg("tool_factory"),
      py::arg("wrapper_registry") = py::none(),
      "Decide every operation, then build tools for those allowed, wrapped or constrained.");
}
