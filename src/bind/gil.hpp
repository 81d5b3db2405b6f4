// The GIL, in the two shapes the bindings need. Rule of the house: never hold
// a C++ mutex while calling into Python (a Python callback may block on the
// GIL that the mutex's other waiter holds).
#pragma once

#include <pybind11/pybind11.h>
#include <unistd.h>

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

#include <atomic>
#include <optional>
#include <type_traits>
#include <utility>

namespace vt::bind {

// True while Python code can run: the interpreter is up and not finalising.
// A C++ thread must check this before taking the GIL; taking it during
// finalisation would hang or end the thread.
inline bool python_alive() { return Py_IsInitialized() && !_Py_IsFinalizing(); }

// Takes the GIL back after without_gil. A daemon thread that comes back
// while the interpreter finalises is ended by CPython (pthread_exit), whose
// forced unwind through our callers would drop Python objects without the
// GIL, or abort in a noexcept destructor (gil_scoped_release's). Such a
// thread waits here instead, until the process ends.
inline void restore_gil(PyThreadState* state) {
  while (!python_alive()) pause();
#ifdef __GLIBCXX__
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    for (;;) pause();
  }
#else
  PyEval_RestoreThread(state);
#endif
}

// Runs f with the GIL released; the caller holds it. f must not touch Python.
template <class F>
decltype(auto) without_gil(F&& f) {
  using R = decltype(std::forward<F>(f)());
  PyThreadState* state = PyEval_SaveThread();
  if constexpr (std::is_void_v<R>) {
    try {
      std::forward<F>(f)();
    } catch (...) {
      restore_gil(state);
      throw;
    }
    restore_gil(state);
  } else if constexpr (std::is_reference_v<R>) {
    std::remove_reference_t<R>* result = nullptr;
    try {
      result = &std::forward<F>(f)();
    } catch (...) {
      restore_gil(state);
      throw;
    }
    restore_gil(state);
    return static_cast<R>(*result);
  } else {
    std::optional<R> result;
    try {
      result.emplace(std::forward<F>(f)());
    } catch (...) {
      restore_gil(state);
      throw;
    }
    restore_gil(state);
    return R(std::move(*result));
  }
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

  // True from interpreter exit (atexit) on: threads should stop taking the GIL.
  bool closed() const { return closed_.load(); }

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
