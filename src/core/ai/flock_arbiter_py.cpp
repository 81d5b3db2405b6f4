// core.ai.flock_arbiter: FlockArbiter.merge turns a swarm run's artifacts and
// votes into one merged output map. The policy is vt::swarm::merge; this
// file reads the host's records and hands their content on unchanged.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "bind/module.hpp"
#include "core/ai/flock_review.hpp"

namespace py = pybind11;

namespace {

// Stateless handle for Python: the bound method ignores its instance and forwards the three
// arguments to the free function merge below.
struct FlockArbiter {};

// Uses Python's ==, so a str-based enum member whose value is "completed" matches as well as the
// plain string.
bool is_completed(py::handle status) { return status.equal(py::str("completed")); }

py::dict merge(py::object artifacts, py::object votes, py::object strategy) {
  // Snapshots: each sequence is iterated once, and nothing is held by reference.
  py::list blocking;
  // The flag is read by Python truthiness, and the list keeps each blocking vote alive and in
  // input order.
  for (py::handle vote : votes)
    if (py::bool_(vote.attr("blocking"))) blocking.append(vote);
  // Parallel vectors: index i means the same artifact in items, completed and confidence.
  std::vector<py::object> items;
  std::vector<bool> completed;
  for (py::handle artifact : artifacts) {
    // Takes an own reference, since an artifact yielded by a generator could otherwise die once
    // the loop advances.
    items.push_back(py::reinterpret_borrow<py::object>(artifact));
    completed.push_back(is_completed(artifact.attr("status")));
  }
  // Converted before the blocked return, so a strategy whose str() raises fails the call either
  // way.
  const std::string strategy_text = py::str(strategy).cast<std::string>();

  py::dict out;
  // A block wins over everything: no confidence, role_id or content is read.
  if (py::len(blocking) > 0) {
    py::list dumped;
    for (py::handle vote : blocking) dumped.append(vote.attr("model_dump")(py::arg("mode") = "json"));
    out["status"] = "blocked";
    out["sections"] = py::dict();
    out["blocking_votes"] = dumped;
    return out;
  }
  // Only completed artifacts under "best_confidence" have their confidence read; others stay 0.0.
  // With completed, failed, completed at 0.4, 0.9, 0.7 this gives 0.4, 0.0, 0.7.
  std::vector<double> confidence(items.size(), 0.0);
  if (strategy_text == "best_confidence")
    for (size_t i = 0; i < items.size(); ++i)
      if (completed[i]) confidence[i] = items[i].attr("confidence").cast<double>();

  // False is fixed because blocking votes have already returned above.
  vt::swarm::MergeDecision decision = vt::swarm::merge(completed, confidence, false, strategy_text);
  py::dict sections;
  // The decision holds indexes into items. If two chosen artifacts share a role_id, the later one
  // replaces the earlier.
  for (size_t i : decision.sections) sections[items[i].attr("role_id")] = items[i].attr("content");
  out["status"] = decision.status;
  out["sections"] = sections;
  return out;
}

}  // namespace

PYBIND11_MODULE(flock_arbiter, m) {
  vt::bind::install_common(m);
  m.doc() = "Deterministic merge policy of a swarm run.";
  py::class_<FlockArbiter>(m, "FlockArbiter",
                           "Merges a swarm run's artifacts into one output; holds no state, so one instance serves "
                           "any number of runs and threads.")
      .def(py::init<>())
      .def(
          "merge",
          [](FlockArbiter&, py::object artifacts, py::object votes, py::object strategy) {
            return merge(std::move(artifacts), std::move(votes), std::move(strategy));
          },
          py::kw_only(), py::arg("artifacts"), py::arg("votes") = py::tuple(), py::arg("strategy") = "section_merge",
          "A new map: \"blocked\" with the blocking votes' JSON maps when any vote blocks; otherwise \"merged\" "
          "with the completed artifacts' content by role id (\"best_confidence\": only the most confident one), or "
          "\"empty\" when none completed.");
  // The tuple keeps the name whole; a list built from the bare string would hold single letters.
  m.attr("__all__") = py::list(py::make_tuple("FlockArbiter"));
}
