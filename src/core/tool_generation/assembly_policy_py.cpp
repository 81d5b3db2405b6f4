// core.tool_generation.assembly_policy: a tenant's construction policy, the
// build-time decision for one discovered operation, and the governor that
// decides operations and appends one audit event per decision to the
// tenant's chain. The governor writes only its policy's tenant's chain.
//
//   gov = ToolConstructionGovernor(AssemblyPolicy(tenant="acme", deny={"drop"}), audit=SealedAuditLog(dir))
//   gov.construct(["read", "drop"])   # [allow, withhold]; two audit rows
#include <pybind11/pybind11.h>

#include <memory>

#include "bind/convert.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/governance/secret_mask_py.hpp"
#include "core/tool_generation/policy.hpp"
#include "vt/log.hpp"

namespace py = pybind11;
namespace tg = vt::toolgen;

namespace {

const vt::log::Logger& logger() {
  static const vt::log::Logger l("core.tool_generation.assembly_policy");
  return l;
}

// A policy in two forms: the Python objects that callers read, and native rules that decide uses.
// Both must come from the same containers. The rules are const and shared, so copying a policy
// does not rebuild them.
struct AssemblyPolicy {
  py::object tenant, version, allow, deny, wrap, constraints;
  std::shared_ptr<const tg::PolicyRules> rules;
};

struct ConstructionDecision {
  py::object op, action, policy_version, wrapper, constraints;
};

struct Governor {
  py::object policy, audit;
};

std::string name_text(py::handle op) { return vt::bind::utf8_text(op, "operation name"); }

// Flattens the Python containers into native sets and a map. Iterating constraints yields its
// keys, so only the operation names land in the rules; decide fetches the constraint values from
// the policy itself. The arguments must be iterable, which is why the constructor replaces None
// first.
std::shared_ptr<const tg::PolicyRules> rules_from(py::handle allow, py::handle deny, py::handle wrap,
                                                 py::handle constraints) {
  auto r = std::make_shared<tg::PolicyRules>();
  for (py::handle op : allow) r->allow.insert(name_text(op));
  for (py::handle op : deny) r->deny.insert(name_text(op));
  for (py::handle item : vt::bind::items_of(wrap)) {
    auto kv = py::reinterpret_borrow<py::tuple>(item);
    r->wrap[name_text(kv[0])] = vt::bind::str_text(kv[1]);
  }
  for (py::handle op : constraints) r->constrained.insert(name_text(op));
  return r;
}

// A native policy hands out the rules it built at construction. Another object with the same four
// attributes is accepted too, but its rules are rebuilt on each call, so a change to it shows in
// the next decision.
std::shared_ptr<const tg::PolicyRules> rules_of(py::handle policy) {
  if (py::isinstance<AssemblyPolicy>(policy)) return policy.cast<const AssemblyPolicy&>().rules;
  return rules_from(policy.attr("allow"), policy.attr("deny"), policy.attr("wrap"), policy.attr("constraints"));
}

// The native rules choose the action from the operation's text; the result keeps the caller's own
// op object. Nothing is written here, so construct can decide a whole batch before it audits.
py::object decide(const Governor& g, py::object op) {
  auto rules = rules_of(g.policy);
  tg::Decision d = tg::decide(*rules, name_text(op));
  ConstructionDecision out{op, py::str(std::string(tg::action_word(d.action))), g.policy.attr("version"), py::none(),
                           py::none()};
  // The wrapper and constraints are filled only for their own action and stay None otherwise. They
  // are read from the policy's Python mappings, because the rules hold just text, and a key
  // missing there raises.
  if (d.action == tg::Action::Wrap) out.wrapper = g.policy.attr("wrap")[op];
  if (d.action == tg::Action::Constrain) out.constraints = g.policy.attr("constraints")[op];
  return py::cast(std::move(out));
}

// Builds one audit event from the decision's attributes and passes it to the audit object; with
// audit None it does nothing. The tenant comes from the policy, not from the decision, which is
// what ties the row to this governor's tenant.
void record(const Governor& g, py::handle decision) {
  if (g.audit.is_none()) return;
  py::object event_t = py::module_::import("core.audit.sealed_audit_log").attr("AuditEvent");
  py::dict detail;
  detail["policy_version"] = decision.attr("policy_version");
  detail["wrapper"] = decision.attr("wrapper");
  // The row is permanent: a secret in a constraint is masked before it exists.
  detail["constraints"] = vt::governance::py_mask::masked(decision.attr("constraints"));
  py::object event = event_t(py::arg("tenant") = g.policy.attr("tenant"), py::arg("scope") = "construction",
                             py::arg("actor") = "engine:tornel", py::arg("action") = "tool.construct",
                             py::arg("decision") = decision.attr("action"), py::arg("resource") = decision.attr("op"),
                             py::arg("detail") = detail);
  g.audit.attr("record")(event);
}

}  // namespace

