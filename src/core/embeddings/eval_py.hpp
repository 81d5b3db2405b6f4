// Binding helpers the retrieval-evaluation modules share: ids as C++ keys,
// and the reads of a host's records that the evaluation modules make.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "bind/convert.hpp"
#include "bind/pylog.hpp"
#include "core/embeddings/eval.hpp"

namespace vt::embeddings::pyb {

namespace py = pybind11;

// The two immutable records of core.embeddings.eval, registered there; the
// other evaluation modules build and read them through these types.
struct Judgment {
  py::object query_id, query, slice, relevant_chunk_ids, relevant_document_ids, exact_identifier;
};
struct Item {
  py::object chunk_id, document_id, score;
};

// An id as a comparison key: a str by its UTF-8 (lone surrogates in their
// three-byte form); anything else by type and repr behind a byte that UTF-8
// never holds, so it never equals a text id.
inline std::string id_key(py::handle v) {
  if (PyUnicode_Check(v.ptr())) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(v.ptr(), &size)) return std::string(data, static_cast<std::size_t>(size));
    PyErr_Clear();
    return vt::bind::utf8_pass(v);
  }
  return "\xff" + vt::bind::utf8_pass(py::str(py::type::of(v).attr("__qualname__"))) + ":" +
         vt::bind::utf8_pass(py::repr(v));
}

// The id keys of any iterable (a snapshot: the iterable is walked once).
inline Ids id_keys(py::handle seq) {
  Ids out;
  if (PyList_CheckExact(seq.ptr()) || PyTuple_CheckExact(seq.ptr())) {
    // A tuple: an id's __repr__ may empty a list while it is walked.
    py::object fast = py::reinterpret_steal<py::object>(PySequence_Tuple(seq.ptr()));
    if (!fast) throw py::error_already_set();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    out.reserve(static_cast<std::size_t>(n));
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(id_key(items[i]));
    return out;
  }
  for (py::handle v : seq) out.push_back(id_key(v));
  return out;
}

// float(value) with Python's own error for a value that is not a number.
inline double as_double(py::handle v) {
  if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
  return vt::bind::to_float(v);
}

// None or float(value).
inline std::optional<double> optional_double(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return as_double(v);
}

// A slice's recall@10 in a report, by its public fields and unchanged: the
// first row whose slice equals name, or None. The rows are a snapshot.
inline py::object slice_recall(py::handle report, py::handle name) {
  py::list rows = vt::bind::list_copy(report.attr("slices"));
  for (py::handle row : rows) {
    py::object slice = row.attr("slice");
    if (PyUnicode_Check(slice.ptr()) && PyUnicode_Check(name.ptr()) &&
        PyUnicode_Compare(slice.ptr(), name.ptr()) == 0)
      return row.attr("recall_at_10");
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return py::none();
}

}  // namespace vt::embeddings::pyb
