// core.observability.outbound_lane: the external-systems lane of the
// telemetry snapshot, built from persisted canary and incident rows and the
// quota gauges of the in-process registry; no HTTP call.
#include <pybind11/pybind11.h>

#include <string>

#include "bind/convert.hpp"
#include "bind/module.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Upper bound on the rows requested per connection, and so on the sparkline length if the
// repository honours its limit argument.
constexpr int kCanaryLimit = 48;
constexpr const char* kQuotaName = "daily_api";

// Unwraps enum-like objects to their value attribute, while a plain string comes back as itself.
// Only a missing attribute counts as "no value"; another error raised by a property propagates.
py::object value_or_self(py::handle v) {
  PyObject* inner = PyObject_GetAttrString(v.ptr(), "value");
  // PyObject_GetAttrString returns a new reference, so it is stolen here; v is only borrowed by
  // the caller's handle and needs its own reference below.
  if (inner) return py::reinterpret_steal<py::object>(inner);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::reinterpret_borrow<py::object>(v);
}

// fn(), or None when it raises an ordinary error; nothing logged.
py::object safe(const py::object& fn) {
  try {
    return fn();
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they still get through and
    // can stop the process.
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
}

py::object quota_remaining(py::handle metrics_system) {
  try {
    // Importing inside the try turns an unavailable metrics module into None instead of failing
    // the whole lane.
    py::object registry = py::module_::import("core.observability.metrics").attr("REGISTRY");
    py::dict labels("system"_a = metrics_system, "quota"_a = kQuotaName);
    py::object used = registry.attr("get_sample_value")("vt_external_quota_used", labels);
    py::object limit = registry.attr("get_sample_value")("vt_external_quota_limit", labels);
    py::object remaining = registry.attr("get_sample_value")("vt_external_quota_remaining", labels);
    // The limit decides whether a quota exists at all. With a limit of 100 and no used sample the
    // result has used 0.0; without a limit sample the result is None, whatever the other two hold.
    if (limit.is_none()) return py::none();
    auto as_float = [](py::handle v) {
      return v.is_none() ? py::float_(0.0) : py::float_(py::reinterpret_borrow<py::object>(v));
    };
    return py::dict("used"_a = as_float(used), "limit"_a = py::float_(limit), "remaining"_a = as_float(remaining));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
}

}  // namespace

PYBIND11_MODULE(outbound_lane, m) {
  vt::bind::install_common(m);
  m.doc() = "The external-systems lane of the telemetry snapshot.";
  py::object frozenset = py::module_::import("builtins").attr("frozenset");
  py::object types = frozenset(py::make_tuple("salesforce", "powerbi", "gravik", "elastic_rest", "elastic_esql",
                                              "opensearch", "gitlab_api", "generic_rest"));
  m.attr("EXTERNAL_SYSTEM_TYPES") = types;
  py::dict words("success"_a = "healthy", "error"_a = "unhealthy", "timeout"_a = "unhealthy",
                 "throttled"_a = "degraded", "auth_failure"_a = "unhealthy", "skipped"_a = "unknown");
  // The module attribute and the lambda below hold the same dict, so changing its entries from
  // Python also changes the statuses that later calls report.
  m.attr("_STATUS_WORD") = words;
  m.def("_safe", &safe, py::arg("fn"));
  m.def("_quota_remaining", &quota_remaining, py::arg("metrics_system"));

  m.def(
      "build_external_systems_lane",
      [types, words](py::object connections, py::object repository, py::object watchdog_status,
                     py::object metrics_system_for) {
        py::list rows;
        py::list snapshot(connections);  // a copy: no scan of the caller's list while calling out
        for (auto conn : snapshot) {
          py::str kind = py::str(value_or_self(conn.attr("system_type")));
          if (!types.contains(kind)) continue;
          // The label is the name used for repository queries and quota gauges; the row itself
          // still reports kind. Without a mapping function the two are equal.
          py::object label = metrics_system_for.is_none() ? py::object(kind) : metrics_system_for(kind);
          label = value_or_self(label);
          // Capturing by reference is sound because safe calls the function before label goes out
          // of scope. A failing query becomes None and then an empty list, so the connection still
          // gets a row.
          py::object canaries = safe(py::cpp_function(
              [&] { return repository.attr("recent_canary_results")("system"_a = label, "limit"_a = kCanaryLimit); }));
          py::list canary_rows =
              (canaries.is_none() || !vt::bind::truthy(canaries.ptr())) ? py::list() : py::list(canaries);
          // Relies on the repository returning the newest row first.
          py::object newest = canary_rows.empty() ? py::object(py::none()) : py::object(canary_rows[0]);
          auto entry = [](py::handle row, const char* key) -> py::object {
            if (row.is_none()) return py::none();
            return row.attr("get")(key);
          };
          py::object last_outcome = entry(newest, "outcome");
          py::object incidents = safe(
              py::cpp_function([&] { return repository.attr("recent_incidents")("system"_a = label, "limit"_a = 1); }));
          py::list incident_rows =
              (incidents.is_none() || !vt::bind::truthy(incidents.ptr())) ? py::list() : py::list(incidents);
          py::list sparkline;
          py::object int_type = py::module_::import("builtins").attr("int");
          // Walks backwards so the sparkline runs oldest to newest: three rows are visited as 2,
          // 1, 0. The test precedes the decrement because the index is unsigned, and an empty list
          // skips the loop. Missing durations become 0, and 12.9 becomes 12.
          for (auto it = canary_rows.size(); it-- > 0;) {
            py::object d = py::object(canary_rows[it]).attr("get")("duration_ms");
            sparkline.append(vt::bind::truthy(d.ptr()) ? int_type(d) : py::int_(0));
          }
          py::object status = py::str("unknown");
          // Hashing first keeps an unhashable outcome away from the dict lookup, which would
          // throw. Outcomes absent from the table stay "unknown".
          if (!last_outcome.is_none() && PyObject_Hash(last_outcome.ptr()) != -1 && words.contains(last_outcome))
            status = words[last_outcome];
          // A failed hash leaves a Python TypeError pending without a C++ exception; it must be
          // cleared before further Python calls.
          PyErr_Clear();
          py::object canary = py::getattr(conn, "canary_enabled", py::bool_(false));
          // Reading connection_id and name is unguarded, so a connection lacking either one aborts
          // the whole build.
          rows.append(py::dict(
              "connection_id"_a = conn.attr("connection_id"), "name"_a = conn.attr("name"), "system_type"_a = kind,
              "status"_a = status, "last_outcome"_a = last_outcome, "last_checked"_a = entry(newest, "created_at"),
              "latency_sparkline_ms"_a = sparkline,
              "last_incident"_a = incident_rows.empty() ? py::object(py::none()) : py::object(incident_rows[0]),
              "quota"_a = quota_remaining(label), "canary_enabled"_a = py::bool_(vt::bind::truthy(canary.ptr()))));
        }
        // None and empty values both become a new dict; otherwise the caller's own object is
        // returned in the result.
        py::object watchdog = (watchdog_status.is_none() || !vt::bind::truthy(watchdog_status.ptr()))
                                  ? py::object(py::dict())
                                  : watchdog_status;
        return py::dict("systems"_a = rows, "watchdog"_a = watchdog);
      },
      py::kw_only(), py::arg("connections"), py::arg("repository"), py::arg("watchdog_status") = py::none(),
      py::arg("metrics_system_for") = py::none(),
      "One row per connection to an external system: status, last canary, sparkline, last incident, quota.");
}
