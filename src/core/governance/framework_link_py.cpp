// core.governance.framework_link: the adapters that give the agent
// framework's governance hooks the platform's behaviour (audit sink, memory
// hook, construction hook, provider resolver, handoff and workflow
// observers, learning capture, artifact sink). They conform by shape and
// work on the host's own objects; the rules live in framework_link.cpp.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bind/annotated.hpp"
#include "bind/convert.hpp"
#include "bind/exceptions.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "core/audit/audit_record_py.hpp"
#include "core/audit/sealed_audit_log.hpp"
#include "core/crypto/digest_chain_py.hpp"
#include "core/governance/framework_link.hpp"
#include "core/governance/secret_mask_py.hpp"

namespace py = pybind11;
namespace gov = vt::governance;
namespace audit = vt::audit;

namespace {

// ---------------------------------------------------------------- helpers

py::object import_attr(const char* module, const char* name) {
  // A module that is already loaded comes from sys.modules, so repeated calls are cheap. A failed
  // import or a missing attribute leaves as the Python exception it raised.
  return py::module_::import(module).attr(name);
}

// Python classes the adapters call or pass on, looked up once in the module's init so that an
// event needs no import to find them. scope_map is the dict itself; Python code sees it through
// the read-only _TL_SCOPE_MAP.
struct Cached {
  py::object memory_scope, audit_event, audit_log_type, storage_role, task_status, learning_candidate, workload,
      scope_map;
};
// The heap object has no destructor run at process exit. A plain static would drop its references
// then, when the interpreter may already be finalized.
Cached& cached() {
  static auto* c = new Cached();  // filled once at import, never freed
  return *c;
}

// str(value) as UTF-8, lone surrogates kept.
std::string text_of(py::handle value) { return vt::bind::str_text(value); }

// A str's own text, whatever its class's __str__ says (an enum member, a
// subclass); the display text of anything else.
py::str text_py(py::handle value) {
  // An exact str is returned as the same object with one more reference, with no copy made.
  if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::str>(value);
  if (PyUnicode_Check(value.ptr())) {
    // For a str subclass this copies the characters without calling __str__. An enum member whose
    // value is "user" gives "user" here, where str() could give its class and member name.
    PyObject* own = PyUnicode_FromObject(value.ptr());  // an exact str copy
    if (!own) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(own);
  }
  // What is not a str gets its display text, so None becomes "None". That is why tenants go
  // through tenant_text and not straight through here.
  return py::str(value);
}

// A value is empty as Python's truth test says.
bool empty(py::handle value) { return !vt::bind::truthy(value); }

// dict.pop(key, default) on the adapter's own copy.
py::object pop(py::dict& d, const char* key, py::object fallback) {
  // Taking a key out matters as much as reading it: what is left in the dict after the pops
  // becomes the detail of the audit row.
  return d.attr("pop")(key, fallback);
}

// Every adapter puts what it records through this one step first.
py::object masked(py::handle value) { return gov::py_mask::masked(value); }
// The same for a text field outside the detail: its own text, scrubbed.
py::object scrubbed(py::handle value) { return gov::py_mask::scrubbed_text(text_py(value)); }

// A tenant as a chain is keyed by: text, never the display text of
// something else ("None", "b'acme'").
py::object tenant_text(py::handle value, const char* what) {
  // A str subclass passes and is reduced to its own text. Bytes given as org_id raise TypeError
  // "org_id must be str, not bytes".
  if (!PyUnicode_Check(value.ptr()))
    throw py::type_error(std::string(what) + " must be str, not " + Py_TYPE(value.ptr())->tp_name);
  return text_py(value);
}

// Looks the name up in scope_map first, so "episodic" gives USER, and otherwise calls
// MemoryScope(scope), whose error reaches the caller. The str test comes before the lookup so that
// an unhashable value never gets to the dict.
py::object to_memory_scope(py::handle scope) {
  py::dict map = cached().scope_map;
  if (PyUnicode_Check(scope.ptr()) && map.contains(scope)) return map[scope];
  return cached().memory_scope(scope);
}

// The value goes through text_py, so a role held as a str enum adds its own text: "role:" and
// "planner" make "role:planner".
py::str concat(const char* prefix, py::handle value) { return py::str(std::string(prefix)) + text_py(value); }

// ---------------------------------------------------------------- adapters

struct TLAuditSink {
  py::object store;
  // An exact str already, as the constructor below passes it through tenant_text.
  py::object default_tenant;

