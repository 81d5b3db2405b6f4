// Small helpers the routing modules' bindings share. Every function needs
// the GIL unless it says not.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "bind/gil.hpp"
#include "bind/lazy.hpp"

namespace vt::resources::pyb {

namespace py = pybind11;

inline std::string type_name(py::handle obj) {
  return py::str(py::type::of(obj).attr("__name__")).cast<std::string>();
}

inline bool is_mapping(py::handle obj) {
  if (PyDict_Check(obj.ptr())) return true;
  static vt::bind::Lazy<py::object> mapping;
  return py::isinstance(obj, mapping.get([] { return py::module_::import("collections.abc").attr("Mapping"); }));
}

// getattr(obj, name, None): only a missing attribute counts as absent.
inline py::object attr_or_none(py::handle obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

// Python truthiness; an error of __bool__ propagates.
inline bool truthy(py::handle obj) {
  int t = PyObject_IsTrue(obj.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

// A Python object that C++ callbacks may keep and drop on any thread: the
// last owner releases it under the GIL (or leaves it once Python is closing).
using SharedPy = std::shared_ptr<py::object>;

inline SharedPy share(py::object obj) {
  return SharedPy(new py::object(std::move(obj)), [](py::object* p) {
    if (!vt::bind::release_under_gil([p] { delete p; })) {
      p->release();  // Python is closing: leak rather than touch it
      delete p;
    }
  });
}

}  // namespace vt::resources::pyb
