// core.audit.relay_audit: HandoffAuditor records hand-offs between roster
// components on the tenant's audit chain.
#include <pybind11/pybind11.h>

#include <string>

#include "bind/annotated.hpp"
#include "bind/convert.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "core/audit/audit_record_py.hpp"
#include "core/audit/relay_audit.hpp"
#include "core/registry/roster_catalog.hpp"

namespace py = pybind11;
namespace audit = vt::audit;

namespace {

// The constructor stores tenant as a plain str, so later code can use it without checking its type
// again.
struct HandoffAuditor {
  py::object store;
  py::object tenant;
};

// The type check comes first, so an end that is not a str counts as unknown and never reaches the
// text conversion.
bool known(py::handle component) {
  return PyUnicode_Check(component.ptr()) && audit::is_known_component(vt::bind::utf8_text(component, "component"));
}

py::object audit_attr(const char* name) {
  return py::module_::import("core.audit.sealed_audit_log").attr(name);
}
py::object audit_event_class() {
  static vt::bind::Lazy<py::object> cls;
  return cls.get([] { return audit_attr("AuditEvent"); });
}
py::object audit_log_class() {
  static vt::bind::Lazy<py::object> cls;
  return cls.get([] { return audit_attr("SealedAuditLog"); });
}

}  // namespace

PYBIND11_MODULE(relay_audit, m) {
  vt::bind::install_common(m);
  m.doc() = "Hand-off auditor: every hand-off between engines and agents becomes one row of the tenant's "
            "hash-chained audit log.";
  py::module_::import("core.registry.roster_catalog");
  // Loaded here so that a failure to import the audit log fails this module's import rather than
  // the first hand-off.
  py::module_::import("core.audit.sealed_audit_log");

  py::set ids;
  for (const auto& r : vt::registry::components()) ids.add(py::str(r.component_id));
  // A frozen copy for Python readers; known() consults the C++ set instead, so rebinding this
  // attribute does not change which ends are flagged.
  m.attr("_KNOWN_COMPONENTS") = py::frozenset(ids);

  py::class_<HandoffAuditor>(m, "HandoffAuditor", "Records hand-offs on a SealedAuditLog.")
      .def(py::init([](vt::bind::As<"core.audit.sealed_audit_log.SealedAuditLog"> store, vt::bind::As<"str"> tenant) {
             // Rows are chained under this text; never under the display text of something else.
             if (!PyUnicode_Check(tenant.ptr()))
               throw py::type_error(std::string("tenant must be str, not ") + Py_TYPE(tenant.ptr())->tp_name);
             // The str's own text, kept as a plain str: a subclass's __str__
             // (an enum member's "Org.ACME") never names the chain.
             PyObject* own = PyUnicode_FromObject(tenant.ptr());
             if (!own) throw py::error_already_set();
             // PyUnicode_FromObject returns a new reference, which steal takes over; borrowing it
             // would leak one str per auditor.
             return HandoffAuditor{store, py::reinterpret_steal<py::object>(own)};
           }),
           py::arg("store"), py::arg("tenant") = "default")
      .def_readonly("store", &HandoffAuditor::store)
      .def_readonly("_tenant", &HandoffAuditor::tenant)
      .def(
          "record_handoff",
          [](const HandoffAuditor& self, vt::bind::As<"str"> from_component, vt::bind::As<"str"> to_component,
             vt::bind::As<"str"> contract, vt::bind::As<"Optional[dict[str, Any]]"> detail) -> vt::bind::As<"dict[str, Any]"> {
            py::dict payload;
            payload["from"] = from_component;
            payload["to"] = to_component;
            payload["contract"] = contract;
            payload["from_known"] = py::bool_(known(from_component));
            payload["to_known"] = py::bool_(known(to_component));
            if (!detail.is_none() && vt::bind::truthy(detail))
              for (auto item : vt::bind::items_of(detail)) {
                py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
                // Detail is merged after the five fixed keys, so a detail key of the same name
                // replaces the value: with contract "a" and detail {"contract": "b"}, the row
                // holds "b".
                payload[kv[0]] = kv[1];
              }
            // The flags are read back from the merged payload, and one false flag is enough. The
            // warning comes before the append, so it is logged even when no row gets written.
            if (!vt::bind::truthy(payload["to_known"]) || !vt::bind::truthy(payload["from_known"]))
              audit::warn_unknown_handoff(vt::bind::utf8_lossy(py::str(from_component)),
                                          vt::bind::utf8_lossy(py::str(to_component)));
            // EventFields needs str objects: a str passes through untouched, anything else becomes
            // its str().
            auto text = [](py::handle v) {
              return PyUnicode_Check(v.ptr()) ? py::reinterpret_borrow<py::object>(v) : py::object(py::str(v));
            };
            // Filled by position in the order tenant, scope, actor, action, decision, resource,
            // detail; the members share one type, so a swapped pair would still compile. From "a"
            // to "b" gives actor "engine:a" and resource "b".
            vt::audit::py_record::EventFields f{text(self.tenant),
                                                py::str("handoff"),
                                                py::str("engine:") + text(from_component),
                                                py::str("handoff"),
                                                py::str("recorded"),
                                                text(to_component),
                                                payload};
            // A SealedAuditLog store is appended to in C++, any other through its own record(),
            // whose result or exception goes straight to the caller.
            return vt::audit::py_record::record_event(self.store, f, audit_log_class(), audit_event_class());
          },
          py::arg("from_component"), py::arg("to_component"), py::arg("contract") = "",
          py::arg("detail") = py::none(),
          "Records one hand-off and returns the chained row (the bare event map when the append failed).");
}
