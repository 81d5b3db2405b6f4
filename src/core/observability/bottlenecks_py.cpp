// core.observability.bottlenecks: critical-path bottleneck findings from
// finished traces.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <map>
#include <string>

#include "bind/annotated.hpp"
#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "core/observability/bottlenecks.hpp"

namespace py = pybind11;

namespace {

const vt::bind::ToJsonOptions kLenient{.default_str = true};

// Interned keys, made once: a lookup by C string would build and hash a new
// str every time.
PyObject* key(const char* name) {
  // Deliberately not a static object with a destructor: the map keeps its references for the life
  // of the process, and nothing tries to release them after the interpreter has shut down. Callers
  // hold the GIL, which also guards the map.
  static auto* keys = new std::map<std::string, PyObject*>();
  auto it = keys->find(name);
  if (it != keys->end()) return it->second;
  PyObject* k = PyUnicode_InternFromString(name);
  keys->emplace(name, k);
  return k;
}

// Returns a borrowed reference, or null when the key is missing, so the dict must stay alive while
// the result is in use.
PyObject* item(PyObject* dict, const char* name) { return PyDict_GetItemWithError(dict, key(name)); }

// Scalars directly; anything else through the general converter.
vt::json::Value scalar(PyObject* v) {
  if (v == Py_None) return nullptr;
  if (PyBool_Check(v)) return v == Py_True;
  // The exact checks leave subclasses of float, int and str to the general converter.
  if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
  if (PyLong_CheckExact(v)) {
    // An int outside the 64-bit range, such as 2**63, sets overflow and falls through to the
    // general converter instead of being cut short.
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (!overflow) return static_cast<std::int64_t>(x);
  }
  if (PyUnicode_CheckExact(v)) return vt::bind::utf8_lossy(v);
  return vt::bind::to_json(v, kLenient);
}

// Asks Python itself, which may run an object's own __bool__ or __len__; an exception raised there
// is passed on.
bool py_set(PyObject* v) {
  int r = PyObject_IsTrue(v);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

[[noreturn]] void not_a(const char* what, PyObject* v) {
  throw py::type_error(std::string(what) + " must be a dict, not " + Py_TYPE(v)->tp_name);
}

// Only what the analysis reads, copied out of the host's maps into the
// analysis's own input: converting whole traces would cost more than the
// analysis itself.
vt::obs::SpanInput span_input(PyObject* span, int depth) {
  // Dicts are read key by key. Another kind of mapping is converted whole and handed to the
  // analysis's own reader, which then handles its children too.
  if (!PyDict_Check(span)) {
    if (vt::bind::is_mapping(span)) return vt::obs::span_input(vt::bind::to_json(span, kLenient));
    not_a("a span", span);
  }
  // The root is at depth 0, so depth 10000 is still read and the next level raises RecursionError
  // before the C++ stack is at risk.
  if (depth > 10000) {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while reading a span tree");
    throw py::error_already_set();
  }
  vt::obs::SpanInput in;
  if (PyObject* v = item(span, "duration_ms")) in.duration = scalar(v);
  if (PyObject* v = item(span, "name")) in.name = scalar(v);
  if (PyObject* v = item(span, "kind")) in.kind = scalar(v);
  if (PyObject* a = item(span, "attributes"); a && py_set(a)) {
    if (!PyDict_Check(a)) not_a("span attributes", a);
    if (PyObject* v = item(a, "workflow")) in.workflow = scalar(v);
    if (PyObject* v = item(a, "step")) in.step = scalar(v);
    if (PyObject* v = item(a, "system")) in.system = scalar(v);
    if (PyObject* v = item(a, "operation")) in.operation = scalar(v);
  }
  if (PyObject* c = item(span, "children"); c && py_set(c)) {
    if (!PyList_Check(c) && !PyTuple_Check(c))
      throw py::type_error(std::string("children must be a list, not ") + Py_TYPE(c)->tp_name);
    // Holds its own reference during the loop, and turns a tuple into a list so that one loop
    // serves both.
    py::list snapshot(py::reinterpret_borrow<py::object>(c));
    in.children.reserve(snapshot.size());
    for (auto child : snapshot) in.children.push_back(span_input(child.ptr(), depth + 1));
  }
  return in;
}

std::vector<vt::obs::TraceInput> trace_inputs(py::handle traces) {
  std::vector<vt::obs::TraceInput> out;
  for (auto trace : py::list(py::reinterpret_borrow<py::object>(traces))) {
    // A trace has to be a real dict, while the span under its "root" may be another mapping.
    if (!PyDict_Check(trace.ptr())) not_a("a trace", trace.ptr());
    PyObject* root = item(trace.ptr(), "root");
    if (!root) root = trace.ptr();
    // An empty or null root still leaves an entry, which the analysis skips.
    if (!py_set(root)) {
      out.emplace_back(std::nullopt);
      continue;
    }
    out.emplace_back(span_input(root, 0));
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(bottlenecks, m) {
  vt::bind::install_common(m);
  m.doc() = "Per-step bottleneck findings from finished traces.";
  m.def(
      "analyze_bottlenecks",
      [](vt::bind::As<"Iterable[Any]"> traces, vt::bind::As<"Optional[dict[str, float]]"> sla,
         vt::bind::As<"Optional[dict[str, float]]"> baseline) {
        // Copied out first: the analysis runs without the GIL on its own values.
        auto t = trace_inputs(traces);
        // None becomes a null value, which the analysis treats as a map without limits.
        vt::json::Value s = sla.is_none() ? vt::json::Value() : vt::bind::to_json(sla, kLenient);
        vt::json::Value b = baseline.is_none() ? vt::json::Value() : vt::bind::to_json(baseline, kLenient);
        // The lambda touches only t, s and b, which hold no Python objects. The result is turned
        // into Python objects after the GIL is held again.
        auto out = vt::bind::without_gil([&] { return vt::obs::analyze_bottlenecks(t, s, b); });
        return vt::bind::to_py(out);
      },
      py::arg("traces"), py::kw_only(), py::arg("sla_seconds_by_system") = py::none(),
      py::arg("baseline_seconds_by_step") = py::none(),
      "One finding per (workflow, step): share of wall time, p95, call count and the reasons it is a bottleneck.");
  // Does not sort: the caller must pass ascending values to get a meaningful percentile.
  m.def(
      "_p95", [](std::vector<double> values) { return vt::obs::p95(values); }, py::arg("sorted_values"));
}
