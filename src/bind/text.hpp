// Python str <-> UTF-8 for every binding. The build includes this header
// first in every binding file, so pybind11 converts std::string (and
// std::string_view) this way everywhere:
//
// - A str with a lone surrogate cannot be UTF-8. Converting it raises what
//   Python's own str.encode("utf-8") raises, UnicodeEncodeError, never
//   pybind11's "Unable to cast". The error names the position, but its
//   `object` holds only the surrogates (every other character is "?"): the
//   text may be a whole prompt.
// - Where the C++ handles text as Python's str methods and `re` would (and so
//   must accept any str), a binding takes it with text_in: lone surrogates
//   cross in their three-byte form ('surrogatepass'), which vt::re and the
//   text helpers understand.
// - Every std::string going back to Python is decoded with 'surrogatepass',
//   so such text comes back unchanged.
#pragma once

#include <pybind11/cast.h>

#include <string>
#include <string_view>

namespace vt::bind {

// Replaces the pending UnicodeEncodeError of `str` by one that carries no
// other character of the text, and throws it.
[[noreturn]] inline void raise_scrubbed_encode_error(pybind11::handle str) {
  namespace py = pybind11;
  py::error_already_set original;
  if (!original.matches(PyExc_UnicodeEncodeError)) throw original;
  Py_ssize_t start = 0, end = 0;
  const Py_ssize_t length = PyUnicode_GetLength(str.ptr());
  if (PyUnicodeEncodeError_GetStart(original.value().ptr(), &start) != 0 ||
      PyUnicodeEncodeError_GetEnd(original.value().ptr(), &end) != 0 || length < 0 || start < 0 || end > length ||
      start > end) {
    PyErr_Clear();
    throw original;
  }
  py::object reason = original.value().attr("reason");
  py::object mask = py::reinterpret_steal<py::object>(PyUnicode_FromOrdinal('?'));
  py::object offending = py::reinterpret_steal<py::object>(PyUnicode_Substring(str.ptr(), start, end));
  if (!mask || !offending) throw py::error_already_set();
  py::object scrubbed = (mask * py::int_(start)) + offending + (mask * py::int_(length - end));
  py::object error = py::reinterpret_borrow<py::object>(PyExc_UnicodeEncodeError)("utf-8", scrubbed, start, end, reason);
  PyErr_SetObject(PyExc_UnicodeEncodeError, error.ptr());
  throw py::error_already_set();
}

// The UTF-8 of a str; UnicodeEncodeError (scrubbed) for a lone surrogate.
inline std::string_view utf8_of(pybind11::handle str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (!data) raise_scrubbed_encode_error(str);
  return {data, static_cast<std::size_t>(size)};
}

// Any str as UTF-8, lone surrogates in their three-byte form. TypeError
// ("<what> must be str, not <type>") for anything else.
inline std::string text_in(pybind11::handle obj, const char* what = "text") {
  namespace py = pybind11;
  if (!PyUnicode_Check(obj.ptr()))
    throw py::type_error(std::string(what) + " must be str, not " + Py_TYPE(obj.ptr())->tp_name);
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size))
    return std::string(data, static_cast<std::size_t>(size));
  PyErr_Clear();
  PyObject* bytes = PyUnicode_AsEncodedString(obj.ptr(), "utf-8", "surrogatepass");
  if (!bytes) throw py::error_already_set();
  std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

// UTF-8 (surrogates in their three-byte form) back to str.
inline pybind11::str text_out(std::string_view text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
  if (!s) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::str>(s);
}

// A parameter or field that takes any str, as text_in does (for text the
// C++ only carries, compares or matches, as Python would).
struct Text : std::string {
  using std::string::string;
  Text(std::string s) : std::string(std::move(s)) {}
};

}  // namespace vt::bind

namespace pybind11::detail {

template <>
class type_caster<vt::bind::Text> {
 public:
  PYBIND11_TYPE_CASTER(vt::bind::Text, const_name("str"));
  bool load(handle src, bool) {
    if (!src || !PyUnicode_Check(src.ptr())) return false;
    value = vt::bind::Text(vt::bind::text_in(src));
    return true;
  }
  static handle cast(const vt::bind::Text& src, return_value_policy, handle) {
    return vt::bind::text_out(src).release();
  }
};

template <>
class type_caster<std::string> : public string_caster<std::string> {
 public:
  using string_caster<std::string>::cast;
  bool load(handle src, bool convert) {
    if (!src || !PyUnicode_Check(src.ptr())) return string_caster<std::string>::load(src, convert);
    value.assign(vt::bind::utf8_of(src));
    return true;
  }
  static handle cast(const std::string& src, return_value_policy, handle) {
    return vt::bind::text_out(src).release();
  }
};

template <>
class type_caster<std::string_view> : public string_caster<std::string_view, true> {
 public:
  using string_caster<std::string_view, true>::cast;
  bool load(handle src, bool convert) {
    if (!src || !PyUnicode_Check(src.ptr())) return string_caster<std::string_view, true>::load(src, convert);
    value = vt::bind::utf8_of(src);  // the str keeps its UTF-8 for as long as it lives
    return true;
  }
  static handle cast(const std::string_view& src, return_value_policy, handle) {
    return vt::bind::text_out(src).release();
  }
};

}  // namespace pybind11::detail