  // Moves the known keys of the event into fields of the row and leaves the others as its detail.
  // An event {"event_type": "x", "n": 1} gives the action "x", the default tenant, the actor
  // "role:unknown" and the detail {"n": 1}.
  void record(vt::bind::As<"dict[str, Any]"> event) const {
    py::dict payload = vt::bind::dict_copy(event);  // the caller's map stays as it is
    vt::audit::py_record::EventFields f;
    py::object tenant = pop(payload, "org_id", py::str(""));
    // Anything false in Python's truth test, such as "" or None, means the default tenant. A true
    // value that is not text raises TypeError here, before a row is written.
    f.tenant = empty(tenant) ? text_py(default_tenant) : tenant_text(tenant, "org_id");
    f.scope = scrubbed(pop(payload, "scope", py::str("agent")));
    py::object actor = pop(payload, "actor", py::str(""));
    // The role is popped just when there is no actor. With {"actor": "a", "role": "r"} the actor
    // is "a" and "role" stays in the payload, so it still shows in the detail.
    f.actor = scrubbed(empty(actor) ? py::object(concat("role:", pop(payload, "role", py::str("unknown")))) : actor);
    f.action = scrubbed(pop(payload, "event_type", py::str("agent.event")));
    f.decision = scrubbed(pop(payload, "decision", py::str("recorded")));
    py::object tool = pop(payload, "tool_name", py::str(""));
    // Works as actor and role do: a tool name wins, and "resource" then stays in the payload and
    // ends up in the detail.
    f.resource = scrubbed(empty(tool) ? pop(payload, "resource", py::str("")) : tool);
    // Has to come after the pops, or values that already have a field would be recorded twice.
    f.detail = masked(payload);
    vt::audit::py_record::record_event(store, f, cached().audit_log_type, cached().audit_event);
  }
};

struct TLMemoryHook {
  py::object policy;
  py::object audit;

  // Decides one access, records it, then refuses it if denied. An exception before the record step
  // (a tenant that is not text, an unknown scope, a failing policy) leaves no row, while a denial
  // is on the chain by the time it is raised.
  void check(vt::bind::As<"str"> role, vt::bind::As<"str"> scope, vt::bind::As<"str"> op, vt::bind::As<"str"> key, vt::bind::As<"str"> tenant) const {
    // Checked first, so the policy is not asked about a tenant that could not key a chain.
    py::object owner = tenant_text(tenant, "tenant");
    py::object member = to_memory_scope(scope);
    const bool allowed = vt::bind::truthy(policy.attr("can")(role, member, op));
    // The row carries the value of the resolved member, not the name the framework sent: for
    // "episodic" it is the value of MemoryScope.USER.
    py::object scope_value = member.attr("value");
    // Positional initialization in the order tenant, scope, actor, action, decision, resource,
    // detail. A change to the order of the struct's fields must be carried over here and in the
    // artifact sink.
    vt::audit::py_record::EventFields f{owner,
                                        text_py(scope_value),
                                        scrubbed(concat("role:", role)),
                                        scrubbed(concat("memory.", op)),
                                        py::str(allowed ? "allow" : "deny"),
                                        scrubbed(key),
                                        py::dict()};
    vt::audit::py_record::record_event(audit, f, cached().audit_log_type, cached().audit_event);  // the row is chained before any refusal
    if (allowed) return;
    PyObject* denied = import_attr("taskloom.utils.exceptions", "MemoryAccessDenied").ptr();
    // The refusal names the scope by the resolved value, as the row does, so the message and the
    // row can be matched.
    const std::string message = gov::memory_denied_message(text_of(role), text_of(op), text_of(scope_value));
    PyErr_SetObject(denied, vt::bind::py_text(message).ptr());
    throw py::error_already_set();
  }
};

struct TLConstructionHook {
  py::object governor;
  py::dict wrappers;