PYBIND11_MODULE(assembly_policy, m) {
  vt::bind::install_common(m);
  m.doc() = "Per-tenant construction policy and the governor that decides and audits tool construction.";
  // Loaded here so that a missing audit module fails this import, not the first record call.
  py::module_::import("core.audit.sealed_audit_log");
  py::object frozenset = py::module_::import("builtins").attr("frozenset");

  py::class_<AssemblyPolicy> pol(m, "AssemblyPolicy", "A tenant's construction policy (immutable).");
  pol.def(py::init([frozenset](py::object tenant, py::object version, py::object allow, py::object deny,
                               py::object wrap, py::object constraints) {
            AssemblyPolicy p;
            p.tenant = tenant;
            p.version = version;
            // None and an empty collection end up the same. Pass a collection of names, not one
            // string: frozenset("read") would hold four one-letter names.
            p.allow = allow.is_none() ? frozenset() : frozenset(allow);
            p.deny = deny.is_none() ? frozenset() : frozenset(deny);
            p.wrap = wrap.is_none() ? py::dict() : vt::bind::dict_copy(wrap);
            p.constraints = constraints.is_none() ? py::dict() : vt::bind::dict_copy(constraints);
            // Must come last: it iterates the four normalized members, and None would not be
            // iterable.
            p.rules = rules_from(p.allow, p.deny, p.wrap, p.constraints);
            return p;
          }),
          py::arg("tenant"), py::arg("version") = "1", py::arg("allow") = py::none(), py::arg("deny") = py::none(),
          py::arg("wrap") = py::none(), py::arg("constraints") = py::none());
  vt::bind::def_record(pol, {}, vt::bind::field("tenant", &AssemblyPolicy::tenant),
                       vt::bind::field("version", &AssemblyPolicy::version),
                       vt::bind::field("allow", &AssemblyPolicy::allow), vt::bind::field("deny", &AssemblyPolicy::deny),
                       vt::bind::field("wrap", &AssemblyPolicy::wrap),
                       vt::bind::field("constraints", &AssemblyPolicy::constraints));

  py::class_<ConstructionDecision> dec(m, "ConstructionDecision", "The build-time decision for one operation.");
  // The action is stored as given, with no check against the known words, so Python code that
  // builds a decision by hand must supply a valid one.
  dec.def(py::init([](py::object op, py::object action, py::object version, py::object wrapper, py::object constraints) {
            return ConstructionDecision{op, action, version, wrapper, constraints};
          }),
          py::arg("op"), py::arg("action"), py::arg("policy_version"), py::arg("wrapper") = py::none(),
          py::arg("constraints") = py::none());
  vt::bind::def_record(dec, {}, vt::bind::field("op", &ConstructionDecision::op),
                       vt::bind::field("action", &ConstructionDecision::action),
                       vt::bind::field("policy_version", &ConstructionDecision::policy_version),
                       vt::bind::field("wrapper", &ConstructionDecision::wrapper),
                       vt::bind::field("constraints", &ConstructionDecision::constraints));

  py::class_<Governor>(m, "ToolConstructionGovernor", "Decides discovered operations under one tenant's policy.")
      .def(py::init([](py::object policy, py::object audit) { return Governor{policy, audit}; }), py::arg("policy"),
           py::arg("audit") = py::none())
      .def_readonly("_policy", &Governor::policy)
      .def_readonly("_audit", &Governor::audit)
      .def("decide", &decide, py::arg("op"), "The decision for one operation; no audit, no log.")
      .def("_record", &record, py::arg("decision"), "Append one decision's audit event.")
      .def(
          "construct",
          [](const Governor& g, py::object discovered_ops) {
            py::list decisions;
            // The input is read in this one pass, so a generator works. An exception for one
            // operation leaves the batch before a single row is written.
            for (py::handle op : discovered_ops) decisions.append(decide(g, py::reinterpret_borrow<py::object>(op)));
            // Rows follow input order. If a write raises, the rows before it stay and the caller
            // gets the exception instead of the decisions.
            for (py::handle d : decisions) record(g, d);
            py::list withheld;
            for (py::handle d : decisions)
              if (py::str(d.attr("action")).equal(py::str("withhold"))) withheld.append(d.attr("op"));
            // One summary line per batch, and none when nothing was withheld. With "drop" denied,
            // ["read", "drop"] logs 1 and ['drop'].
            if (py::len(withheld))
              logger().info("construction withheld %d op(s) for tenant=%s: %s", static_cast<long long>(py::len(withheld)),
                            vt::bind::str_text(g.policy.attr("tenant")), vt::bind::str_text(py::repr(withheld)));
            return decisions;
          },
          py::arg("discovered_ops"), "Decide and audit every operation; the decisions in input order.");
}
