// core.tool_generation.refinement.models: the records of request refinement
// (aspects, capabilities, data-source schemas, plan steps and plans).
//
//   plan = ExecutionPlan(steps=[PlanStep(id="s1", capability="search", params={}, depends_on=[])])
//   plan.topological_order()      # steps, dependencies first; ValueError on a cycle
#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "bind/convert.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "bind/annotated.hpp"

namespace py = pybind11;

namespace {

// Keeps the data of request refinement as plain structs of Python objects and exposes them to
// Python as records built from keyword arguments. The constructors turn an omitted collection into
// a new empty one, so the code that walks the records can iterate without testing for None.
// Capabilities and schemas feed parameter derivation and plan assembly, which yields an
// ExecutionPlan of PlanSteps. The links between steps are plain ids, resolved and checked only
// when topological_order runs, not when a step or plan is built.
struct RequestAspects {
  // The matcher builds its cache key from operations and data_sources, and derive_params starts
  // its parameter map from entities.
  py::object data_sources, operations, entities, raw;
};
struct Capability {
  py::object id, operations, required_params;
};
struct DataSchema {
  // An empty rbac_scope does not mean no access: when roles are given, get_schema then takes
  // fields as the declared scope and cuts that down.
  py::object source, fields, rbac_scope;
};
struct PlanStep {
  // depends_on holds the ids of other steps, and their position in the plan does not matter: a
  // step may name one that comes later.
  py::object id, capability, params, depends_on;
};
struct ExecutionPlan {
  py::object steps;
};

// None becomes a new empty list, so a step whose depends_on was later set to None still counts as
// having no dependencies.
py::list list_of(py::object v) { return v.is_none() ? py::list() : vt::bind::list_copy(v); }

// Kahn's algorithm, ties broken by plan order.
py::list topological_order(const ExecutionPlan& plan) {
  // A value that is already a list is used as it stands, another iterable is read into a new list,
  // and None raises TypeError.
  py::list steps(plan.steps);
  std::vector<py::object> nodes;
  std::unordered_map<std::string, std::size_t> index;
  for (py::handle s : steps) {
    // Ids are compared in their str() form, so the ids 1 and "1" count as duplicates, and a
    // dependency given as 1 finds the step "1".
    std::string id = py::str(s.attr("id"));
    // A repeated id is refused because a dependency naming it could mean either step.
    if (index.count(id)) throw py::value_error("duplicate plan step id '" + id + "'");
    // The size before the push is the position this step is about to take, so the two lines must
    // keep this order.
    index[id] = nodes.size();
    nodes.push_back(py::reinterpret_borrow<py::object>(s));
  }
  // dependents[i] lists the steps waiting for step i, and pending[i] counts the dependencies of
  // step i that are not yet emitted.
  std::vector<std::vector<std::size_t>> dependents(nodes.size());
  std::vector<std::size_t> pending(nodes.size(), 0);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (py::handle d : list_of(nodes[i].attr("depends_on"))) {
      std::string dep = py::str(d);
      auto it = index.find(dep);
      // Dependencies are resolved in a second loop, after the index is complete, so an id missing
      // here is truly absent from the plan and not just further down.
      if (it == index.end())
        throw py::value_error("plan step '" + std::string(py::str(nodes[i].attr("id"))) +
                              "' depends on unknown step '" + dep + "'");
      // A dependency listed twice is recorded twice and counted twice, so the two decrements later
      // bring the count back to zero. A step that depends on itself waits for its own emission and
      // ends up in the cycle error.
      dependents[it->second].push_back(i);
      ++pending[i];
    }
  }
  py::list out;
  std::vector<bool> done(nodes.size(), false);
  std::size_t emitted = 0;
  // Each pass emits one step or throws, so the loop ends; an empty plan skips it and gives an
  // empty list.
  while (emitted < nodes.size()) {
    bool progressed = false;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (done[i] || pending[i]) continue;
      done[i] = true;
      ++emitted;
      progressed = true;
      out.append(nodes[i]);
      for (std::size_t j : dependents[i]) --pending[j];
      // Starting again from the front is what keeps ties in plan order. With steps a (needs b), b,
      // c, the first pass emits b and frees a, the second finds a before c, and the result is b,
      // a, c; without the break it would be b, c, a.
      break;
    }
    // No step was free although some remain, so those left wait on one another. The message also
    // names steps that are not on the cycle themselves but depend on one that is.
    if (!progressed) {
      std::string ids;
      for (std::size_t i = 0; i < nodes.size(); ++i)
        if (!done[i]) ids += (ids.empty() ? "'" : ", '") + std::string(py::str(nodes[i].attr("id"))) + "'";
      throw py::value_error("execution plan has a cycle among steps " + ids);
    }
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(models, m) {
  vt::bind::install_common(m);
  m.doc() = "Records of request refinement: aspects, capabilities, schemas, plan steps and plans.";

  py::class_<RequestAspects> ra(m, "RequestAspects", "A request's data sources, operations, entities and text.");
  ra.def(py::init([](vt::bind::As<"list[str] | None"> ds, vt::bind::As<"list[str] | None"> ops, vt::bind::As<"dict[str, str] | None"> ents, vt::bind::As<"str"> raw) {
           // Missing entities become a new empty dict, which derive_params needs as the start of
           // its parameter map.
           return RequestAspects{list_of(ds), list_of(ops), ents.is_none() ? py::dict() : vt::bind::dict_copy(ents), raw};
         }),
         py::kw_only(), py::arg("data_sources") = py::none(), py::arg("operations") = py::none(),
         py::arg("entities") = py::none(), py::arg("raw") = "");
  vt::bind::def_record(ra, {.frozen = false}, vt::bind::field("data_sources", &RequestAspects::data_sources),
                       vt::bind::field("operations", &RequestAspects::operations),
                       vt::bind::field("entities", &RequestAspects::entities),
                       vt::bind::field("raw", &RequestAspects::raw));

  py::class_<Capability> cap(m, "Capability", "A primitive capability: its id, the operations it serves, its required parameters.");
  cap.def(py::init([](vt::bind::As<"str"> id, vt::bind::As<"Iterable[str] | None"> ops, vt::bind::As<"Sequence[str] | None"> req) {
            return Capability{id, list_of(ops), list_of(req)};
          }),
          py::kw_only(), py::arg("id"), py::arg("operations") = py::none(), py::arg("required_params") = py::none());
  vt::bind::def_record(cap, {.frozen = false}, vt::bind::field("id", &Capability::id),
                       vt::bind::field("operations", &Capability::operations),
                       vt::bind::field("required_params", &Capability::required_params));

  py::class_<DataSchema> ds(m, "DataSchema", "A data source's fields and the fields in its access scope.");
  ds.def(py::init([](vt::bind::As<"str"> source, vt::bind::As<"Sequence[str] | None"> fields, vt::bind::As<"Sequence[str] | None"> scope) {
           return DataSchema{source, list_of(fields), list_of(scope)};
         }),
         py::kw_only(), py::arg("source"), py::arg("fields") = py::none(), py::arg("rbac_scope") = py::none());
  vt::bind::def_record(ds, {.frozen = false}, vt::bind::field("source", &DataSchema::source),
                       vt::bind::field("fields", &DataSchema::fields),
                       vt::bind::field("rbac_scope", &DataSchema::rbac_scope));
  ds.def(
      "model_copy",
      [](const DataSchema& s, py::object update) {
        // This copies references, not the Python lists behind them: a field absent from update is
        // the same object in both schemas, so appending to it through one shows in the other.
        DataSchema c = s;
        if (!update.is_none()) {
          py::dict u(update);
          for (auto [k, v] : u) {
            std::string key = py::str(k);
            py::object val = py::reinterpret_borrow<py::object>(v);
            // Values are stored as given, without the None-to-empty-list step of the constructor.
            // With {"rbac_scope": ["a"]} only the scope changes, while source and fields stay
            // those of the original.
            if (key == "source") c.source = val;
            else if (key == "fields") c.fields = val;
            else if (key == "rbac_scope") c.rbac_scope = val;
            else throw py::value_error("DataSchema has no field '" + key + "'");
          }
        }
        return c;
      },
      py::kw_only(), py::arg("update") = py::none(), "A new schema with the fields in `update` replaced.");

  py::class_<PlanStep> ps(m, "PlanStep", "One step of an execution plan.");
  ps.def(py::init([](vt::bind::As<"str"> id, vt::bind::As<"str"> cap, vt::bind::As<"dict[str, Any] | None"> params, vt::bind::As<"list[str] | None"> deps) {
           return PlanStep{id, cap, params.is_none() ? py::dict() : vt::bind::dict_copy(params), list_of(deps)};
         }),
         py::kw_only(), py::arg("id"), py::arg("capability"), py::arg("params") = py::none(),
         py::arg("depends_on") = py::none());
  vt::bind::def_record(ps, {.frozen = false}, vt::bind::field("id", &PlanStep::id),
                       vt::bind::field("capability", &PlanStep::capability),
                       vt::bind::field("params", &PlanStep::params),
                       vt::bind::field("depends_on", &PlanStep::depends_on));

  py::class_<ExecutionPlan> ep(m, "ExecutionPlan", "Plan steps in plan order.");
  // Building a plan does not check its steps; duplicate ids, unknown dependencies and cycles
  // surface when topological_order is called.
  ep.def(py::init([](vt::bind::As<"list[core.tool_generation.refinement.models.PlanStep] | None"> steps) { return ExecutionPlan{list_of(steps)}; }), py::kw_only(),
         py::arg("steps") = py::none());
  vt::bind::def_record(ep, {.frozen = false}, vt::bind::field("steps", &ExecutionPlan::steps));
  ep.def("topological_order", &topological_order,
         "The steps with every step after the ones it depends on (plan order among equals); "
         "ValueError on a cycle or an unknown dependency.");
}
