// The GIL, in the two shapes the bindings need. Rule of the house: never hold
// a C++ mutex while calling into Python (a Python callback may block on the
// GIL that the mutex's other waiter holds).
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "vt/errors.hpp"

namespace vt::bind {

// True while Python code can run: the interpreter is up and not finalising.
// A C++ thread must check this before taking the GIL; taking it during
// finalisation would hang or end the thread.
inline bool python_alive() { return Py_IsInitialized() && !_Py_IsFinalizing(); }

// Whether this thread holds the GIL now. Not PyGILState_Check(), which
// answers yes on every thread while the interpreter finalises.
inline bool holds_gil() { return Py_IsInitialized() && _PyThreadState_UncheckedGet() != nullptr; }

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
// For GilRelease on a thread other than the main one: counts it inside the
// process's gate and returns true, or parks it for good when the gate is
// closed; false (nothing counted) on the main thread or without a gate.
bool hold_gate_for_restore();
void release_gate_after_restore();
// For call_python: a thread counted inside the process's gate is not counted
// while it runs the host's Python code, which exit need not wait for (CPython
// stops the thread when it next takes the GIL, and call_python parks it).
// True when this call stepped out; step back after it. Exit may then have
// begun without waiting for the thread: it is parked instead of going on
// into C++ that exit could pull from under it.
bool step_out_for_python();
void step_back_from_python();
}  // namespace detail

// Releases the GIL for its lifetime (the caller holds it). A thread that
// would take it back while the interpreter finalises is parked instead of
// being ended inside this destructor, which would abort the process.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() noexcept(false) {
    if (detail::must_not_take_gil()) detail::park_forever();
    // Any thread but the main one takes the GIL back only while the process's
    // gate is open, and is counted inside it until it holds the GIL: exit
    // (which closes the gate before the interpreter finalises) waits for it.
    // Finalisation therefore cannot begin between the check and the restore,
    // where CPython would end the thread with a forced unwind that, inside a
    // handler of another exception, terminates the process.
    const bool counted = detail::hold_gate_for_restore();
    try {
      PyEval_RestoreThread(state_);
    } catch (abi::__forced_unwind&) {
      detail::park_forever();
    }
    if (counted) detail::release_gate_after_restore();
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

// A Python error as C++ may carry it without the GIL (call with the GIL
// held): its type's name, str() of the exception, whether it is an interrupt
// (not an Exception), and the exception itself, which the binding edge raises
// again (install_builtin_translators) and which is released under the GIL, or
// left alone once Python is closing. pybind11's error_already_set must never
// leave the GIL: its what() and destructor take the GIL, which ends a thread
// (and aborts the process) while the interpreter finalises.
vt::HostError capture_error(pybind11::error_already_set& e);

// Drops a strong reference from any thread: at once when this thread holds
// the GIL, else through the process's gate; left alone once Python is closing.
void drop_reference(PyObject* object) noexcept;

