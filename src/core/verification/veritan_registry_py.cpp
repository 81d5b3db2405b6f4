// core.verification.veritan_registry: the artifact-type inventory of the
// release gate (profiles, producing services, wiring), waivers that apply
// only while valid, and best-effort recording of gate results.
#include <pybind11/pybind11.h>

#include "bind/annotated.hpp"
#include "bind/gil.hpp"
#include "bind/copies.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/pylog.hpp"
#include "bind/records.hpp"

namespace py = pybind11;

namespace {

// Builds the Python module that holds the gate's default profiles, its service tables, the Waiver
// record and the steps around a gate run. build_gate fills a new VeritanGate from the profile
// table, apply_gate turns a waiver into a token only if it validates and then calls evaluate, and
// persist_gate_result hands the outcome to a recorder. The default profiles are read back as a
// module attribute at call time, so rebinding DEFAULT_PROFILES in Python changes later lookups.
constexpr const char* kModule = "core.verification.veritan_registry";
// The logger is allocated once and never deleted, so no destructor for it runs while the process
// exits.
const vt::bind::PyLogger& log() {
  static const auto* l = new vt::bind::PyLogger(kModule);
  return *l;
}

// The fields stay Python objects. expires_at is ISO 8601 text or None and is parsed only by
// waiver_valid, so a malformed date is accepted at construction and surfaces at the check.
struct Waiver {
  py::object token, scope, reason, approver, expires_at;
};

py::object gate_mod() { return py::module_::import("core.verification.veritan_gate"); }
// The import sits inside the function because this module is still being initialised when its
// bindings are set up; the callers below run later, when it has loaded.
py::object mod() {
  static vt::bind::Lazy<py::object> m;
  return m.get([] { return py::module_::import(kModule); });
}

// PyObject_IsTrue returns -1 when __bool__ or __len__ raises. Reading that as true would leave a
// Python error pending, so it is thrown instead.
bool truthy(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// Dicts are accepted without an import; other types go through isinstance, so classes registered
// with collections.abc.Mapping count too.
bool is_mapping(py::handle v) {
  if (PyDict_Check(v.ptr())) return true;
  return py::isinstance(v, py::module_::import("collections.abc").attr("Mapping"));
}

// Works on a copy, so overrides never reach DEFAULT_PROFILES. An override replaces the whole
// profile under its key and a new key adds a type: with {"model": p} the other ten defaults stay.
py::dict profile_table(py::object overrides) {
  py::dict table = vt::bind::dict_copy(mod().attr("DEFAULT_PROFILES"));
  if (!overrides.is_none()) {
    if (!is_mapping(overrides)) throw py::type_error("overrides must be a mapping of artifact type to profile");
    // The keys are put in a list first, since overrides[key] may run Python code that changes the
    // mapping during the walk.
    for (py::handle key : py::list(overrides.attr("keys")())) table[key] = overrides[key];
  }
  return table;
}

py::object utc_now() {
  static vt::bind::Lazy<py::object> now, utc;
  py::object& now_fn = now.get([] { return py::module_::import("datetime").attr("datetime").attr("now"); });
  return now_fn(utc.get([] { return py::module_::import("datetime").attr("timezone").attr("utc"); }));
}

// The approver is checked first, so an unauthorized waiver returns false without its date being
// parsed. No expiry means no time limit. Malformed text makes fromisoformat raise, which reaches
// the caller rather than counting as invalid.
bool waiver_valid(const Waiver& w, py::object now, py::object approvers) {
  if (!approvers.contains(w.approver)) return false;
  if (w.expires_at.is_none()) return true;
  py::object when = py::module_::import("datetime").attr("datetime").attr("fromisoformat")(w.expires_at);
  // The test is strict: a waiver expiring at 12:00:00 holds at 11:59:59 but not at 12:00:00.
  // Ordering a naive datetime against an aware one raises TypeError, which arrives here as a null
  // result.
  PyObject* lt = PyObject_RichCompare(now.ptr(), when.ptr(), Py_LT);
  if (!lt) throw py::error_already_set();
  const int t = PyObject_IsTrue(lt);
  // Released before t is checked, so the reference is dropped on the error path as well.
  Py_DECREF(lt);
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// Returns what the recorder returns, or None without one. Attributes read above the try raise to
// the caller when the result lacks them; from the try onwards, ordinary errors become a warning
// and None.
py::object persist(py::object kg, py::object result, py::object release_id, py::object scope_kwargs) {
  if (kg.is_none()) return py::none();
  py::list failed;
  for (py::handle ch : result.attr("checks"))
    if (!truthy(ch.attr("ok"))) failed.append(ch.attr("check_id"));
  py::object disp = result.attr("disposition").attr("value");
  auto or_empty = [](py::object v) -> py::object {
    if (v.is_none()) return py::str("");
    return v;
  };
  py::dict meta;
  meta["disposition"] = disp;
  // Stored as the words True and False, not as a bool, so a reader must compare text:
  // bool("False") is true in Python.
  meta["blocks_release"] = py::str(truthy(result.attr("blocks_release")()) ? "True" : "False");
  py::object pv = result.attr("profile_version");
  // Any falsy version, such as 0, becomes empty text here, whereas or_empty replaces only None.
  meta["profile_version"] = (pv.is_none() || !truthy(pv)) ? py::str("") : pv;
  meta["input_digest"] = result.attr("input_digest");
  // Failed checks c1 and c3 give "c1,c3", and no failures give an empty string. join accepts only
  // strings, so the check ids must be text.
  meta["failed_check_ids"] = py::str(",").attr("join")(failed);
  meta["waiver"] = or_empty(result.attr("waiver"));
  meta["evaluated_at"] = or_empty(result.attr("evaluated_at"));
  meta["expires_at"] = or_empty(result.attr("expires_at"));
  py::str type(result.attr("artifact_type")), id(result.attr("artifact_id"));
  // Type model and id m7 give veritan_gate:model:m7. Nothing from the run itself enters the id, so
  // two evaluations of one artifact are recorded under the same one.
  py::str artifact = py::str("veritan_gate:") + type + py::str(":") + id;
  try {
    py::dict kwargs;
    kwargs["artifact_type"] = py::str("veritan_gate_result");
    kwargs["name"] = py::str("Veritan gate ") + type + py::str(" ") + id;
    kwargs["description"] = py::str("Veritan gate disposition ") + py::str(disp);
    kwargs["status"] = disp;
    kwargs["release_id"] = release_id;
    kwargs["related_refs"] = vt::bind::list_copy(result.attr("evidence_ids"));
    kwargs["metadata"] = meta;
    py::object extra_pairs = py::none();
    if (!scope_kwargs.is_none() && truthy(scope_kwargs)) {
      // Thrown inside the try, so it ends in the second handler as a warning and None.
      if (!is_mapping(scope_kwargs)) throw py::type_error("scope_kwargs must be a mapping");
      for (py::handle key : py::list(scope_kwargs.attr("keys")())) {
        // artifact_id is refused along with the keys already set, because the id is passed as the
        // first positional argument. The check also keeps a scope from replacing status or
        // metadata.
        if (kwargs.contains(key) || py::str(key).equal(py::str("artifact_id")))
          throw py::type_error("record_artifact_provenance() got multiple values for keyword argument " +
                               py::repr(key).cast<std::string>());
        kwargs[key] = scope_kwargs[key];
      }
    }
    py::object fn = kg.attr("record_artifact_provenance");
    return vt::bind::call_python(fn, py::make_tuple(artifact), kwargs);
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they are rethrown rather
    // than logged away.
    if (!PyErr_GivenExceptionMatches(e.type().ptr(), PyExc_Exception)) throw;
    py::object exc = e.value();
    log().log(vt::bind::PyLogger::kWarning, "failed to persist Veritan gate result (non-fatal)", exc);
    return py::none();
  } catch (py::builtin_exception& e) {
    // Our own refusals (a scope key given twice, a scope that is no map) as
    // the Python error the recorder call would have raised.
    e.set_error();
    // set_error has just made the Python error pending; this constructor fetches and clears it, so
    // None is returned with no error left set.
    py::error_already_set err;
    log().log(vt::bind::PyLogger::kWarning, "failed to persist Veritan gate result (non-fatal)", err.value());
    return py::none();
  }
}

}  // namespace

PYBIND11_MODULE(veritan_registry, m) {
  vt::bind::install_common(m);
  m.doc() = "The release gate's artifact-type registry, waivers and gate-result persistence.";
  // Needed first: VerificationProfile builds the default table below, and GateMode.PRODUCTION
  // becomes build_gate's default mode, evaluated once at import.
  py::object gate = gate_mod();
  py::object profile_cls = gate.attr("VerificationProfile");
  py::object frozenset = py::module_::import("builtins").attr("frozenset");

  py::list types;
  for (const char* t : {"presentation", "document", "diagram", "video", "software", "data", "model", "tool", "deployment"})
    types.append(py::str(t));
  m.attr("ARTIFACT_TYPES") = frozenset(types);
  // Absent from ARTIFACT_TYPES yet given profiles below, so profile_for and build_gate know these
  // two as well.
  m.attr("_INTERNAL_TYPES") = frozenset(py::make_tuple("delivery_wave", "wave_verification"));
  const double day = 86400.0;
  m.attr("_DAY") = py::float_(day);
  py::dict profiles;
  // Lifetimes in days, stored as seconds: 14 becomes 1209600.0. A 0 marks a type without a
  // lifetime and becomes None, not a zero-length one.
  const std::pair<const char*, int> ttl[] = {{"presentation", 30}, {"document", 30}, {"diagram", 30}, {"video", 30},
                                             {"software", 14},     {"data", 14},     {"model", 7},    {"tool", 14},
                                             {"deployment", 7},    {"delivery_wave", 0}, {"wave_verification", 0}};
  for (const auto& [type, days] : ttl)
    profiles[type] = profile_cls(py::str(type), py::str("1"), py::tuple(),
                                 days ? py::object(py::float_(days * day)) : py::object(py::none()));
  m.attr("DEFAULT_PROFILES") = profiles;

  py::dict producing;
  // The paths are also the entries of the wired set and the keys of the allowlist below, so
  // renaming one means changing it in both places.
  const std::pair<const char*, const char*> services[] = {
      {"software", "capabilities/development/zell_development_service"},
      {"tool", "core/tool_generation/service"},
      {"presentation", "core/presentation/deck_service"},
      {"document", "capabilities/whitepaper/zell_whitepaper_service"},
      {"diagram", "capabilities/diagram/zell_diagram_service"},
      {"video", "capabilities/video/zell_video_service"},
      {"data", "capabilities/synthetic_data/zell_synthetic_data_service"},
      {"model", "capabilities/synthetic_data/zell_sdg_studio_service"},
      {"deployment", "deploy/"}};
  for (const auto& [t, s] : services) producing[t] = py::str(s);
  m.attr("PRODUCING_SERVICES") = producing;
  // This set and the allowlist split the producing services without overlap: two are wired and
  // seven carry a reason, nine in all. A path moved in here should leave the allowlist.
  m.attr("VERITAN_WIRED_MODULES") = frozenset(py::make_tuple("capabilities/development/zell_development_service",
                                                             "capabilities/synthetic_data/zell_sdg_studio_service"));
  py::dict allow;
  const std::pair<const char*, const char*> reasons[] = {
      {"core/tool_generation/service", "has #213 construction governor; release gate pending"},
      {"core/presentation/deck_service", "gate rollout pending"},
      {"capabilities/whitepaper/zell_whitepaper_service", "gate rollout pending"},
      {"capabilities/diagram/zell_diagram_service", "gate rollout pending"},
      {"capabilities/video/zell_video_service", "gate rollout pending"},
      {"capabilities/synthetic_data/zell_synthetic_data_service", "gate rollout pending"},
      {"deploy/", "no standalone offline release service; live deploy/release is infra-gated"}};
  for (const auto& [s, r] : reasons) allow[s] = py::str(r);
  m.attr("VERITAN_WIRING_ALLOWLIST") = allow;

  py::class_<Waiver> w(m, "Waiver", "An approved, scoped, time-bounded exception to a failing gate.");
  w.def(py::init([](vt::bind::As<"str"> a, vt::bind::As<"str"> b, vt::bind::As<"str"> c, vt::bind::As<"str"> d, vt::bind::As<"Optional[str]"> e) { return Waiver{a, b, c, d, e}; }),
        py::arg("token"), py::arg("scope"), py::arg("reason"), py::arg("approver"), py::arg("expires_at") = py::none());
  vt::bind::def_record(w, {.frozen = true, .dict_methods = {}}, vt::bind::field("token", &Waiver::token),
                       vt::bind::field("scope", &Waiver::scope), vt::bind::field("reason", &Waiver::reason),
                       vt::bind::field("approver", &Waiver::approver),
                       vt::bind::field("expires_at", &Waiver::expires_at));
  // expires_at is included even when it is None, so the dict has the same five keys for each
  // waiver.
  w.def("as_dict", [](const Waiver& x) {
    py::dict d;
    d["token"] = x.token;
    d["scope"] = x.scope;
    d["reason"] = x.reason;
    d["approver"] = x.approver;
    d["expires_at"] = x.expires_at;
    return d;
  },
  "The waiver as a dict.");
  w.def(
      "is_valid",
      [](const Waiver& x, vt::bind::As<"datetime.datetime"> now, vt::bind::As<"Optional[Iterable[str]]"> approvers) {
        // Without approvers the empty set makes the check fail for whatever waiver is given, so a
        // caller must name who may approve.
        return waiver_valid(x, now, approvers.is_none() ? py::object(py::set()) : approvers);
      },
      py::kw_only(), py::arg("now"), py::arg("authorized_approvers") = py::none(),
      "Whether the waiver holds at now: its approver is one of the authorized approvers and it has not expired.");

  m.def(
      "profile_for",
      [](vt::bind::As<"str"> artifact_type, vt::bind::As<"Optional[dict[str, core.verification.veritan_gate.VerificationProfile]]"> overrides) {
        py::dict table = profile_table(overrides);
        // The key must match exactly: "model" is found, "Model" is not unless an override adds it.
        if (!table.contains(artifact_type)) {
          py::str msg = py::str("no Veritan verification profile registered for ") + py::repr(artifact_type);
          PyErr_SetObject(PyExc_KeyError, msg.ptr());
          throw py::error_already_set();
        }
        return py::object(table[artifact_type]);
      },
      py::arg("artifact_type"), py::kw_only(), py::arg("overrides") = py::none(),
      "The verification profile of the artifact type: its override, else the default one; KeyError when there is none.");
  m.def(
      "build_gate",
      [](vt::bind::As<"core.verification.veritan_gate.GateMode"> mode, vt::bind::As<"Optional[dict[str, core.verification.veritan_gate.VerificationProfile]]"> overrides, vt::bind::As<"Optional[Callable[[], Any]]"> now_fn) {
        static vt::bind::Lazy<py::object> gate_cls;
        py::object g = gate_cls.get([] { return gate_mod().attr("VeritanGate"); })(py::arg("mode") = mode,
                                                                                  py::arg("now_fn") = now_fn);
        // The gate files each profile under the profile's own type, later ones
        // replacing earlier ones: what register_profile does, without a call each.
        py::dict filed = g.attr("_profiles");
        // Without overrides the defaults are only read, so the copy that profile_table makes is
        // not needed.
        py::dict table = overrides.is_none() ? py::dict(mod().attr("DEFAULT_PROFILES")) : profile_table(overrides);
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        // PyDict_Next lends its references and requires that the table keep its size during the
        // walk; the writes go to filed.
        while (PyDict_Next(table.ptr(), &pos, &key, &value)) {
          py::handle p(value);
          // If overrides map "model" to a profile whose own type is "data", it comes after the
          // default data profile, replaces it, and this loop files nothing under "model".
          filed[p.attr("artifact_type")] = p;
        }
        return g;
      },
      py::kw_only(), py::arg("mode") = gate.attr("GateMode").attr("PRODUCTION"), py::arg("overrides") = py::none(),
      py::arg("now_fn") = py::none(),
      "A VeritanGate in the mode with one profile per known artifact type.");
  m.def(
      "apply_gate",
      [](vt::bind::As<"core.verification.veritan_gate.VeritanGate"> g, vt::bind::As<"core.verification.veritan_gate.GateInput"> gi, vt::bind::As<"Optional[core.verification.veritan_registry.Waiver]"> waiver, vt::bind::As<"Optional[Iterable[str]]"> approvers, vt::bind::As<"Optional[Callable[[], Any]]"> now_fn) {
        // The clock is read even without a waiver, so a now_fn that raises ends the call in either
        // case.
        py::object now = now_fn.is_none() ? utc_now() : vt::bind::call_python(now_fn, py::tuple());
        py::object token = py::none();
        if (!waiver.is_none()) {
          // An error raised by the check, such as an unparsable expiry, leaves this function
          // before the gate is evaluated.
          py::object valid = waiver.attr("is_valid")(py::arg("now") = now,
                                                     py::arg("authorized_approvers") =
                                                         approvers.is_none() ? py::object(py::set()) : approvers);
          if (truthy(valid)) {
            token = waiver.attr("token");
          } else {
            // A refused waiver does not stop the run: token stays None and the gate is evaluated
            // as if none had been given.
            log().log(vt::bind::PyLogger::kWarning,
                      "Veritan waiver %s for %s not applied (expired or unauthorized approver)", py::handle(),
                      waiver.attr("token"), gi.attr("artifact_type"));
          }
        }
        // The gate receives the token or None, not the Waiver, so validity has to be settled
        // before this call.
        return g.attr("evaluate")(gi, py::arg("waiver") = token);
      },
      py::arg("gate"), py::arg("gi"), py::kw_only(), py::arg("waiver") = py::none(),
      py::arg("authorized_approvers") = py::none(), py::arg("now_fn") = py::none(),
      "Evaluates the input on the gate, passing the waiver's token only when the waiver is still valid.");
  m.def("persist_gate_result", &persist, py::arg("kg"), py::arg("result"), py::kw_only(),
        py::arg("release_id") = py::none(), py::arg("scope_kwargs") = py::none(),
        "Records a gate result as artifact provenance in the knowledge graph; best effort (None on failure).");
}
