// core.ai.host_lifecycle: decorators that report each call of a host
// operation (or each stream it returns) to the instance's lifecycle
// observers. The event itself is vt::ai::lifecycle_event; the shapes here are
// a wraps-style method object and a generator-protocol stream whose close
// reports "cancelled". Runs nest through a context variable.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "bind/convert.hpp"
#include "bind/json.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/pyclass.hpp"
#include "core/ai/host_frame_py.hpp"
#include "core/ai/host_lifecycle.hpp"

namespace py = pybind11;
using vt::bind::str_text;
using vt::ai::host_py::exception_of;
using vt::ai::host_py::raise;

namespace {

std::optional<std::string> optional_text(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return str_text(v);
}

// The instance's thread id as text, or nothing for a missing or falsy one.
std::optional<std::string> thread_of(py::handle instance) {
  py::object value = py::getattr(instance, "thread_id", py::str(""));
  int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) throw py::error_already_set();
  if (!truth) return std::nullopt;
  std::string text = str_text(py::str(value));
  if (text.empty()) return std::nullopt;
  return text;
}

py::object event(py::handle instance, py::handle path, py::handle run_id, py::handle parent_run_id, py::handle state,
                 bool outcome_verified, py::handle reason_code) {
  vt::ai::LifecycleFacts f;
  f.path = str_text(path);
  f.run_id = str_text(run_id);
  f.parent_run_id = optional_text(parent_run_id);
  f.thread_id = thread_of(instance);
  f.state = str_text(state);
  f.outcome_verified = outcome_verified;
  f.reason_code = optional_text(reason_code);
  return vt::bind::to_py(vt::ai::lifecycle_event(f));
}

// ---- the wrappers -----------------------------------------------------------

struct Run {
  py::object instance, path, run_id, parent_run_id;
};

// Looks the delivery method up anew for each event; without a callable one no event is built at
// all. What the delivery raises goes on to the caller, which decides whether it counts as a
// failure of the run.
void notify(const Run& r, const char* state, bool verified, py::handle reason = py::none()) {
  py::object deliver = py::getattr(r.instance, "_notify_host_lifecycle", py::none());
  if (!PyCallable_Check(deliver.ptr())) return;
  deliver(event(r.instance, r.path, r.run_id, r.parent_run_id, py::str(state), verified, reason));
}

// KeyboardInterrupt, SystemExit and GeneratorExit derive from BaseException alone, so they do not
// match and get no failed event.
bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// "failed" with the error's type name; a failing delivery is logged on the
// instance's logger (with its own trace) and never replaces the error.
void report_failure(const Run& r, const py::error_already_set& cause) {
  py::object reason = py::type::handle_of(cause.value()).attr("__name__");
  try {
    notify(r, "failed", true, reason);
  } catch (py::error_already_set& e) {
    // An interrupt or exit raised by the observer is not swallowed; it leaves here in place of the
    // cause.
    if (!is_ordinary(e)) throw;
    py::object logger = py::getattr(r.instance, "logger", py::none());
    if (logger.is_none()) return;
    // A C++ catch does not mark the Python error as being handled, yet the logger's exception
    // method takes its trace from that mark. So the delivery error is put there for the call, and
    // the earlier one, possibly null, is put back on both ways out.
    PyObject* previous = PyErr_GetHandledException();
    PyErr_SetHandledException(e.value().ptr());
    try {
      logger.attr("exception")("Host lifecycle failure notification failed");
    } catch (...) {
      PyErr_SetHandledException(previous);
      Py_XDECREF(previous);
      throw;
    }
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
  }
}

// Sets the current run for a scope and restores the value it replaced.
class RunSlot {
 public:
  RunSlot(py::handle var, py::handle value) : var_(var) {
    token_ = py::reinterpret_steal<py::object>(PyContextVar_Set(var.ptr(), value.ptr()));
    if (!token_) throw py::error_already_set();
  }
  ~RunSlot() { reset(); }
  void reset() {
    if (!token_) return;
    // The member is emptied before the reset because a token works only once; a second reset(),
    // such as the destructor's, then returns at once.
    py::object token = std::move(token_);
    token_ = py::object();
    // Restoring never fails for a token of this variable; keep a pending error intact.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (PyContextVar_Reset(var_.ptr(), token.ptr()) < 0) PyErr_Clear();
    PyErr_Restore(t, v, tb);
  }

