// Query parameters of a Graph call, as requests encodes a params argument:
// a mapping or (key, value) pairs; None values left out, a list or tuple
// value repeated per item. Text is str() of each, encoded strictly, so a lone
// surrogate raises UnicodeEncodeError before anything is sent.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "bind/text.hpp"

namespace vt::auth_py {

namespace py = pybind11;

inline std::vector<std::pair<std::string, std::string>> query_pairs(py::handle params) {
  std::vector<std::pair<std::string, std::string>> out;
  if (params.is_none()) return out;
  auto text = [](py::handle v) { return std::string(vt::bind::utf8_of(py::str(v))); };
  py::object items = PyMapping_Check(params.ptr()) ? params.attr("items")() : py::reinterpret_borrow<py::object>(params);
  for (py::handle kv : py::iter(items)) {
    py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(kv));
    const std::string key = text(t[0]);
    py::object v = t[1];
    if (v.is_none()) continue;
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
      for (py::handle item : v)
        if (!item.is_none()) out.emplace_back(key, text(item));
    } else {
      out.emplace_back(key, text(v));
    }
  }
  return out;
}

}  // namespace vt::auth_py
