// taskloom.tracing: traces of timed, nested spans and the span collector.
//
//   trace = TraceContext("answer_question")
//   with trace.span("answer_question", "workflow") as root:
//       root.attributes["user_id"] = "u1"
//       with trace_span("dependency:sql:query", "tool") as child:   # None outside any trace
//           ...
//   SpanCollector(data_dir=state_dir).record_trace(trace)          # one JSON line
//
// Entering a span makes its trace and the span current in this context
// (context variables), so trace_span() nests under it and asyncio tasks keep
// their own current span. Span attributes are a plain dict the caller fills;
// they are copied into the trace when the span ends or the trace is read.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "taskloom/scope_py.hpp"
#include "taskloom/schema_py.hpp"
#include "taskloom/tracing/trace.hpp"

namespace py = pybind11;
namespace tl = vt::taskloom;

namespace {

// Holds the ContextVar objects themselves, not their values: code reads the current trace or span
// through context_var_get() and changes it through SpanScope's set() and reset().
struct Vars {
  py::object trace;  // the current TraceContext, or None
  py::object span;   // the current Span, or None
};

// The struct is heap-allocated and never deleted, so its Python references are not released by a
// static destructor after the interpreter has shut down. Both handles are null until module init
// fills them.
Vars& vars() {
  static auto* v = new Vars();  // set at import; lives for the process
  return *v;
}

// The Python-side span. It holds the trace as well as the span because the C++ Span keeps a plain
// reference to its Trace, whose mutex guards it; a Span object kept after its TraceContext is gone
// still needs that trace alive.
struct PySpan {
  std::shared_ptr<tl::Trace> trace;
  std::shared_ptr<tl::Span> span;
  py::dict attributes;

  // Replaces the span's whole attribute map, so a key deleted from the dict disappears from the
  // trace too. It can run repeatedly, also after the span has ended.
  void sync() const { span->set_attributes(tl::pyb::to_json_lenient(attributes)); }
};

// The Python-side trace. It keeps the Span objects, not just the C++ spans, because the attribute
// dicts live only in them and sync() must be able to reach each one.
struct PyTrace {
  std::shared_ptr<tl::Trace> trace;
  std::vector<py::object> spans;  // PySpan objects, in the order opened

  explicit PyTrace(std::string name) : trace(std::make_shared<tl::Trace>(std::move(name))) {}

  void sync() const {
    for (const auto& s : spans) s.cast<const PySpan&>().sync();
  }
  vt::json::Value to_json() const {
    // Without this step, a span still open would be serialised without the attributes its caller
    // has filled in so far.
    sync();
    return trace->to_json();
  }
};

// One use of trace.span(...) or trace_span(...). A scope without a trace
// (trace_span outside any trace) yields None and does nothing.
class SpanScope {
 public:
  // Only stores the arguments; the span starts, and its parent is chosen, in enter().
  SpanScope(py::object trace, std::string name, std::string kind)
      : trace_(std::move(trace)), name_(std::move(name)), kind_(std::move(kind)) {}

  py::object enter() {
    // exit() clears both conditions, so a scope may be entered again afterwards and then opens a
    // new span. For a scope without a trace, entered_ alone catches a second entry.
    if (!span_.is_none() || entered_) throw py::value_error("span scope is already entered");
    entered_ = true;
    // entered_ is already true here, so the matching exit() is accepted and finds span_ still
    // None.
    if (trace_.is_none()) return py::none();
    auto& t = trace_.cast<PyTrace&>();
    tl::Span* parent = nullptr;
    py::object current = tl::pyb::context_var_get(vars().span);
    if (!current.is_none()) {
      auto& cur = current.cast<PySpan&>();
      // The current span becomes the parent only if it belongs to this same trace and is still
      // open. With a span of trace A current, B.span("x") opens a top-level span in B. An asyncio
      // task can also inherit a span that has since ended; its new spans then become top-level.
      if (cur.trace == t.trace && cur.span->is_open()) parent = cur.span.get();
    }
    auto span = t.trace->start_span(name_, kind_, parent);
    // span_ and the trace's list refer to the same Python object, the one handed to the caller, so
    // whatever the body writes into its attributes is what sync() later copies.
    span_ = py::cast(PySpan{t.trace, std::move(span), py::dict()});
    t.spans.push_back(span_);
    // The trace is set along with the span so that a trace_span() in the body finds it. exit()
    // restores the two in reverse order.
    trace_token_ = set(vars().trace, trace_);
    span_token_ = set(vars().span, span_);
    return span_;
  }

