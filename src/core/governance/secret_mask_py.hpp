// The one masking step every governance adapter applies to what it puts
// into an audit row. A chained row can never be edited, so secrets are
// taken out before the row exists:
// - the value under a secret-named key of any map, at any depth, the
//   second item of a two-item list or tuple whose first item is a secret
//   name (a header pair), and the "value" of a name/value record whose
//   "name" (or "key") is a secret name ({"name": "DB_PASSWORD", "value":
//   ..}), become "***";
// - every text, a map's keys included, is scrubbed (scrub_text);
// - a private key held as a list of its lines (readlines()) loses the lines
//   from its BEGIN line to its END line;
// - an object the row writer stores by its display text is stored as that
//   text, made once and scrubbed as an error text is (scrub_display_text).
// Names and text come from framework_link.hpp; this file walks the host's
// objects.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <initializer_list>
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
  std::string clean = scrub_text(text);
  if (clean == text) return py::reinterpret_borrow<py::object>(value);
  return vt::bind::text_out(clean);
}

// An object written by its display text: that text, made here once and
// scrubbed, so what is stored is what was vetted (a __str__ may answer
// differently the next time). A display text that cannot be made is left
// to the writer, which refuses the row the same way.
inline py::object masked_display(py::handle value) {
  py::object text = py::reinterpret_steal<py::object>(PyObject_Str(value.ptr()));
  if (!text) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(value);
  }
  const std::string raw = vt::bind::text_in(text);
  return vt::bind::text_out(scrub_display_text(remove_private_key_blocks(raw)));
}

// The text a list item holds as a line of a key: a str's own text, the
// bytes of a bytes line (readlines() in binary mode).
inline bool line_text(py::handle item, std::string& out) {
  if (PyUnicode_Check(item.ptr())) {
    out = vt::bind::text_in(item);
    return true;
  }
  if (PyBytes_Check(item.ptr())) {
    out.assign(PyBytes_AS_STRING(item.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(item.ptr())));
    return true;
  }
  return false;
}

inline bool is_named(py::handle key, std::initializer_list<std::string_view> names) {
  if (!PyUnicode_Check(key.ptr())) return false;
  std::string k = vt::bind::text_in(key);
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(names.begin(), names.end(), std::string_view(k)) != names.end();
}

// A name/value record: {"name": "DB_PASSWORD", "value": ..} as environment
// lists, HAR headers and tag lists ({"Key": .., "Value": ..}) hold them.
// Its "name" or "key" member holds the name of the value, not a secret.
struct Record {
  bool is_record = false;
  bool secret = false;  // the name is a secret one: the value is masked
};
inline bool is_value_member(py::handle key) { return is_named(key, {"value", "values"}); }
inline bool is_name_member(py::handle key, py::handle value) {
  return is_named(key, {"name", "key"}) && PyUnicode_Check(value.ptr());
}
inline Record record_of(const py::list& items) {
  Record r;
  bool has_value = false;
  for (auto item : items) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    if (is_value_member(kv[0])) has_value = true;
    if (is_name_member(kv[0], kv[1])) {
      r.is_record = true;
      if (is_secret_name(kv[1])) r.secret = true;
    }
  }
  r.is_record = r.is_record && has_value;
  r.secret = r.secret && r.is_record;
  return r;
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
    py::list items = vt::bind::items_of(value);
    const Record record = record_of(items);
    for (auto item : items) {
      py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
      py::object k = py::reinterpret_borrow<py::object>(kv[0]);
      py::object v = py::reinterpret_borrow<py::object>(kv[1]);
      if (PyUnicode_Check(k.ptr())) {
        py::object clean = masked_text(k);
        if (!clean.is(k)) changed = true;
        k = clean;
      }
      const bool names_value = record.is_record && is_name_member(kv[0], kv[1]);
      if ((is_secret_name(kv[0]) && !names_value) || (record.secret && is_value_member(kv[0]))) {
        out[k] = mask();
        changed = true;
        continue;
      }
      py::object s = masked(v, path);
      if (!s.is(v)) changed = true;
      out[k] = s;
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
    bool in_key = false;  // between the BEGIN and END lines of a key held line by line
    std::string line;
    for (auto item : items) {
      const bool is_line = line_text(item, line);
      if (in_key) {  // everything up to the END line goes, as in a text
        changed = true;
        const std::size_t end = is_line ? private_key_block_end(line) : std::string::npos;
        if (end == std::string::npos) continue;  // a body line
        in_key = false;
        const std::string rest = line.substr(end);
        if (rest.find_first_not_of(" \t\r\n") != std::string::npos) {
          py::object tail = PyUnicode_Check(item.ptr()) ? py::object(vt::bind::text_out(rest))
                                                        : py::object(py::bytes(rest));
          out.append(masked(tail, path));
        }
        continue;
      }
      if (is_line && opens_private_key_block(line)) in_key = true;
      py::object s = masked(item, path);
      if (!s.is(item)) changed = true;
      out.append(s);
    }
  }
  if (!changed) return py::reinterpret_borrow<py::object>(value);
  return PyTuple_Check(value.ptr()) ? py::object(py::tuple(out)) : py::object(out);
}

}  // namespace detail

// A text field of an audit row (the resource, the actor), scrubbed.
inline pybind11::object scrubbed_text(pybind11::handle text) { return detail::masked_text(text); }

// `value` fit for an audit row (see the top of this file).
inline pybind11::object masked(pybind11::handle value) {
  std::vector<PyObject*> path;
  return detail::masked(value, path);
}

}  // namespace vt::governance::py_mask
