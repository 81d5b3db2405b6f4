// The one masking step every governance adapter applies to what it puts
// into an audit row. A chained row can never be edited, so secrets are
// taken out before the row exists:
// - the value under a secret-named key of any map, at any depth, and the
//   second item of a two-item list or tuple whose first item is a secret
//   name (a header pair), become "***";
// - an object the row writer stores by its display text has that text
//   scrubbed as an error text is (scrub_display_text);
// - a private key block inside a text is removed.
// Names and text come from framework_link.hpp; this file walks the host's
// objects.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bind/convert.hpp"
#include "bind/text.hpp"
#include "core/governance/framework_link.hpp"

namespace vt::governance::py_mask {

// A str key or first item whose words name a secret; the str's own text,
// whatever its class overrides.
inline bool is_secret_name(pybind11::handle key) {
  return PyUnicode_Check(key.ptr()) && is_secret_key(vt::bind::utf8_text(key, "key"));
}

namespace detail {

namespace py = pybind11;

inline py::str mask() { return py::str(std::string(kSecretMask)); }

// What the row writer stores as it is: None, booleans, numbers, text.
inline bool stored_by_value(py::handle v) {
  return v.is_none() || PyBool_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) ||
         PyUnicode_Check(v.ptr());
}

inline py::object masked_text(py::handle value) {
  const std::string text = vt::bind::text_in(value);
  std::string clean = remove_private_key_blocks(text);
  if (clean == text) return py::reinterpret_borrow<py::object>(value);
  return vt::bind::text_out(clean);
}

// An object written by its display text: the scrubbed text when it differs.
// A display text that cannot be made is left to the writer, which refuses
// the row the same way.
inline py::object masked_display(py::handle value) {
  py::object text = py::reinterpret_steal<py::object>(PyObject_Str(value.ptr()));
  if (!text) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(value);
  }
  const std::string raw = vt::bind::text_in(text);
  std::string clean = scrub_display_text(remove_private_key_blocks(raw));
  if (clean == raw) return py::reinterpret_borrow<py::object>(value);
  return vt::bind::text_out(clean);
}

// The object itself when nothing below it changes, a new container
// otherwise. A container met again on its own path (a cycle) is returned as
// it is: the row writer refuses any cycle, so nothing under it is stored.
inline py::object masked(py::handle value, std::vector<PyObject*>& path) {
  if (PyUnicode_Check(value.ptr())) return masked_text(value);
  if (stored_by_value(value)) return py::reinterpret_borrow<py::object>(value);
  const bool is_map = PyDict_Check(value.ptr()) || vt::bind::is_mapping(value);
  const bool is_seq = !is_map && (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()));
  if (!is_map && !is_seq) return masked_display(value);
  if (std::find(path.begin(), path.end(), value.ptr()) != path.end())
    return py::reinterpret_borrow<py::object>(value);
  if (Py_EnterRecursiveCall(" while masking secrets of an audit detail")) throw py::error_already_set();
  struct Leave {
    std::vector<PyObject*>& path;
    ~Leave() {
      path.pop_back();
      Py_LeaveRecursiveCall();
    }
  };
  path.push_back(value.ptr());
  Leave leave{path};
  if (is_map) {
    py::dict out;
    // Another Mapping is stored as the map it is, not by its display text.
    bool changed = !PyDict_Check(value.ptr());
    for (auto item : vt::bind::items_of(value)) {
      py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
      py::object v = py::reinterpret_borrow<py::object>(kv[1]);
      if (is_secret_name(kv[0])) {
        out[kv[0]] = mask();
        changed = true;
        continue;
      }
      py::object s = masked(v, path);
      if (!s.is(v)) changed = true;
      out[kv[0]] = s;
    }
    return changed ? py::object(out) : py::reinterpret_borrow<py::object>(value);
  }
  py::list items = vt::bind::list_copy(value);  // a snapshot: masking may run host code
  py::list out;
  bool changed = false;
  if (items.size() == 2 && is_secret_name(items[0])) {
    out.append(items[0]);
    out.append(mask());
    changed = true;
  } else {
    for (auto item : items) {
      py::object s = masked(item, path);
      if (!s.is(item)) changed = true;
      out.append(s);
    }
  }
  if (!changed) return py::reinterpret_borrow<py::object>(value);
  return PyTuple_Check(value.ptr()) ? py::object(py::tuple(out)) : py::object(out);
}

}  // namespace detail

// `value` fit for an audit row (see the top of this file).
inline pybind11::object masked(pybind11::handle value) {
  std::vector<PyObject*> path;
  return detail::masked(value, path);
}

}  // namespace vt::governance::py_mask
