// Conversions shared by the crypto modules' bindings.
//
// Their arguments are keys, secrets and plaintexts, so no error raised here
// shows an argument's value. Functions that take secret material read their
// own arguments with bind/args.hpp and carry their text signature in the
// docstring ("name(a, b=1)\n--\n\n...").
#pragma once

#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "bind/args.hpp"
#include "bind/json.hpp"
#include "core/crypto/homomorphic.hpp"

namespace vt::crypto::py_support {

namespace py = pybind11;

using vt::bind::Param;
using vt::bind::parse_args;
using vt::bind::quoted_list;

inline std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// A bytes-like object's bytes, or nullopt for anything else.
inline std::optional<std::string> maybe_bytes(py::handle obj) {
  if (PyBytes_Check(obj.ptr()))
    return std::string(PyBytes_AS_STRING(obj.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(obj.ptr())));
  if (!PyObject_CheckBuffer(obj.ptr())) return std::nullopt;
  Py_buffer view;
  if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_SIMPLE) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::string out(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
  PyBuffer_Release(&view);
  return out;
}

// The entries of `map` named in `keys` that it holds (`key in map`), as JSON.
// Its other entries, of whatever type, are never read.
inline vt::json::Value named_entries(py::handle map, std::initializer_list<const char*> keys) {
  vt::json::Value out = vt::json::Value::object();
  for (const char* key : keys) {
    py::str k(key);
    if (map.attr("__contains__")(k).cast<bool>()) out[key] = vt::bind::to_json(map[k]);
  }
  return out;
}

inline std::string bytes_arg(py::handle obj, const char* what) {
  if (auto b = maybe_bytes(obj)) return std::move(*b);
  throw py::type_error(std::string(what) + ": a bytes-like object is required, not '" + type_name(obj) + "'");
}

// A str as UTF-8; lone surrogates raise Python's UnicodeEncodeError.
inline std::string text_arg(py::handle obj, const char* what) {
  if (!PyUnicode_Check(obj.ptr()))
    throw py::type_error(std::string(what) + " must be str, not " + type_name(obj));
  // A lone surrogate: Python's UnicodeEncodeError, without the rest of the text.
  return std::string(vt::bind::utf8_of(obj));
}

// An integer (anything with __index__) as a Python int; TypeError otherwise.
inline py::int_ index_arg(py::handle obj, const char* what) {
  if (!PyIndex_Check(obj.ptr()))
    throw py::type_error(std::string(what) + " must be an integer, not " + type_name(obj));
  PyObject* v = PyNumber_Index(obj.ptr());
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::int_>(v);
}

// An integer clamped to the int64 range: enough for bounds checks, where any
// value beyond that range is out of bounds anyway.
inline std::int64_t clamped_int_arg(py::handle obj, const char* what) {
  py::int_ v = index_arg(obj, what);
  int overflow = 0;
  const long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (overflow > 0) return INT64_MAX;
  if (overflow < 0) return INT64_MIN;
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  return r;
}

// Python int <-> BigInt through big-endian magnitude bytes (decimal text
// would meet Python's limit on int/str conversion for large moduli).
inline BigInt bigint_arg(py::handle obj, const char* what) {
  py::int_ v = index_arg(obj, what);
  const bool negative = PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_LT) == 1;
  py::object mag = negative ? py::reinterpret_steal<py::object>(PyNumber_Absolute(v.ptr())) : py::object(v);
  if (!mag) throw py::error_already_set();
  const auto bits = mag.attr("bit_length")().cast<std::size_t>();
  py::bytes raw = mag.attr("to_bytes")((bits + 7) / 8, "big");
  return BigInt::from_bytes(raw.cast<std::string>(), negative);
}

inline py::int_ to_py_int(const BigInt& v) {
  const std::string mag = v.to_bytes();
  py::object out = py::module_::import("builtins").attr("int").attr("from_bytes")(py::bytes(mag), "big");
  if (v.is_negative()) out = py::reinterpret_steal<py::object>(PyNumber_Negative(out.ptr()));
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::int_>(out.release());
}

// Installs f as a classmethod of cls (pybind11 has no def_classmethod).
template <class F>
void def_classmethod(py::handle cls, const char* name, F&& f, const char* doc) {
  py::cpp_function fn(std::forward<F>(f), py::name(name), py::doc(doc));
  py::object method = py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr()));
  if (!method) throw py::error_already_set();
  py::setattr(cls, name, method);
}

// Replaces a method outright (def() would chain an overload behind it).
template <class F>
void set_method(py::handle cls, const char* name, F&& f) {
  py::setattr(cls, name, py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls)));
}

}  // namespace vt::crypto::py_support
