// Shared by the project memory bindings: datetimes as Timestamps, and the
// audit hook that turns a counted refusal into a "deny" row of the caller's
// audit chain.
#pragma once

#include <pybind11/pybind11.h>

#include "bind/gil.hpp"
#include "bind/lazy.hpp"

#include <string>
#include <utility>

#include "core/memory/workspace_recall.hpp"

namespace vt::memory::pyb {

namespace detail {

// Python's datetime pieces, kept for the process (never released, so
// nothing is freed after the interpreter is gone).
struct DatetimeApi {
  pybind11::object datetime, timedelta, timezone, epoch_naive, epoch_utc, microsecond;
};

inline const DatetimeApi& datetime_api() {
  static vt::bind::Lazy<DatetimeApi> api;
  return api.get([] {
    namespace py = pybind11;
    py::module_ dt = py::module_::import("datetime");
    DatetimeApi a;
    a.datetime = dt.attr("datetime");
    a.timedelta = dt.attr("timedelta");
    a.timezone = dt.attr("timezone");
    a.epoch_naive = a.datetime(1970, 1, 1);
    a.epoch_utc = a.datetime(1970, 1, 1, py::arg("tzinfo") = a.timezone.attr("utc"));
    a.microsecond = a.timedelta(py::arg("microseconds") = 1);
    return a;
  });
}

inline pybind11::object checked(PyObject* p) {
  if (!p) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::object>(p);
}

inline std::int64_t micros_between(pybind11::handle later, pybind11::handle earlier) {
  const auto& api = datetime_api();
  pybind11::object delta = checked(PyNumber_Subtract(later.ptr(), earlier.ptr()));
  return checked(PyNumber_FloorDivide(delta.ptr(), api.microsecond.ptr())).cast<std::int64_t>();
}

}  // namespace detail

// An aware or naive datetime; TypeError for anything else.
inline Timestamp to_timestamp(pybind11::handle value) {
  namespace py = pybind11;
  const auto& api = detail::datetime_api();
  if (!py::isinstance(value, api.datetime))
    throw py::type_error("expected a datetime.datetime, not " +
                         py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
  py::object offset = value.attr("utcoffset")();
  if (offset.is_none()) return Timestamp{detail::micros_between(value, api.epoch_naive), std::nullopt};
  std::int64_t offset_us =
      detail::checked(PyNumber_FloorDivide(offset.ptr(), api.microsecond.ptr())).cast<std::int64_t>();
  return Timestamp{detail::micros_between(value, api.epoch_utc), offset_us};
}

// A datetime with a fixed offset (timezone.utc for offset 0), or a naive one.
inline pybind11::object to_datetime(const Timestamp& t) {
  namespace py = pybind11;
  const auto& api = detail::datetime_api();
  py::object delta = api.timedelta(py::arg("microseconds") = t.micros);
  if (!t.offset_us) return detail::checked(PyNumber_Add(api.epoch_naive.ptr(), delta.ptr()));
  py::object utc = detail::checked(PyNumber_Add(api.epoch_utc.ptr(), delta.ptr()));
  py::object zone = api.timezone(api.timedelta(py::arg("microseconds") = *t.offset_us));
  return utc.attr("astimezone")(zone);
}

// A hook that records each refusal through audit.record(AuditEvent(...)):
// tenant = the caller's trusted org, scope "project", actor "org:<org>",
// action "<component>.<operation>", decision "deny", resource the project
// asked for, detail {"org_id", "project_id", "reason"}. No hook for None.
inline DenialHook audit_hook(pybind11::object audit, std::string component) {
  namespace py = pybind11;
  if (audit.is_none()) return {};
  py::object event_type = py::module_::import("core.audit.sealed_audit_log").attr("AuditEvent");
  // The hook may outlive any one call; it holds its Python objects on the heap
  // and touches them only with the GIL.
  auto state = std::shared_ptr<std::pair<py::object, py::object>>(
      new std::pair<py::object, py::object>(std::move(audit), std::move(event_type)), [](auto* p) {
        if (!vt::bind::release_under_gil([p] { delete p; })) {
          p->first.release();  // Python is closing: leave them be
          p->second.release();
          delete p;
        }
      });
  return [state, component = std::move(component)](const AccessDenial& d) {
    vt::bind::with_gil([&] {
      py::dict detail;
      detail["org_id"] = d.org_id;
      detail["project_id"] = d.project_id ? py::object(py::str(*d.project_id)) : py::object(py::none());
      detail["reason"] = d.reason;
      py::object event = state->second(py::arg("tenant") = d.caller_org, py::arg("scope") = "project",
                                       py::arg("actor") = "org:" + d.caller_org,
                                       py::arg("action") = component + "." + d.operation,
                                       py::arg("decision") = "deny",
                                       py::arg("resource") = d.project_id.value_or(std::string()),
                                       py::arg("detail") = detail);
      state->first.attr("record")(event);
    });
  };
}

}  // namespace vt::memory::pyb

namespace pybind11::detail {

template <>
struct type_caster<vt::memory::Timestamp> {
  PYBIND11_TYPE_CASTER(vt::memory::Timestamp, const_name("datetime.datetime"));
  bool load(handle src, bool) {
    if (!isinstance(src, vt::memory::pyb::detail::datetime_api().datetime)) return false;
    value = vt::memory::pyb::to_timestamp(src);
    return true;
  }
  static handle cast(const vt::memory::Timestamp& t, return_value_policy, handle) {
    return vt::memory::pyb::to_datetime(t).release();
  }
};

}  // namespace pybind11::detail
