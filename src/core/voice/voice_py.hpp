// Binding helpers the voice modules share: the host's override map read
// into C++ under the GIL, re.error for a bad spoken form, the OpenAI key
// rule over a host's configuration object, and path-like arguments.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "bind/convert.hpp"
#include "bind/text.hpp"
#include "core/voice/pronunciations.hpp"
#include "vt/env.hpp"

namespace vt::voice::py_voice {

namespace py = pybind11;

inline std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// The entries of a mapping, in order. A written or spoken form that is not
// a str keeps the TypeError that re raises for it, raised when its turn comes.
inline vt::voice::Pronunciations snapshot(py::handle mapping) {
  vt::voice::Pronunciations out;
  if (mapping.is_none()) return out;
  py::object items = mapping.attr("items")();
  for (py::handle item : items) {
    py::object pair = py::reinterpret_borrow<py::object>(item);
    py::object written = pair[py::int_(0)], spoken = pair[py::int_(1)];
    vt::voice::Pronunciation p;
    if (!PyUnicode_Check(written.ptr()))
      p.type_error = "decoding to str: need a bytes-like object, " + type_name(written) + " found";
    else if (!PyUnicode_Check(spoken.ptr()))
      p.type_error = "decoding to str: need a bytes-like object, " + type_name(spoken) + " found";
    else {
      p.written = vt::bind::text_in(written);
      p.spoken = vt::bind::text_in(spoken);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// TemplateError becomes Python's re.error, with re's own message.
inline void install_errors() {
  static bool done = false;
  if (done) return;
  done = true;
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const vt::voice::TemplateError& e) {
      py::object cls = py::module_::import("re").attr("error");
      py::object exc = cls(py::str(e.what()));
      PyErr_SetObject(cls.ptr(), exc.ptr());
    }
  });
}

// A file name argument: str, an os.PathLike, or None (empty).
inline std::string path_arg(py::handle value, const char* what) {
  if (value.is_none()) return {};
  py::object path = py::module_::import("os").attr("fspath")(value);
  return vt::bind::utf8_text(path, what);
}

// The key of a configuration's taskloom section (a secret's clear text, or a
// plain value's text), else OPENAI_API_KEY, else "".
inline std::string resolve_openai_key(py::handle config) {
  py::object section = vt::bind::attr_or_none(config, "taskloom");
  py::object value = section.is_none() ? py::none() : vt::bind::attr_or_none(section, "openai_api_key");
  std::string key;
  if (!value.is_none()) {
    PyObject* getter = PyObject_GetAttrString(value.ptr(), "get_secret_value");
    if (getter) {
      py::object clear = py::reinterpret_steal<py::object>(getter)();
      key = vt::bind::utf8_text(py::str(clear), "openai_api_key");
    } else {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
      PyErr_Clear();
      if (vt::bind::truthy(value.ptr())) key = vt::bind::utf8_text(py::str(value), "openai_api_key");
    }
  }
  if (!key.empty()) return key;
  py::object env = py::module_::import("os").attr("environ").attr("get")("OPENAI_API_KEY");
  return env.is_none() ? std::string() : vt::bind::utf8_text(env, "OPENAI_API_KEY");
}

// A text setting given by the host; None only where `none_ok` (as "").
inline std::string text_setting(py::handle value, const char* name, bool none_ok = false) {
  if (none_ok && value.is_none()) return {};
  return vt::bind::text_in(value, name);
}

}  // namespace vt::voice::py_voice
