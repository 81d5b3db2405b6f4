// The GIL, in the two shapes the bindings need. Rule of the house: never hold
// a C++ mutex while calling into Python (a Python callback may block on the
// GIL that the mutex's other waiter holds).
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace vt::bind {

// True while Python code can run: the interpreter is up and not finalising.
// A C++ thread must check this before taking the GIL; taking it during
// finalisation would hang or end the thread.
inline bool python_alive() { return Py_IsInitialized() && !_Py_IsFinalizing(); }

// Runs f with the GIL released; the caller holds it. f must not touch Python.
template <class F>
decltype(auto) without_gil(F&& f) {
  pybind11::gil_scoped_release release;
  return std::forward<F>(f)();
}

// Runs f holding the GIL, from any thread (also one Python never saw).
template <class F>
decltype(auto) with_gil(F&& f) {
  pybind11::gil_scoped_acquire acquire;
  return std::forward<F>(f)();
}

// For .def(..., release_gil()) on bound functions that only run C++.
using release_gil = pybind11::call_guard<pybind11::gil_scoped_release>;

}  // namespace vt::bind
