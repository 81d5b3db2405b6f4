// New containers from a host's: list(x) and dict(x) as Python spells them.
// py::list(obj) and py::dict(obj) hand back obj itself when it already is one.
#pragma once

#include <pybind11/pybind11.h>

namespace vt::bind {

inline pybind11::list list_copy(pybind11::handle seq) {
  PyObject* out = PySequence_List(seq.ptr());
  if (!out) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::list>(out);
}

inline pybind11::dict dict_copy(pybind11::handle mapping) {
  pybind11::dict out;
  if (PyDict_Merge(out.ptr(), mapping.ptr(), 1) != 0) throw pybind11::error_already_set();
  return out;
}

}  // namespace vt::bind
