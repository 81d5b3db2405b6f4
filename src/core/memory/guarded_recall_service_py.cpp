// core.memory.guarded_recall_service: the governed memory facade. The
// policy, the audit log and the backend are the host's own objects (any
// object with can / record / read+write); the check-audit-refuse sequence is
// the C++ one. The backend is reached with the tenant as a keyword:
//   backend.read(scope_value, key, tenant=tenant)
//   backend.write(scope_value, key, value, tenant=tenant)
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "bind/annotated.hpp"
#include "bind/enums.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "core/memory/guarded_recall_service.hpp"

namespace py = pybind11;
namespace mem = vt::memory;
using mem::MemoryScope;

namespace {

// Names the module that owns the scope enum and the access rules. The import at module start and
// the enum conversions share this constant, so they refer to the same Python types.
constexpr const char* kRulesModule = "core.memory.recall_access_rules";
using Scopes = vt::bind::StrEnum<MemoryScope>;

// Passes the length explicitly because a string_view need not end in a null byte.
py::object str_of(std::string_view s) { return py::str(s.data(), s.size()); }

struct PyPolicy {
  py::object policy;
  bool can(const std::string& role, MemoryScope scope, std::string_view op) const {
    // The host's policy sees the scope as a member of the Python enum, whereas the audit event and
    // the backend get its plain string value.
    py::object answer = policy.attr("can")(role, Scopes::cached(kRulesModule).to_py(scope), str_of(op));
    // Ordinary Python truthiness decides: None, 0 or an empty list denies and a non-empty object
    // allows. If can() or the truth test raises, the exception leaves guard before the backend is
    // reached.
    int truth = PyObject_IsTrue(answer.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
  }
};

struct PyAudit {
  py::object audit;
  py::object event_type;  // core.audit.sealed_audit_log.AuditEvent
  void record(const mem::AccessRecord& r) const {
    // Building the event or recording it may raise. guard runs this before the refusal and before
    // the backend call, so such an exception stops the access.
    py::object event = event_type(py::arg("tenant") = r.tenant, py::arg("scope") = r.scope,
                                  py::arg("actor") = r.actor, py::arg("action") = r.action,
                                  py::arg("decision") = r.decision, py::arg("resource") = r.resource);
    audit.attr("record")(event);  // its result is not used
  }
};

struct PyBackend {
  py::object backend;
  // The host's result is returned unchanged, with no JSON conversion, so any Python object can
  // pass through this backend. The in-memory backend registered below does convert.
  py::object read(const std::string& tenant, std::string_view scope, const std::string& key) const {
    return backend.attr("read")(str_of(scope), key, py::arg("tenant") = tenant);
  }
  py::object write(const std::string& tenant, std::string_view scope, const std::string& key,
                   py::object value) const {
    return backend.attr("write")(str_of(scope), key, std::move(value), py::arg("tenant") = tenant);
  }
};

using Service = mem::BasicGuardedRecallService<PyPolicy, PyAudit, PyBackend>;

// Runs while the arguments for the service call are being prepared, so a scope that fails to
// convert ends the call before the policy is asked or an event is recorded.
MemoryScope scope_of(py::handle scope) { return Scopes::cached(kRulesModule).from_py(scope); }

// Written in Python because it is a structural type: a host backend need not inherit from it. With
// runtime_checkable, isinstance tests only that read and write exist, not their parameters, so a
// backend without the tenant keyword fails when it is called.
constexpr const char* kProtocol = R"py(
from typing import Any, Protocol, runtime_checkable

@runtime_checkable
class MemoryBackend(Protocol):
    """What the governed memory service stores through. Every call names the
    tenant, so one backend keeps tenants apart: two tenants with the same
    scope and key never see or overwrite each other's value."""

    def read(self, scope: str, key: str, *, tenant: str) -> Any:
        """The value stored for the tenant under the scope value and key, or None."""
        ...

    def write(self, scope: str, key: str, value: Any, *, tenant: str) -> Any:
        """Stores the value for the tenant under the scope value and key."""
        ...
)py";

}  // namespace