  // Gets the exception triple of Python's with statement, which is all None when the body finished
  // normally.
  bool exit(py::handle exc_type, py::handle exc, py::handle) {
    if (!entered_) throw py::value_error("span scope was not entered");
    entered_ = false;
    if (span_.is_none()) return false;
    auto& s = span_.cast<PySpan&>();
    // Copied before end(), so a trace that reports itself finished already holds this span's
    // attributes.
    s.sync();
    std::optional<std::string> error;
    // A body raising ValueError("bad key") gives "ValueError: bad key"; without an exception the
    // error stays unset and end() records a normal finish.
    if (!exc_type.is_none())
      error = py::str(exc_type.attr("__name__")).cast<std::string>() + ": " + py::str(exc).cast<std::string>();
    s.span->end(error);
    reset(vars().span, span_token_);
    reset(vars().trace, trace_token_);
    // Dropping the reference makes the scope reusable; the span object lives on in the trace's
    // list.
    span_ = py::none();
    return false;  // the body's error passes on
  }

 private:
  static py::object set(py::handle var, py::handle value) {
    // PyContextVar_Set returns a new reference, which is taken over here, or null with a Python
    // error pending.
    py::object token = py::reinterpret_steal<py::object>(PyContextVar_Set(var.ptr(), value.ptr()));
    if (!token) throw py::error_already_set();
    return token;
  }
  // A span held across calls (a stream's root span) may be left in another
  // context than it was entered in; the token cannot reset there, so the
  // variable gets back the value the token remembers.
  static void reset(py::handle var, py::handle token) {
    if (PyContextVar_Reset(var.ptr(), token.ptr()) == 0) return;
    // Python raises ValueError when the token was created in another context. Other failures, such
    // as RuntimeError for a token already used, are passed on.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    // The pending error has to go before the Python calls below, which must not run with one set.
    PyErr_Clear();
    py::object old = token.attr("old_value");
    // Token.MISSING means the variable had no value before set(); storing None instead makes it
    // read as "nothing current".
    if (old.is(py::module_::import("contextvars").attr("Token").attr("MISSING"))) old = py::none();
    set(var, old);
  }

  py::object trace_;
  std::string name_, kind_;
  bool entered_ = false;
  // None while not entered, and also during a scope that has no trace, which is how exit() knows
  // there is nothing to end.
  py::object span_ = py::none();
  py::object trace_token_, span_token_;
};

// Turns a str or os.PathLike into a path, expanding "~/state" to the home directory; fspath raises
// TypeError for other types. None and an empty path both mean no directory, so the collector keeps
// traces in memory only.
std::optional<std::filesystem::path> dir_of(py::handle data_dir) {
  if (data_dir.is_none()) return std::nullopt;
  py::object os = py::module_::import("os");
  std::string text = os.attr("path").attr("expanduser")(os.attr("fspath")(data_dir)).cast<std::string>();
  if (text.empty()) return std::nullopt;
  return std::filesystem::path(text);
}

}  // namespace

