// core.integrations.linked_inquiry_service: the connected query entry and
// its answer text. The entry is glue over the service's own operations
// (planner, executors, summary) and the connection service's records, each
// reached through the instance, so a host or test may replace one.
#include "core/integrations/linked_inquiry_py.hpp"

#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bind/convert.hpp"
#include "bind/annotated.hpp"
#include "core/integrations/linked_inquiry/answer.hpp"

namespace py = pybind11;
namespace lk = vt::linked;
using namespace pybind11::literals;

namespace vt::linked_py {
namespace {

// Imported when needed, and its helpers are looked up by name at each use, so a replaced module
// function takes effect at the next call.
const char* const kModule = "core.integrations.linked_inquiry_service";
// The answer when there is no chat model, when its reply is blank, or when the summary fails.
const char* const kNoSummary = "The query completed successfully.";

// The answer reads a few fixed keys: each becomes one Python text, kept for
// the process (its hash cached), instead of a new one per lookup. Used with
// the GIL held; never freed, so interpreter exit does not touch it.
py::object key_of(std::string_view key) {
  static auto* cache = new std::vector<std::pair<std::string, py::object>>();
  // A linear scan will do, since the cache stops growing at 64 entries.
  for (const auto& [k, v] : *cache)
    if (k == key) return v;
  if (cache->size() >= 64) return py::str(key.data(), key.size());  // unusual keys: not kept
  cache->emplace_back(std::string(key), py::str(key.data(), key.size()));
  return cache->back().second;
}

// A Python value seen through the adapter the answer sentences are written
// over; lookups and conversions fail with Python's own errors.
class PyNode {
 public:
  explicit PyNode(py::object o) : o_(std::move(o)) {}
  bool is_none() const { return o_.is_none(); }
  // The direct dict test comes first and spares plain dicts the general mapping check.
  bool is_map() const { return PyDict_Check(o_.ptr()) || vt::bind::is_mapping(o_); }
  bool is_list() const { return PyList_Check(o_.ptr()) || PyTuple_Check(o_.ptr()); }
  bool is_text() const { return PyUnicode_Check(o_.ptr()); }
  bool truthy() const { return vt::bind::truthy(o_); }
  std::size_t size() const {
    // Python signals failure with -1 and a pending exception, which is thrown on.
    const Py_ssize_t n = PyObject_Length(o_.ptr());
    if (n < 0) throw py::error_already_set();
    return static_cast<std::size_t>(n);
  }
  bool has(std::string_view key) const {
    // A value that is no map simply lacks the key; get and at raise on such a value instead.
    if (!is_map()) return false;
    const int r = PySequence_Contains(o_.ptr(), key_of(key).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
  }
  PyNode get(std::string_view key) const {
    if (PyDict_Check(o_.ptr())) {
      // The returned reference is borrowed, and null means either a missing key or an error, so
      // the pending exception decides. A missing key becomes None and then looks like a stored
      // None; has tells the two apart.
      PyObject* v = PyDict_GetItemWithError(o_.ptr(), key_of(key).ptr());
      if (!v && PyErr_Occurred()) throw py::error_already_set();
      return PyNode(v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none()));
    }
    return PyNode(o_.attr("get")(key_of(key)));  // AttributeError on a value that is no map
  }
  PyNode at(std::string_view key) const {
    // Returns a new reference, taken over below without another increment. Unlike get, a missing
    // key raises Python's KeyError.
    PyObject* v = PyObject_GetItem(o_.ptr(), key_of(key).ptr());
    if (!v) throw py::error_already_set();
    return PyNode(py::reinterpret_steal<py::object>(v));
  }
  PyNode item(std::size_t i) const {
    PyObject* v = PySequence_GetItem(o_.ptr(), static_cast<Py_ssize_t>(i));
    if (!v) throw py::error_already_set();
    return PyNode(py::reinterpret_steal<py::object>(v));
  }
  std::string text() const { return vt::bind::str_text(o_); }
  void append_to(std::string& out) const { out += text(); }
  std::string int_text() const {
    // Follows Python's int(): 3.7 gives "3" and True gives "1", while text that is no number
    // raises.
    PyObject* n = PyNumber_Long(o_.ptr());
    if (!n) throw py::error_already_set();
    return vt::bind::str_text(py::reinterpret_steal<py::object>(n));
  }
  std::string key_text(std::size_t i) const {
    // Walks a dict in insertion order up to entry i without copying its keys. An index past the
    // end falls through to the list copy below, where the indexing raises.
    if (PyDict_Check(o_.ptr())) {
      Py_ssize_t pos = 0;
      PyObject *k = nullptr, *v = nullptr;
      for (std::size_t n = 0; PyDict_Next(o_.ptr(), &pos, &k, &v); ++n)
        if (n == i) return vt::bind::str_text(k);
    }
    py::list keys = vt::bind::list_copy(o_);
    return vt::bind::str_text(keys[i]);
  }
  // A value that is not text is never equal, so the number 1 does not match "1".
  bool equals(std::string_view s) const { return is_text() && vt::bind::utf8_text(o_, "value") == s; }
  std::string lower() const { return vt::bind::str_text(o_.attr("lower")()); }
  const char* type_name() const { return Py_TYPE(o_.ptr())->tp_name; }
  [[noreturn]] static void type_error(std::string message) { throw py::type_error(message); }