PYBIND11_MODULE(guarded_recall_service, m) {
  vt::bind::install_common(m);
  // Both imports come first because the re-exported names, the enum cache and the event type below
  // are taken from these modules.
  py::module_ rules = py::module_::import(kRulesModule);
  py::module_ audit_module = py::module_::import("core.audit.sealed_audit_log");
  m.doc() = "Governed memory: every read and write is checked, audited, then refused or passed to the backend.";

  // These are the same class objects as in their home modules, not copies, so an except clause for
  // MemoryAccessDenied works whichever module it was imported from.
  m.attr("MemoryScope") = rules.attr("MemoryScope");
  m.attr("MemoryAccessDenied") = rules.attr("MemoryAccessDenied");
  m.attr("RecallAccessRules") = rules.attr("RecallAccessRules");
  m.attr("AuditEvent") = audit_module.attr("AuditEvent");
  m.attr("SealedAuditLog") = audit_module.attr("SealedAuditLog");
  // Fills the enum cache during import, so later calls find it ready.
  Scopes::cached(kRulesModule);

  py::dict ns;
  // Python takes a class's __module__ from __name__ in the namespace where it is defined, so this
  // must be set before the exec for MemoryBackend to report this module as its home.
  ns["__name__"] = m.attr("__name__");
  py::exec(kProtocol, ns);
  m.attr("MemoryBackend") = ns["MemoryBackend"];

  // Looked up once and captured by the constructor below, so each service builds its events with
  // the class found at import.
  py::object event_type = audit_module.attr("AuditEvent");
  py::class_<Service, std::shared_ptr<Service>>(
      m, "GuardedRecallService",
      "Checks every memory access against the access rules, records the decision in the tenant's audit chain, "
      "then raises MemoryAccessDenied or calls the backend with the tenant, scope value and key.")
      .def(py::init([event_type](vt::bind::As<"core.memory.recall_access_rules.RecallAccessRules"> policy, vt::bind::As<"core.audit.sealed_audit_log.SealedAuditLog"> audit, vt::bind::As<"core.memory.guarded_recall_service.MemoryBackend"> backend) {
             // The service keeps references to the three host objects, so they live at least as
             // long as it does. They are used as given: a missing method shows up at the first
             // access that needs it.
             return std::make_shared<Service>(PyPolicy{std::move(policy)}, PyAudit{std::move(audit), event_type},
                                              PyBackend{std::move(backend)});
           }),
           py::arg("policy"), py::arg("audit"), py::arg("backend"))
      .def_property_readonly("_policy", [](Service& s) { return s.policy().policy; })
      .def_property_readonly("_audit", [](Service& s) { return s.audit().audit; })
      .def_property_readonly("_backend", [](Service& s) { return s.backend().backend; })
      .def(
          "read",
          [](Service& s, const std::string& role, vt::bind::As<"str"> scope, const std::string& key,
             const std::string& tenant) { return s.read(role, scope_of(scope), key, tenant); },
          py::arg("role"), py::arg("scope"), py::arg("key"), py::kw_only(), py::arg("tenant"),
          "The backend's value for the tenant, scope and key (None when it holds none).")
      .def(
          "write",
          [](Service& s, const std::string& role, vt::bind::As<"str"> scope, const std::string& key, py::object value,
             const std::string& tenant) { return s.write(role, scope_of(scope), key, std::move(value), tenant); },
          py::arg("role"), py::arg("scope"), py::arg("key"), py::arg("value"), py::kw_only(), py::arg("tenant"),
          "Stores the value for the tenant under the scope and key; returns the backend's result.")
      .def(
          "_guard",
          [](Service& s, const std::string& role, vt::bind::As<"str"> scope, const std::string& op, const std::string& key,
             const std::string& tenant) { s.guard(role, scope_of(scope), op, key, tenant); },
          py::arg("role"), py::arg("scope"), py::arg("op"), py::arg("key"), py::arg("tenant"));

  using Backend = mem::InMemoryRecallBackend;
  // Can be used as the service's backend, since its methods take tenant as a keyword just as
  // PyBackend passes it. Here scope is plain text and is not checked against the enum.
  py::class_<Backend, std::shared_ptr<Backend>>(
      m, "InMemoryRecallBackend",
      "A process-local MemoryBackend keyed by (tenant, scope, key). Values are JSON values, read back as copies.")
      .def(py::init<>())
      .def(
          "read",
          [](Backend& b, const std::string& scope, const std::string& key, const std::string& tenant) {
            // Python's order is scope, key, tenant, but the C++ method takes tenant first. All
            // three are strings, so a swap would still compile and would address the wrong slot.
            // The backend's lock is already released when to_py builds the Python object.
            return vt::bind::to_py(b.read(tenant, scope, key));
          },
          py::arg("scope"), py::arg("key"), py::kw_only(), py::arg("tenant"),
          "The value stored under key in the tenant's scope, or None.")
      .def(
          "write",
          [](Backend& b, const std::string& scope, const std::string& key, py::handle value,
             const std::string& tenant) {
            // The value is converted to JSON before write runs, so one that cannot be converted
            // leaves the slot as it was. The caller gets an object rebuilt from the JSON, not the
            // one passed in, so changing either later does not alter the stored value.
            return vt::bind::to_py(b.write(tenant, scope, key, vt::bind::to_json(value)));
          },
          py::arg("scope"), py::arg("key"), py::arg("value"), py::kw_only(), py::arg("tenant"),
          "Stores value under key in the tenant's scope and returns it.")
      .def("__len__", &Backend::size);
}
