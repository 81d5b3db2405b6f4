// Small checks and conversions of host arguments that many bindings make the
// same way Python itself does.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "bind/lazy.hpp"

namespace vt::bind {

// A dict, or any other collections.abc.Mapping.
inline bool is_mapping(pybind11::handle obj) {
  if (PyDict_Check(obj.ptr())) return true;
  static Lazy<pybind11::object> mapping;
  return pybind11::isinstance(obj, mapping.get([] { return pybind11::module_::import("collections.abc").attr("Mapping"); }));
}

// getattr(obj, name, None), except that only a missing attribute (an
// AttributeError) counts as absent: any other error of the lookup propagates,
// so a failing property never reads as "not configured".
inline pybind11::object attr_or_none(pybind11::handle obj, const char* name) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* value = nullptr;
  if (PyObject_GetOptionalAttrString(obj.ptr(), name, &value) < 0) throw pybind11::error_already_set();
  return value ? pybind11::reinterpret_steal<pybind11::object>(value) : pybind11::none();
#else
  // The lookup that builds no AttributeError for a plain missing attribute
  // (getattr with a default uses it too).
  pybind11::str key(name);
  PyObject* value = nullptr;
  if (_PyObject_LookupAttr(obj.ptr(), key.ptr(), &value) < 0) throw pybind11::error_already_set();
  return value ? pybind11::reinterpret_steal<pybind11::object>(value) : pybind11::none();
#endif
}

// The bytes of bytes or any other bytes-like object (never text); anything
// else raises Python's own TypeError "a bytes-like object is required, not 'T'".
inline std::string bytes_like(pybind11::handle obj) {
  if (PyBytes_Check(obj.ptr()))
    return std::string(PyBytes_AS_STRING(obj.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(obj.ptr())));
  if (!PyObject_CheckBuffer(obj.ptr()))
    throw pybind11::type_error("a bytes-like object is required, not '" +
                               pybind11::str(obj.get_type().attr("__name__")).cast<std::string>() + "'");
  auto copy = pybind11::reinterpret_steal<pybind11::bytes>(PyBytes_FromObject(obj.ptr()));
  if (!copy) throw pybind11::error_already_set();
  return copy.cast<std::string>();
}

// A str as UTF-8 (lone surrogates kept in their three-byte form, as the
// JSON layer does); anything else raises TypeError("<what> must be str, not 'T'").
inline std::string utf8_text(pybind11::handle obj, const char* what) {
  if (!PyUnicode_Check(obj.ptr()))
    throw pybind11::type_error(std::string(what) + " must be str, not '" +
                               pybind11::str(obj.get_type().attr("__name__")).cast<std::string>() + "'");
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size))
    return std::string(data, static_cast<std::size_t>(size));
  PyErr_Clear();
  auto bytes = pybind11::reinterpret_steal<pybind11::object>(
      PyUnicode_AsEncodedString(obj.ptr(), "utf-8", "surrogatepass"));
  if (!bytes) throw pybind11::error_already_set();
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// The UTF-8 of a str (or str subclass); lone surrogates, which UTF-8 cannot
// hold, become "?". TypeError naming `what` for anything else.
inline std::string utf8_lossy(pybind11::handle obj, const char* what = "value") {
  if (!PyUnicode_Check(obj.ptr()))
    throw pybind11::type_error(std::string(what) + " must be str, not " +
                               pybind11::str(obj.get_type().attr("__name__")).cast<std::string>());
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size)) return std::string(data, static_cast<std::size_t>(size));
  PyErr_Clear();
  auto bytes = pybind11::reinterpret_steal<pybind11::object>(PyUnicode_AsEncodedString(obj.ptr(), "utf-8", "replace"));
  if (!bytes) throw pybind11::error_already_set();
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// str() of any value as UTF-8, lone surrogates kept.
inline std::string str_text(pybind11::handle obj) {
  if (PyUnicode_Check(obj.ptr())) return utf8_text(obj, "value");
  return utf8_text(pybind11::str(obj), "value");
}

// int(obj) saturated to [lo, hi], for counts and limits whose C++ side only
// needs a bound: a Python int of any size is accepted, never "Unable to cast".
inline long long clamped_int(pybind11::handle obj, long long lo, long long hi) {
  pybind11::int_ n(pybind11::reinterpret_borrow<pybind11::object>(obj));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw pybind11::error_already_set();
  if (overflow > 0 || v > hi) return hi;
  if (overflow < 0 || v < lo) return lo;
  return v;
}

// UTF-8 (three-byte surrogate forms allowed) as a str.
inline pybind11::str py_text(const std::string& text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
  if (!s) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::str>(s);
}

// A snapshot of a mapping's (key, value) pairs: a dict or anything with
// items(). Python's own error when `obj` has no items().
inline pybind11::list items_of(pybind11::handle obj) {
  if (PyDict_Check(obj.ptr())) return pybind11::reinterpret_steal<pybind11::list>(PyDict_Items(obj.ptr()));
  return pybind11::list(obj.attr("items")());
}

// float(obj) for a number (or anything with __float__/__index__), raising
// Python's TypeError otherwise.
inline double to_float(pybind11::handle obj) {
  double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw pybind11::error_already_set();
  return v;
}

// bool(obj), with the error of a failing __bool__ raised.
inline bool truthy(pybind11::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw pybind11::error_already_set();
  return r == 1;
}

// list(x): always a new list (pybind11::list(x) hands back x itself when it is one).
inline pybind11::list list_copy(pybind11::handle value) {
  PyObject* out = PySequence_List(value.ptr());
  if (!out) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::list>(out);
}

// dict(x): always a new dict, from a mapping or from key/value pairs.
inline pybind11::dict dict_copy(pybind11::handle value) {
  PyObject* out = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), value.ptr());
  if (!out) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::dict>(out);
}

}  // namespace vt::bind
