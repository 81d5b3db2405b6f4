// core.observability.outbound_call_meter: instrumented_request over the
// shared libcurl client, its response and session types, the error
// hierarchy callers catch as they would the requests library's, and the
// per-attempt telemetry (_emit, _emit_span, record_db_call).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/exceptions.hpp"
#include "bind/annotated.hpp"
#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/enums.hpp"
#include "bind/gil.hpp"
#include "bind/imported.hpp"
#include "bind/logging.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "bind/text.hpp"
#include "core/observability/outbound_call_meter.hpp"
#include "core/observability/redaction.hpp"

namespace py = pybind11;
namespace obs = vt::obs;
namespace ai = vt::ai;
using namespace pybind11::literals;

namespace {

// Module-wide handles, made at import and kept for the process.
struct State {
  vt::bind::StrEnum<obs::DependencySystem> systems;
  vt::bind::StrEnum<obs::CallOutcome> outcomes;
  vt::bind::StrEnum<obs::CallPhase> phases;
  py::object module_dict;  // monkeypatchable names: observe_dependency_call, redact_external_error
  py::object logger;
  py::object success;  // CallOutcome.SUCCESS
  py::object total;    // CallPhase.TOTAL
  PyObject* request_exception = nullptr;
  PyObject* connection_error = nullptr;
  PyObject* connect_timeout = nullptr;
  PyObject* read_timeout = nullptr;
  PyObject* invalid_url = nullptr;
  PyObject* too_many_redirects = nullptr;
  PyObject* redirect_refused = nullptr;
  vt::bind::PythonGate* gate = nullptr;  // closed at interpreter exit
  // (member, member.value) of the metric enums, read once: .value is a
  // Python-level property of an Enum, and members never change.
  std::vector<std::pair<py::object, py::object>> member_values;
};

State* g_state = nullptr;

py::str text_of(py::handle v) { return PyUnicode_Check(v.ptr()) ? py::reinterpret_borrow<py::str>(v) : py::str(v); }

// A str made once and kept for the process: attribute names and keys
// looked up on every call.
#define VT_INTERNED(text)                                            \
  ([]() -> PyObject* {                                               \
    static PyObject* const s = PyUnicode_InternFromString(text);     \
    return s;                                                        \
  }())

py::object value_of(py::handle member) {
  if (g_state)
    for (const auto& [m, v] : g_state->member_values)
      if (m.ptr() == member.ptr()) return v;
  PyObject* v = PyObject_GetAttr(member.ptr(), VT_INTERNED("value"));
  if (v) return py::reinterpret_steal<py::object>(v);
  PyErr_Clear();
  return text_of(member);
}

// vt::bind::imported with `name` a str kept for the process (VT_INTERNED), read from
// sys.modules as it stands: PyImport_GetModule would also look up the
// module's __spec__._initializing, raising and clearing an AttributeError
// on every call.
py::object cached_module(PyObject* name) {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  PyObject* mod = modules && PyDict_CheckExact(modules) ? PyDict_GetItemWithError(modules, name) : nullptr;
  if (mod && PyModule_CheckExact(mod)) return py::reinterpret_borrow<py::object>(mod);
  if (PyErr_Occurred()) throw py::error_already_set();
  mod = PyImport_GetModule(name);
  if (mod) return py::reinterpret_steal<py::object>(mod);
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::module_::import(py::reinterpret_borrow<py::str>(name).cast<std::string>().c_str());
}

py::object attr_of(py::handle obj, PyObject* name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), name);
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

void debug_with_traceback(const char* message, py::error_already_set& e) {
  g_state->logger.attr("debug")(message, "exc_info"_a = e.value());
}

// ---- settings from the environment ------------------------------------------

// The CA bundle and reply ceiling settings, read again only after os.environ
// changed. A dict watcher on os.environ's store counts every change to it
// (however made: os.environ[...] =, pop, update, putenv-free writes to the
// store); while the store is the one watched and the count is unchanged, the
// values read last still stand. A replaced os.environ or a store that cannot
// be watched is read the full way on every call.
struct EnvSettings {
  std::string ca_bundle;
  std::size_t max_reply_bytes = 0;
};

std::uint64_t g_environ_changes = 0;  // under the GIL

int on_environ_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
  ++g_environ_changes;
  return 0;
}

// os.environ's store when os.environ is the os module's own mapping; null
// (no error set) otherwise.
PyObject* environ_store() {
  static PyObject* os_module = nullptr;  // kept for the process
  static PyObject* environ_type = nullptr;
  if (!os_module) {
    PyObject* mod = PyImport_ImportModule("os");
    PyObject* type = mod ? PyObject_GetAttrString(mod, "_Environ") : nullptr;
    if (!type) {
      Py_XDECREF(mod);
      PyErr_Clear();
      return nullptr;
    }
    os_module = mod;
    environ_type = type;
  }
  PyObject* env = PyObject_GetAttr(os_module, VT_INTERNED("environ"));
  if (!env) return PyErr_Clear(), nullptr;
  PyObject* store = Py_TYPE(env) == reinterpret_cast<PyTypeObject*>(environ_type)
                        ? PyObject_GetAttr(env, VT_INTERNED("_data"))
                        : nullptr;
  Py_DECREF(env);
  if (!store) return PyErr_Clear(), nullptr;
  Py_DECREF(store);  // os.environ holds it; the caller holds the GIL
  return PyDict_CheckExact(store) ? store : nullptr;
}

EnvSettings env_settings() {
  static int watcher = -2;  // -2: not asked yet, -1: no watcher to be had
  static PyObject* watched = nullptr;  // a strong reference: the address stays this dict's
  static std::uint64_t seen = 0;
  static std::optional<EnvSettings> last;
  if (watcher == -2) {
    watcher = PyDict_AddWatcher(&on_environ_change);
    if (watcher < 0) PyErr_Clear(), watcher = -1;
  }
  PyObject* store = watcher >= 0 ? environ_store() : nullptr;
  if (store && store == watched && last && seen == g_environ_changes) return *last;
  const std::uint64_t before = g_environ_changes;
  EnvSettings now{ai::ca_bundle_setting(), vt::http::max_reply_bytes()};  // may raise: nothing kept
  if (store && store != watched) {
    if (PyDict_Watch(watcher, store) < 0) {
      PyErr_Clear();
      last.reset();
      return now;
    }
    if (watched) {
      if (PyDict_Unwatch(watcher, watched) < 0) PyErr_Clear();
      Py_DECREF(watched);
    }
    Py_INCREF(store);
    watched = store;
  }
  if (store) {
    last = now;
    seen = before;
  }
  return now;
}