 private:
  py::object o_;
};

py::object attr_or_none(py::handle obj, const char* name) { return vt::bind::attr_or_none(obj, name); }

py::object kind_value(py::handle conn) {
  py::object st = conn.attr("system_type");
  // An enum member gives its value; a kind stored without one is used as it is.
  return has_attr(st, "value") ? py::object(st.attr("value")) : st;
}

// The two-sentence summary by the service's chat model, for results no
// fixed sentence fits; it never fails.
py::object model_summary(Service& s, py::handle conn, py::handle question, py::handle plan, py::handle result) {
  if (s.llm.is_none()) return py::str(kNoSummary);
  py::object error;
  try {
    py::module_ mod = py::module_::import(kModule);
    py::object subject = py::reinterpret_borrow<py::object>(result);
    // When the result is a map with a "payload" entry, only that entry is summarized, not the
    // fields around it.
    if (vt::bind::is_mapping(result) && PySequence_Contains(result.ptr(), py::str("payload").ptr()) == 1)
      subject = result[py::str("payload")];
    // A failed containment test returns -1, which the comparison above treats as "not found" while
    // the exception stays pending. It is raised here so that it cannot surface in a later,
    // unrelated call.
    if (PyErr_Occurred()) throw py::error_already_set();
    // The prompt gets the module's preview of the result, not the result itself.
    py::object preview = mod.attr("_json_dumps")(mod.attr("_preview_payload")(subject));
    py::list lines;
    lines.append(py::str("Summarize the following read-only system query result for a human operator in 2 sentences."));
    lines.append(py::str("Question: ") + py::str(question));
    lines.append(py::str("System type: ") + py::str(kind_value(conn)));
    lines.append(py::str("Intent: ") + py::str(plan.attr("intent")));
    lines.append(py::str("Preview: ") + py::str(preview));
    py::object reply = s.llm.attr("invoke")(py::str("\n").attr("join")(lines));
    py::object text = reply;
    // Models may reply with plain text or with a message object carrying `content`; anything else
    // is turned into text.
    if (!PyUnicode_Check(reply.ptr())) text = has_attr(reply, "content") ? reply.attr("content") : py::str(reply);
    py::object answer = py::str(text).attr("strip")();
    return vt::bind::truthy(answer) ? answer : py::str(kNoSummary);
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through instead
    // of turning into the fixed sentence.
    if (!e.matches(PyExc_Exception)) throw;
    error = e.value();
  } catch (const std::exception& e) {
    // Wrapped in a Python exception because the log call below passes the error as exc_info.
    error = py::module_::import("builtins").attr("RuntimeError")(py::str(e.what()));
  }
  logger().attr("error")("Connected query result summarization failed", "exc_info"_a = error);
  return py::str(kNoSummary);
}

// Tries the fixed sentences first and asks the chat model only when none fits, so results with a
// known shape cost no model call.
py::object summarize(py::object self, py::handle conn, py::handle question, py::handle plan, py::handle result,
                     py::handle /*trace*/) {
  const std::string kind = vt::bind::str_text(kind_value(conn));
  py::object mode = plan.attr("mode");
  // A mode that is not text is passed as an empty string instead of raising.
  const std::string mode_text = PyUnicode_Check(mode.ptr()) ? vt::bind::utf8_text(mode, "mode") : std::string();
  auto fixed = lk::fixed_answer(kind, mode_text, PyNode(attr_or_none(plan, "operation_name")),
                                PyNode(py::reinterpret_borrow<py::object>(result)));
  if (fixed) return vt::bind::py_text(*fixed);
  return model_summary(self.cast<Service&>(), conn, question, plan, result);
}

// The argument lists an executor method can take. They must match the Python signatures, as the
// call is only checked when it runs.
enum class Args { PlanTrace, Trace, PlanTraceProcess };
// One dispatch row: the plan's mode, the method to call on the service instance, and the shape of
// its arguments.
struct Executor {
  const char* mode;
  const char* name;
  Args args;
};
// A new mode needs a row here and a method of that name on the service. Modes are compared exactly
// and the first match runs.
constexpr Executor kExecutors[] = {
    {"sqlite_sql", "_execute_sqlite_sql", Args::PlanTrace},
    {"sqlite_table_counts", "_execute_sqlite_table_counts", Args::Trace},
    {"postgres_sql", "_execute_postgres_sql", Args::PlanTrace},
    {"postgres_table_counts", "_execute_postgres_table_counts", Args::Trace},
    {"rest", "_execute_rest", Args::PlanTraceProcess},
    {"elastic_esql", "_execute_elastic_esql", Args::PlanTraceProcess},
    {"salesforce_soql", "_execute_salesforce_soql", Args::PlanTraceProcess},
    {"salesforce_versions", "_execute_salesforce_versions", Args::PlanTrace},
    {"powerbi_workspaces", "_execute_powerbi_workspaces", Args::PlanTrace},
    {"unanet_get", "_execute_unanet_get", Args::PlanTrace},
    {"unanet_probe", "_execute_unanet_probe", Args::Trace},
    {"unanet_search", "_execute_unanet_search", Args::PlanTrace},
};

[[noreturn]] void raise_value_error(const std::string& text) {
  // Sets the exception in the interpreter first; error_already_set then picks it up from there.
  PyErr_SetObject(PyExc_ValueError, vt::bind::py_text(text).ptr());
  throw py::error_already_set();
}

// Runs the plan by looking up its mode in kExecutors: "rest" becomes self._execute_rest(conn,
// plan, trace, process=process). A mode that is unknown or not text ends in a ValueError.
py::object execute(py::object self, py::handle conn, py::handle plan, py::handle trace, py::handle process) {
  py::object mode = plan.attr("mode");
  if (PyUnicode_Check(mode.ptr())) {
    const std::string m = vt::bind::utf8_text(mode, "mode");
    for (const auto& e : kExecutors) {
      if (m != e.mode) continue;
      // Looked up on the instance, so an override in a subclass or a replaced attribute is the one
      // called.
      py::object run = self.attr(e.name);
      switch (e.args) {
        case Args::PlanTrace: return run(conn, plan, trace);
        case Args::Trace: return run(conn, trace);
        case Args::PlanTraceProcess: return run(conn, plan, trace, "process"_a = process);
      }
    }
    // This mode has no executor: the planner uses it to report a search that cannot be run, with
    // the subject in the first note. Without notes the message speaks of "that".
    if (m == "unanet_unsupported_search") {
      py::object notes = plan.attr("notes");
      std::string subject = vt::bind::truthy(notes) ? vt::bind::str_text(notes[py::int_(0)]) : std::string("that");
      raise_value_error(lk::unanet_unsupported_subject_text(subject));
    }
  }
  raise_value_error("Unsupported query mode: " + vt::bind::str_text(mode));
}

// The Python exception a C++ one becomes at the boundary, so the failure
// path records every error alike.
py::object as_python_error(std::exception_ptr p) {
  try {
    // Rethrowing inside a pybind11 function lets its exception translators run, so the error comes
    // back with the type a Python caller would see: std::invalid_argument arrives as ValueError.
    py::cpp_function([p] { std::rethrow_exception(p); })();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return e.value();
  }
  // Only completes the function: the lambda above always throws.
  return py::module_::import("builtins").attr("RuntimeError")("unknown error");
}

// The error for the log's stack trace: itself when its text is already safe,
// else a copy of the same type carrying the safe text and the same traceback.
py::object loggable_error(py::handle error, const py::str& safe, const std::string& raw, const std::string& shown) {
  // Equal texts mean nothing was redacted, so the original object can be logged.
  if (raw == shown) return py::reinterpret_borrow<py::object>(error);
  py::object tb = error.attr("__traceback__");
  try {
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())));
    // Skips the type's __init__, which may demand other arguments; the safe text is set directly
    // as args below.
    py::object copy = type.attr("__new__")(type);
    copy.attr("args") = py::make_tuple(safe);
    copy.attr("__traceback__") = tb;
    // Checks that the copy really prints the safe text. KeyError, for one, prints its argument in
    // quotes, so it fails this test and is logged as the RuntimeError below.
    if (vt::bind::str_text(copy) == shown) return copy;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  // The original type is lost here, but the traceback still shows where the error arose.
  py::object plain = py::module_::import("builtins").attr("RuntimeError")(safe);
  plain.attr("__traceback__") = tb;
  return plain;
}