  // Turns one decision of the governor into the dict the framework expects. "action" and
  // "policy_version" are present in every result, "wrapper" just for a wrap, and "constraints"
  // just when the decision has some.
  py::dict decide(vt::bind::As<"str"> op) const {
    py::list ops;
    ops.append(op);
    // The governor takes a list of operations, so the single op is wrapped in one and the first
    // decision is taken from the answer.
    py::object decision = governor.attr("construct")(ops)[py::int_(0)];
    py::dict out;
    py::object action = decision.attr("action");
    out["action"] = action;
    out["policy_version"] = decision.attr("policy_version");
    // Compared with Python equality, so an action that is a str enum equal to "wrap" matches too.
    // The dict keeps the action object as the governor gave it.
    if (py::str("wrap").equal(action)) {
      py::object name = decision.attr("wrapper");
      // A wrap without a wrapper name looks up "", which finds nothing unless a callable was
      // registered under the empty name.
      py::object key = empty(name) ? py::object(py::str("")) : name;
      py::object fn = wrappers.attr("get")(key);
      // get returns None for an unknown name, so a name registered with the value None is refused
      // in the same way.
      if (fn.is_none()) {
        PyErr_SetObject(PyExc_ValueError,
                        vt::bind::py_text(gov::missing_wrapper_message(text_of(op), text_of(name))).ptr());
        throw py::error_already_set();
      }
      out["wrapper"] = fn;
    }
    py::object constraints = decision.attr("constraints");
    // A copy, so that a caller that edits the returned constraints does not change those of the
    // decision.
    if (!constraints.is_none()) out["constraints"] = vt::bind::dict_copy(constraints);
    return out;
  }
};

struct TLProviderResolver {
  py::object router;

  // Packs the four strings into a Workload by keyword and returns the provider attribute of the
  // route chosen. An exception from the router reaches the framework unchanged.
  py::object resolve(vt::bind::As<"str"> classification, vt::bind::As<"str"> residency, vt::bind::As<"str"> task_class, vt::bind::As<"str"> deployment_target) const {
    py::object workload = cached().workload(py::arg("classification") = classification,
                                            py::arg("residency") = residency, py::arg("task_class") = task_class,
                                            py::arg("deployment_target") = deployment_target);
    return router.attr("route")(workload).attr("provider");
  }
};

struct TLHandoffObserver {
  py::object auditor;
  py::dict role_map;

  // The caller's role_map comes first and its value is final: it is not passed on to storage_role,
  // which sees just the roles the map lacks.
  py::object canonical(py::handle role) const {
    if (role_map.contains(role)) return role_map[role];
    return cached().storage_role(role);
  }

  void on_handoff(vt::bind::As<"str"> frm, vt::bind::As<"str"> to, vt::bind::As<"str"> contract, vt::bind::As<"dict[str, Any]"> detail) const {
    py::object from_component = canonical(frm);
    py::object to_component = canonical(to);
    // The raw names are added to a copy, so the caller's detail keeps its keys.
    py::dict enriched = vt::bind::dict_copy(detail);
    // The framework's name is kept just when the mapping changed it, and a raw_from the caller set
    // itself wins. With role_map {"coder": "builder"}, frm "coder" is recorded as "builder" with
    // raw_from "coder" in the detail.
    if (!from_component.equal(frm) && !enriched.contains("raw_from")) enriched["raw_from"] = frm;
    if (!to_component.equal(to) && !enriched.contains("raw_to")) enriched["raw_to"] = to;
    // Every text that reaches the row is scrubbed, the detail masked.
    auditor.attr("record_handoff")(py::arg("from_component") = scrubbed(from_component),
                                   py::arg("to_component") = scrubbed(to_component),
                                   py::arg("contract") = scrubbed(contract), py::arg("detail") = masked(enriched));
  }
};

struct TLWorkflowObserver {
  py::object store;