// ---- response, headers, session -------------------------------------------

using ResponsePtr = std::shared_ptr<ai::HttpResponse>;

struct Headers {
  ResponsePtr response;

  std::optional<std::string> get(const std::string& name) const {
    std::string key = lower(name);
    std::optional<std::string> value;
    for (const auto& [n, v] : response->header_list)
      if (lower(n) == key) value = value ? *value + ", " + obs::latin1_to_utf8(v) : obs::latin1_to_utf8(v);
    return value;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out, seen;
    for (const auto& [n, v] : response->header_list) {
      std::string key = lower(n);
      bool dup = false;
      for (const auto& s : seen) dup = dup || s == key;
      if (!dup) seen.push_back(key), out.push_back(obs::latin1_to_utf8(n));
    }
    return out;
  }
  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
};

py::object response_text(const ai::HttpResponse& r) {
  std::string charset = "utf-8";
  auto ct = r.headers.find("content-type");
  if (ct != r.headers.end()) {
    std::string v = Headers::lower(ct->second);
    auto pos = v.find("charset=");
    if (pos != std::string::npos) {
      std::string c = v.substr(pos + 8);
      auto end = c.find_first_of("; ");
      c = c.substr(0, end);
      if (c.size() >= 2 && (c.front() == '"' || c.front() == '\'')) c = c.substr(1, c.size() - 2);
      if (!c.empty()) charset = c;
    }
  }
  py::bytes body(r.body);
  try {
    return body.attr("decode")(charset, "replace");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_LookupError)) throw;
    return body.attr("decode")("utf-8", "replace");
  }
}

// ---- the result record ---------------------------------------------------------

struct PyResult {
  py::object outcome, duration_seconds, response, phase_seconds, connection_reused, remote_request_id, retried;
};

// ---- telemetry ---------------------------------------------------------------

// Whether `f` is the named function of the named C++ module, and not a
// replacement a host or test put in its place (whenever it did so). `known`
// keeps the last one found, so the usual case is one comparison.
bool is_own_function(py::handle f, PyObject*& known, const char* module, const char* name) {
  if (f.ptr() == known) return true;
  if (!PyCFunction_Check(f.ptr())) return false;
  auto* fn = reinterpret_cast<PyCFunctionObject*>(f.ptr());
  if (!fn->m_module || !PyUnicode_Check(fn->m_module) || PyUnicode_CompareWithASCIIString(fn->m_module, module) != 0 ||
      std::strcmp(fn->m_ml->ml_name, name) != 0)
    return false;
  Py_INCREF(f.ptr());
  Py_XSETREF(known, f.ptr());
  return true;
}

// Outside any trace the tracing module's own trace_span yields None, so
// there is nothing to build: true when that function is in place and no
// trace is current. A replaced trace_span is always called.
bool no_active_trace(py::handle trace_span) {
  static PyObject* original = nullptr;  // kept for the process
  static PyObject* current_trace = nullptr;
  if (!is_own_function(trace_span, original, "taskloom.tracing", "trace_span")) return false;
  if (!current_trace) {
    py::object f = cached_module(VT_INTERNED("taskloom.tracing")).attr("current_trace");
    static PyObject* checked = nullptr;
    if (!is_own_function(f, checked, "taskloom.tracing", "current_trace")) return false;
    current_trace = checked;
  }
  PyObject* trace = PyObject_CallNoArgs(current_trace);
  if (!trace) throw py::error_already_set();
  const bool none = trace == Py_None;
  Py_DECREF(trace);
  return none;
}

