// Python classes made from C++ without a pybind11 base: plain classes (and
// metaclasses, str subclasses), their methods, and frozen dataclasses, for
// the modules whose hosts rely on a fixed class shape (a descriptor, a str
// subclass with a metaclass, a frozen dataclass that cannot be hashed).
//
//   py::object cls = vt::bind::new_class(m, "_Thing", "Doc.");
//   vt::bind::add_init(cls, [](py::handle self, py::object fn) { ... }, py::arg("self"), py::arg("fn"));
//   vt::bind::add_method(cls, "__call__", [](py::handle self, py::args args) { ... });
//   py::object rec = vt::bind::frozen_dataclass(m, "Spec", "Doc.", {field("a"), field("b", py::tuple())});
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vt::bind {

// A class named `name` in module m made by `metatype` (default: type) over
// `bases` (default: object), with `ns` as its initial namespace.
inline pybind11::object new_class(pybind11::module_& m, const char* name, const char* doc,
                                  pybind11::tuple bases = pybind11::tuple(), pybind11::handle metatype = {},
                                  pybind11::dict ns = pybind11::dict()) {
  namespace py = pybind11;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = py::str(name);
  ns["__doc__"] = py::str(doc);
  if (bases.empty())
    bases = py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  py::handle meta = metatype ? metatype : py::handle(reinterpret_cast<PyObject*>(&PyType_Type));
  return py::reinterpret_borrow<py::object>(meta)(name, bases, ns);
}

// An instance method (bound like a def); the self argument is not annotated.
template <class F, class... Extra>
void add_method(pybind11::handle cls, const char* name, F&& f, const Extra&... extra) {
  namespace py = pybind11;
  py::setattr(cls, name, py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls), extra...));
}

// __init__: pybind11 takes any function named __init__ for a constructor of
// its own instances, so it carries the class's name and is wrapped as an
// instance method. Annotate self too when giving argument names.
template <class F, class... Extra>
void add_init(pybind11::handle cls, F&& f, const Extra&... extra) {
  namespace py = pybind11;
  const std::string name = py::str(cls.attr("__name__")).cast<std::string>();
  py::cpp_function fn(std::forward<F>(f), py::name(name.c_str()), extra...);
  py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
  if (!method) throw py::error_already_set();
  py::setattr(cls, "__init__", method);
}

// A staticmethod.
template <class F, class... Extra>
void add_static(pybind11::handle cls, const char* name, F&& f, const Extra&... extra) {
  namespace py = pybind11;
  py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
  py::object method = py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr()));
  if (!method) throw py::error_already_set();
  py::setattr(cls, name, method);
}

// One dataclass field: required when it has no default; `factory` (a
// callable) makes a fresh default per instance.
struct DataField {
  const char* name;
  std::optional<pybind11::object> default_value{};
  std::optional<pybind11::object> factory{};
  // The field's annotation as stubs show it ("str", "tuple[str, ...]"); null: Any.
  const char* type = nullptr;
};

// A frozen dataclass (==, repr, hash by fields, replace()) made in module m.
inline pybind11::object frozen_dataclass(pybind11::module_& m, const char* name, const char* doc,
                                         const std::vector<DataField>& fields) {
  namespace py = pybind11;
  py::module_ dc = py::module_::import("dataclasses");
  py::object any = py::module_::import("typing").attr("Any");
  py::list specs;
  for (const auto& f : fields) {
    if (f.factory)
      specs.append(py::make_tuple(f.name, any, dc.attr("field")(py::arg("default_factory") = *f.factory)));
    else if (f.default_value)
      specs.append(py::make_tuple(f.name, any, dc.attr("field")(py::arg("default") = *f.default_value)));
    else
      specs.append(py::make_tuple(f.name, any));
  }
  py::dict ns;
  ns["__doc__"] = py::str(doc);
  py::object cls = dc.attr("make_dataclass")(name, specs, py::arg("namespace") = ns, py::arg("frozen") = true,
                                             py::arg("module") = m.attr("__name__"));
  // The declared types, as text, for stubs (the dataclass itself is built
  // over Any: its module is not importable while it is being made).
  py::dict annotations = cls.attr("__annotations__");
  for (const auto& f : fields)
    if (f.type) annotations[py::str(f.name)] = py::str(f.type);
  m.add_object(name, cls);
  return cls;
}

}  // namespace vt::bind
