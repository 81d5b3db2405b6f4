// A module by its dotted name, for code that looks one up on every call:
// the entry in sys.modules once its import has finished (PyImport_GetModule
// waits for an import under way in another thread), else a full import.
// py::module_::import runs __import__ each time, which costs microseconds.
#pragma once

#include <pybind11/pybind11.h>

namespace vt::bind {

inline pybind11::module_ imported(const char* name) {
  pybind11::str key(name);
  PyObject* mod = PyImport_GetModule(key.ptr());
  if (mod && PyModule_Check(mod)) return pybind11::reinterpret_steal<pybind11::module_>(mod);
  Py_XDECREF(mod);
  if (PyErr_Occurred()) throw pybind11::error_already_set();
  return pybind11::module_::import(name);
}

}  // namespace vt::bind