  // Turns the list of waves into a dict from wave id to task ids and creates the state from it. A
  // wave dict without "wave_id" or "task_ids" raises KeyError before the store is called.
  void on_created(vt::bind::As<"str"> workflow_id, vt::bind::As<"str"> plan_id, vt::bind::As<"list[dict[str, Any]]"> waves) const {
    py::dict wave_map;
    for (auto wave : py::iter(waves)) {
      py::object id = wave[py::str("wave_id")];
      py::object tasks = wave[py::str("task_ids")];
      // The id becomes text, so {"wave_id": 1, "task_ids": ["a", "b"]} gives {"1": ["a", "b"]}.
      // Two waves whose ids have the same text share an entry, and the later one replaces the
      // earlier.
      wave_map[py::str(id)] = vt::bind::list_copy(tasks);
    }
    store.attr("create")(workflow_id, plan_id, wave_map);
  }

  void on_transition(py::handle workflow_id, py::handle wave_id, py::handle task_id, py::handle status,
                     py::dict status_map) const {
    // An unknown status raises KeyError with the status itself as its argument, and the store is
    // left as it was.
    if (!status_map.contains(status)) {
      PyErr_SetObject(PyExc_KeyError, status.ptr());
      throw py::error_already_set();
    }
    // The store receives its own TaskStatus member, not the framework's word.
    store.attr("mark")(workflow_id, wave_id, task_id, status_map[status]);
  }

  void on_lifecycle(vt::bind::As<"str"> workflow_id, py::handle status) const {
    // A status that is not text is ignored like an unknown word, not reported as an error.
    if (!PyUnicode_CheckExact(status.ptr()) && !PyUnicode_Check(status.ptr())) return;
    const std::string s = vt::bind::utf8_text(status, "status");
    // The match is exact, so "Paused" changes nothing. "running" is mapped to resume, whether or
    // not the workflow was paused before.
    if (s == "paused") store.attr("pause")(workflow_id);
    else if (s == "running") store.attr("resume")(workflow_id);
  }
};

struct TLLearningCapture {
  py::object queue;

  // Splits the event in two: tenant, scope and source_run become fields of the candidate, and the
  // other entries become its value. {"source_run": "r7", "fact": "x"} gives the key "learning:r7",
  // the tenant "default", the user scope and the value {"fact": "x"}.
  void on_candidate(vt::bind::As<"dict[str, Any]"> event) const {
    py::object get = event.attr("get");
    py::str run = text_py(get("source_run", py::str("")));
    // No tenant, or None for one, is the default tenant.
    py::object given = get("tenant", py::none());
    // Just None falls back to "default". An empty string is text and is passed on as the tenant,
    // unlike in the audit and artifact sinks, where it means their default.
    py::object tenant = given.is_none() ? py::object(py::str("default")) : tenant_text(given, "tenant");
    // Resolved before the candidate is built, so an unknown scope raises and nothing is queued.
    py::object scope = to_memory_scope(text_py(get("scope", py::str("user"))));
    py::dict value;
    for (auto item : vt::bind::items_of(event)) {
      py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
      // Keys that are not text cannot be one of the three reserved names and go into the value as
      // they are.
      if (PyUnicode_Check(kv[0].ptr())) {
        const std::string k = vt::bind::utf8_text(kv[0], "key");
        if (k == "tenant" || k == "scope" || k == "source_run") continue;
      }
      value[kv[0]] = kv[1];
    }
    py::object candidate = cached().learning_candidate(
        py::arg("tenant") = tenant, py::arg("scope") = scope, py::arg("key") = concat("learning:", run),
        py::arg("value") = value, py::arg("source_run") = run,
        py::arg("rationale") = std::string(gov::kLearningRationale));
    queue.attr("submit")(candidate);
  }
};

// Set once in the module's init, before a sink can be created. A bare handle owns no reference, so
// nothing is released through it at process exit.
py::handle gate_blocked_type;

struct TLArtifactSink {
  // audit and registry may be None, which skips their step. gate stays a Python object and is
  // tested by its truth value.
  py::object engine, audit, registry, gate, default_tenant;

