// Text crossing the binding of the assistant's modules: a host's str (lone
// surrogates included) to UTF-8 and back, as the JSON converters do it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "bind/convert.hpp"
#include "bind/json.hpp"

namespace vt::ai::pyb {

namespace py = pybind11;

// The UTF-8 of a str (subclasses too); a lone surrogate keeps its
// three-byte form. TypeError naming `what` for anything else.
inline std::string text_of(py::handle obj, const char* what) {
  if (!PyUnicode_Check(obj.ptr()))
    throw py::type_error(std::string(what) + " must be a str, not " +
                         py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>());
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size)) return std::string(data, static_cast<size_t>(size));
  PyErr_Clear();
  return vt::bind::to_json(py::str(obj)).get<std::string>();
}

// str(obj) as UTF-8.
inline std::string str_text(py::handle obj) { return text_of(py::str(obj), "str()"); }

// A str from UTF-8 that may hold the three-byte form of a lone surrogate.
inline py::str to_str(const std::string& utf8) { return vt::bind::py_text(utf8); }

}  // namespace vt::ai::pyb