// The first non-empty text wins: SQL, then ES|QL, then the address. The address is returned even
// when it is empty.
py::object generated_query(py::handle trace) {
  py::object sql = trace.attr("sql");
  if (vt::bind::truthy(sql)) return sql;
  py::object esql = trace.attr("esql");
  if (vt::bind::truthy(esql)) return esql;
  return trace.attr("url");
}

// Plans, executes, summarizes and records in that order. An execution error is not raised to the
// caller but returned as a result with ok false, after a "failed" history entry and audit event. A
// blank question or a planning error is raised before the try block and leaves no record.
vt::bind::As<"core.integrations.linked_inquiry_service.ConnectedQueryResult"> query_connection(
    py::object self, vt::bind::As<"core.integrations.zell_connection_models.SavedConnection"> conn,
    vt::bind::As<"str"> question, vt::bind::As<"str | None"> user_id, vt::bind::As<"str | None"> org_id,
    vt::bind::As<"core.integrations.spanlo.ProcessContext | None"> process) {
  Service& s = self.cast<Service&>();
  py::module_ mod = py::module_::import(kModule);
  // None counts as an empty question, and surrounding whitespace is removed, so "   " is refused
  // as well.
  py::object trimmed = (question.is_none() ? py::object(py::str("")) : py::object(question)).attr("strip")();
  if (!vt::bind::truthy(trimmed)) throw vt::ValueError("A question is required.");
  py::object now = mod.attr("_utc_now_iso");
  // Taken before planning, so the recorded duration includes the planner's time.
  py::object started_at = now();
  py::object plan = self.attr("_plan_query")(conn, trimmed);
  py::object kind = kind_value(conn);
  // The executors receive this same object, and the code below reads the query, method and
  // response preview back from it. The notes are copied so that the error text appended on failure
  // does not change the plan's own list.
  py::object trace = mod.attr("ConnectedQueryTrace")(
      "connection_id"_a = conn.attr("connection_id"), "connection_name"_a = conn.attr("name"),
      "system_type"_a = kind, "question"_a = trimmed, "intent"_a = plan.attr("intent"),
      "planner_source"_a = plan.attr("planner_source"), "tool_name"_a = plan.attr("tool_name"),
      "operation_name"_a = plan.attr("operation_name"), "notes"_a = vt::bind::list_copy(plan.attr("notes")));
  // Shared by both outcomes. It reads the trace when called, so it must run after the executor has
  // filled it in.
  auto record = [&](py::object answer, const char* status, py::object summary, py::object completed_at) {
    // A missing or empty org_id falls back to the connection's own organisation.
    py::object org = (!org_id.is_none() && vt::bind::truthy(org_id)) ? org_id : py::object(conn.attr("org_id"));
    s.connections.attr("append_query_history")(
        "connection"_a = conn, "question"_a = trimmed, "interpreted_intent"_a = plan.attr("intent"),
        "final_answer"_a = answer, "status"_a = status, "user_id"_a = user_id, "org_id"_a = org,
        "tool_name"_a = trace.attr("tool_name"), "method"_a = trace.attr("method"),
        "generated_query"_a = generated_query(trace), "raw_response_summary"_a = summary,
        "started_at"_a = started_at, "completed_at"_a = completed_at);
  };
  // Declared outside the try so that failure handling runs after the catch blocks have ended, in
  // one place for Python and C++ errors.
  py::object error;
  try {
    py::object payload = execute(self, conn, plan, trace, process);
    py::object answer = self.attr("_summarize_result")(conn, trimmed, plan, payload, trace);
    // Recording happens inside the try, so an error while storing the history is handled like a
    // failed query.
    record(answer, "ok", trace.attr("response_preview"), now());
    py::dict detail;
    detail["intent"] = plan.attr("intent");
    detail["tool_name"] = trace.attr("tool_name");
    s.connections.attr("record_audit_event")("action"_a = "query", "connection"_a = conn, "status"_a = "ok",
                                             "detail"_a = detail);
    return mod.attr("ConnectedQueryResult")("ok"_a = true, "answer"_a = answer, "trace"_a = trace,
                                            "result"_a = payload);
  } catch (py::error_already_set& e) {
    // An interrupt or interpreter exit is passed on and does not become a "failed" result.
    if (!e.matches(PyExc_Exception)) throw;
    error = e.value();
  } catch (const std::exception&) {
    error = as_python_error(std::current_exception());
  }
  // Failure: the error text is recorded and shown only in its safe form (no
  // URL query string, secret-shaped stretches redacted).
  const std::string raw = vt::bind::str_text(error);
  // From here on the notes, answer, history, audit event and result use `shown`; `raw` only serves
  // to decide whether the logged exception needs a copy.
  const std::string shown = lk::recorded_error_text(vt::bind::str_text(kind), raw);
  py::str text = vt::bind::py_text(shown);
  logger().attr("error")("Connected query failed for connection=%s", conn.attr("connection_id"),
                         "exc_info"_a = loggable_error(error, text, raw, shown));
  // Done before record and the result are built, so the returned trace carries the error among its
  // notes.
  trace.attr("notes").attr("append")(text);
  py::object completed_at = now();
  py::object answer = py::str("Query failed: ") + text;
  py::dict summary;
  summary["error"] = text;
  record(answer, "failed", summary, completed_at);
  py::dict detail;
  detail["intent"] = plan.attr("intent");
  detail["error"] = text;
  s.connections.attr("record_audit_event")("action"_a = "query", "connection"_a = conn, "status"_a = "failed",
                                           "detail"_a = detail);
  // Returned rather than raised: callers must check ok, and find the text in `error` and, after
  // "Query failed: ", in `answer`.
  return mod.attr("ConnectedQueryResult")("ok"_a = false, "answer"_a = answer, "trace"_a = trace,
                                          "error"_a = text);
}

}  // namespace

