// core.ai.flock_verifier: FlockVerifier.verify checks a finished swarm run's
// artifacts and merged output by the rules of vt::swarm::verify.
#include <pybind11/pybind11.h>

#include <vector>

#include "bind/module.hpp"
#include "core/ai/flock_review.hpp"

namespace py = pybind11;

namespace {

struct FlockVerifier {};

py::dict verify(py::object mode, py::object artifacts, py::object merged_output) {
  // Looked up on each call, so a failing import shows up here and not when this module loads.
  py::object analysis = py::module_::import("core.ai.zell_swarm_models").attr("SwarmExecutionMode").attr("ANALYSIS");
  const bool analysis_mode = mode.equal(analysis);
  // Kept in step with checks, one entry per artifact, because the report's indexes are used to
  // look up items below.
  std::vector<py::object> items;
  std::vector<vt::swarm::ArtifactCheck> checks;
  for (py::handle artifact : artifacts) {
    vt::swarm::ArtifactCheck c;
    // Uses Python's ==, so a str-based enum member equal to "completed" matches, while a plain
    // enum member does not.
    c.completed = py::object(artifact.attr("status")).equal(py::str("completed"));
    // evidence_refs is read just where the rules need it; outside analysis mode an artifact may
    // lack the attribute. An empty list counts as no evidence.
    if (c.completed && analysis_mode) c.has_evidence = py::bool_(artifact.attr("evidence_refs"));
    items.push_back(py::reinterpret_borrow<py::object>(artifact));
    checks.push_back(c);
  }
  // Needs a sized collection: a generator would survive the loop above but raise a TypeError here.
  const size_t count = py::len(artifacts);
  py::object merged_status = merged_output.attr("get")("status");
  // A missing status normally arrives as None, which does not equal "blocked".
  const bool blocked = merged_status.equal(py::str("blocked"));

  vt::swarm::VerifyReport report = vt::swarm::verify(analysis_mode, checks, blocked);
  py::list failed, missing;
  // In analysis mode, with artifact 0 completed without evidence and artifact 1 not completed,
  // failed gets the id of 1, missing gets the id of 0 and the status is "failed".
  for (size_t i : report.failed) failed.append(items[i].attr("artifact_id"));
  for (size_t i : report.missing_evidence) missing.append(items[i].attr("artifact_id"));
  py::dict out;
  out["status"] = report.status;
  out["mode"] = mode.attr("value");
  out["artifact_count"] = count;
  out["failed_artifact_ids"] = failed;
  out["missing_evidence_artifact_ids"] = missing;
  return out;
}

}  // namespace

PYBIND11_MODULE(flock_verifier, m) {
  vt::bind::install_common(m);
  m.doc() = "Rule-based check of a finished swarm run.";
  py::class_<FlockVerifier>(m, "FlockVerifier",
                            "Checks a swarm run's artifacts and merged output; holds no state, so one instance serves "
                            "any number of runs and threads.")
      .def(py::init<>())
      .def(
          "verify",
          [](FlockVerifier&, py::object mode, py::object artifacts, py::object merged_output) {
            return verify(std::move(mode), std::move(artifacts), std::move(merged_output));
          },
          py::kw_only(), py::arg("mode"), py::arg("artifacts"), py::arg("merged_output"),
          "A new report: \"failed\" when an artifact did not complete or the merge was blocked, else "
          "\"requires_review\" when (in analysis mode) a completed artifact cites no evidence, else \"passed\"; "
          "with the mode's value, the artifact count and the ids of both kinds.");
  m.attr("__all__") = py::list(py::make_tuple("FlockVerifier"));
}