PYBIND11_MODULE(tracing, m) {
  vt::bind::install_common(m);
  m.doc() = "Traces, spans and the span collector of the agent framework.";

  // Both variables must exist before any scope is entered or trace_span() is called, since these
  // read them unconditionally.
  vars().trace = tl::pyb::new_context_var("taskloom_trace", py::none());
  vars().span = tl::pyb::new_context_var("taskloom_span", py::none());

  py::class_<SpanScope>(m, "_SpanScope", "Opens a span on entry and ends it on exit.")
      .def("__enter__", &SpanScope::enter)
      .def("__exit__", &SpanScope::exit);

  py::class_<PySpan>(m, "Span", "One timed step of a trace, with a mutable `attributes` dict.")
      .def_property_readonly("name", [](const PySpan& s) { return s.span->name(); })
      .def_property_readonly("kind", [](const PySpan& s) { return s.span->kind(); })
      .def_property_readonly("span_id", [](const PySpan& s) { return s.span->span_id(); })
      .def_property_readonly("parent_id",
                             [](const PySpan& s) -> py::object {
                               // The C++ side marks a top-level span with an empty parent id;
                               // Python sees None.
                               return s.span->parent_id().empty() ? py::object(py::none())
                                                                  : py::object(py::str(s.span->parent_id()));
                             })
      .def_property(
          "start_ns", [](const PySpan& s) { return s.span->start_ns(); },
          [](PySpan& s, std::int64_t ns) { s.span->set_start_ns(ns); }, "Start, in nanoseconds since the epoch.")
      .def_property_readonly("end_ns", [](const PySpan& s) { return s.span->end_ns(); })
      .def_property_readonly("duration_ms", [](const PySpan& s) { return s.span->duration_ms(); })
      .def_readonly("attributes", &PySpan::attributes)
      .def(
          "set_attribute", [](PySpan& s, py::object key, py::object value) { s.attributes[key] = value; },
          py::arg("key"), py::arg("value"))
      .def("to_dict",
           [](const PySpan& s) {
             // Copies the dict again, so edits made after the span ended still show.
             s.sync();
             return vt::bind::to_py(s.span->to_json());
           })
      .def("__repr__", [](const PySpan& s) {
        return "<Span " + py::repr(py::str(s.span->name())).cast<std::string>() + " kind=" +
               py::repr(py::str(s.span->kind())).cast<std::string>() + ">";
      });

  py::class_<PyTrace>(m, "TraceContext", "A trace: a tree of spans opened with span(name, kind).")
      .def(py::init<std::string>(), py::arg("name"))
      .def_property_readonly("name", [](const PyTrace& t) { return t.trace->name(); })
      .def_property_readonly("trace_id", [](const PyTrace& t) { return t.trace->trace_id(); })
      .def_property_readonly("finished", [](const PyTrace& t) { return t.trace->finished(); },
                             "True once at least one span exists and every span has ended.")
      .def_property_readonly("spans", [](const PyTrace& t) { return py::list(py::cast(t.spans)); },
                             "Every span, in the order opened.")
      .def_property_readonly("root",
                             [](const PyTrace& t) -> py::object {
                               // Takes the first top-level span opened. A trace may have several;
                               // later ones appear only in `spans` and to_dict(). None before any
                               // span is opened.
                               for (const auto& s : t.spans)
                                 if (s.cast<const PySpan&>().span->parent_id().empty()) return s;
                               return py::none();
                             })
      .def(
          "span",
          [](py::object self, std::string name, std::string kind) {
            // Takes the Python object rather than a C++ reference, so the scope keeps the
            // TraceContext alive and current_trace() returns that same object.
            return SpanScope(std::move(self), std::move(name), std::move(kind));
          },
          py::arg("name"), py::arg("kind") = "internal",
          "A scope that opens a span (under the current span of this trace, if any) and yields it.")
      .def("to_dict", [](const PyTrace& t) { return vt::bind::to_py(t.to_json()); },
           "The trace as a JSON-ready dict (see the collector's file format).")
      .def("__repr__", [](const PyTrace& t) {
        return "<TraceContext " + py::repr(py::str(t.trace->name())).cast<std::string>() + ">";
      });

  m.def(
      "trace_span",
      [](std::string name, std::string kind) {
        // The trace is looked up now, when the scope is created, but the parent span only on
        // entry. A scope created outside any trace stays a no-op even if entered inside one.
        return SpanScope(tl::pyb::context_var_get(vars().trace), std::move(name), std::move(kind));
      },
      py::arg("name"), py::arg("kind") = "internal",
      "A span in the active trace, under the current span; yields None when no trace is active.");
  m.def(
      "current_trace", []() { return tl::pyb::context_var_get(vars().trace); },
      "The trace whose span is current in this context, or None.");
  m.def(
      "current_span", []() { return tl::pyb::context_var_get(vars().span); }, "The current span, or None.");

  py::class_<tl::SpanCollector, std::shared_ptr<tl::SpanCollector>>(
      m, "SpanCollector",
      "Receives finished traces; with a data_dir, appends each as one JSON line to "
      "<data_dir>/traces/traces.jsonl.")
      .def(py::init([](py::object data_dir) { return std::make_shared<tl::SpanCollector>(dir_of(data_dir)); }),
           py::kw_only(), py::arg("data_dir") = py::none())
      .def_property_readonly("data_dir",
                             [](const tl::SpanCollector& c) -> py::object {
                               return c.data_dir() ? py::object(py::str(c.data_dir()->string())) : py::object(py::none());
                             })
      .def_property_readonly("path",
                             [](const tl::SpanCollector& c) -> py::object {
                               auto p = c.path();
                               return p ? py::object(py::str(p->string())) : py::object(py::none());
                             })
      .def(
          "record_trace",
          [](tl::SpanCollector& c, py::handle trace) {
            // Whether the trace is finished is not checked: spans still open are written with
            // status "open".
            vt::json::Value json;
            if (py::isinstance<PyTrace>(trace))
              json = trace.cast<const PyTrace&>().to_json();
            else if (tl::pyb::is_mapping(trace))
              json = tl::pyb::to_json_lenient(trace);
            else
              throw py::type_error("record_trace takes a TraceContext or a trace dict");
            // Serialising reads Python dicts and so comes before the GIL is released; from here on
            // only the C++ value is used, and other threads can run during the file write.
            vt::bind::without_gil([&] { c.record(std::move(json)); });
          },
          py::arg("trace"), "Keep the trace; with a data_dir, append it to the trace file.")
      .def(
          "traces",
          [](const tl::SpanCollector& c, std::optional<std::size_t> limit) {
            // The file is read and parsed without the GIL; Python objects are built only after it
            // is held again.
            auto all = vt::bind::without_gil([&] { return c.traces(limit); });
            py::list out;
            for (const auto& t : all) out.append(vt::bind::to_py(t));
            return out;
          },
          py::arg("limit") = py::none(),
          "The recorded traces, oldest first: read from the trace file when there is one, else the ones "
          "kept in memory. `limit` keeps the newest.");
}
