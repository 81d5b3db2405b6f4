// Binding helpers the retrieval modules share: truth values, attribute
// reads with a default, the image flag rule and the settings lookup.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "bind/convert.hpp"
#include "bind/pylog.hpp"
#include "vt/pytext.hpp"

namespace vt::rag::pyb {

namespace py = pybind11;

using vt::bind::truthy;

// getattr(obj, name, fallback)
inline py::object getattr_or(py::handle obj, const char* name, py::object fallback) {
  PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return fallback;
  }
  return py::reinterpret_steal<py::object>(v);
}

inline bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// UTF-8 for matching only: a lone surrogate becomes "?", which no token,
// flag word or key contains, so matches come out as Python's would.
inline std::string utf8_for_matching(py::handle text) {
  py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "replace"));
  if (!b) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// str(value).strip().lower() in ("1", "true", "yes"), the value being the
// metadata's "has_image" entry ("" when absent).
inline bool image_flag(py::handle metadata) {
  py::object value = metadata.attr("get")("has_image", "");
  std::string text = vt::text::lower(vt::text::strip(utf8_for_matching(py::str(value))));
  return text == "1" || text == "true" || text == "yes";
}

// The process configuration, bound at the time of the call.
inline py::object process_config() {
  return py::module_::import("core.config").attr("get_module_config_or_load")();
}

}  // namespace vt::rag::pyb
