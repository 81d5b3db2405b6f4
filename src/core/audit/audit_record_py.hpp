// One audit event appended through SealedAuditLog.record from a binding that
// holds the event's fields as Python objects. A SealedAuditLog is driven in
// C++ (text with lone surrogates included, no AuditEvent object made); any
// other store gets an AuditEvent through its own record(). Either way the
// result is what SealedAuditLog.record hands back: the event's map holding
// the caller's own detail, then "prev_hash" and "row_hash" when chained.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "core/audit/sealed_audit_log.hpp"
#include "core/crypto/digest_chain_py.hpp"

namespace vt::audit::py_record {

struct EventFields {
  pybind11::object tenant, scope, actor, action, decision, resource;  // str
  pybind11::object detail;                                             // the detail map
};

inline pybind11::dict event_map(const EventFields& f, const std::string& ts) {
  pybind11::dict d;
  d["tenant"] = f.tenant;
  d["scope"] = f.scope;
  d["actor"] = f.actor;
  d["action"] = f.action;
  d["decision"] = f.decision;
  d["resource"] = f.resource;
  d["detail"] = f.detail;
  d["ts"] = ts;
  return d;
}

inline pybind11::object record_event(pybind11::handle store, const EventFields& f, pybind11::handle log_type,
                                     pybind11::handle event_type) {
  namespace py = pybind11;
  if (py::isinstance(store, log_type)) {
    auto log = store.cast<std::shared_ptr<SealedAuditLog>>();
    AuditEvent event;
    event.tenant = vt::bind::str_text(f.tenant);
    event.scope = vt::bind::str_text(f.scope);
    event.actor = vt::bind::str_text(f.actor);
    event.action = vt::bind::str_text(f.action);
    event.decision = vt::bind::str_text(f.decision);
    event.resource = vt::bind::str_text(f.resource);
    py::dict payload = event_map(f, event.ts);
    try {
      event.detail = vt::bind::to_json(f.detail, py_rows::kRowForm);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      // A detail that cannot be written: no row, as SealedAuditLog.record does.
      SealedAuditLog::log_write_failure(event.tenant);
      return std::move(payload);
    } catch (const std::exception&) {
      // The writer's own refusals (a key JSON cannot hold) are no Ctrl-C either.
      SealedAuditLog::log_write_failure(event.tenant);
      return std::move(payload);
    }
    auto links = vt::bind::without_gil([&] { return log->try_append(event.tenant, event.as_dict()); });
    if (!links) return std::move(payload);
    return py_rows::chained_row(payload, links->prev_hash, links->row_hash);
  }
  py::object event = py::reinterpret_borrow<py::object>(event_type)(
      py::arg("tenant") = f.tenant, py::arg("scope") = f.scope, py::arg("actor") = f.actor,
      py::arg("action") = f.action, py::arg("decision") = f.decision, py::arg("resource") = f.resource,
      py::arg("detail") = f.detail);
  return store.attr("record")(event);
}

}  // namespace vt::audit::py_record
