// Small helpers the planning bindings share (header only: each module keeps
// its own copy of binding code, the library keeps the logic).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "bind/lazy.hpp"

namespace vt::planning::pyb {

namespace py = pybind11;

// Default marker of list and map fields: each record gets a new container.
inline py::object factory_marker() {
  static vt::bind::Lazy<py::object> marker;
  return marker.get([] { return py::module_::import("builtins").attr("object")(); });
}

inline py::object fresh_list(py::object given) { return given.is(factory_marker()) ? py::list() : given; }
inline py::object fresh_dict(py::object given) { return given.is(factory_marker()) ? py::dict() : given; }

inline bool truthy(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// str(v), keeping lone surrogates.
inline py::str text_form(py::handle v) {
  PyObject* s = PyObject_Str(v.ptr());
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// The texts of an iterable (None: none), lone surrogates in their three-byte form.
inline std::vector<std::string> texts_in(py::handle seq, const char* what) {
  std::vector<std::string> out;
  if (seq.is_none()) return out;
  for (py::handle item : seq) out.push_back(vt::bind::text_in(item, what));
  return out;
}

// mapping.get(key) with a default, for any mapping.
inline py::object get_item(py::handle mapping, const char* key, py::object dflt = py::none()) {
  if (PyDict_Check(mapping.ptr())) {
    PyObject* v = PyDict_GetItemString(mapping.ptr(), key);
    return v ? py::reinterpret_borrow<py::object>(v) : dflt;
  }
  return mapping.attr("get")(key, dflt);
}

inline bool is_mapping(py::handle v) {
  if (PyDict_Check(v.ptr())) return true;
  static vt::bind::Lazy<py::object> mapping;
  return py::isinstance(v, mapping.get([] { return py::module_::import("collections.abc").attr("Mapping"); }));
}

}  // namespace vt::planning::pyb
