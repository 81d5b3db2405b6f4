// core.verification.veritan_gate: the release gate. Every artifact is
// judged against the versioned profile of its type: five baseline checks,
// then the profile's own; a missing profile blocks in production mode.
// Times are the host's datetimes, stamped as isoformat() text.
#include <pybind11/pybind11.h>

#include <string>

#include "bind/exceptions.hpp"
#include "bind/annotated.hpp"
#include "bind/enums.hpp"
#include "bind/gil.hpp"
#include "bind/copies.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/pylog.hpp"
#include "bind/records.hpp"
#include "core/verification/vocab.hpp"

namespace py = pybind11;
namespace ver = vt::verification;

namespace {

constexpr const char* kModule = "core.verification.veritan_gate";
const vt::bind::PyLogger& log() {
  static const auto* l = new vt::bind::PyLogger(kModule);
  return *l;
}

// One plain object() stands for an omitted argument. It is compared by identity, so a caller's own
// None or empty sequence is told apart from leaving the argument out.
py::object marker() {
  static vt::bind::Lazy<py::object> m;
  return m.get([] { return py::module_::import("builtins").attr("object")(); });
}
// Gives each result its own list when the argument was omitted; one shared default list would let
// an append on one result show up in the others.
py::object fresh_list(py::object v) { return v.is(marker()) ? py::list() : v; }

// The kinds the fields hold, as a type checker reads them.
using Str = vt::bind::As<"str">;
using OptStr = vt::bind::As<"Optional[str]">;
using Bool = vt::bind::As<"bool">;

// deterministic_valid has three states: None means not applicable and passes, True passes, False
// fails. provenance_ref and approver must be truthy as well as not None, so an empty string fails
// their checks.
struct GateInput {
  Str artifact_id, artifact_type, input_digest;
  OptStr provenance_ref;
  vt::bind::As<"Sequence[str]"> evidence_ids;
  OptStr approver;
  Bool secrets_scanned_clean;
  vt::bind::As<"Optional[bool]"> deterministic_valid;
};
// ok keeps the Python object it was given, not a C++ bool: the secrets check stores the input's
// field there unchanged. Readers therefore test it with truthy.
struct CheckResult {
  Str check_id, version;
  Bool ok;
  Str detail;
};
// extra_checks holds callables that take the input and return an object with an ok attribute. An
// evidence_ttl_seconds of None means results do not expire.
struct Profile {
  Str artifact_type, version;
  vt::bind::As<"Sequence[Any]"> extra_checks;
  vt::bind::As<"Optional[float]"> evidence_ttl_seconds;
};
// Both times are ISO text, not datetimes. expires_at is None when the profile sets no lifetime,
// and profile_version is None when no profile was found.
struct GateResult {
  Str artifact_id, artifact_type;
  OptStr profile_version;
  Str input_digest;
  vt::bind::As<"core.verification.veritan_gate.Disposition"> disposition;
  vt::bind::As<"list[core.verification.veritan_gate.CheckResult]"> checks;
  vt::bind::As<"list[str]"> evidence_ids;
  OptStr approver, waiver, evaluated_at, expires_at;
};
// profiles is a dict from artifact type to profile. A now of None selects the default UTC clock;
// otherwise it is a callable taking no arguments.
struct Gate {
  py::object mode, now, profiles;
};

// Turns an error raised by the object's truth test into a C++ exception; the raw -1 would
// otherwise count as true and could pass a check.
bool truthy(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

py::object mod() { return py::module_::import(kModule); }

// What the hot paths need, looked up once at import (kept for the process).
struct Cache {
  py::object pass, fail, waived, stale, blocked, production;
  py::object baseline[5];
  py::object profile_cls, input_cls;
  py::object now_fn, utc, timedelta;
  // The arrays share one index, the position of a baseline check: 0 provenance, 1 secrets, 2
  // evidence, 3 approval, 4 deterministic. run_baseline relies on that order.
  py::str one, ids[5], ok_detail[5], bad_detail[5], na, seconds;
  py::object values[5];  // the dispositions' values, in member order
};
// Null until the module body fills it near its end. The functions that read it do so when called,
// so nothing may call them earlier during import.
Cache* cache = nullptr;

py::object disposition(const char* name) { return mod().attr("Disposition").attr(name); }

py::object c(py::object check_id, py::object version, py::object ok, py::object detail) {
  return py::cast(CheckResult{check_id, version, ok, detail});
}

// Identity settles the usual case of an enum member against itself. Otherwise Python's == decides,
// so an equal value that is not the member object still matches, and an error in == is thrown.
bool same(py::handle a, py::handle b) {
  if (a.is(b)) return true;
  const int t = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// A waived failure counts as passed, here and in needs_reverification, which reads the passed
// property.
bool passed_of(const GateResult& r) { return same(r.disposition, cache->pass) || same(r.disposition, cache->waived); }

// Yields an aware datetime, so its isoformat text ends in +00:00 and can later be compared with
// another aware time.
py::object default_now() { return cache->now_fn(cache->utc); }

// The five baseline checks of one input, straight from its fields.
void run_baseline(const GateInput& gi, py::list& out, bool& all_ok) {
  auto present = [](py::handle v) { return !v.is_none() && truthy(v); };
  // All five are worked out before any result is written, so one failure does not hide the others.
  // The last test is by identity with False, which lets None through.
  const bool ok[5] = {present(gi.provenance_ref), truthy(gi.secrets_scanned_clean), py::len(gi.evidence_ids) > 0,
                      present(gi.approver), gi.deterministic_valid.ptr() != Py_False};
  for (int i = 0; i < 5; ++i) {
    py::object okv = py::bool_(ok[i]);
    // The secrets result carries the field's own value rather than a bool made from it, matching
    // _baseline_secrets.
    if (i == 1) okv = gi.secrets_scanned_clean;
    py::str detail = ok[i] ? cache->ok_detail[i] : cache->bad_detail[i];
    // Not applicable passes, but is reported as "n/a" so that it does not read as a validation
    // that ran.
    if (i == 4 && gi.deterministic_valid.is_none()) detail = cache->na;
    out.append(py::cast(CheckResult{cache->ids[i], cache->one, okv, detail}));
    // The flag is only ever cleared here, so the caller must start it at true.
    if (!ok[i]) all_ok = false;
  }
}

// The steps are: read the clock, find the profile, run the checks, settle the disposition, then
// work out the expiry. The gate itself is not changed, and the result is returned without being
// stored.
vt::bind::As<"core.verification.veritan_gate.GateResult"> evaluate(py::object self, vt::bind::As<"core.verification.veritan_gate.GateInput"> gi, OptStr waiver) {
  auto& g = self.cast<Gate&>();
  // The clock is read once, before any check runs. evaluated_at and the expiry both start from
  // this moment, so slow checks use up part of the evidence's lifetime.
  py::object now = g.now.is_none() ? default_now() : vt::bind::call_python(g.now, py::tuple());
  py::object stamp = now.attr("isoformat")();
  py::object type = gi.attr("artifact_type");
  // A null return means either no entry or an error such as an unhashable type, and PyErr_Occurred
  // tells them apart. The pointer is borrowed from the dict.
  PyObject* found = PyDict_GetItemWithError(g.profiles.ptr(), type.ptr());
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  // Without a profile no check runs: production gives BLOCKED and any other mode gives PASS, both
  // with empty checks and evidence. This returns before the waiver is looked at, so a waiver
  // cannot lift BLOCKED.
  if (!found) {
    const bool production = same(g.mode, cache->production);
    if (production)
      log().log(vt::bind::PyLogger::kWarning, "no Veritan profile for artifact type %s (production: blocked)",
                py::handle(), type);
    return py::cast(GateResult{gi.attr("artifact_id"), type, py::none(), gi.attr("input_digest"),
                               production ? cache->blocked : cache->pass, py::list(), py::list(), py::none(),
                               py::none(), stamp, py::none()});
  }
  // Takes a reference of its own, since a check is Python code that could replace this profile in
  // the dict and free it while it is still in use.
  py::object profile = py::reinterpret_borrow<py::object>(found);
  py::list results;
  bool all_ok = true;
  // Our own profile and input: the baseline runs on the fields directly;
  // anything else goes through the profile's checks() and each callable.
  const bool plain_profile = py::type::handle_of(profile).is(cache->profile_cls);
  const bool plain_input = py::type::handle_of(gi).is(cache->input_cls);
  py::object extra;
  if (plain_profile && plain_input) {
    // This path does not consult BASELINE_CHECKS; replacing that module attribute affects only the
    // general path. The two must agree on ids, order and texts, so change them together.
    run_baseline(gi.cast<const GateInput&>(), results, all_ok);
    extra = profile.cast<const Profile&>().extra_checks;
  } else {
    // checks() already starts with the baseline callables, so the loop below runs these as well
    // and nothing is added twice.
    extra = profile.attr("checks")();
  }
  // Every check runs even after a failure, so the result lists all the reasons. The callable's
  // return value is kept as it is and needs at least an ok attribute here.
  for (py::handle check : extra) {
    py::object r = vt::bind::call_python(check, py::make_tuple(gi));
    results.append(r);
    if (!truthy(r.attr("ok"))) all_ok = false;
  }
  py::object disp = all_ok ? cache->pass : cache->fail;
  // A waiver matters only after a failure and must be truthy: "accepted risk" turns FAIL into
  // WAIVED, while an empty string leaves FAIL.
  if (!all_ok && !waiver.is_none() && truthy(waiver)) disp = cache->waived;
  py::object ttl = profile.attr("evidence_ttl_seconds");
  py::object expires = py::none();
  // With a lifetime of 3600, an evaluation at 12:00:00+00:00 expires at 13:00:00+00:00. Zero is
  // not None, so it gives an expiry equal to evaluated_at.
  if (!ttl.is_none()) {
    py::dict kw;
    kw[cache->seconds] = ttl;
    py::object delta = cache->timedelta(**kw);
    expires = (now + delta).attr("isoformat")();
  }
  // The waiver is recorded as given even when the checks passed, so its presence alone does not
  // mean the disposition is WAIVED.
  return py::cast(GateResult{gi.attr("artifact_id"), type, profile.attr("version"), gi.attr("input_digest"), disp,
                             results, vt::bind::list_copy(gi.attr("evidence_ids")), gi.attr("approver"), waiver,
                             stamp, expires});
}

// The tests run in order and the first that holds returns true, so the clock is not read when the
// digest or profile version has already changed.
bool needs_reverification(py::object self, vt::bind::As<"core.verification.veritan_gate.GateResult"> prior, Str current_digest,
                          OptStr current_profile_version, bool planned_release) {
  auto& g = self.cast<Gate&>();
  if (!py::object(prior.attr("input_digest")).equal(current_digest)) return true;
  // Leaving out the current version skips this test. A prior result made without a profile has
  // version None, which differs from a given "2" and so needs a new run.
  if (!current_profile_version.is_none() && !py::object(prior.attr("profile_version")).equal(current_profile_version)) return true;
  py::object expires = prior.attr("expires_at");
  // A result without an expiry does not age; only the other tests can invalidate it.
  if (!expires.is_none()) {
    py::object now = g.now.is_none() ? default_now() : vt::bind::call_python(g.now, py::tuple());
    py::object when = py::module_::import("datetime").attr("datetime").attr("fromisoformat")(expires);
    // Naive against aware raises Python's own TypeError.
    PyObject* ge = PyObject_RichCompare(now.ptr(), when.ptr(), Py_GE);
    if (!ge) throw py::error_already_set();
    // The comparison is >=, so a result expiring at 13:00 is already out of date at exactly 13:00.
    if (truthy(py::reinterpret_steal<py::object>(ge))) return true;
  }
  // A failed prior result alone does not ask for another run; it does so only when a release is
  // planned. WAIVED counts as passed and does not trigger this.
  if (planned_release && !prior.attr("passed").cast<bool>()) return true;
  return false;
}

}  // namespace

PYBIND11_MODULE(veritan_gate, m) {
  vt::bind::install_common(m);
  m.doc() = "The release gate: versioned verification profiles, baseline checks, dispositions.";
  // The enums come first because the cache setup further down reads their members from the module.
  vt::bind::StrEnum<ver::Disposition>::create(m, {.doc = "The gate's verdict on one artifact."});
  vt::bind::StrEnum<ver::GateMode>::create(m, {.doc = "Whether an artifact type without a profile is blocked."});

  py::class_<GateInput> gi(m, "GateInput", "What the gate evaluates for one artifact.");
  gi.def(py::init([](Str a, Str b, Str c_, OptStr d, vt::bind::As<"Sequence[str]"> e, OptStr f, Bool g,
                     vt::bind::As<"Optional[bool]"> h) {
           // An omitted evidence_ids becomes an empty tuple, which then fails the evidence check.
           // The "()" given with the default is only what the signature displays in place of the
           // marker object.
           return GateInput{a, b, c_, d, e.is(marker()) ? py::object(py::tuple()) : py::object(e), f, g, h};
         }),
         py::arg("artifact_id"), py::arg("artifact_type"), py::arg("input_digest"), py::arg("provenance_ref") = py::none(),
         py::arg_v("evidence_ids", marker(), "()"), py::arg("approver") = py::none(),
         py::arg("secrets_scanned_clean") = false, py::arg("deterministic_valid") = py::none());
  vt::bind::def_record(gi, {.frozen = true}, vt::bind::field("artifact_id", &GateInput::artifact_id),
                       vt::bind::field("artifact_type", &GateInput::artifact_type),
                       vt::bind::field("input_digest", &GateInput::input_digest),
                       vt::bind::field("provenance_ref", &GateInput::provenance_ref),
                       vt::bind::field("evidence_ids", &GateInput::evidence_ids),
                       vt::bind::field("approver", &GateInput::approver),
                       vt::bind::field("secrets_scanned_clean", &GateInput::secrets_scanned_clean),
                       vt::bind::field("deterministic_valid", &GateInput::deterministic_valid));

  py::class_<CheckResult> cr(m, "CheckResult", "The outcome of one gate check.");
  cr.def(py::init([](Str a, Str b, Bool c_, Str d) { return CheckResult{a, b, c_, d}; }),
         py::arg("check_id"), py::arg("version"), py::arg("ok"), py::arg("detail") = "");
  vt::bind::def_record(cr, {.frozen = true}, vt::bind::field("check_id", &CheckResult::check_id),
                       vt::bind::field("version", &CheckResult::version), vt::bind::field("ok", &CheckResult::ok),
                       vt::bind::field("detail", &CheckResult::detail));

  m.def("_c", &c, py::arg("check_id"), py::arg("version"), py::arg("ok"), py::arg("detail") = "");
  auto present = [](py::handle v) { return !v.is_none() && truthy(v); };
  // This and the next four functions are the callable form of run_baseline. They read attributes
  // by name, so they also work on a subclass of GateInput or another object with the same
  // attributes.
  m.def(
      "_baseline_provenance",
      [present](py::object gi) {
        const bool ok = present(gi.attr("provenance_ref"));
        return c(py::str("baseline.provenance"), py::str("1"), py::bool_(ok),
                 py::str(ok ? "provenance_ref present" : "missing provenance"));
      },
      py::arg("gi"));
  m.def(
      "_baseline_secrets",
      [](py::object gi) {
        // The value itself is passed on as ok; truthy only chooses the detail text.
        py::object v = gi.attr("secrets_scanned_clean");
        return c(py::str("baseline.secrets"), py::str("1"), v,
                 py::str(truthy(v) ? "secrets/privacy scan clean" : "secrets/privacy scan not clean"));
      },
      py::arg("gi"));
  m.def(
      "_baseline_evidence",
      [](py::object gi) {
        const bool ok = py::len(gi.attr("evidence_ids")) > 0;
        return c(py::str("baseline.evidence"), py::str("1"), py::bool_(ok),
                 py::str(ok ? "evidence present" : "evidence incomplete"));
      },
      py::arg("gi"));
  m.def(
      "_baseline_approval",
      [present](py::object gi) {
        const bool ok = present(gi.attr("approver"));
        return c(py::str("baseline.approval"), py::str("1"), py::bool_(ok), py::str(ok ? "approved" : "no approver"));
      },
      py::arg("gi"));
  m.def(
      "_baseline_deterministic",
      [](py::object gi) {
        py::object v = gi.attr("deterministic_valid");
        // None is handled first so that it passes as "n/a"; the identity test below would pass it
        // too, but with the detail "valid".
        if (v.is_none()) return c(py::str("baseline.deterministic"), py::str("1"), py::bool_(true), py::str("n/a"));
        const bool ok = v.ptr() != Py_False;
        return c(py::str("baseline.deterministic"), py::str("1"), py::bool_(ok), py::str(ok ? "valid" : "invalid"));
      },
      py::arg("gi"));
  // The order of this tuple is the order of the results on the general path, and it matches the
  // indexes used by run_baseline.
  m.attr("BASELINE_CHECKS") = py::make_tuple(m.attr("_baseline_provenance"), m.attr("_baseline_secrets"),
                                             m.attr("_baseline_evidence"), m.attr("_baseline_approval"),
                                             m.attr("_baseline_deterministic"));

  py::class_<Profile> prof(m, "VerificationProfile", "A versioned verification profile for one artifact type.");
  prof.def(py::init([](Str a, Str b, vt::bind::As<"Sequence[Any]"> c_, vt::bind::As<"Optional[float]"> d) {
             return Profile{a, b, c_.is(marker()) ? py::object(py::tuple()) : py::object(c_), d};
           }),
           py::arg("artifact_type"), py::arg("version"), py::arg_v("extra_checks", marker(), "()"),
           py::arg("evidence_ttl_seconds") = py::none());
  vt::bind::def_record(prof, {.frozen = false}, vt::bind::field("artifact_type", &Profile::artifact_type),
                       vt::bind::field("version", &Profile::version),
                       vt::bind::field("extra_checks", &Profile::extra_checks),
                       vt::bind::field("evidence_ttl_seconds", &Profile::evidence_ttl_seconds));
  prof.def("checks", [](const Profile& p) {
    // The baseline tuple is looked up on the module at each call and copied to a list, so adding
    // the profile's own checks leaves the module's tuple unchanged.
    py::list out(mod().attr("BASELINE_CHECKS"));
    for (py::handle ch : p.extra_checks) out.append(ch);
    return py::tuple(out);
  },
  "The baseline checks followed by the profile's extra checks.");

  py::class_<GateResult> res(m, "GateResult", "The outcome of one gate evaluation.");
  res.def(py::init([](Str a, Str b, OptStr c_, Str d, vt::bind::As<"core.verification.veritan_gate.Disposition"> e,
                      vt::bind::As<"list[core.verification.veritan_gate.CheckResult]"> f, vt::bind::As<"list[str]"> g, OptStr h, OptStr i, OptStr j,
                      OptStr k) {
            return GateResult{a, b, c_, d, e, fresh_list(f), fresh_list(g), h, i, j, k};
          }),
          py::arg("artifact_id"), py::arg("artifact_type"), py::arg("profile_version"), py::arg("input_digest"),
          py::arg("disposition"), py::arg_v("checks", marker(), "<factory>"),
          py::arg_v("evidence_ids", marker(), "<factory>"), py::arg("approver") = py::none(),
          py::arg("waiver") = py::none(), py::arg("evaluated_at") = py::none(), py::arg("expires_at") = py::none());
  vt::bind::def_record(res, {.frozen = false, .dict_methods = {}},
                       vt::bind::field("artifact_id", &GateResult::artifact_id),
                       vt::bind::field("artifact_type", &GateResult::artifact_type),
                       vt::bind::field("profile_version", &GateResult::profile_version),
                       vt::bind::field("input_digest", &GateResult::input_digest),
                       vt::bind::field("disposition", &GateResult::disposition),
                       vt::bind::field("checks", &GateResult::checks),
                       vt::bind::field("evidence_ids", &GateResult::evidence_ids),
                       vt::bind::field("approver", &GateResult::approver),
                       vt::bind::field("waiver", &GateResult::waiver),
                       vt::bind::field("evaluated_at", &GateResult::evaluated_at),
                       vt::bind::field("expires_at", &GateResult::expires_at));
  res.def_property_readonly("passed", [](const GateResult& r) { return passed_of(r); });
  // evaluate does not itself return STALE; it is tested here for results that were constructed or
  // updated with it.
  res.def("blocks_release", [](const GateResult& r) {
    return same(r.disposition, cache->fail) || same(r.disposition, cache->stale) ||
           same(r.disposition, cache->blocked);
  },
  "True when the disposition stops a release: FAIL, STALE or BLOCKED.");
  res.def("as_dict", [](const GateResult& r) {
    // The code below addresses these by position: 0 to 10 are the result's fields and 11 to 14
    // those of a check. Inserting a name means renumbering the uses.
    static const char* const kNames[] = {"artifact_id", "artifact_type", "profile_version", "input_digest",
                                         "disposition", "checks", "evidence_ids", "approver", "waiver",
                                         "evaluated_at", "expires_at", "check_id", "version", "ok", "detail"};
    // The key strings are interned once and kept for the life of the process, so repeated calls do
    // not create them again.
    static PyObject** keys = [] {
      auto** k = new PyObject*[std::size(kNames)];
      for (std::size_t i = 0; i < std::size(kNames); ++i) k[i] = PyUnicode_InternFromString(kNames[i]);
      return k;
    }();
    // PyDict_SetItem takes its own references to key and value, so the caller's stay valid; a
    // failure is thrown as the pending Python error.
    auto put = [](PyObject* dict, PyObject* key, py::handle v) {
      if (PyDict_SetItem(dict, key, v.ptr()) != 0) throw py::error_already_set();
    };
    py::object check_cls = py::type::of<CheckResult>();
    py::list checks;
    for (py::handle ch : r.checks) {
      py::dict cd;
      // Only an exact CheckResult is read through its C++ fields. A profile's check may return
      // another type, and that one needs all four attributes, not just ok.
      if (py::type::handle_of(ch).is(check_cls)) {
        const auto& c = ch.cast<const CheckResult&>();
        put(cd.ptr(), keys[11], c.check_id);
        put(cd.ptr(), keys[12], c.version);
        put(cd.ptr(), keys[13], c.ok);
        put(cd.ptr(), keys[14], c.detail);
      } else {
        for (int i = 11; i < 15; ++i) put(cd.ptr(), keys[i], ch.attr(keys[i]));
      }
      checks.append(cd);
    }
    py::dict d;
    put(d.ptr(), keys[0], r.artifact_id);
    put(d.ptr(), keys[1], r.artifact_type);
    put(d.ptr(), keys[2], r.profile_version);
    put(d.ptr(), keys[3], r.input_digest);
    py::object value;
    const py::object* members[] = {&cache->pass, &cache->fail, &cache->waived, &cache->stale, &cache->blocked};
    // A cached member gives its stored value without a Python lookup. For any other object value
    // stays null, and its value attribute is read instead.
    for (int i = 0; i < 5; ++i)
      if (r.disposition.is(*members[i])) value = cache->values[i];
    put(d.ptr(), keys[4], value ? value : py::object(r.disposition.attr("value")));
    put(d.ptr(), keys[5], checks);
    put(d.ptr(), keys[6], vt::bind::list_copy(r.evidence_ids));
    put(d.ptr(), keys[7], r.approver);
    put(d.ptr(), keys[8], r.waiver);
    put(d.ptr(), keys[9], r.evaluated_at);
    put(d.ptr(), keys[10], r.expires_at);
    return d;
  },
  "The result as a JSON-ready dict: the disposition by value, checks as dicts.");

  // VeritanGateError(RuntimeError): carries the refused result.
  py::dict ns;
  // Set explicitly because type() would otherwise take the module name from whatever Python frame
  // is running the import.
  ns["__module__"] = py::str(kModule);
  ns["__doc__"] = py::str("A consequential action refused because a gate result blocks release.");
  py::object err_cls = py::module_::import("builtins").attr("type")(
      "VeritanGateError", vt::bind::error_bases(PyExc_RuntimeError), ns);
  py::cpp_function err_init(
                  [](py::object self, py::object result, py::object context) {
                    self.attr("result") = result;
                    py::dict ctx;
                    if (!context.is_none()) ctx = vt::bind::dict_copy(context);
                    self.attr("context") = ctx;
                    py::list parts;
                    // Only failed checks are named. If evidence and approval fail, the reason
                    // reads "baseline.evidence: evidence incomplete; baseline.approval: no
                    // approver".
                    for (py::handle ch : result.attr("checks"))
                      if (!truthy(ch.attr("ok")))
                        parts.append(py::str(ch.attr("check_id")) + py::str(": ") + py::str(ch.attr("detail")));
                    py::object value = result.attr("disposition").attr("value");
                    // A result blocked for want of a profile has no checks to list, so the
                    // disposition's value serves as the reason.
                    py::str reason = py::len(parts) ? py::str("; ").attr("join")(parts) : py::str(value);
                    py::str message = py::str("Veritan gate refused ") + py::str(result.attr("artifact_type")) +
                                      py::str(" ") + py::str(result.attr("artifact_id")) + py::str(" (") +
                                      py::str(value) + py::str("): ") + reason;
                    // BaseException's __new__ has already stored the raw constructor arguments in
                    // args; this call replaces them, so str() of the error gives the message.
                    py::module_::import("builtins").attr("RuntimeError").attr("__init__")(self, message);
                  },
                  py::name("init"), py::arg("self"), py::arg("result"), py::kw_only(),
                  py::arg("context") = py::none());
  // A builtin function does not bind to instances: wrap it as a method (named
  // apart from __init__, which pybind11 would treat as its own constructor).
  py::setattr(err_cls, "__init__", py::reinterpret_steal<py::object>(PyInstanceMethod_New(err_init.ptr())));
  m.attr("VeritanGateError") = err_cls;

  // Runs after the enums and classes are on the module, since it reads them from there. It is not
  // freed, so its Python references last as long as the process.
  cache = new Cache();
  {
    py::object d = m.attr("Disposition");
    cache->pass = d.attr("PASS");
    cache->fail = d.attr("FAIL");
    cache->waived = d.attr("WAIVED");
    cache->stale = d.attr("STALE");
    cache->blocked = d.attr("BLOCKED");
    cache->production = m.attr("GateMode").attr("PRODUCTION");
    // The same order as the members array in as_dict; if one changes without the other,
    // dispositions are written out under the wrong value.
    const py::object* members[] = {&cache->pass, &cache->fail, &cache->waived, &cache->stale, &cache->blocked};
    for (int i = 0; i < 5; ++i) cache->values[i] = members[i]->attr("value");
    cache->profile_cls = m.attr("VerificationProfile");
    cache->input_cls = m.attr("GateInput");
    py::object datetime = py::module_::import("datetime");
    // The bound method is taken at import, so replacing datetime.datetime later does not alter the
    // default clock. Pass now_fn to control the time.
    cache->now_fn = datetime.attr("datetime").attr("now");
    cache->utc = datetime.attr("timezone").attr("utc");
    cache->timedelta = datetime.attr("timedelta");
    cache->one = py::str("1");
    cache->na = py::str("n/a");
    cache->seconds = py::str("seconds");
    // These texts repeat those of the _baseline functions word for word, so a result reads the
    // same whichever path produced it.
    const char* ids[] = {"baseline.provenance", "baseline.secrets", "baseline.evidence", "baseline.approval",
                         "baseline.deterministic"};
    const char* good[] = {"provenance_ref present", "secrets/privacy scan clean", "evidence present", "approved",
                          "valid"};
    const char* bad[] = {"missing provenance", "secrets/privacy scan not clean", "evidence incomplete", "no approver",
                         "invalid"};
    for (int i = 0; i < 5; ++i) {
      cache->ids[i] = py::str(ids[i]);
      cache->ok_detail[i] = py::str(good[i]);
      cache->bad_detail[i] = py::str(bad[i]);
    }
  }

  py::class_<Gate> gate(m, "VeritanGate", "The release gate.");
  gate.def(py::init([](vt::bind::As<"Optional[core.verification.veritan_gate.GateMode]"> mode, vt::bind::As<"Optional[Callable[[], Any]]"> now_fn) {
             // An omitted mode means production, the one that blocks unknown artifact types. Each
             // gate gets its own empty profile dict, so registrations are not shared between
             // gates.
             return Gate{mode.is_none() ? cache->production : mode, now_fn, py::dict()};
           }),
           py::kw_only(), py::arg("mode") = py::none(), py::arg("now_fn") = py::none());
  gate.def_readonly("_mode", &Gate::mode);
  gate.def_readonly("_profiles", &Gate::profiles);
  // Gives back the caller's clock, or a new function wrapping the default one, so reading it
  // yields a callable in both cases.
  gate.def_property_readonly("_now", [](const Gate& g) -> py::object {
    if (!g.now.is_none()) return g.now;
    return py::cpp_function([] { return default_now(); });
  });
  // py::dict around an object that is already a dict refers to that same dict, so the write
  // reaches the gate. The key is read now: changing the profile's artifact_type later does not
  // move its entry.
  gate.def(
      "register_profile",
      [](Gate& g, vt::bind::As<"core.verification.veritan_gate.VerificationProfile"> profile) { py::dict(g.profiles)[profile.attr("artifact_type")] = profile; },
      py::arg("profile"),
      "Registers the profile for its artifact type, replacing the one it had.");
  gate.def("evaluate", &evaluate, py::arg("gi"), py::kw_only(), py::arg("waiver") = py::none(),
  "Runs the artifact type's profile on the input and returns the verdict; a waiver turns a failure into WAIVED.");
  gate.def("needs_reverification", &needs_reverification, py::arg("prior"), py::kw_only(), py::arg("current_digest"),
           py::arg("current_profile_version") = py::none(), py::arg("planned_release") = false,
           "Whether a prior result no longer holds: changed digest, changed profile version, expired, or a planned release without a pass.");
}
