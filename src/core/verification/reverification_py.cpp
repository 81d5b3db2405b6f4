// core.verification.reverification: deployed artifacts tracked at a
// benchmark version and verified again when the benchmark moves.
#include <pybind11/pybind11.h>

#include "bind/annotated.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/pylog.hpp"
#include "bind/records.hpp"

namespace py = pybind11;

namespace {
// Built on first use and not deleted, so no destructor runs for it at process exit, when the
// interpreter may already be gone.
const vt::bind::PyLogger& log() {
  static const auto* l = new vt::bind::PyLogger("core.verification.reverification");
  return *l;
}
// The kinds the fields hold, as a type checker reads them.
using Str = vt::bind::As<"str">;
using Bool = vt::bind::As<"bool">;
// Mutable on purpose of the registry: set_current_benchmark rewrites benchmark_version in place,
// while baseline_passed keeps the verdict taken at registration.
struct Tracked {
  Str artifact_id, benchmark_version;
  Bool baseline_passed;
  Str provenance;
};
struct Regression {
  Str artifact_id, benchmark_version;
  Bool was_passing, now_passing;
};
// artifacts maps an artifact id to its TrackedArtifact. A dict keeps insertion order, so
// reverify_all reports in order of first registration.
struct Registry {
  py::object verifier;
  py::dict artifacts;
};
// PyObject_IsTrue returns -1 with a Python error set when the object's own truth test raises;
// without the check that would read as true.
bool truthy(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}
// Returns the tracked record itself, not a copy, so an attribute set on the result changes what
// the registry holds. An unknown id raises KeyError carrying the id, as a plain dict lookup would.
py::object lookup(Registry& r, py::object id) {
  if (!r.artifacts.contains(id)) {
    PyErr_SetObject(PyExc_KeyError, id.ptr());
    throw py::error_already_set();
  }
  return r.artifacts[id];
}
}  // namespace

PYBIND11_MODULE(reverification, m) {
  vt::bind::install_common(m);
  m.doc() = "Re-verification of deployed artifacts against moving benchmarks.";
  py::class_<Tracked> tracked(m, "TrackedArtifact", "One tracked artifact.");
  tracked.def(py::init([](Str a, Str b, Bool c, Str d) { return Tracked{a, b, c, d}; }),
              py::arg("artifact_id"), py::arg("benchmark_version"), py::arg("baseline_passed"),
              py::arg("provenance") = "");
  vt::bind::def_record(tracked, {.frozen = false}, vt::bind::field("artifact_id", &Tracked::artifact_id),
                       vt::bind::field("benchmark_version", &Tracked::benchmark_version),
                       vt::bind::field("baseline_passed", &Tracked::baseline_passed),
                       vt::bind::field("provenance", &Tracked::provenance));
  py::class_<Regression> reg(m, "RegressionResult", "The outcome of re-verifying one artifact.");
  reg.def(py::init([](Str a, Str b, Bool c, Bool d) { return Regression{a, b, c, d}; }),
          py::arg("artifact_id"), py::arg("benchmark_version"), py::arg("was_passing"), py::arg("now_passing"));
  vt::bind::def_record(reg, {.frozen = true}, vt::bind::field("artifact_id", &Regression::artifact_id),
                       vt::bind::field("benchmark_version", &Regression::benchmark_version),
                       vt::bind::field("was_passing", &Regression::was_passing),
                       vt::bind::field("now_passing", &Regression::now_passing));
  // Computed on each read from the two flags. Passing then failing is True; failing then failing
  // is False, so an artifact with a failed baseline cannot regress.
  reg.def_property_readonly("regressed",
                            [](const Regression& r) { return truthy(r.was_passing) && !truthy(r.now_passing); });

  py::object tracked_cls = tracked, reg_cls = reg;
  py::class_<Registry> cls(m, "ReverificationRegistry", "Tracks artifacts and re-verifies them.");
  cls.def(py::init([](vt::bind::As<"Callable[[str, str], bool]"> verifier) { return Registry{verifier, py::dict()}; }),
          py::arg("verifier"));
  cls.def(
      "register",
      [tracked_cls](Registry& r, vt::bind::As<"str"> id, vt::bind::As<"str"> version, vt::bind::As<"str"> provenance) {
        // The verifier runs before the dict is touched, so if it raises, a record already held
        // under this id stays as it was. A failing baseline is tracked too.
        py::object baseline = vt::bind::call_python(r.verifier, py::make_tuple(id, version));
        py::object rec = tracked_cls(id, version, baseline, provenance);
        // Registering an id again replaces its record, and with it the baseline later runs are
        // compared to.
        r.artifacts[id] = rec;
        return rec;
      },
      py::arg("artifact_id"), py::arg("benchmark_version"), py::arg("provenance") = "",
      "Verifies the artifact against the benchmark now and tracks it with that baseline.");
  // Only the version changes here: the verifier is not called and the baseline stays, so the next
  // reverify compares the new version with the old baseline.
  cls.def(
      "set_current_benchmark",
      [](Registry& r, vt::bind::As<"str"> id, vt::bind::As<"str"> version) { lookup(r, id).attr("benchmark_version") = version; },
      py::arg("artifact_id"), py::arg("benchmark_version"),
      "Moves a tracked artifact to a new benchmark version; KeyError when it is not tracked.");
  auto reverify = [reg_cls](Registry& r, vt::bind::As<"str"> id) {
    py::object rec = lookup(r, id);
    // Read once before the verifier runs, so the verdict, the result and the log message all name
    // the same version.
    py::object version = rec.attr("benchmark_version");
    py::object now = vt::bind::call_python(r.verifier, py::make_tuple(id, version));
    // The new verdict goes into the result only. The record's baseline is not updated, so a
    // lasting failure is reported as a regression on every run.
    py::object res = reg_cls(id, version, rec.attr("baseline_passed"), now);
    if (res.attr("regressed").cast<bool>())
      log().log(vt::bind::PyLogger::kWarning, "re-verification regression: %s failed benchmark %s (passed at baseline)",
                py::handle(), id, version);
    return res;
  };
  cls.def("reverify", reverify, py::arg("artifact_id"),
      "Verifies the tracked artifact again against its current benchmark; the comparison with its baseline.");
  cls.def("reverify_all", [reverify](Registry& r) {
    py::list out;
    // The ids are copied first because the verifier is Python code that may register artifacts
    // during the loop, and a dict that changes size while iterated raises RuntimeError. Ids added
    // meanwhile wait for the next call.
    py::list ids(r.artifacts.attr("keys")());
    for (py::handle id : ids) {
      // An exception from one artifact ends the whole run, and the regressions gathered so far are
      // not returned.
      py::object res = reverify(r, py::reinterpret_borrow<py::object>(id));
      if (res.attr("regressed").cast<bool>()) out.append(res);
    }
    return out;
  },
  "Re-verifies every tracked artifact; the regressions only.");
}
