// The GIL, in the two shapes the bindings need. Rule of the house: never hold
// a C++ mutex while calling into Python (a Python callback may block on the
// GIL that the mutex's other waiter holds).
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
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

// The way into Python for process-wide hooks that C++ threads call (the log
// sink, the environment hook). At interpreter exit (atexit) the gate closes:
// no thread starts to wait for the GIL any more, and those already inside are
// waited for. Without this, a C++ thread that waits for the GIL while the
// interpreter finalises is ended by CPython in the middle of C++ frames.
class PythonGate {
 public:
  // A gate that closes at interpreter exit; lives for the process. Call with
  // the GIL held.
  static PythonGate* for_process();

  // Runs f holding the GIL and returns true; false (f not run) once Python
  // is closing or down.
  template <class F>
  bool enter(F&& f) {
    inside_.fetch_add(1);
    Leave leave{inside_};
    if (closed_.load() || !python_alive()) return false;
    pybind11::gil_scoped_acquire gil;
    std::forward<F>(f)();
    return true;
  }

  // Call with the GIL held; releases it while waiting for those inside.
  void close();

 private:
  struct Leave {
    std::atomic<int>& inside;
    ~Leave() {
      inside.fetch_sub(1);
      inside.notify_all();
    }
  };

  std::atomic<bool> closed_{false};
  std::atomic<int> inside_{0};
};

}  // namespace vt::bind