// Calls a host's Python callable from C++ (the caller holds the GIL). Should
// CPython end this thread during the call (a daemon thread at interpreter
// exit), it is parked right here, before any C++ frame unwinds and touches
// Python objects without the GIL.
inline pybind11::object call_python(pybind11::handle fn, pybind11::handle args, pybind11::handle kwargs = {}) {
  PyObject* result = nullptr;
  const bool stepped_out = detail::step_out_for_python();
  try {
    result = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
  } catch (abi::__forced_unwind&) {
    detail::park_forever();
  }
  if (stepped_out) detail::step_back_from_python();  // parks this thread once exit has begun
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

  // The gate made by for_process() in this module (install_common makes it),
  // for threads that do not hold the GIL; null before that.
  static PythonGate* process() { return process_gate().load(); }

  // Runs f holding the GIL and returns true; false (f not run) once Python
  // is closing or down. A thread that holds the GIL already runs f as it is,
  // and a Python error stays error_already_set: every frame up to where this
  // thread took the GIL holds it too. Otherwise the GIL is taken here, and a
  // Python error f lets out leaves as vt::HostError (capture_error), taken
  // before the GIL is let go.
  template <class F>
  bool enter(F&& f) {
    if (holds_gil()) {
      std::forward<F>(f)();
      return true;
    }
    inside_.fetch_add(1);
    Leave leave{*this};
    set_depth(depth() + 1);
    if (closed_.load() || !python_alive()) return false;
    // By hand, not RAII: CPython may end this thread (pthread_exit) while it
    // runs Python during finalisation, and nothing may then touch the GIL.
    const PyGILState_STATE state = PyGILState_Ensure();
    try {
      run_capturing(std::forward<F>(f));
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

  // A host thread's call into C++ that calls back into Python (an assistant
  // answer, a task): counted with the C++ threads inside, so that exit waits
  // briefly for it to leave. CPython ends a daemon thread that takes the GIL
  // back once the interpreter finalises, and unwinding our frames then would
  // touch Python without the GIL. Once Python is closing, a new call on any
  // thread but the main one is refused (vt::RuntimeError).
  class HostCall {
   public:
    HostCall();
    ~HostCall();
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;

   private:
    PythonGate* gate_ = nullptr;
  };

  // The calling thread, counted inside by enter(), not counted while it runs
  // host Python code (once, however deep); false when it was not counted.
  bool step_out() {
    if (depth() <= 0 || pthread_getspecific(out_key_)) return false;
    pthread_setspecific(out_key_, this);
    release_hold();
    return true;
  }
  // False once the gate has closed (the thread is not counted then).
  bool step_back() {
    pthread_setspecific(out_key_, nullptr);
    return try_hold();
  }

  // Counts the calling thread inside unless the gate is closed (false then).
  bool try_hold() {
    inside_.fetch_add(1);
    if (!closed_.load()) return true;
    release_hold();
    return false;
  }
  void release_hold() {
    inside_.fetch_sub(1);
    inside_.notify_all();
  }

  // True from interpreter exit (atexit) on: threads should stop taking the GIL.
  bool closed() const { return closed_.load(); }

  // How many calls are inside now (diagnostics and tests).
  int inside() const { return inside_.load(); }

 private:
  PythonGate();
  static std::atomic<PythonGate*>& process_gate() {
    static std::atomic<PythonGate*> gate{nullptr};
    return gate;
  }

  // Runs f (the GIL held); a Python error leaves as vt::HostError, made and
  // the error_already_set dropped before the GIL can be let go.
  template <class F>
  static void run_capturing(F&& f) {
    std::optional<vt::HostError> error;
    try {
      std::forward<F>(f)();
    } catch (pybind11::error_already_set& e) {
      error.emplace(capture_error(e));
    }
    if (error) throw std::move(*error);
  }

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
  pthread_key_t out_key_{};  // set while this thread is stepped out
};

// For a long-lived C++ worker inside PythonGate::enter (the GIL held): keeps
// this thread's Python thread state past the call, with one hold on it that
// is never given back, so each later entry reuses it instead of making and
// clearing a thread state and its frame stack. Once per thread; the state
// goes with the interpreter at exit, when the gate lets no entry in.
inline void keep_thread_state() {
  static thread_local bool kept = false;
  if (kept) return;
  PyGILState_Ensure();
  kept = true;
}

// Runs f, which drops Python objects, holding the GIL: at once when this
// thread holds it, else through the process's gate. False (f not run) once
// Python is closing: the caller then leaks what f would have dropped.
template <class F>
bool release_under_gil(F&& f) noexcept {
  try {
    if (holds_gil()) {
      std::forward<F>(f)();
      return true;
    }
    PythonGate* gate = PythonGate::process();
    return gate && gate->enter(std::forward<F>(f));
  } catch (...) {
    return true;  // a destructor's own error: nothing more to do
  }
}

// Runs f holding the GIL from any thread, through the process's gate, and
// returns its result. Python errors leave as vt::HostError; once Python is
// closing, f does not run and vt::RuntimeError says so.
template <class F>
auto with_gil(F&& f) -> decltype(f()) {
  PythonGate* gate = PythonGate::process();
  if constexpr (std::is_void_v<decltype(f())>) {
    if (!gate || !gate->enter(std::forward<F>(f))) throw vt::RuntimeError("Python is shutting down");
  } else {
    std::optional<decltype(f())> result;
    if (!gate || !gate->enter([&] { result.emplace(f()); })) throw vt::RuntimeError("Python is shutting down");
    return std::move(*result);
  }
}

}  // namespace vt::bind