void emit_span(py::handle system, py::handle operation, py::handle outcome, double duration_seconds,
               py::handle status_code) {
  try {
    py::object trace_span = attr_of(cached_module(VT_INTERNED("taskloom.tracing")), VT_INTERNED("trace_span"));
    if (no_active_trace(trace_span)) return;
    py::str name("dependency:" + vt::bind::utf8_lossy(text_of(value_of(system))) + ":" +
                 vt::bind::utf8_lossy(text_of(operation)));
    py::object ctx = trace_span(name, "tool");
    py::object span = ctx.attr("__enter__")();
    if (span.is_none()) {
      ctx.attr("__exit__")(py::none(), py::none(), py::none());
      return;
    }
    try {
      auto back = static_cast<long long>(duration_seconds * 1e9);
      span.attr("start_ns") = py::object(span.attr("start_ns")) - py::int_(back);
      py::object attrs = span.attr("attributes");
      attrs["system"] = value_of(system);
      attrs["operation"] = operation;
      attrs["outcome"] = value_of(outcome);
      attrs["duration_ms"] = obs::duration_ms(duration_seconds);
      if (!status_code.is_none()) attrs["status_code"] = status_code;
      py::object extra = vt::bind::imported("core.observability.run_step_context").attr("workflow_span_attributes")();
      for (auto kv : vt::bind::items_of(extra)) {
        py::tuple item = py::reinterpret_borrow<py::tuple>(kv);
        attrs[item[0]] = item[1];
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      py::object absorbed = ctx.attr("__exit__")(e.type(), e.value(), e.trace());
      if (!vt::bind::truthy(absorbed)) throw;
      return;
    }
    ctx.attr("__exit__")(py::none(), py::none(), py::none());
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    debug_with_traceback("Dependency span emission failed", e);
  } catch (const std::exception&) {  // a value the binding could not convert
    g_state->logger.attr("debug")("Dependency span emission failed", "exc_info"_a = true);
  }
}

// `text` without the credential values the call sent, in any form a peer
// may echo them.
py::object without_sent(py::handle text, const std::vector<std::string>& sent) {
  if (sent.empty()) return py::reinterpret_borrow<py::object>(text);
  py::str s = PyUnicode_Check(text.ptr()) ? py::reinterpret_borrow<py::str>(text) : py::str(text);
  return vt::bind::text_out(obs::remove_sent_values(vt::bind::text_in(s), sent));
}

// The redaction of a peer's text: the module's redact_external_error (which
// a host may replace), with the call's own credential values removed before
// and after it.
py::object redact_sent(py::handle system_value, py::handle text, const std::vector<std::string>& sent) {
  py::object redact = g_state->module_dict["redact_external_error"];
  return without_sent(redact(system_value, without_sent(text, sent)), sent);
}

const std::vector<std::string>& sent_of(py::handle response) {
  static const std::vector<std::string> none;
  if (response.is_none() || !py::isinstance<ai::HttpResponse>(response)) return none;
  return response.cast<const ai::HttpResponse&>().sent_credentials;
}

// The metrics module's own recorder, reached without building its keyword
// call, for arguments it would take as they are (members, a str operation,
// float seconds); anything else goes through the call and reports as before.
// The phases of an attempt: the Python dict _emit is given, or the C++
// ones of an attempt the meter made (no dict is built for them).
struct PhasesArg {
  py::handle dict;
  const obs::Phases* measured = nullptr;
};

bool record_directly(py::handle system, py::handle operation, py::handle outcome, double duration_seconds,
                     const PhasesArg& phases) {
  State& st = *g_state;
  const auto s = st.systems.try_from_py(system);
  const auto o = st.outcomes.try_from_py(outcome);
  if (!s || !o || !PyUnicode_Check(operation.ptr())) return false;
  obs::Phases recorded;
  if (phases.measured) {
    for (const auto& p : *phases.measured)
      if (p.first != obs::CallPhase::Total) recorded.push_back(p);
    obs::observe_dependency_call(*s, vt::bind::text_in(operation), *o, duration_seconds, recorded);
    return true;
  }
  for (auto kv : vt::bind::items_of(phases.dict)) {
    py::tuple item = py::reinterpret_borrow<py::tuple>(kv);
    if (py::object(item[0]).is(st.total)) continue;
    const auto phase = st.phases.try_from_py(item[0]);
    py::object seconds = item[1];
    if (!phase || !PyFloat_CheckExact(seconds.ptr())) return false;
    recorded.emplace_back(*phase, PyFloat_AS_DOUBLE(seconds.ptr()));
  }
  const std::string op = vt::bind::text_in(operation);
  obs::observe_dependency_call(*s, op, *o, duration_seconds, recorded);
  return true;
}

// level >= a handler's int level, as Python compares them: a level beyond
// a C long is above or below every level, and leaves no error set.
bool at_or_above(int level, PyObject* handler_level) {
  int overflow = 0;
  const long l = PyLong_AsLongAndOverflow(handler_level, &overflow);
  if (l == -1 && PyErr_Occurred()) throw py::error_already_set();
  return overflow ? overflow < 0 : level >= l;
}

// Whether logging at `level` reaches a handler that takes it, as
// Logger.handle would decide: no record is built for a level no handler
// writes. A logger of another class or with filters of its own, and a
// process without logging's last-resort handler, are asked the full way.
bool would_write(py::handle logger, int level) {
  {
    py::object lv = py::int_(level);
    PyObject* on = PyObject_CallMethodOneArg(logger.ptr(), VT_INTERNED("isEnabledFor"), lv.ptr());
    if (!on) throw py::error_already_set();
    const int yes = PyObject_IsTrue(on);
    Py_DECREF(on);
    if (yes < 0) throw py::error_already_set();
    if (!yes) return false;
  }
  static PyObject* logging_mod = nullptr;  // kept for the process
  static PyObject* logger_type = nullptr;
  if (!logging_mod) {
    py::object mod = vt::bind::imported("logging");
    logger_type = py::object(mod.attr("Logger")).release().ptr();
    logging_mod = mod.release().ptr();
  }
  if (Py_TYPE(logger.ptr()) != reinterpret_cast<PyTypeObject*>(logger_type)) return true;
  if (vt::bind::truthy(attr_of(logger, VT_INTERNED("filters")))) return true;
  py::object c = py::reinterpret_borrow<py::object>(logger);
  while (!c.is_none()) {
    py::object handlers = attr_of(c, VT_INTERNED("handlers"));
    if (!PyList_Check(handlers.ptr())) return true;
    for (auto h : handlers) {
      py::object hl = attr_of(h, VT_INTERNED("level"));
      if (!PyLong_Check(hl.ptr())) return true;
      if (at_or_above(level, hl.ptr())) return true;
    }
    if (!vt::bind::truthy(attr_of(c, VT_INTERNED("propagate")))) break;
    c = attr_of(c, VT_INTERNED("parent"));
  }
  py::object last = attr_of(logging_mod, VT_INTERNED("lastResort"));
  if (last.is_none()) return true;
  py::object ll = attr_of(last, VT_INTERNED("level"));
  return !PyLong_Check(ll.ptr()) || at_or_above(level, ll.ptr());
}

// vt::bind::is_logging_method, with `known` keeping the last one found.
bool is_logging_method(PyObject* f, const char* qualname, PyObject*& known) {
  if (f == known) return true;
  if (!vt::bind::is_logging_method(f, qualname)) return false;
  Py_INCREF(f);
  Py_XSETREF(known, f);
  return true;
}

// logger.info(message, extra=fields), once would_write has found INFO
// enabled. Logger.info asks isEnabledFor(INFO) again and hands over to
// _log; while info and isEnabledFor are logging's own (on the class, and
// not set on the instance), that second answer is the first one and _log is
// called directly. The record is the same: its caller lookup skips
// logging's own frames.
void log_info(py::handle logger, PyObject* message, py::handle fields) {
  static PyObject* const kwnames = Py_BuildValue("(s)", "extra");
  static PyObject* const empty = PyTuple_New(0);
  static PyObject* const info_level = PyLong_FromLong(20);
  bool direct = false;
  {
    PyTypeObject* type = Py_TYPE(logger.ptr());
    static PyObject* known_info = nullptr;     // kept for the process
    static PyObject* known_enabled = nullptr;  // kept for the process
    PyObject* info = _PyType_Lookup(type, VT_INTERNED("info"));             // borrowed
    PyObject* enabled = _PyType_Lookup(type, VT_INTERNED("isEnabledFor"));  // borrowed
    if (is_logging_method(info, "Logger.info", known_info) &&
        is_logging_method(enabled, "Logger.isEnabledFor", known_enabled)) {
      PyObject* own = PyObject_GenericGetDict(logger.ptr(), nullptr);
      if (own) {
        direct = PyDict_Check(own) && PyDict_Contains(own, VT_INTERNED("info")) == 0 &&
                 PyDict_Contains(own, VT_INTERNED("isEnabledFor")) == 0;
        Py_DECREF(own);
      }
      PyErr_Clear();
    }
  }
  PyObject* r;
  if (direct) {
    PyObject* args[] = {logger.ptr(), info_level, message, empty, fields.ptr()};
    r = PyObject_VectorcallMethod(VT_INTERNED("_log"), args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
  } else {
    PyObject* args[] = {logger.ptr(), message, fields.ptr()};
    r = PyObject_VectorcallMethod(VT_INTERNED("info"), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
  }
  if (!r) throw py::error_already_set();
  Py_DECREF(r);
}

// `reply`: the C++ reply of an attempt the meter made, read in place of
// `response` (which is then None), so no Response object is made for it.
void emit(py::handle system, py::handle operation, py::handle outcome, double duration_seconds,
          const PhasesArg& phases, bool retried, py::handle status_code, const std::optional<std::string>& error,
          py::handle response, const std::vector<std::string>& sent = {}, const ai::HttpResponse* reply = nullptr) {
  State& st = *g_state;
  try {
    PyObject* found = PyDict_GetItemWithError(st.module_dict.ptr(), VT_INTERNED("observe_dependency_call"));
    if (!found) {
      if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, VT_INTERNED("observe_dependency_call"));
      throw py::error_already_set();
    }
    py::object observe = py::reinterpret_borrow<py::object>(found);
    static PyObject* own_observe = nullptr;  // kept for the process
    if (!is_own_function(observe, own_observe, "core.observability.metrics", "observe_dependency_call") ||
        !record_directly(system, operation, outcome, duration_seconds, phases)) {
      py::dict phase_seconds;
      if (phases.measured) {
        for (const auto& [p, secs] : *phases.measured)
          if (p != obs::CallPhase::Total) phase_seconds[st.phases.to_py(p)] = secs;
      } else {
        for (auto kv : vt::bind::items_of(phases.dict)) {
          py::tuple item = py::reinterpret_borrow<py::tuple>(kv);
          if (!py::object(item[0]).is(st.total)) phase_seconds[item[0]] = item[1];
        }
      }
      observe("system"_a = system, "operation"_a = operation, "outcome"_a = outcome,
              "duration_seconds"_a = duration_seconds, "phase_seconds"_a = phase_seconds);
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    debug_with_traceback("Dependency metric emission failed", e);
  } catch (const std::exception&) {
    st.logger.attr("debug")("Dependency metric emission failed", "exc_info"_a = true);
  }
  emit_span(system, operation, outcome, duration_seconds, status_code);
  const bool success = outcome.is(st.success);
  if (!would_write(st.logger, success ? 20 : 30)) return;
  py::object sys_value = value_of(system);
  py::dict fields;
  fields[VT_INTERNED("system")] = sys_value;
  fields[VT_INTERNED("operation")] = operation;
  fields[VT_INTERNED("outcome")] = value_of(outcome);
  fields[VT_INTERNED("duration_ms")] = py::float_(obs::duration_ms(duration_seconds));
  if (success) {
    log_info(st.logger, VT_INTERNED("External call succeeded"), fields);
    return;
  }
  py::object summary = py::str("");
  if (error)
    summary = redact_sent(sys_value, py::str(*error), sent);
  else if (reply)
    summary = redact_sent(sys_value, response_text(*reply), sent.empty() ? reply->sent_credentials : sent);
  else if (!response.is_none())
    summary = redact_sent(sys_value, response.attr("text"), sent.empty() ? sent_of(response) : sent);
  st.logger.attr("warning")("External call outcome=%s status=%s retried=%s detail=%s", value_of(outcome), status_code,
                            py::bool_(retried), summary, "extra"_a = fields);
}

py::dict phase_dict(const obs::Phases& phases) {
  py::dict d;
  for (const auto& [p, s] : phases) d[g_state->phases.to_py(p)] = s;
  return d;
}

// Python's side of one call: the caller's classifier and the per-attempt
// report, each run holding the GIL; the C++ loop runs without it.
class PyHooks : public obs::MeterHooks {
 public:
  PyHooks(py::object classify, py::object system, py::object operation)
      : classify_(std::move(classify)), system_(std::move(system)), operation_(std::move(operation)) {}

  // Through the process gate: once the interpreter is closing, Python is
  // not entered again and the call finishes without it.
  std::optional<obs::CallOutcome> classify(const ResponsePtr& response) override {
    std::optional<obs::CallOutcome> out;
    if (classify_.is_none()) return out;  // read-only after construction: no GIL needed
    g_state->gate->enter([&] {
      py::object r = classify_(py::cast(response));
      if (!r.is_none()) out = g_state->outcomes.from_py(r);
    });
    return out;
  }

  // A signal handler's error (KeyboardInterrupt) stops the call; only the
  // main thread receives signals.
  bool interruptible() const override { return is_main_; }

  void check_interrupt() override {
    if (!is_main_) return;
    std::exception_ptr stop;
    g_state->gate->enter([&] {
      if (PyErr_CheckSignals() == 0) return;
      try {
        throw py::error_already_set();
      } catch (...) {
        stop = std::current_exception();
      }
    });
    if (stop) throw obs::Interrupted(stop);
  }

  void emit(const obs::Attempt& a) override {
    g_state->gate->enter([&] {
      std::optional<std::string> error;
      if (a.error) error = a.error->what();
      py::object status = a.status_code ? py::object(py::int_(*a.status_code)) : py::object(py::none());
      static const std::vector<std::string> none;
      ::emit(system_, operation_, g_state->outcomes.to_py(a.outcome), a.duration_seconds, PhasesArg{{}, &a.phases},
             a.retried, status, error, py::none(), a.sent_credentials ? *a.sent_credentials : none, a.response.get());
    });
  }

  // The returned attempt is reported by the binding once it holds the GIL
  // again (report_returned), not from the thread-free loop.
  bool reports_returned_attempt() const override { return true; }

  void report_returned(const obs::MeterResult& r) const {
    const ai::HttpResponse& reply = *r.response;
    ::emit(system_, operation_, g_state->outcomes.to_py(r.outcome), r.duration_seconds, PhasesArg{{}, &r.phases},
           r.retried, py::int_(reply.status), std::nullopt, py::none(), reply.sent_credentials, &reply);
  }

 private:
  py::object classify_, system_, operation_;
  const bool is_main_ = PyGILState_Check() && _PyOS_IsMainThread();
};

// ---- request options -----------------------------------------------------------

bool header_given(const std::vector<std::string>& lines, const std::string& name) {
  std::string key = Headers::lower(name) + ":";
  for (const auto& l : lines)
    if (Headers::lower(l.substr(0, key.size())) == key) return true;
  return false;
}

std::string bytes_or_text(py::handle v, const char* what, bool strict = false) {
  if (PyBytes_Check(v.ptr())) return py::reinterpret_borrow<py::bytes>(v).cast<std::string>();
  // Headers and credentials must go out as given: a lone surrogate fails
  // as it does in Python rather than being sent as "?".
  if (PyUnicode_Check(v.ptr())) return strict ? std::string(vt::bind::utf8_of(v)) : vt::bind::utf8_lossy(v);
  throw py::type_error(std::string(what) + " must be of type str or bytes, not " +
                       py::str(v.get_type().attr("__name__")).cast<std::string>());
}

// requests' _encode_params: a str or bytes as it is; else key/value pairs,
// lists repeated, None dropped, urlencoded.
std::string encode_params(py::handle data) {
  if (PyUnicode_Check(data.ptr()) || PyBytes_Check(data.ptr())) return bytes_or_text(data, "params");
  py::list pairs;
  py::object items = vt::bind::is_mapping(data) ? data.attr("items")() : py::reinterpret_borrow<py::object>(data);
  for (auto kv : items) {
    if (!PySequence_Check(kv.ptr()) || PyUnicode_Check(kv.ptr()) || py::len(kv) != 2)
      throw py::value_error("cannot encode objects that are not 2-tuples");
    py::sequence t = py::reinterpret_borrow<py::sequence>(kv);
    py::object k = t[0], vs = t[1];
    bool scalar = PyUnicode_Check(vs.ptr()) || PyBytes_Check(vs.ptr()) || !py::hasattr(vs, "__iter__");
    py::list values;
    if (scalar)
      values.append(vs);
    else
      for (auto v : vs) values.append(v);
    for (auto v : values)
      if (!v.is_none()) pairs.append(py::make_tuple(k, v));
  }
  return vt::bind::imported("urllib.parse").attr("urlencode")(pairs, "doseq"_a = true).cast<std::string>();
}

std::string with_query(const std::string& url, const std::string& query) {
  if (query.empty()) return url;
  auto hash = url.find('#');
  std::string base = url.substr(0, hash);
  return base + (base.find('?') == std::string::npos ? "?" : "&") + query;
}

// As requests applies a time-out: the connect part to connecting, the read
// part to each wait for data (the first byte of the reply included), neither
// to the whole exchange, whose cap is only the longest time-out allowed.
void apply_timeout(ai::HttpRequest& req, py::handle timeout) {
  double connect = 0.0, read = 0.0;
  if (py::isinstance<py::tuple>(timeout) && py::len(timeout) == 2) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(timeout);
    connect = vt::http::checked_timeout(vt::bind::to_float(t[0]), "connect timeout");
    read = vt::http::checked_timeout(vt::bind::to_float(t[1]), "read timeout");
  } else {
    if (timeout.is_none() || PyBool_Check(timeout.ptr()) ||
        !(PyLong_Check(timeout.ptr()) || PyFloat_Check(timeout.ptr())))
      throw py::value_error("timeout must be a number of seconds or a (connect, read) pair");
    connect = read = vt::http::checked_timeout(vt::bind::to_float(timeout));
  }
  req.connect_timeout_s = connect;
  req.read_inactivity_s = read;
  req.timeout_s = vt::http::kMaxTimeoutSeconds;
}

// The request options of one call, as the client's request() takes them.
void apply_request_kwargs(ai::HttpRequest& req, const py::dict& kw) {
  py::object json_body = py::none(), data = py::none();
  for (auto item : kw) {
    std::string key = py::str(item.first).cast<std::string>();
    py::handle v = item.second;
    if (key == "headers") {
      if (v.is_none()) continue;
      for (auto kv : vt::bind::items_of(v)) {
        py::tuple h = py::reinterpret_borrow<py::tuple>(kv);
        std::string name = bytes_or_text(h[0], "Header name", true), value = bytes_or_text(h[1], "Header value", true);
        req.headers.push_back(value.empty() ? name + ";" : name + ": " + value);
      }
    } else if (key == "params") {
      if (!v.is_none()) req.url = with_query(req.url, encode_params(v));
    } else if (key == "json") {
      json_body = py::reinterpret_borrow<py::object>(v);
    } else if (key == "data") {
      data = py::reinterpret_borrow<py::object>(v);
    } else if (key == "auth") {
      if (v.is_none()) continue;
      if (!(py::isinstance<py::tuple>(v) || py::isinstance<py::list>(v)) || py::len(v) != 2)
        throw py::type_error("auth must be a (username, password) pair");
      auto seq = py::reinterpret_borrow<py::sequence>(v);
      req.basic_auth = std::make_pair(bytes_or_text(seq[0], "username", true), bytes_or_text(seq[1], "password", true));
    } else if (key == "allow_redirects") {
      req.follow_same_host_redirects = vt::bind::truthy(v.ptr());
    } else if (key == "stream") {
      throw py::type_error("Session.request() got multiple values for keyword argument 'stream'");
    } else {
      throw py::type_error("Session.request() got an unexpected keyword argument '" + key + "'");
    }
  }
  const bool has_data = !data.is_none() && vt::bind::truthy(data.ptr());
  if (has_data) {
    if (PyUnicode_Check(data.ptr()) || PyBytes_Check(data.ptr())) {
      req.body = bytes_or_text(data, "data");
    } else {
      req.body = encode_params(data);
      if (!header_given(req.headers, "content-type"))
        req.headers.push_back("Content-Type: application/x-www-form-urlencoded");
    }
  } else if (!json_body.is_none()) {
    py::object dumped = vt::bind::imported("json").attr("dumps")(json_body, "allow_nan"_a = false);
    req.body = vt::bind::utf8_lossy(dumped);
    if (!header_given(req.headers, "content-type")) req.headers.push_back("Content-Type: application/json");
  }
}

// The address goes out as written or not at all: a NUL would cut it short
// and a lone surrogate would become "?" (the start of a query string).
void check_url_text(py::handle url) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(url.ptr(), &size);
  if (!data) {
    PyErr_Clear();
    throw ai::HttpInvalidUrl("invalid URL for an HTTP request: the URL holds a lone surrogate");
  }
  if (std::memchr(data, '\0', static_cast<std::size_t>(size)))
    throw ai::HttpInvalidUrl("invalid URL for an HTTP request: the URL holds a NUL character");
}

std::vector<std::string> names_of(py::handle seq) {
  std::vector<std::string> out;
  for (auto n : seq) out.push_back(vt::bind::utf8_lossy(text_of(n)));
  return out;
}

void install_translator() {
  py::register_exception_translator([](std::exception_ptr p) {
    State* st = g_state;
    try {
      std::rethrow_exception(p);
    } catch (const ai::HttpTimeoutError& e) {
      PyErr_SetString(e.connect() ? st->connect_timeout : st->read_timeout, e.what());
    } catch (const ai::HttpConnectionError& e) {
      PyErr_SetString(st->connection_error, e.what());
    } catch (const ai::HttpInvalidUrl& e) {
      PyErr_SetString(st->invalid_url, e.what());
    } catch (const ai::HttpRedirectRefused& e) {
      PyErr_SetString(st->redirect_refused, e.what());
    } catch (const ai::HttpTooManyRedirects& e) {
      PyErr_SetString(st->too_many_redirects, e.what());
    } catch (const ai::HttpReplyTooLarge& e) {
      PyErr_SetString(st->request_exception, e.what());
    }
  });
}

}  // namespace