  // Scans, audits, registers and only then refuses. A blocked artifact therefore has its row and
  // its registration when ComplianceGateBlocked is raised, so a caller must not read the exception
  // as "nothing was recorded".
  void on_artifact(vt::bind::As<"dict[str, Any]"> event) const {
    py::object get = event.attr("get");
    py::str artifact_id = text_py(get("artifact_id", py::str("")));
    py::str code = text_py(get("code", py::str("")));
    // A tenant that is not text is refused before anything is scanned or kept.
    py::object given = get("tenant", py::none());
    py::object tenant = empty(given) ? text_py(default_tenant) : tenant_text(given, "tenant");
    // A fresh object() marks a missing provenance. It is compared by identity, so an event that
    // gives None is told apart from one without the key.
    py::object absent = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    if (!absent) throw py::error_already_set();
    py::object provenance = get("provenance", absent);
    // Masked once, ahead of both uses, so the audit row and the registry receive the same masked
    // form.
    if (!provenance.is(absent)) provenance = masked(provenance);
    // If the scan itself raises, the call ends here with no row and no registration.
    py::object report = engine.attr("scan")(code, py::arg("filename") = artifact_id);
    const bool blocked = vt::bind::truthy(report.attr("gate_blocked"));
    if (!audit.is_none()) {
      py::dict detail;
      // The row holds how many findings there were, not their text. The findings themselves travel
      // with the exception.
      detail["findings"] = py::int_(py::len(report.attr("findings")));
      detail["provenance"] = provenance.is(absent) ? py::object(py::dict()) : provenance;
      // The decision tells what the scan found, not what happened to the artifact: with the gate
      // off the row still says "blocked" although no exception follows.
      vt::audit::py_record::EventFields f{tenant, py::str("artifact"),
                    py::str("engine:veritan"), py::str("artifact.scan"), py::str(blocked ? "blocked" : "passed"),
                    scrubbed(artifact_id), detail};
      vt::audit::py_record::record_event(audit, f, cached().audit_log_type, cached().audit_event);
    }
    if (!registry.is_none()) {
      // None, "" and other false values become "v1"; a number such as 2 is registered as "2".
      py::object version = get("benchmark_version", py::none());
      registry.attr("register")(artifact_id,
                                py::arg("benchmark_version") = empty(version) ? py::object(py::str("v1"))
                                                                              : py::object(text_py(version)),
                                py::arg("provenance") = provenance.is(absent) ? py::object(py::str(""))
                                                                              : py::object(text_py(provenance)));
    }
    // Both are needed: without the gate, a blocked scan ends normally after the audit and
    // registration steps.
    if (vt::bind::truthy(gate) && blocked) {
      // Calling the class runs the initializer defined in the module's init below, which sets
      // artifact_id and findings and builds the message. Raising that instance keeps its
      // attributes for the caller.
      py::object err = py::reinterpret_borrow<py::object>(gate_blocked_type)(artifact_id,
                                                                             report.attr("by_severity")("high"));
      PyErr_SetObject(gate_blocked_type.ptr(), err.ptr());
      throw py::error_already_set();
    }
  }
};

}  // namespace

