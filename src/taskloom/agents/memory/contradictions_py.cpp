// taskloom.agents.memory.contradictions: contradiction checks for knowledge
// graph writes (what counts as one, and what each policy does, is in
// contradictions.hpp).
//
//   found = check_and_flag(kg, "Acme", "entity.status", "closed", md, threshold=0.85)
//   resolution = resolve_contradiction(found, policy=ConflictPolicy.SUPERSEDE, metadata=md, kgraph=kg)
//   if resolution.proceed: ...
//
// Both add their flags to the caller's own metadata map.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "bind/enums.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "taskloom/agents/memory/contradictions.hpp"
#include "taskloom/kgraph/provider_py.hpp"

namespace py = pybind11;
namespace cd = vt::taskloom::contradictions;
namespace tpy = vt::taskloom::pyb;

namespace {

// Holds the same three values as cd::Resolution, copied over at the end of resolve_contradiction,
// so the Python class is bound to a type of this module and not to the core struct.
struct PyResolution {
  bool proceed = true;
  std::vector<std::string> superseded_ids;
  std::string action_taken;
};

// None becomes an empty object, so the core code has a map to put its flags in; write_back then
// drops them, as there is no caller's map to receive them.
vt::json::Value metadata_json(py::handle metadata) {
  if (metadata.is_none()) return vt::json::Value::object();
  if (!tpy::is_mapping(metadata)) throw py::type_error("metadata must be a mapping");
  return tpy::to_json_lenient(metadata);
}

// Keys the check or the resolution added or changed go back into the
// caller's map, which the caller then writes with the fact.
void write_back(py::handle metadata, const vt::json::Value& before, const vt::json::Value& after) {
  if (metadata.is_none()) return;
  for (const auto& [key, value] : after.items()) {
    // Sets only new or changed keys, so the caller's other values remain the original Python
    // objects and are not replaced by their JSON conversions. With {"a": 1} before and {"a": 1,
    // "contradicts_fact_ids": ["f1"]} after, only the second key is assigned. A key missing from
    // `after` would not be deleted.
    auto it = before.find(key);
    if (it == before.end() || *it != value) metadata[py::str(key)] = vt::bind::to_py(value);
  }
}

}  // namespace

PYBIND11_MODULE(contradictions, m) {
  vt::bind::install_common(m);
  // A failure to import the factory surfaces when this module is loaded, not at the first call.
  py::module_::import("taskloom.kgraph.factory");
  m.doc() = "Contradiction checks and conflict policies for knowledge graph writes.";

  // Captured by the resolve_contradiction binding to convert its argument, and also the source of
  // that function's default, so it must be created before both.
  auto policy = vt::bind::StrEnum<cd::ConflictPolicy>::create(
      m, {.doc = "What a write that contradicts stored facts does: supersede them, keep both (log only), or be "
                 "rejected."});

  py::class_<PyResolution> resolution(m, "ContradictionResolution", "The outcome of a conflict policy.");
  resolution.def(py::init([](bool proceed, std::vector<std::string> ids, std::string action) {
                   return PyResolution{proceed, std::move(ids), std::move(action)};
                 }),
                 py::kw_only(), py::arg("proceed"), py::arg("superseded_ids"), py::arg("action_taken"));
  vt::bind::def_record(resolution, {.frozen = false, .dict_methods = {"to_dict"}},
                       vt::bind::field("proceed", &PyResolution::proceed),
                       vt::bind::field("superseded_ids", &PyResolution::superseded_ids),
                       vt::bind::field("action_taken", &PyResolution::action_taken));

  m.def(
      "check_and_flag",
      [](py::object kgraph, const std::string& subject, const std::string& predicate, const std::string& obj,
         py::object metadata, double threshold) {
        auto provider = vt::taskloom::kgraph::pyb::kgraph_from_py(kgraph);
        // `before` stays as the snapshot for write_back to compare with, while the check changes
        // only the copy `md`.
        const vt::json::Value before = metadata_json(metadata);
        vt::json::Value md = before;
        // The embedding and the provider query run with the GIL released, so the lambda uses only
        // C++ values converted beforehand. write_back and the list building touch Python objects
        // and must stay outside it. If the check throws, write_back is not reached and the
        // caller's map keeps its contents.
        auto found = vt::bind::without_gil(
            [&] { return cd::check_and_flag(*provider, subject, predicate, obj, md, threshold); });
        write_back(metadata, before, md);
        py::list out;
        for (const auto& c : found) out.append(vt::bind::to_py(c.to_json()));
        return out;
      },
      py::arg("kgraph"), py::arg("subject"), py::arg("predicate"), py::arg("obj"), py::arg("metadata"),
      py::kw_only(), py::arg("threshold") = 0.85,
      "The stored facts the new fact contradicts (a list of maps, empty when none); flags the metadata.");

  m.def(
      "resolve_contradiction",
      [policy](py::object contradictions, py::object policy_value, py::object metadata, py::object) {
        cd::ConflictPolicy p = policy.from_py(policy_value);
        std::vector<cd::Contradiction> list;
        // None counts as an empty list, which gives action_taken "none" and proceed true. The
        // items have the shape check_and_flag returns; from_json throws a TypeError for one that
        // does not convert to a mapping.
        if (!contradictions.is_none())
          for (py::handle c : contradictions) list.push_back(cd::Contradiction::from_json(tpy::to_json_lenient(c)));
        const vt::json::Value before = metadata_json(metadata);
        vt::json::Value md = before;
        // Keeps the GIL, since this step only builds strings and lists in memory.
        cd::Resolution r = cd::resolve_contradiction(list, p, md);
        write_back(metadata, before, md);
        return PyResolution{r.proceed, r.superseded_ids, r.action_taken};
      },
      py::arg("contradictions"), py::kw_only(), py::arg("policy") = policy.to_py(cd::ConflictPolicy::Supersede),
      py::arg("metadata") = py::none(), py::arg("kgraph") = py::none(),
      "Applies the policy. Superseded facts are retired by the provider when the new fact is written with "
      "them under 'supersedes_fact_ids', so nothing is lost when the write fails.");
}