PYBIND11_MODULE(outbound_call_meter, m) {
  vt::bind::install_common(m);
  m.doc() = "The instrumented HTTP layer for external calls: phase timing, outcome, one safe retry, telemetry.";

  py::module_ metrics = py::module_::import("core.observability.metrics");
  py::module_ logging_mod = py::module_::import("core.observability.logging");
  py::module_::import("core.observability.run_step_context");

  g_state = new State{vt::bind::StrEnum<obs::DependencySystem>::fetch("core.observability.metrics"),
                      vt::bind::StrEnum<obs::CallOutcome>::fetch("core.observability.metrics"),
                      vt::bind::StrEnum<obs::CallPhase>::fetch("core.observability.metrics")};
  State& st = *g_state;
  st.gate = vt::bind::PythonGate::for_process();
  st.module_dict = m.attr("__dict__");
  st.logger = py::module_::import("logging").attr("getLogger")("core.observability.outbound_call_meter");
  st.success = st.outcomes.to_py(obs::CallOutcome::Success);
  st.total = st.phases.to_py(obs::CallPhase::Total);
  auto remember = [&](const auto& e, const auto& table) {
    for (const auto& entry : table.entries) {
      py::object member = e.to_py(entry.value);
      st.member_values.emplace_back(member, value_of(member));
    }
  };
  remember(st.systems, vt::table_of<obs::DependencySystem>());
  remember(st.outcomes, vt::table_of<obs::CallOutcome>());
  remember(st.phases, vt::table_of<obs::CallPhase>());
  m.attr("observe_dependency_call") = metrics.attr("observe_dependency_call");
  m.attr("redact_external_error") = logging_mod.attr("redact_external_error");
  m.attr("logger") = st.logger;
  for (const char* n : {"DependencySystem", "CallOutcome", "CallPhase"}) m.attr(n) = metrics.attr(n);

  // The error hierarchy of the client, shaped as the requests library's.
  py::object type = py::module_::import("builtins").attr("type");
  auto make = [&](const char* name, py::tuple bases, const char* doc) {
    py::object cls = type(name, vt::bind::error_bases(bases), py::dict("__module__"_a = m.attr("__name__"), "__doc__"_a = doc));
    m.attr(name) = cls;
    return cls.release().ptr();  // kept for the process: the translator uses it
  };
  PyObject* base =
      make("RequestException", py::make_tuple(py::handle(PyExc_OSError)), "An HTTP request could not be completed.");
  st.request_exception = base;
  st.connection_error =
      make("ConnectionError", py::make_tuple(py::handle(base)), "The connection could not be opened, secured or kept.");
  PyObject* timeout =
      make("Timeout", py::make_tuple(py::handle(base), py::handle(PyExc_TimeoutError)), "The request timed out.");
  st.connect_timeout = make("ConnectTimeout", py::make_tuple(py::handle(st.connection_error), py::handle(timeout)),
                            "No connection was opened in time.");
  st.read_timeout = make("ReadTimeout", py::make_tuple(py::handle(timeout)), "The server did not answer in time.");
  st.invalid_url = make("InvalidURL", py::make_tuple(py::handle(base), py::handle(PyExc_ValueError)),
                        "The URL is not a valid http or https URL.");
  st.too_many_redirects = make("TooManyRedirects", py::make_tuple(py::handle(base)), "More than 30 redirects.");
  st.redirect_refused = make("RedirectRefused", py::make_tuple(py::handle(base)),
                             "A redirect to another host was refused; the request was not followed there.");
  install_translator();

  m.attr("DEFAULT_TIMEOUT_SECONDS") = obs::kDefaultTimeoutSeconds;
  py::tuple default_ids = py::cast(obs::default_request_id_headers());
  m.attr("DEFAULT_REQUEST_ID_HEADERS") = default_ids;
  m.attr("_IDEMPOTENT_METHODS") =
      py::module_::import("builtins").attr("frozenset")(py::make_tuple("GET", "HEAD", "OPTIONS"));

  py::class_<Headers>(m, "Headers", "Response headers; names match in any letter case.")
      .def("__getitem__",
           [](const Headers& h, const std::string& name) {
             auto v = h.get(name);
             if (!v) throw py::key_error(name);
             return *v;
           })
      .def(
          "get",
          [](const Headers& h, const std::string& name, py::object fallback) -> py::object {
            auto v = h.get(name);
            return v ? py::object(py::str(*v)) : fallback;
          },
          py::arg("key"), py::arg("default") = py::none(),
          "The header's value (any letter case), else default.")
      .def("__contains__",
           [](const Headers& h, vt::bind::As<"object"> name) {
             return PyUnicode_Check(name.ptr()) && h.get(vt::bind::utf8_lossy(name)).has_value();
           },
           py::arg("key"))
      .def("__len__", [](const Headers& h) { return h.names().size(); })
      .def("__iter__", [](const Headers& h) { return py::iter(py::cast(h.names())); })
      .def("keys", [](const Headers& h) { return py::cast(h.names()); },
           "The header names, in response order.")
      .def("items",
           [](const Headers& h) {
             py::list out;
             for (const auto& n : h.names()) out.append(py::make_tuple(n, *h.get(n)));
             return out;
           },
           "The (name, value) pairs, in response order.")
      .def("__repr__", [](const Headers& h) {
        py::dict d;
        for (const auto& n : h.names()) d[py::str(n)] = *h.get(n);
        return py::repr(d);
      });

  py::class_<ai::HttpResponse, ResponsePtr>(m, "Response", "An HTTP response, its body read in full.")
      .def_property_readonly("status_code", [](const ai::HttpResponse& r) { return r.status; })
      .def_property_readonly("reason", [](const ai::HttpResponse& r) { return obs::latin1_to_utf8(r.reason); })
      .def_property_readonly("url", [](const ai::HttpResponse& r) { return r.url; })
      .def_property_readonly("headers", [](const ResponsePtr& r) { return Headers{r}; })
      .def_property_readonly("content", [](const ai::HttpResponse& r) { return py::bytes(r.body); })
      .def_property_readonly("text", [](const ai::HttpResponse& r) { return response_text(r); })
      .def_property_readonly("ok", [](const ai::HttpResponse& r) { return r.status < 400; })
      .def(
          "json",
          [](const ai::HttpResponse& r, py::kwargs kw) {
            return vt::bind::imported("json").attr("loads")(response_text(r), **kw);
          },
          "The body parsed as JSON.")
      .def("__bool__", [](const ai::HttpResponse& r) { return r.status < 400; })
      .def("__repr__", [](const ai::HttpResponse& r) { return "<Response [" + std::to_string(r.status) + "]>"; });

  py::class_<ai::HttpSession, std::shared_ptr<ai::HttpSession>>(
      m, "Session", "Keeps connections, DNS answers and TLS sessions for reuse across calls.")
      .def(py::init([] { return std::make_shared<ai::HttpSession>(); }))
      .def("__repr__", [](const ai::HttpSession&) { return std::string("<Session>"); });

  py::class_<PyResult> result(m, "OutboundCallMeterResult", "One completed external call with its measurements.");
  result.def(py::init([](vt::bind::As<"str"> outcome, vt::bind::As<"float"> duration,
                         vt::bind::As<"Optional[core.observability.outbound_call_meter.Response]"> response, vt::bind::As<"Optional[dict[str, float]]"> phases,
                         vt::bind::As<"bool"> reused, vt::bind::As<"Optional[str]"> request_id, vt::bind::As<"bool"> retried) {
               return PyResult{outcome, duration,   response, phases.is_none() ? py::object(py::dict()) : py::object(phases),
                               reused,  request_id, retried};
             }),
             py::arg("outcome"), py::arg("duration_seconds"), py::arg("response") = py::none(),
             py::arg("phase_seconds") = py::none(), py::arg("connection_reused") = false,
             py::arg("remote_request_id") = py::none(), py::arg("retried") = false);
  vt::bind::def_record(result, {.frozen = false, .dict_methods = {}}, vt::bind::field("outcome", &PyResult::outcome),
                       vt::bind::field("duration_seconds", &PyResult::duration_seconds),
                       vt::bind::field("response", &PyResult::response),
                       vt::bind::field("phase_seconds", &PyResult::phase_seconds),
                       vt::bind::field("connection_reused", &PyResult::connection_reused),
                       vt::bind::field("remote_request_id", &PyResult::remote_request_id),
                       vt::bind::field("retried", &PyResult::retried));
  result.def_property_readonly(
      "ok", [](const PyResult& r) { return r.outcome.is(g_state->success); },
      "True exactly when the outcome is CallOutcome.SUCCESS.");
  result.def_property_readonly(
      "phase_ms",
      [](const PyResult& r) {
        py::dict out;
        for (auto kv : vt::bind::items_of(r.phase_seconds)) {
          py::tuple item = py::reinterpret_borrow<py::tuple>(kv);
          double ms = vt::bind::to_float(item[1]) * 1000.0;
          out[value_of(item[0])] = py::int_(static_cast<long long>(ms));
        }
        return out;
      },
      "Each phase in whole milliseconds (truncated), keyed by the phase name.");

  m.def(
      "_classify_status", [](long status) { return g_state->outcomes.to_py(obs::classify_status(status)); },
      py::arg("status_code"));
  m.def(
      "_session_for", [](py::handle system) { return obs::session_for(g_state->systems.from_py(system)); },
      py::arg("system"), "The process-wide session of a system.");
  m.def(
      "_emit_span",
      [](py::handle system, py::handle operation, py::handle outcome, double duration, py::handle status) {
        emit_span(system, operation, outcome, duration, status);
      },
      py::arg("system"), py::arg("operation"), py::arg("outcome"), py::arg("duration_seconds"), py::arg("status_code"));
  m.def(
      "_emit",
      [](py::handle system, py::handle operation, py::handle outcome, double duration, py::handle phases, bool retried,
         py::handle status_code, py::handle error, py::handle response) {
        std::optional<std::string> err;
        if (!error.is_none()) err = vt::bind::utf8_lossy(py::str(error));
        emit(system, operation, outcome, duration, PhasesArg{phases}, retried, status_code, err, response);
      },
      py::arg("system"), py::arg("operation"), py::arg("outcome"), py::arg("duration_seconds"), py::arg("phases"),
      py::kw_only(), py::arg("retried"), py::arg("status_code"), py::arg("error"), py::arg("response") = py::none(),
      "Report one attempt: dependency metric, span and one log line.");
  m.def(
      "_redacted_body",
      [](py::handle system, py::handle response) -> py::object {
        py::object text = response.is_none() ? py::object(py::str("")) : py::object(response.attr("text"));
        return redact_sent(value_of(system), text, sent_of(response));
      },
      py::arg("system"), py::arg("response"),
      "A reply's body fit for an error message or a log line: redact_external_error, and none of the credential "
      "values the call sent.");
  m.def(
      "record_db_call",
      [](vt::bind::As<"str"> system, vt::bind::As<"str"> operation, vt::bind::As<"float"> started,
         vt::bind::As<"Optional[BaseException]"> error) {
        double start = PyFloat_AsDouble(started.ptr());
        if (start == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        const double duration = obs::perf_counter() - start;
        State& st = *g_state;
        py::object outcome = st.outcomes.to_py(error.is_none() ? obs::CallOutcome::Success : obs::CallOutcome::Error);
        try {
          st.module_dict["observe_dependency_call"]("system"_a = system, "operation"_a = operation,
                                                    "outcome"_a = outcome, "duration_seconds"_a = duration);
          emit_span(system, operation, outcome, duration, py::none());
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_Exception)) throw;
          debug_with_traceback("DB call metric emission failed", e);
        }
      },
      py::arg("system"), py::arg("operation"), py::arg("started_perf_counter"), py::kw_only(),
      py::arg("error") = py::none(), "Report one database driver call as a metric and a span.");

  static const std::vector<std::string> own{"system",  "operation",         "method",
                                            "url",     "classify_response", "request_id_headers",
                                            "timeout", "retry_idempotent",  "session"};
  vt::bind::Signature sig("instrumented_request", {{"system"},
                                                   {"operation"},
                                                   {"method"},
                                                   {"url"},
                                                   {"classify_response", py::none(), true},
                                                   {"request_id_headers", default_ids, true},
                                                   {"timeout", py::float_(obs::kDefaultTimeoutSeconds), true},
                                                   {"retry_idempotent", py::bool_(true), true},
                                                   {"session", py::none(), true}});
  m.def(
      "instrumented_request",
      [sig, default_ids](py::args args, py::kwargs kwargs) {
        py::dict request_kwargs;
        // The usual call, four positional arguments and keyword arguments of
        // the call's own keyword-only names only, binds as the signature
        // would with nothing to refuse; any other shape takes the full way.
        std::vector<py::object> a;
        if (args.size() == 4) {
          a.resize(own.size());
          for (std::size_t i = 0; i < 4; ++i) a[i] = py::reinterpret_borrow<py::object>(args[i]);
          for (auto item : kwargs) {
            std::size_t i = 4;
            if (PyUnicode_Check(item.first.ptr()))
              while (i < own.size() && PyUnicode_CompareWithASCIIString(item.first.ptr(), own[i].c_str()) != 0) ++i;
            if (!PyUnicode_Check(item.first.ptr()) || i == own.size()) {
              PyErr_Clear();
              a.clear();
              break;
            }
            a[i] = py::reinterpret_borrow<py::object>(item.second);
          }
          if (!a.empty()) {
            if (!a[4]) a[4] = py::none();
            if (!a[5]) a[5] = default_ids;
            if (!a[6]) a[6] = py::float_(obs::kDefaultTimeoutSeconds);
            if (!a[7]) a[7] = py::bool_(true);
            if (!a[8]) a[8] = py::none();
          }
        }
        if (a.empty()) {
          py::kwargs known;
          for (auto item : kwargs) {
            std::string key = vt::bind::utf8_lossy(item.first);
            bool mine = false;
            for (const auto& o : own) mine = mine || o == key;
            (mine ? known : request_kwargs)[item.first] = item.second;
          }
          a = sig.bind(args, known);
        }
        State& st = *g_state;
        obs::MeterCall call;
        call.system = st.systems.from_py(a[0]);
        py::object system = st.systems.to_py(call.system);
        py::object operation = a[1];
        call.operation = vt::bind::utf8_lossy(text_of(operation));
        call.request.method = vt::bind::utf8_lossy(text_of(a[2]));
        call.request.url = vt::bind::utf8_lossy(text_of(a[3]));
        call.request.follow_same_host_redirects = true;
        // The default tuple (immutable) is the call's default list already.
        if (!a[5].is(default_ids)) call.request_id_headers = names_of(a[5]);
        call.retry_idempotent = vt::bind::truthy(a[7].ptr());
        if (vt::bind::truthy(a[8].ptr())) {
          if (!py::isinstance<ai::HttpSession>(a[8])) throw py::type_error("session must be a Session of this module");
          call.session = a[8].cast<std::shared_ptr<ai::HttpSession>>();
        }
        // What the client's request() would refuse fails the attempt: it is
        // reported as an error and raised, never retried.
        const double started = obs::perf_counter();
        auto report_refusal = [&](const std::string& text) {
          double total = obs::perf_counter() - started;
          py::dict phases;
          phases[st.total] = total;
          emit(system, operation, st.outcomes.to_py(obs::CallOutcome::Error), total, PhasesArg{phases}, false,
               py::none(), text, py::none());
        };
        try {
          // Read now, while the GIL is held: the exchange runs without it.
          EnvSettings env = env_settings();
          call.request.ca_bundle = std::move(env.ca_bundle);
          call.request.max_reply_bytes = env.max_reply_bytes;
          apply_timeout(call.request, a[6]);
          apply_request_kwargs(call.request, request_kwargs);
          check_url_text(text_of(a[3]));
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_Exception)) throw;
          report_refusal(vt::bind::utf8_lossy(py::str(e.value())));
          throw;
        } catch (const std::exception& e) {
          report_refusal(e.what());
          throw;
        }
        PyHooks hooks(py::reinterpret_borrow<py::object>(a[4]), system, operation);
        obs::MeterResult r;
        try {
          r = vt::bind::without_gil([&] { return obs::instrumented_request(std::move(call), hooks); });
        } catch (const obs::Interrupted& stop) {
          std::rethrow_exception(stop.error);
        }
        hooks.report_returned(r);
        PyResult out{st.outcomes.to_py(r.outcome),
                     py::float_(r.duration_seconds),
                     py::cast(r.response),
                     phase_dict(r.phases),
                     py::bool_(r.connection_reused),
                     r.remote_request_id ? py::object(py::str(*r.remote_request_id)) : py::object(py::none()),
                     py::bool_(r.retried)};
        return out;
      },
      py::doc(sig.doc("Make one external HTTP call, timed, classified, retried once when safe and reported; "
                      "further keyword arguments (headers, params, json, data, auth, allow_redirects) go to the "
                      "request. Returns an OutboundCallMeterResult; transport failures raise.")
                  .c_str()));
}