PYBIND11_MODULE(framework_link, m) {
  vt::bind::install_common(m);
  m.doc() = "Adapters that give the agent framework's governance hooks the platform's behaviour: audit sink, "
            "memory-access hook, construction hook, provider resolver, handoff and workflow observers, learning "
            "capture and artifact sink.";
  // Filled before the adapters are bound, since their methods read these without a check. A module
  // or name that cannot be found fails the import of this module, not a later event.
  Cached& c = cached();
  c.memory_scope = import_attr("core.memory.recall_access_rules", "MemoryScope");
  c.audit_event = import_attr("core.audit.sealed_audit_log", "AuditEvent");
  c.audit_log_type = import_attr("core.audit.sealed_audit_log", "SealedAuditLog");
  c.storage_role = import_attr("core.governance.relay_roles", "storage_role");
  c.task_status = import_attr("core.planning.flow_state_store", "TaskStatus");
  c.learning_candidate = import_attr("core.memory.ongoing_learning", "LearningCandidate");
  c.workload = import_attr("core.resources.anvara_router", "Workload");
  // Nothing is taken from these three modules. Their classes are named in the signatures below,
  // and importing them here makes a broken one show up at import.
  py::module_::import("core.audit.relay_audit");
  py::module_::import("core.tool_generation.assembly_policy");
  py::module_::import("core.verification.reverification");

  py::dict scope_map;
  scope_map["episodic"] = c.memory_scope.attr("USER");
  c.scope_map = scope_map;
  // A read-only view of the same dict that to_memory_scope reads: Python code can look at the map
  // but cannot assign to it.
  m.attr("_TL_SCOPE_MAP") = py::module_::import("types").attr("MappingProxyType")(scope_map);
  // The framework's own class under a second name, so its callers catch it.
  m.attr("TLMemoryAccessDenied") = import_attr("taskloom.utils.exceptions", "MemoryAccessDenied");

  py::dict status_map;
  // The member is found by the upper-cased name, so "pending" gives TaskStatus.PENDING. A word
  // added to this list needs a member of that name, or the import fails.
  for (const char* s : {"pending", "running", "completed", "failed"})
    status_map[s] = c.task_status.attr(py::str(s).attr("upper")());
  // Set apart from the loop because the names differ: a skipped task is marked as completed in the
  // store.
  status_map["skipped"] = c.task_status.attr("COMPLETED");
  m.attr("_TASK_STATUS_MAP") = py::module_::import("types").attr("MappingProxyType")(status_map);

  m.def("_to_memory_scope", &to_memory_scope, py::arg("scope"),
        "The MemoryScope of a framework scope name ('episodic' is USER); ValueError for any other name.");

  // Static because the initializer below uses it without capturing it, long after this init
  // function has returned.
  static vt::bind::NamedException blocked(m, "ComplianceGateBlocked", PyExc_RuntimeError,
                                          "A generated artifact tripped a gate-blocking compliance finding.");
  gate_blocked_type = blocked.type();
  blocked.def_init(
      [](py::handle self, py::object artifact_id, py::object findings) {
        // The exception keeps its own list, so later changes to the list passed in do not alter
        // it.
        py::list all = vt::bind::list_copy(findings);
        self.attr("artifact_id") = artifact_id;
        self.attr("findings") = all;
        std::vector<std::pair<std::string, std::string>> named;
        // Five is also the limit in gate_blocked_message, so reading more would be wasted. With
        // eight findings the message names five, and the findings attribute holds all eight.
        for (std::size_t i = 0; i < all.size() && i < 5; ++i)
          named.emplace_back(text_of(all[i].attr("rule_id")), text_of(all[i].attr("message")));
        blocked.init_base(self, gov::gate_blocked_message(text_of(artifact_id), named));
      },
      py::arg("artifact_id"), py::arg("findings"));

  py::class_<TLAuditSink>(m, "TLAuditSink", "Framework audit sink: every event becomes a chained audit row.")
      .def(py::init([](vt::bind::As<"core.audit.sealed_audit_log.SealedAuditLog"> store, vt::bind::As<"str"> default_tenant) {
             // A default tenant that is not text fails when the sink is built, not at the first
             // event that needs it.
             return TLAuditSink{store, tenant_text(default_tenant, "default_tenant")};
           }),
           py::arg("store"), py::arg("default_tenant") = "default")
      .def_readonly("_store", &TLAuditSink::store)
      .def_readonly("_default_tenant", &TLAuditSink::default_tenant)
      .def("record", &TLAuditSink::record, py::arg("event"), "Appends the framework event to its tenant's chain.");

  py::class_<TLMemoryHook>(m, "TLMemoryHook",
                           "Framework memory-access hook: every read and write is decided, audited, and refused "
                           "with the framework's MemoryAccessDenied when denied.")
      .def(py::init([](vt::bind::As<"core.memory.recall_access_rules.RecallAccessRules"> policy,
                       vt::bind::As<"core.audit.sealed_audit_log.SealedAuditLog"> audit) { return TLMemoryHook{policy, audit}; }),
           py::arg("policy"), py::arg("audit"))
      .def_readonly("_policy", &TLMemoryHook::policy)
      .def_readonly("_audit", &TLMemoryHook::audit)
      .def("check", &TLMemoryHook::check, py::kw_only(), py::arg("role"), py::arg("scope"), py::arg("op"),
           py::arg("key"), py::arg("tenant"),
           "Decides one memory access, chains the decision, and raises MemoryAccessDenied when it is refused.");

  py::class_<TLConstructionHook>(m, "TLConstructionHook",
                                 "Framework construction-policy hook over a ToolConstructionGovernor.")
      .def(py::init([](vt::bind::As<"core.tool_generation.assembly_policy.ToolConstructionGovernor"> governor,
                       vt::bind::As<"Optional[dict[str, Callable[..., Any]]]"> wrappers) {
             // The hook looks names up in its own dict, so callables added later to the caller's
             // dict are not seen. None and an empty map both leave this dict empty.
             py::dict copy;
             if (!wrappers.is_none() && !empty(wrappers)) copy = vt::bind::dict_copy(wrappers);
             return TLConstructionHook{governor, copy};
           }),
           py::arg("governor"), py::arg("wrappers") = py::none())
      .def_readonly("_governor", &TLConstructionHook::governor)
      .def_property_readonly("_wrappers", [](const TLConstructionHook& h) { return h.wrappers; })
      .def("decide", &TLConstructionHook::decide, py::arg("op"),
           "The decision map for one discovered operation; ValueError when a wrap names no registered callable.");

  py::class_<TLProviderResolver>(m, "TLProviderResolver", "Framework provider resolver over the AnvaraRouter.")
      .def(py::init([](vt::bind::As<"core.resources.anvara_router.AnvaraRouter"> router) { return TLProviderResolver{router}; }), py::arg("router"))
      .def_readonly("_router", &TLProviderResolver::router)
      .def("resolve", &TLProviderResolver::resolve, py::kw_only(), py::arg("classification"), py::arg("residency"),
           py::arg("task_class"), py::arg("deployment_target"),
           "The framework provider key of the compliant provider the router chooses.");

  py::class_<TLHandoffObserver>(m, "TLHandoffObserver",
                                "Framework handoff observer: handoffs recorded with canonical component ids.")
      .def(py::init([](vt::bind::As<"core.audit.relay_audit.HandoffAuditor"> auditor, vt::bind::As<"Optional[dict[str, str]]"> role_map) {
             // Copied for the same reason as the wrappers above; with an empty map, roles are
             // resolved by storage_role alone.
             py::dict copy;
             if (!role_map.is_none() && !empty(role_map)) copy = vt::bind::dict_copy(role_map);
             return TLHandoffObserver{auditor, copy};
           }),
           py::arg("auditor"), py::arg("role_map") = py::none())
      .def_readonly("_auditor", &TLHandoffObserver::auditor)
      .def_property_readonly("_role_map", [](const TLHandoffObserver& o) { return o.role_map; })
      .def("_canonical", &TLHandoffObserver::canonical, py::arg("role"))
      .def("on_handoff", &TLHandoffObserver::on_handoff, py::kw_only(), py::arg("frm"), py::arg("to"),
           py::arg("contract"), py::arg("detail"),
           "Records a framework hand-off with canonical component ids, secrets masked.");

  // Captured by the on_transition binding below, which keeps the table alive with the function and
  // spares a module lookup per call.
  py::object status_table = m.attr("_TASK_STATUS_MAP");
  py::class_<TLWorkflowObserver>(m, "TLWorkflowObserver",
                                 "Framework workflow-state observer writing through to a FlowStateStore.")
      .def(py::init([](vt::bind::As<"core.planning.flow_state_store.FlowStateStore"> store) { return TLWorkflowObserver{store}; }), py::arg("store"))
      .def_readonly("_store", &TLWorkflowObserver::store)
      .def("on_created", &TLWorkflowObserver::on_created, py::kw_only(), py::arg("workflow_id"), py::arg("plan_id"),
           py::arg("waves"),
           "Creates the workflow's state document with its waves and their tasks.")
      .def(
          "on_transition",
          [status_table](const TLWorkflowObserver& o, vt::bind::As<"str"> workflow_id, vt::bind::As<"str"> wave_id, vt::bind::As<"str"> task_id,
                         py::handle status) {
            // The table is a mapping proxy and not a dict, so py::dict builds a new dict from it
            // on each call.
            o.on_transition(workflow_id, wave_id, task_id, status, py::dict(status_table));
          },
          py::kw_only(), py::arg("workflow_id"), py::arg("wave_id"), py::arg("task_id"), py::arg("status"),
          "Marks one task with the store's status for the framework's status; KeyError for an unknown one.")
      .def("on_lifecycle", &TLWorkflowObserver::on_lifecycle, py::kw_only(), py::arg("workflow_id"),
           py::arg("status"),
           "Pauses or resumes the workflow for a \"paused\" or \"running\" status; other statuses change nothing.");

  py::class_<TLLearningCapture>(m, "TLLearningCapture",
                                "Framework learning capture: queues one pending candidate per offered event.")
      .def(py::init([](vt::bind::As<"core.memory.ongoing_learning.OngoingLearningQueue"> queue) { return TLLearningCapture{queue}; }), py::arg("queue"))
      .def_readonly("_queue", &TLLearningCapture::queue)
      .def("on_candidate", &TLLearningCapture::on_candidate, py::arg("event"),
           "Queues the offered event as one pending learning candidate.");

  py::class_<TLArtifactSink>(m, "TLArtifactSink",
                             "Framework artifact sink: scan, audit, register for re-verification, and refuse "
                             "gate-blocked artifacts when the gate is on.")
      .def(py::init([](py::object engine, vt::bind::As<"Optional[core.audit.sealed_audit_log.SealedAuditLog]"> audit,
                       vt::bind::As<"Optional[core.verification.reverification.ReverificationRegistry]"> registry,
                       vt::bind::As<"bool"> gate, vt::bind::As<"str"> default_tenant) {
             // Positional, in the order the fields are declared: engine, audit, registry, gate,
             // default_tenant. They are all py::object, so two swapped arguments would still
             // compile.
             return TLArtifactSink{engine, audit, registry, gate, tenant_text(default_tenant, "default_tenant")};
           }),
           py::arg("engine"), py::arg("audit") = py::none(), py::arg("registry") = py::none(),
           py::arg("gate") = false, py::arg("default_tenant") = "default")
      .def_readonly("_engine", &TLArtifactSink::engine)
      .def_readonly("_audit", &TLArtifactSink::audit)
      .def_readonly("_registry", &TLArtifactSink::registry)
      .def_readonly("_gate", &TLArtifactSink::gate)
      .def_readonly("_default_tenant", &TLArtifactSink::default_tenant)
      .def("on_artifact", &TLArtifactSink::on_artifact, py::arg("event"),
           "Scans a generated artifact, audits it, registers it for re-verification, and refuses it when gated.");
}
