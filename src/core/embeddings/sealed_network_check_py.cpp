// core.embeddings.sealed_network_check: the fail-closed zero-egress
// preflight over injected observations, the versioned attestation map and
// the start-up gate.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/pylog.hpp"
#include "bind/records.hpp"
#include "bind/text.hpp"
#include "bind/annotated.hpp"
#include "core/embeddings/sealed_network_check.hpp"
#include "core/planning/py_support.hpp"
#include "core/utils/sanitize.hpp"

namespace py = pybind11;
namespace emb = vt::embeddings;
using vt::planning::pyb::factory_marker;
using vt::planning::pyb::fresh_list;

namespace {

constexpr const char* kModule = "core.embeddings.sealed_network_check";

// One check's outcome. The fields stay Python objects as the caller gave them, so status may be an
// enum member or a plain value; attest and ok compare it by Python equality.
struct EgressCheck {
  py::object check_id, status, reason_class, detail;
};
struct EgressPolicy {
  py::object secure, offline_required, telemetry_must_be_disabled, remote_code_must_be_disabled, approved_hosts;
};
// What was observed about a deployment. The last five fields are callables or None, and None means
// that nobody has wired that check, which is reported as BLOCKED and not as a pass.
struct AttestationContext {
  py::object configured_specs, offline_flag, telemetry_enabled, remote_code_enabled, dns_servers, proxy,
      signatures_valid, sbom_present, licenses_ok, binding_ok, egress_denied_probe;
};
// Holds the policy as a Python object. Its attributes are read during each preflight, so a change
// made to the policy between two runs is seen by the second.
struct Attestor {
  py::object policy;
};

// Python truth of a value. A __bool__ that raises gives -1 with the Python error set, and that
// error is passed on instead of being read as true.
bool truth(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

std::string text_form(py::handle v) {
  return vt::bind::text_in(PyUnicode_Check(v.ptr()) ? py::reinterpret_borrow<py::object>(v) : py::object(py::str(v)));
}

// Enum members give their value, anything else its str(), so a check built with a plain string
// status can still be turned into a map.
py::object enum_value(py::handle v) { return py::hasattr(v, "value") ? v.attr("value") : py::object(py::str(v)); }

py::str sanitized(py::handle detail) { return vt::bind::text_out(vt::checks::sanitize(text_form(detail))); }

// The Python classes the checks need, looked up once at import. status and reason fetch members by
// name, so a misspelled name shows up as an AttributeError when that branch runs, not at build
// time.
struct Vocab {
  py::object check_status, reason_class, violation, secure_policy;
  vt::bind::PyLogger* log;
  py::object status(const char* name) const { return check_status.attr(name); }
  py::object reason(const char* name) const { return reason_class.attr(name); }
};

const Vocab* vocab = nullptr;  // set once at import; lives for the process

py::object make_check(const std::string& cid, const char* status, const char* reason, const std::string& detail) {
  // The class is looked up on the module at each call, so the result is built by whatever
  // EgressCheck the module holds at that moment. The same lookup is repeated in the other checks.
  py::object cls = py::module_::import(kModule).attr("EgressCheck");
  return cls(vt::bind::text_out(cid), vocab->status(status), vocab->reason(reason), vt::bind::text_out(detail));
}

// Passes only when the policy authorises every spec. The first refused spec ends the loop and its
// message becomes the detail, so later refusals are not listed.
py::object check_providers(const Attestor& a, const AttestationContext& ctx) {
  // Copied into a list first: emptiness and size can then be asked of any iterable, and an
  // authorize call that alters the context cannot disturb the loop.
  py::list specs;
  for (auto s : ctx.configured_specs) specs.append(s);
  // No specs means nothing was shown to be approved, so the result is BLOCKED; falling through
  // would report PASS for 0 specs.
  if (specs.empty()) return make_check("approved_providers", "BLOCKED", "UNEXECUTED", "no configured specs supplied");
  py::object secure = a.policy.attr("secure");
  for (auto spec : specs) {
    try {
      secure.attr("authorize")(spec);
    } catch (py::error_already_set& e) {
      // Only the secure profile's own refusal is a failed check. Any other error, such as a spec
      // lacking an attribute, leaves the preflight as an exception.
      if (!e.matches(vocab->violation)) throw;
      return make_check("approved_providers", "FAIL", "VT_DEFECT", text_form(e.value()));
    }
  }
  return make_check("approved_providers", "PASS", "OK", std::to_string(specs.size()) + " spec(s) approved-local");
}

// `actual` is true for the good state, so callers holding an "enabled" observation must negate it
// first. When the rule is not required, `actual` is not looked at.
py::object flag_check(py::handle cid, py::handle required, py::handle actual, py::handle msg) {
  py::object cls = py::module_::import(kModule).attr("EgressCheck");
  if (!truth(required)) return cls(cid, vocab->status("NOT_APPLICABLE"), vocab->reason("OK"), "not required");
  // The two omitted arguments take EgressCheck's defaults, ReasonClass.OK and an empty detail.
  if (truth(actual)) return cls(cid, vocab->status("PASS"));
  return cls(cid, vocab->status("FAIL"), vocab->reason("CHANGED_RULE"), msg);
}

// Approves a proxy only by its host, through proxy_approved. A host that cannot be determined
// counts as not approved.
py::object check_proxy(const Attestor& a, const AttestationContext& ctx) {
  py::object cls = py::module_::import(kModule).attr("EgressCheck");
  // None and falsy values such as "" mean that no proxy is set, which passes.
  if (ctx.proxy.is_none() || !truth(ctx.proxy)) return cls("proxy_internal_only", vocab->status("PASS"));
  std::vector<std::string> hosts;
  for (auto h : a.policy.attr("approved_hosts"))
    if (PyUnicode_Check(h.ptr())) hosts.push_back(vt::bind::text_in(h));
  // The type test comes first because text_in needs a str. A truthy proxy of another type
  // therefore ends as FAIL.
  const bool approved = PyUnicode_Check(ctx.proxy.ptr()) && emb::proxy_approved(vt::bind::text_in(ctx.proxy), hosts);
  if (approved) return cls("proxy_internal_only", vocab->status("PASS"));
  return cls("proxy_internal_only", vocab->status("FAIL"), vocab->reason("CHANGED_RULE"),
             "proxy is not an approved internal host");
}

// Maps a verifier to one of four outcomes: None is BLOCKED, an exception is FAIL with VT_DEFECT, a
// falsy answer is FAIL with UNAVAILABLE_PREREQUISITE, and a truthy answer is PASS.
py::object verifier_check(py::handle cid, py::handle verifier) {
  py::object cls = py::module_::import(kModule).attr("EgressCheck");
  if (verifier.is_none()) return cls(cid, vocab->status("BLOCKED"), vocab->reason("UNEXECUTED"), "verifier not wired");
  bool answer = false;
  try {
    // The truth test sits inside the try as well, so an answer whose __bool__ raises is also
    // recorded as a failed check.
    answer = truth(vt::bind::call_python(verifier, py::tuple()));
  } catch (py::error_already_set& e) {
    // Only Exception becomes a failed check; KeyboardInterrupt and
    // SystemExit end the preflight.
    if (!e.matches(PyExc_Exception)) throw;
    return cls(cid, vocab->status("FAIL"), vocab->reason("VT_DEFECT"), py::str(e.value()));
  }
  if (answer) return cls(cid, vocab->status("PASS"));
  // For the cid "sbom" the detail reads "sbom verification failed".
  return cls(cid, vocab->status("FAIL"), vocab->reason("UNAVAILABLE_PREREQUISITE"),
             py::str(cid) + py::str(" verification failed"));
}

// The probe must answer true when egress was denied. Unlike in verifier_check, an exception from
// the probe is not turned into a failed check but travels to the caller.
py::object check_egress_probe(const AttestationContext& ctx) {
  py::object cls = py::module_::import(kModule).attr("EgressCheck");
  if (ctx.egress_denied_probe.is_none())
    return cls("network_deny", vocab->status("BLOCKED"), vocab->reason("UNEXECUTED"),
               "live packet/DNS capture not run in this context");
  if (truth(vt::bind::call_python(ctx.egress_denied_probe, py::tuple())))
    return cls("network_deny", vocab->status("PASS"), vocab->reason("OK"), "prohibited egress blocked");
  return cls("network_deny", vocab->status("FAIL"), vocab->reason("VT_DEFECT"), "prohibited egress was NOT blocked");
}

// The reference points into the C++ object that the Python ctx owns, so it is good only while the
// caller keeps ctx alive. Subclass instances are accepted; other types raise a TypeError naming
// the type received.
const AttestationContext& ctx_of(py::handle ctx) {
  if (!py::isinstance<AttestationContext>(ctx))
    throw py::type_error(std::string("ctx must be an AttestationContext, not ") + Py_TYPE(ctx.ptr())->tp_name);
  return ctx.cast<const AttestationContext&>();
}

// Runs the checks one after another without stopping at a failure, so one run reports them all. It
// calls the C++ functions directly: overriding _check_proxy or its siblings in a Python subclass
// does not change what runs here.
py::list preflight(const Attestor& a, vt::bind::As<"core.embeddings.sealed_network_check.AttestationContext"> ctx_obj) {
  const auto& ctx = ctx_of(ctx_obj);
  const py::object policy = a.policy;
  py::list checks;
  checks.append(check_providers(a, ctx));
  checks.append(flag_check(py::str("offline_mode"), policy.attr("offline_required"), ctx.offline_flag,
                           py::str("offline flag must be set")));
  // Negated because flag_check expects true for the good state: telemetry_enabled=True gives
  // actual=False and so FAIL. The observation's truth is taken even when the policy does not
  // require the rule.
  checks.append(flag_check(py::str("telemetry_disabled"), policy.attr("telemetry_must_be_disabled"),
                           py::bool_(!truth(ctx.telemetry_enabled)), py::str("telemetry must be disabled")));
  checks.append(flag_check(py::str("remote_code_disabled"), policy.attr("remote_code_must_be_disabled"),
                           py::bool_(!truth(ctx.remote_code_enabled)), py::str("remote code execution must be disabled")));
  checks.append(check_proxy(a, ctx));
  checks.append(verifier_check(py::str("signatures"), ctx.signatures_valid));
  checks.append(verifier_check(py::str("sbom"), ctx.sbom_present));
  checks.append(verifier_check(py::str("licenses"), ctx.licenses_ok));
  checks.append(verifier_check(py::str("binding"), ctx.binding_ok));
  checks.append(check_egress_probe(ctx));
  return checks;
}

// Builds the report on a fresh preflight. With no specs, the other context defaults and the
// policy's default flags, three checks fail (offline, telemetry, remote code), six are blocked
// (providers, the four verifiers, the probe) and only the proxy passes, so attestable is false.
py::dict attest(const Attestor& a, vt::bind::As<"core.embeddings.sealed_network_check.AttestationContext"> ctx) {
  py::list checks = preflight(a, ctx);
  py::list failed, blocked, maps;
  py::object fail = vocab->status("FAIL"), block = vocab->status("BLOCKED");
  for (auto c : checks) {
    // Statuses are compared by Python equality. PASS and NOT_APPLICABLE land in neither list and
    // so do not prevent attestation.
    py::object status = c.attr("status");
    if (status.equal(fail)) failed.append(c.attr("check_id"));
    if (status.equal(block)) blocked.append(c.attr("check_id"));
  }
  // BLOCKED counts as much as FAIL: a check that could not run is no evidence.
  const bool attestable = failed.empty() && blocked.empty();
  if (!attestable)
    vocab->log->log(vt::bind::PyLogger::kWarning, "zero-egress NOT attestable: failed=%s blocked=%s", {},
                    py::repr(failed), py::repr(blocked));
  // The maps come from as_dict, so the report carries sanitised details while the check objects
  // keep the raw text.
  for (auto c : checks) maps.append(c.attr("as_dict")());
  py::dict out;
  out["attestation_version"] = py::str(std::string(emb::kAttestationVersion));
  out["attestable"] = py::bool_(attestable);
  out["failed"] = failed;
  out["blocked"] = blocked;
  out["checks"] = maps;
  return out;
}

}  // namespace

PYBIND11_MODULE(sealed_network_check, m) {
  vt::bind::install_common(m);
  m.doc() = "Zero-egress preflight, attestation and fail-closed start-up for secure embedding deployments.";

  // Both modules have to be imported before Vocab is filled, as their classes are read from them.
  // If either import raises, this module does not load.
  py::module_ sanitize = py::module_::import("core.utils.sanitize");
  py::module_ secure = py::module_::import("core.embeddings.secure");
  // Never deleted, so its Python references are not released by a C++ destructor after the
  // interpreter has gone. The lambdas below capture this same pointer.
  auto* v = new Vocab{sanitize.attr("CheckStatus"), sanitize.attr("ReasonClass"),
                      secure.attr("SecureProfileViolation"), secure.attr("SecurePolicy"),
                      new vt::bind::PyLogger(kModule)};
  vocab = v;
  m.attr("ATTESTATION_VERSION") = py::str(std::string(emb::kAttestationVersion));
  m.attr("logger") = v->log->object();

  py::class_<EgressCheck> check(m, "EgressCheck", "The result of one zero-egress check.");
  // The marker default tells an omitted reason_class from any value passed, None included; only
  // the omitted one becomes ReasonClass.OK.
  check.def(py::init([v](py::object cid, py::object status, py::object reason, py::object detail) {
              return EgressCheck{cid, status, reason.is(factory_marker()) ? v->reason("OK") : reason, detail};
            }),
            py::arg("check_id"), py::arg("status"), py::arg_v("reason_class", factory_marker(), "ReasonClass.OK"),
            py::arg("detail") = "");
  vt::bind::def_record(check, {.frozen = false, .dict_methods = {}}, vt::bind::field("check_id", &EgressCheck::check_id),
                       vt::bind::field("status", &EgressCheck::status),
                       vt::bind::field("reason_class", &EgressCheck::reason_class),
                       vt::bind::field("detail", &EgressCheck::detail));
  check.def(
      "as_dict",
      [](const EgressCheck& c) {
        py::dict d;
        d["check_id"] = c.check_id;
        d["status"] = enum_value(c.status);
        d["reason_class"] = enum_value(c.reason_class);
        d["detail"] = sanitized(c.detail);
        return d;
      },
      "The check as a map, its detail sanitised.");
  // Only PASS is ok. A NOT_APPLICABLE check reads false here, although attest does not hold it
  // against the deployment.
  check.def_property_readonly("ok", [v](const EgressCheck& c) { return c.status.equal(v->status("PASS")); });
  // The raw detail stays in the record; what is shown is sanitised.
  check.attr("__repr__") = py::cpp_function(
      [](const EgressCheck& c) {
        return py::str("EgressCheck(check_id={}, status={}, reason_class={}, detail={})")
            .format(py::repr(c.check_id), py::repr(c.status), py::repr(c.reason_class), py::repr(sanitized(c.detail)));
      },
      py::is_method(check), py::name("__repr__"));

  py::class_<EgressPolicy> policy(m, "EgressPolicy", "The zero-egress posture of one deployment.");
  policy.def(py::init([v](py::object secure, py::object offline, py::object telemetry, py::object remote,
                          py::object hosts) {
               // When `secure` is omitted, secure_local() builds the policy at this call: secure,
               // with the default local runtimes and no fingerprint limit.
               return EgressPolicy{secure.is(factory_marker()) ? v->secure_policy.attr("secure_local")() : secure,
                                   offline, telemetry, remote, fresh_list(hosts)};
             }),
             py::arg_v("secure", factory_marker(), "<factory>"), py::arg("offline_required") = true,
             py::arg("telemetry_must_be_disabled") = true, py::arg("remote_code_must_be_disabled") = true,
             py::arg_v("approved_hosts", factory_marker(), "<factory>"));
  vt::bind::def_record(policy, {.frozen = false, .dict_methods = {}}, vt::bind::field("secure", &EgressPolicy::secure),
                       vt::bind::field("offline_required", &EgressPolicy::offline_required),
                       vt::bind::field("telemetry_must_be_disabled", &EgressPolicy::telemetry_must_be_disabled),
                       vt::bind::field("remote_code_must_be_disabled", &EgressPolicy::remote_code_must_be_disabled),
                       vt::bind::field("approved_hosts", &EgressPolicy::approved_hosts));

  py::class_<AttestationContext> ctx(m, "AttestationContext", "Injected observations of the deployment.");
  // The defaults assume the worst: offline is off, telemetry and remote code are on, and the
  // verifiers and probe are None. An observation somebody forgot to supply therefore cannot turn
  // into a pass.
  ctx.def(py::init([](py::object specs, py::object offline, py::object telemetry, py::object remote, py::object dns,
                      py::object proxy, py::object sig, py::object sbom, py::object lic, py::object binding,
                      py::object probe) {
            return AttestationContext{fresh_list(specs), offline, telemetry, remote, fresh_list(dns), proxy,
                                      sig, sbom, lic, binding, probe};
          }),
          py::arg_v("configured_specs", factory_marker(), "<factory>"), py::arg("offline_flag") = false,
          py::arg("telemetry_enabled") = true, py::arg("remote_code_enabled") = true,
          py::arg_v("dns_servers", factory_marker(), "<factory>"), py::arg("proxy") = py::none(),
          py::arg("signatures_valid") = py::none(), py::arg("sbom_present") = py::none(),
          py::arg("licenses_ok") = py::none(), py::arg("binding_ok") = py::none(),
          py::arg("egress_denied_probe") = py::none());
  vt::bind::def_record(
      ctx, {.frozen = false, .dict_methods = {}}, vt::bind::field("configured_specs", &AttestationContext::configured_specs),
      vt::bind::field("offline_flag", &AttestationContext::offline_flag),
      vt::bind::field("telemetry_enabled", &AttestationContext::telemetry_enabled),
      vt::bind::field("remote_code_enabled", &AttestationContext::remote_code_enabled),
      vt::bind::field("dns_servers", &AttestationContext::dns_servers), vt::bind::field("proxy", &AttestationContext::proxy),
      vt::bind::field("signatures_valid", &AttestationContext::signatures_valid),
      vt::bind::field("sbom_present", &AttestationContext::sbom_present),
      vt::bind::field("licenses_ok", &AttestationContext::licenses_ok),
      vt::bind::field("binding_ok", &AttestationContext::binding_ok),
      vt::bind::field("egress_denied_probe", &AttestationContext::egress_denied_probe));

  py::class_<Attestor> att(m, "SealedNetworkCheckAttestor", "Runs the #207 preflight and produces a fail-closed attestation.");
  // The policy's type is not checked here; a missing attribute shows up only when a check reads
  // it.
  att.def(py::init([](py::object policy) { return Attestor{policy}; }), py::arg("policy"));
  att.def_property_readonly("_policy", [](const Attestor& a) { return a.policy; });
  att.def("preflight", &preflight, py::arg("ctx"), "The ten checks, in catalogue order.");
  // This and the next entries expose single checks. They take a bare handle, which accepts any
  // object, so ctx_of has to test the type.
  att.def("_check_providers", [](const Attestor& a, py::handle ctx) { return check_providers(a, ctx_of(ctx)); },
          py::arg("ctx"));
  att.def("_flag_check", [](const Attestor&, py::handle cid, py::handle required, py::handle actual,
                            py::handle msg) { return flag_check(cid, required, actual, msg); },
          py::arg("cid"), py::arg("required"), py::arg("actual"), py::arg("msg"));
  att.def("_check_proxy", [](const Attestor& a, py::handle ctx) { return check_proxy(a, ctx_of(ctx)); }, py::arg("ctx"));
  att.def("_verifier_check", [](const Attestor&, py::handle cid, py::handle verifier) {
    return verifier_check(cid, verifier);
  }, py::arg("cid"), py::arg("verifier"));
  att.def("_check_egress_probe", [](const Attestor&, py::handle ctx) { return check_egress_probe(ctx_of(ctx)); },
          py::arg("ctx"));
  att.def("attest", &attest, py::arg("ctx"), "The versioned attestation map; all or nothing.");
  att.def(
      "assert_secure_startup",
      [v](const Attestor& a, vt::bind::As<"core.embeddings.sealed_network_check.AttestationContext"> ctx) {
        // Goes through attest, so a refused start has already logged its warning by the time the
        // exception is raised.
        py::dict report = attest(a, ctx);
        if (truth(report["attestable"])) return;
        // Reads, for example, "zero-egress startup failed: failed=['offline_mode']
        // blocked=['sbom', 'binding']".
        const std::string message = "zero-egress startup failed: failed=" + text_form(py::repr(report["failed"])) +
                                    " blocked=" + text_form(py::repr(report["blocked"]));
        // The error must be set first, since error_already_set takes over the current Python
        // error. Using the secure module's exception class lets one except clause cover both
        // start-up gates.
        PyErr_SetObject(v->violation.ptr(), vt::bind::text_out(message).ptr());
        throw py::error_already_set();
      },
      py::arg("ctx"), "Fail-closed boot: raise unless the deployment is attestable (#207).");
}
