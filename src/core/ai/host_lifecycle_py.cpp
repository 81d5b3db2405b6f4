// core.ai.host_lifecycle: decorators that report each call of a host
// operation (or each stream it returns) to the instance's lifecycle
// observers. The event itself is vt::ai::lifecycle_event; the decorators'
// Python shapes (wraps-style functions, a generator whose close reports
// "cancelled") run over it. Runs nest through a context variable.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "bind/json.hpp"
#include "bind/module.hpp"
#include "core/ai/host_lifecycle.hpp"

namespace py = pybind11;

namespace {

std::string utf8(py::handle s) {
  py::object text = PyUnicode_Check(s.ptr()) ? py::reinterpret_borrow<py::object>(s) : py::object(py::str(s));
  auto bytes = py::reinterpret_steal<py::bytes>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
  if (!bytes) throw py::error_already_set();
  return bytes.cast<std::string>();
}

std::optional<std::string> optional_text(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return utf8(v);
}

// The instance's thread id as text, or nothing for a missing or falsy one.
std::optional<std::string> thread_of(py::handle instance) {
  py::object value = py::getattr(instance, "thread_id", py::str(""));
  int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) throw py::error_already_set();
  if (!truth) return std::nullopt;
  std::string text = utf8(py::str(value));
  if (text.empty()) return std::nullopt;
  return text;
}

py::object event(py::handle instance, py::handle path, py::handle run_id, py::handle parent_run_id, py::handle state,
                 bool outcome_verified, py::handle reason_code) {
  vt::ai::LifecycleFacts f;
  f.path = utf8(path);
  f.run_id = utf8(run_id);
  f.parent_run_id = optional_text(parent_run_id);
  f.thread_id = thread_of(instance);
  f.state = utf8(state);
  f.outcome_verified = outcome_verified;
  f.reason_code = optional_text(reason_code);
  return vt::bind::to_py(vt::ai::lifecycle_event(f));
}

constexpr const char* kShapes = R"py(
import contextvars as _contextvars
import functools as _functools

_CURRENT_RUN_ID = _contextvars.ContextVar("corvel_host_lifecycle_run_id", default=None)


def _report_failure(instance, path, run_id, parent_run_id, exc):
    try:
        _notify(instance, path=path, run_id=run_id, parent_run_id=parent_run_id, state="failed",
                outcome_verified=True, reason_code=type(exc).__name__)
    except Exception:
        logger = getattr(instance, "logger", None)
        if logger is not None:
            logger.exception("Host lifecycle failure notification failed")


def host_lifecycle_call(fn):
    """Record attempted and terminal lifecycle observations around one call."""
    path = fn.__name__

    @_functools.wraps(fn)
    def wrapped(instance, *args, **kwargs):
        parent_run_id = _CURRENT_RUN_ID.get()
        run_id = _new_run_id()
        token = _CURRENT_RUN_ID.set(run_id)
        try:
            try:
                _notify(instance, path=path, run_id=run_id, parent_run_id=parent_run_id, state="attempted",
                        outcome_verified=False)
                result = fn(instance, *args, **kwargs)
                _notify(instance, path=path, run_id=run_id, parent_run_id=parent_run_id, state="succeeded",
                        outcome_verified=True)
                return result
            except Exception as exc:
                _report_failure(instance, path, run_id, parent_run_id, exc)
                raise
        finally:
            _CURRENT_RUN_ID.reset(token)

    wrapped._host_lifecycle_observed = True
    return wrapped


def _observed_stream(instance, iterator, path, run_id, parent_run_id):
    try:
        closed = False
        try:
            while True:
                token = _CURRENT_RUN_ID.set(run_id)
                try:
                    try:
                        item = next(iterator)
                    except StopIteration:
                        _notify(instance, path=path, run_id=run_id, parent_run_id=parent_run_id,
                                state="succeeded", outcome_verified=True)
                        return
                finally:
                    _CURRENT_RUN_ID.reset(token)
                try:
                    yield item
                except GeneratorExit:
                    closed = True
                    break
        except Exception as exc:
            _report_failure(instance, path, run_id, parent_run_id, exc)
            raise
        if closed:
            _notify(instance, path=path, run_id=run_id, parent_run_id=parent_run_id, state="cancelled",
                    outcome_verified=True, reason_code="consumer_closed")
    finally:
        close = getattr(iterator, "close", None)
        if close is not None:
            close()


def host_lifecycle_stream(fn):
    """Record stream success only when the iterator reaches normal exhaustion."""
    path = fn.__name__

    @_functools.wraps(fn)
    def wrapped(instance, *args, **kwargs):
        parent_run_id = _CURRENT_RUN_ID.get()
        run_id = _new_run_id()
        try:
            _notify(instance, path=path, run_id=run_id, parent_run_id=parent_run_id, state="attempted",
                    outcome_verified=False)
            iterator = iter(fn(instance, *args, **kwargs))
        except Exception as exc:
            _report_failure(instance, path, run_id, parent_run_id, exc)
            raise
        return _observed_stream(instance, iterator, path, run_id, parent_run_id)

    wrapped._host_lifecycle_observed = True
    return wrapped


__all__ = ["host_lifecycle_call", "host_lifecycle_stream"]
)py";

}  // namespace

PYBIND11_MODULE(host_lifecycle, m) {
  vt::bind::install_common(m);
  m.doc() = "Content-free lifecycle events of the assistant's host operations.";
  py::dict ns = m.attr("__dict__");
  ns["_new_run_id"] = py::cpp_function([] { return vt::ai::new_uuid4(); }, py::name("_new_run_id"));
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
  py::exec(kShapes, ns);
}