// Whether a map (at any depth) has a key that is not text: such keys sort
// by their own value (numbers numerically, mixed kinds not at all), which
// only Python's own writer reproduces.
bool has_non_text_keys(py::handle value, int depth) {
  if (depth > 1000) return false;  // the writer reports the cycle
  // For example {"a": [{1: "x"}]} gives true, because the inner map has a number as its key.
  // Values other than dicts, lists and tuples are not searched.
  if (PyDict_Check(value.ptr())) {
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(value.ptr(), &pos, &k, &v))
      if (!PyUnicode_Check(k) || has_non_text_keys(v, depth + 1)) return true;
  } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    // The unchecked size and item macros are valid because the value is known to be a list or
    // tuple; the items are borrowed.
    for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(value.ptr()); i < n; ++i)
      if (has_non_text_keys(PySequence_Fast_GET_ITEM(value.ptr(), i), depth + 1)) return true;
  }
  return false;
}

void bind_answer(py::module_& m, py::class_<Service>& svc) {
  (void)m;
  // Bound under this name because query_connection calls it through the instance, which lets a
  // Python override supply the answer.
  svc.def("_summarize_result", &summarize, py::arg("connection"), py::arg("question"), py::arg("plan"),
          py::arg("payload"), py::arg("trace"), "The answer text for one executed query.");
  // The arguments after the question are keyword-only, so two optional texts such as user_id and
  // org_id cannot be swapped by position.
  svc.def("query_connection", &query_connection, py::arg("connection"), py::arg("question"), py::kw_only(),
          py::arg("user_id") = py::none(), py::arg("org_id") = py::none(), py::arg("process") = py::none(),
          "Plan, run, answer and record one question over one saved connection.");
}

}  // namespace vt::linked_py
