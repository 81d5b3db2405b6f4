// core.tool_generation.registration: a generated tool becomes a registry
// tool whose every invocation runs in the executor (never in this process),
// and a RegistrationEvent with the manifest's digest.
//
//   event = register(generated, registry, executor=ToolExecutor("sandbox_isolated"))
#include <pybind11/pybind11.h>

#include "bind/convert.hpp"
#include "bind/module.hpp"
#include "bind/annotated.hpp"

namespace py = pybind11;

namespace {

// Wraps a generated tool as a registry tool that hands its code to an executor, and announces it
// with an event. build_tool makes the wrapper; register calls it, passes the result to the
// registry, then computes the manifest digest and builds the event from it. Without an executor
// the tool can still be registered, but calling it raises the message below.
constexpr const char* kSandboxRequired =
    "generated tool execution requires the Phase-4 sandboxed execution environment; in-process execution of "
    "generated code is disabled by design";

// Throwing error_already_set hands the pending Python error to the caller. Being noreturn lets the
// lambdas below end in this call without returning a value.
[[noreturn]] void raise_runtime(py::handle msg) {
  PyErr_SetObject(PyExc_RuntimeError, msg.ptr());
  throw py::error_already_set();
}

// The executor is chosen when the tool is built: one built without it keeps refusing, and must be
// built again to run.
py::object build_tool(vt::bind::As<"core.tool_generation.models.GeneratedTool"> generated, py::object executor) {
  py::object spec = generated.attr("spec");
  py::cpp_function run;
  if (executor.is_none()) {
    run = py::cpp_function([](py::object) -> py::object { raise_runtime(py::str(kSandboxRequired)); },
                           py::name("_run"), py::arg("_input"));
  } else {
    // The closure keeps the executor, the generated tool and its spec alive as long as the
    // function exists. Code and name are read at call time, so a later change to them takes effect
    // on the next call.
    run = py::cpp_function(
        [executor, generated, spec](py::object tool_input) -> py::object {
          py::object result = executor.attr("execute")(generated.attr("code"), spec.attr("name"), tool_input);
          // A failed run becomes a RuntimeError rather than a return value, so the registry's
          // caller cannot take it for a result. Name add, mode m and error e give "tool 'add'
          // failed [m]: e".
          if (vt::bind::truthy(result.attr("ok"))) return result.attr("result");
          py::object name = spec.attr("name");
          raise_runtime(py::str("tool '{}' failed [{}]: {}").format(name, result.attr("mode"), result.attr("error")));
        },
        py::name("_run"), py::arg("tool_input"));
  }
  py::object name = spec.attr("name");
  py::object description = spec.attr("description");
  // An empty or None description is replaced, so a tool named add gets "Generated tool add".
  if (!vt::bind::truthy(description)) description = py::str("Generated tool ") + py::str(name);
  return py::module_::import("taskloom.schema")
      .attr("Tool")(py::arg("name") = name, py::arg("description") = description, py::arg("func") = run);
}

}  // namespace

PYBIND11_MODULE(registration, m) {
  vt::bind::install_common(m);
  m.doc() = "Registration of generated tools with the runtime tool registry.";
  py::module_::import("taskloom.schema");
  // Both modules are imported once at load and held by the register function, so a missing one
  // fails the import of this module and not the first registration.
  py::object packaging = py::module_::import("core.tool_generation.codegen.packaging");
  py::object models = py::module_::import("core.tool_generation.models");
  m.attr("_SANDBOX_REQUIRED") = kSandboxRequired;
  m.def("build_tool", &build_tool, py::arg("generated"), py::arg("executor") = py::none(),
        "The registry Tool of a generated tool; without an executor every call raises _SANDBOX_REQUIRED.");
  m.def(
      "register",
      [packaging, models](vt::bind::As<"core.tool_generation.models.GeneratedTool"> generated, py::object tool_registry, py::object executor, py::object on_event) {
        py::object tool = build_tool(generated, executor);
        // The wrapper is built before the registry is touched, so a failure there registers
        // nothing. An exception from the steps after this line leaves the tool registered.
        tool_registry.attr("register_tool")(tool);
        py::object name = generated.attr("spec").attr("name");
        py::object digest = packaging.attr("manifest_digest")(generated.attr("manifest"));
        py::object event = models.attr("RegistrationEvent")(py::arg("tool_name") = name, py::arg("manifest_digest") = digest);
        // The callback runs last, with the tool already in the registry. Its return value is
        // ignored, but an exception from it reaches the caller in place of the event.
        if (!on_event.is_none()) on_event(event);
        return event;
      },
      py::arg("generated"), py::arg("tool_registry"), py::arg("executor") = py::none(), py::arg("on_event") = py::none(),
      "Build, register and announce a generated tool; returns its RegistrationEvent.");
}
