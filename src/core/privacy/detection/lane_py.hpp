// Conversions shared by the detection lanes' bindings.
#pragma once

#include <pybind11/pybind11.h>

#include "bind/text.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/privacy/models.hpp"

namespace vt::privacy::detection::lane_py {

namespace py = pybind11;

// The UTF-8 of a str, valid while the caller holds `obj` (CPython caches it
// in the object), so the GIL can be released while C++ reads it. Anything
// else is refused as `re` refuses it.
// A str's UTF-8 and the object that holds it: the str itself, or for a str
// with lone surrogates a bytes object of their three-byte form, which the
// lanes match as Python's re does.
inline std::pair<py::object, std::string_view> owned_text(py::handle obj) {
  if (!PyUnicode_Check(obj.ptr())) {
    if (PyObject_CheckBuffer(obj.ptr())) throw py::type_error("cannot use a string pattern on a bytes-like object");
    throw py::type_error(std::string("expected string or bytes-like object, got '") + Py_TYPE(obj.ptr())->tp_name +
                         "'");
  }
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size))
    return {py::reinterpret_borrow<py::object>(obj), {data, static_cast<std::size_t>(size)}};
  PyErr_Clear();
  py::bytes owner(vt::bind::text_in(obj));
  char* data = nullptr;
  PyBytes_AsStringAndSize(owner.ptr(), &data, &size);
  return {std::move(owner), {data, static_cast<std::size_t>(size)}};
}

// The same for use within one bound call: the holder lives as long as the call.
inline std::string_view text_view(py::handle obj) {
  auto [owner, view] = owned_text(obj);
  if (!owner.is(obj)) py::detail::loader_life_support::add_patient(owner);
  return view;
}

// New DetectionHit objects (the class core.privacy.models registers).
inline py::list hits_to_list(std::vector<DetectionHit>&& hits) {
  py::list out(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) out[i] = py::cast(std::move(hits[i]));
  return out;
}

// A path argument: None, str or os.PathLike; nullopt for None.
inline std::optional<std::string> path_arg(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  py::object fs = py::reinterpret_steal<py::object>(PyOS_FSPath(obj.ptr()));
  if (!fs) throw py::error_already_set();
  if (!PyUnicode_Check(fs.ptr())) throw py::type_error("path must be str or os.PathLike of str");
  return fs.cast<std::string>();
}

}  // namespace vt::privacy::detection::lane_py
