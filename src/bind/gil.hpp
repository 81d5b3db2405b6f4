// The GIL, in the two shapes the bindings need. Rule of the house: never hold
// a C++ mutex while calling into Python (a Python callback may block on the
// GIL that the mutex's other waiter holds).
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <utility>

namespace vt::bind {

// True while Python code can run: the interpreter is up and not finalising.
// A C++ thread must check this before taking the GIL; taking it during
// finalisation would hang or end the thread.
inline bool python_alive() { return Py_IsInitialized() && !_Py_IsFinalizing(); }

namespace detail {
// Whether this thread must not take the GIL again: the interpreter is
// finalising and this is not the thread doing it. CPython would end such a
// thread (pthread_exit) in the middle of whatever C++ frames it is in.
bool must_not_take_gil();
// Remembers the main thread, which finalises and runs the host's signal
// handlers (install_common calls it).
void note_main_thread();
bool on_main_thread();
// Sleeps for good. A daemon thread parked here holds up nothing: the process
// exits around it.
[[noreturn]] void park_forever();
}  // namespace detail

// Releases the GIL for its lifetime (the caller holds it). A thread that
// would take it back while the interpreter finalises is parked instead of
// being ended inside this destructor, which would abort the process.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() noexcept(false) {
    if (detail::must_not_take_gil()) detail::park_forever();
    // Finalisation may begin between the check and the restore: CPython then
    // ends this thread with a forced unwind, which must not run through our
    // callers' frames without the GIL.
    try {
      PyEval_RestoreThread(state_);
    } catch (abi::__forced_unwind&) {
      detail::park_forever();
    }
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Runs f with the GIL released; the caller holds it. f must not touch Python.
template <class F>
decltype(auto) without_gil(F&& f) {
  GilRelease release;
  return std::forward<F>(f)();
}

// Runs f holding the GIL, from any thread (also one Python never saw).
template <class F>
decltype(auto) with_gil(F&& f) {
  pybind11::gil_scoped_acquire acquire;
  return std::forward<F>(f)();
}

// Calls a host's Python callable from C++ (the caller holds the GIL). Should
// CPython end this thread during the call (a daemon thread at interpreter
// exit), it is parked right here, before any C++ frame unwinds and touches
// Python objects without the GIL.
inline pybind11::object call_python(pybind11::handle fn, pybind11::handle args, pybind11::handle kwargs = {}) {
  PyObject* result = nullptr;
  try {
    result = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
  } catch (abi::__forced_unwind&) {
    detail::park_forever();
  }
  if (!result) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::object>(result);
}

// The next item of a host's iterator (null at its end, or with an error
// set), with the same care as call_python.
inline PyObject* next_python(pybind11::handle iterator) {
  try {
    return PyIter_Next(iterator.ptr());
  } catch (abi::__forced_unwind&) {
    detail::park_forever();
  }
}

// For .def(..., release_gil()) on bound functions that only run C++.
using release_gil = pybind11::call_guard<GilRelease>;

// The way into Python for process-wide hooks and host callbacks that C++
// threads call (the log sink, the environment hook, tools and models). At
// interpreter exit (atexit) the gate closes: no thread starts to wait for the
// GIL any more, and those already inside get a moment to leave. A thread
// still inside when CPython ends it is parked, never unwound through C++.
class PythonGate {
 public:
  // The process's one gate (shared by every module), closing at interpreter
  // exit; it lives for the process. Call with the GIL held.
  static PythonGate* for_process();

  // Runs f holding the GIL and returns true; false (f not run) once Python
  // is closing or down.
  template <class F>
  bool enter(F&& f) {
    inside_.fetch_add(1);
    Leave leave{*this};
    set_depth(depth() + 1);
    if (closed_.load() || !python_alive()) return false;
    // By hand, not RAII: CPython may end this thread (pthread_exit) while it
    // runs Python during finalisation, and nothing may then touch the GIL.
    const PyGILState_STATE state = PyGILState_Ensure();
    try {
      std::forward<F>(f)();
    } catch (abi::__forced_unwind&) {
      detail::park_forever();  // ended by CPython: keep the thread out of the way
    } catch (...) {
      PyGILState_Release(state);
      throw;
    }
    PyGILState_Release(state);
    return true;
  }

  // Call with the GIL held; releases it while waiting, for a short while, for
  // those inside to leave (a call that never returns must not hold up exit).
  void close();

  // True from interpreter exit (atexit) on: threads should stop taking the GIL.
  bool closed() const { return closed_.load(); }

  // How many calls are inside now (diagnostics and tests).
  int inside() const { return inside_.load(); }

 private:
  PythonGate();
  // In a forked child only the forking thread is left: the count becomes its
  // own entries, so close() waits for no thread that is not there.
  static void after_fork_in_child();

  // This thread's entries (a key of the gate, since every module has its own
  // copy of this code but they share the one gate).
  intptr_t depth() const { return reinterpret_cast<intptr_t>(pthread_getspecific(depth_key_)); }
  void set_depth(intptr_t n) const { pthread_setspecific(depth_key_, reinterpret_cast<void*>(n)); }

  struct Leave {
    PythonGate& gate;
    ~Leave() {
      if (gate.depth() > 0) gate.set_depth(gate.depth() - 1);
      gate.inside_.fetch_sub(1);
      gate.inside_.notify_all();
    }
  };

  std::atomic<bool> closed_{false};
  std::atomic<int> inside_{0};
  pthread_key_t depth_key_{};
};

}  // namespace vt::bind