 private:
  py::handle var_;
  py::object token_;
};

py::object current_run(py::handle var) {
  PyObject* value = nullptr;
  // With no default passed, a context that never set the variable yields the variable's own
  // default, which the module creates as None; an outermost run therefore gets None as its parent.
  if (PyContextVar_Get(var.ptr(), nullptr, &value) < 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// The stream a host_lifecycle_stream method returns: hands on the inner
// stream's items; reports "succeeded" at its end, "cancelled" when the
// consumer closes (or drops) it between items, "failed" on an error; the
// inner stream's close() runs once it ends in any way after it started.
class ObservedStream {
 public:
  ObservedStream(Run run, py::object iterator, py::object var)
      : run_(std::move(run)), iterator_(std::move(iterator)), var_(std::move(var)) {}
  ObservedStream(const ObservedStream&) = delete;
  ObservedStream& operator=(const ObservedStream&) = delete;

  ~ObservedStream() {
    // Only a stream stopped between items still owes a cancelled event; one never started or
    // already finished goes silently, and after interpreter shutdown no Python code may run.
    // Errors end here because none may leave a destructor.
    if (state_ != State::Suspended || !Py_IsInitialized()) return;
    try {
      close();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("closing a dropped host lifecycle stream");
    } catch (...) {
    }
  }

  py::object next() {
    check_not_running();
    if (state_ == State::Finished) throw py::stop_iteration();
    // Set before any Python code runs, so that an inner stream or observer calling back into this
    // object gets the ValueError of check_not_running instead of a nested step.
    state_ = State::Running;
    py::object item;
    bool ended = false;
    try {
      // The run is current only while the inner stream works: host calls it makes see this run as
      // their parent, while the consumer's own calls between two items do not.
      RunSlot slot(var_, run_.run_id);
      // PyIter_Next gives null both at the end and on an error; only a pending Python error tells
      // the two apart.
      PyObject* raw = PyIter_Next(iterator_.ptr());
      if (raw) {
        item = py::reinterpret_steal<py::object>(raw);
      } else {
        if (PyErr_Occurred()) throw py::error_already_set();
        notify(run_, "succeeded", true);  // while the run is still current
        ended = true;
      }
    } catch (py::error_already_set& e) {
      // The slot is already gone at this point, so the failed event and the clean-up run under the
      // outer run. An observer that raises on succeeded ends up here as well.
      fail(e);
    }
    // Done outside the try, so an error from the inner close() reaches the consumer without a
    // failed event after the succeeded one.
    if (ended) {
      finish();
      throw py::stop_iteration();
    }
    state_ = State::Suspended;
    return item;
  }

  py::object send(py::handle value) {
    // Created is left on the first next(); from then on a value is accepted but dropped, as the
    // inner iterator is only stepped, not sent to.
    if (state_ == State::Created && !value.is_none())
      throw py::type_error("can't send non-None value to a just-started generator");
    return next();
  }

  // The exception is raised in this object and does not enter the inner stream, which only has its
  // close() called. An ordinary one is reported as failed and then raised to the consumer.
  py::object throw_(py::handle typ, py::handle val, py::handle tb) {
    check_not_running();
    py::object exc = exception_of(typ, val);
    if (!tb.is_none()) PyException_SetTraceback(exc.ptr(), tb.ptr());
    // Before the first step or after the end there is nothing to break off: no event, no inner
    // close(), just the error.
    if (state_ != State::Suspended) {
      state_ = State::Finished;
      raise(exc);
    }
    // GeneratorExit is how a consumer asks a generator to stop, so it takes the path of close()
    // and reports cancelled, not failed.
    if (PyObject_IsInstance(exc.ptr(), PyExc_GeneratorExit) == 1) {
      close();
      throw py::stop_iteration();
    }
    state_ = State::Running;
    try {
      raise(exc);
    } catch (py::error_already_set& e) {
      fail(e);
    }
  }

  void close() {
    check_not_running();
    // Closing a stream that never started sends no event and leaves the inner stream untouched;
    // closing a finished one changes nothing.
    if (state_ != State::Suspended) {
      state_ = State::Finished;
      return;
    }
    state_ = State::Running;
    try {
      notify(run_, "cancelled", true, py::str("consumer_closed"));
    } catch (py::error_already_set&) {
      finish();  // the observer's error replaces the close signal
      throw;
    }
    finish();
  }

 private:
  // A step goes from Created or Suspended to Running, then to Suspended with an item or to
  // Finished; nothing leads out of Finished.
  enum class State { Created, Suspended, Running, Finished };

  void check_not_running() const {
    if (state_ == State::Running) throw py::value_error("generator already executing");
  }

  // An error of a step: "failed" for an ordinary one, then the clean-up, then the error.
  [[noreturn]] void fail(py::error_already_set& e) {
    // An error raised while reporting takes the place of the first one, but the clean-up still
    // runs before it leaves.
    try {
      if (is_ordinary(e)) report_failure(run_, e);
    } catch (...) {
      finish();
      throw;
    }
    finish();
    throw e;
  }

  // The clean-up: the inner stream's close(), once.
  void finish() {
    // Marked before close() is called, so the stream stays finished even if that raises. Iterators
    // without the method, such as a list's, are skipped.
    state_ = State::Finished;
    py::object close = py::getattr(iterator_, "close", py::none());
    if (!close.is_none()) close();
  }

  Run run_;
  py::object iterator_, var_;
  State state_ = State::Created;
};

// A wrapper class: instances carry fn's name, qualified name, module and
// documentation (functools.update_wrapper), bind to an instance like a
// function, and call `body` with the instance and the caller's arguments.
template <class Body>
py::object wrapper_class(py::module_& m, const char* name, Body body) {
  py::object cls = vt::bind::new_class(m, name, "A host operation observed by lifecycle events.");
  vt::bind::add_method(
      cls, "__get__",
      [](py::object self, py::object instance, py::handle) -> py::object {
        if (instance.is_none()) return self;
        static vt::bind::Lazy<py::object> method_type;
        return method_type.get([] { return py::module_::import("types").attr("MethodType"); })(self, instance);
      },
      py::arg("instance"), py::arg("owner") = py::none());
  vt::bind::add_method(cls, "__call__", [body](py::handle self, py::object instance, py::args args, py::kwargs kwargs) {
    return body(self, std::move(instance), args, kwargs);
  });
  return cls;
}

py::object wrap(py::handle cls, py::object fn) {
  py::object wrapped = py::reinterpret_borrow<py::object>(cls)();
  // Also sets __wrapped__, from which both bodies fetch the function to call. It merges fn's own
  // attribute dictionary, so _path has to be set after it, or the value of an already wrapped fn
  // would win.
  py::module_::import("functools").attr("update_wrapper")(wrapped, fn);
  py::setattr(wrapped, "_path", fn.attr("__name__"));
  py::setattr(wrapped, "_host_lifecycle_observed", py::bool_(true));
  return wrapped;
}

}  // namespace

PYBIND11_MODULE(host_lifecycle, m) {
  vt::bind::install_common(m);
  m.doc() = "Content-free lifecycle events of the assistant's host operations.";
  py::dict ns = m.attr("__dict__");
  py::options options;
  options.disable_function_signatures();  // the docstrings are the texts alone
  py::cpp_function event_fn(
      [](py::handle instance, py::handle path, py::handle run_id, py::handle parent_run_id, py::handle state,
         bool outcome_verified, py::handle reason_code) {
        return event(instance, path, run_id, parent_run_id, state, outcome_verified, reason_code);
      },
      py::name("_event"), py::arg("instance"), py::kw_only(), py::arg("path"), py::arg("run_id"),
      py::arg("parent_run_id"), py::arg("state"), py::arg("outcome_verified"), py::arg("reason_code") = py::none(),
      "Build the closed content-free observer payload.");
  ns["_event"] = event_fn;
  ns["_notify"] = py::cpp_function(
      [](py::handle instance, py::handle path, py::handle run_id, py::handle parent_run_id, py::handle state,
         bool outcome_verified, py::handle reason_code) {
        py::object deliver = py::getattr(instance, "_notify_host_lifecycle", py::none());
        if (!PyCallable_Check(deliver.ptr())) return;
        deliver(event(instance, path, run_id, parent_run_id, state, outcome_verified, reason_code));
      },
      py::name("_notify"), py::arg("instance"), py::kw_only(), py::arg("path"), py::arg("run_id"),
      py::arg("parent_run_id"), py::arg("state"), py::arg("outcome_verified"), py::arg("reason_code") = py::none(),
      "Deliver one lifecycle event to the instance's observers, when it has a delivery operation.");
  // The None default is what current_run() returns outside a run. The bodies below capture the
  // owning object, which keeps the variable alive for their RunSlot.
  py::object var = py::reinterpret_steal<py::object>(PyContextVar_New("corvel_host_lifecycle_run_id", Py_None));
  if (!var) throw py::error_already_set();
  ns["_CURRENT_RUN_ID"] = var;

  py::class_<ObservedStream>(m, "_ObservedStream", "The items of a host stream, observed by lifecycle events.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &ObservedStream::next)
      .def("send", &ObservedStream::send, py::arg("value"))
      .def("throw", &ObservedStream::throw_, py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none())
      .def("close", &ObservedStream::close);

  py::object call_cls = wrapper_class(
      m, "_ObservedCall", [var](py::handle self, py::object instance, py::args args, py::kwargs kwargs) -> py::object {
        Run run{instance, self.attr("_path"), current_run(var), py::none()};
        // The value first read into run_id is the enclosing run, so it moves to the parent before
        // the new id replaces it. It has to be read before the slot is set, or the run would name
        // itself as its parent.
        run.parent_run_id = run.run_id;
        run.run_id = py::str(vt::ai::new_uuid4());
        RunSlot slot(var, run.run_id);
        py::object fn = self.attr("__wrapped__");
        try {
          notify(run, "attempted", false);
          py::object result = fn(instance, *args, **kwargs);
          notify(run, "succeeded", true);
          return result;
        } catch (py::error_already_set& e) {
          if (is_ordinary(e)) report_failure(run, e);
          throw;
        }
      });
  py::object stream_cls = wrapper_class(
      m, "_ObservedStreamMethod", [var](py::handle self, py::object instance, py::args args, py::kwargs kwargs) {
        // The parent is the run current when the method is called, not when the stream is read. No
        // slot is set here; the new run becomes current inside next().
        Run run{instance, self.attr("_path"), py::str(vt::ai::new_uuid4()), current_run(var)};
        py::object fn = self.attr("__wrapped__");
        py::object iterator;
        try {
          notify(run, "attempted", false);
          py::object result = fn(instance, *args, **kwargs);
          PyObject* it = PyObject_GetIter(result.ptr());
          if (!it) throw py::error_already_set();
          iterator = py::reinterpret_steal<py::object>(it);
        } catch (py::error_already_set& e) {
          if (is_ordinary(e)) report_failure(run, e);
          throw;
        }
        // Python owns the new object, so dropping the last reference runs the destructor and with
        // it the cancelled event.
        return py::cast(new ObservedStream(std::move(run), std::move(iterator), var),
                        py::return_value_policy::take_ownership);
      });

  m.def(
      "host_lifecycle_call", [call_cls](py::object fn) { return wrap(call_cls, std::move(fn)); }, py::arg("fn"),
      "Record attempted and terminal lifecycle observations around one call.");
  m.def(
      "host_lifecycle_stream", [stream_cls](py::object fn) { return wrap(stream_cls, std::move(fn)); }, py::arg("fn"),
      "Record stream success only when the iterator reaches normal exhaustion.");
  m.attr("__all__") = py::list(py::make_tuple("host_lifecycle_call", "host_lifecycle_stream"));
}
