// core.governance.wrappers: the process-wide registry of construction
// wrappers. The map lives in the shared library; this module hands it Python
// callables and empties it at interpreter exit, before Python goes away.
#include <pybind11/pybind11.h>

#include <string>

#include "bind/annotated.hpp"
#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "core/governance/wrappers.hpp"

namespace py = pybind11;
namespace gov = vt::governance;

namespace {

// A strong reference that is dropped with the GIL held, or leaked once the
// interpreter is gone.
gov::WrapperHandle handle_of(py::handle fn) {
  PyObject* obj = fn.ptr();
  Py_INCREF(obj);
  return {obj, std::shared_ptr<void>(obj, [](void* p) { vt::bind::drop_reference(static_cast<PyObject*>(p)); })};
}

py::object object_of(const gov::WrapperHandle& h) {
  return py::reinterpret_borrow<py::object>(static_cast<PyObject*>(const_cast<void*>(h.identity)));
}

void register_under(const std::string& name, py::handle fn) {
  gov::construction_wrapper_registry().add(name, handle_of(fn));
}

}  // namespace

PYBIND11_MODULE(wrappers, m) {
  vt::bind::install_common(m);
  m.doc() = "Process-wide registry of construction wrappers: names a construction policy uses, mapped to the "
            "callables that wrap a tool before it is registered.";

  m.def(
      "register_construction_wrapper",
      [](vt::bind::As<"str"> name) -> vt::bind::As<"Callable[[Callable[..., Any]], Callable[..., Any]]"> {
        const std::string key = vt::bind::utf8_text(name, "name");
        return py::cpp_function(
            [key](vt::bind::As<"Callable[..., Any]"> fn) -> vt::bind::As<"Callable[..., Any]"> {
              register_under(key, fn);
              return fn;
            },
            py::name("_register"), py::arg("fn"));
      },
      py::arg("name"),
      "Returns _register(fn), which stores fn under name and returns fn unchanged. ValueError when another "
      "callable holds the name.");
  m.def(
      "construction_wrappers",
      []() {
        py::dict out;
        for (const auto& [name, h] : gov::construction_wrapper_registry().snapshot())
          out[vt::bind::py_text(name)] = object_of(h);
        return out;
      },
      "A new dict of name to callable, in first-registration order.");
  m.def(
      "reset_wrappers", []() { auto released = gov::construction_wrapper_registry().take_all(); },
      "Empties the registry.");
  // The registry holds Python objects: drop them while the interpreter still runs.
  py::module_::import("atexit").attr("register")(
      py::cpp_function([]() { auto released = gov::construction_wrapper_registry().take_all(); }));
}
