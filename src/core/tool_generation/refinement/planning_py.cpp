// core.tool_generation.refinement.planning: parameter derivation with
// clarification prompts, plan assembly (one chained step per capability,
// checked acyclic) and the per-request plan memory.
#include <pybind11/pybind11.h>

#include "bind/convert.hpp"
#include "bind/module.hpp"

namespace py = pybind11;

namespace {
// Turns the capabilities matched for a request into an execution plan, and remembers plans by key.
// derive_params gives the parameter map and the questions still open; assemble_plan takes such a
// map and builds one step per capability, each waiting for the one before it. The two are joined
// only by the map the caller passes on, and neither touches ConversationMemory, so storing a plan
// is up to the caller.
struct ConversationMemory {
  py::dict plans;
};
}  // namespace

PYBIND11_MODULE(planning, m) {
  vt::bind::install_common(m);
  m.doc() = "Plan assembly and parameter derivation.";
  py::module_::import("core.tool_generation.refinement.models");

  m.def(
      "derive_params",
      [](py::object aspects, py::object schemas, py::object matched) {
        py::dict params = vt::bind::dict_copy(aspects.attr("entities"));
        py::list prompts;
        // Field names of the given schemas are pooled, whichever source they come from.
        py::set known;
        for (py::handle schema : schemas.attr("values")())
          for (py::handle f : schema.attr("fields")) known.add(f);
        for (py::handle cap : matched)
          for (py::handle name : cap.attr("required_params")) {
            // A name found among the schema fields needs no prompt, yet gets no entry in params
            // either. With entities {"region": "EU"}, a field "amount" and required names region,
            // amount and year, only year is asked for and params holds just region.
            if (params.contains(name) || known.contains(name)) continue;
            // Two capabilities lacking the same name give two prompts, as each names its own
            // capability.
            prompts.append(py::str("Please provide '{}' for '{}'.").format(name, cap.attr("id")));
          }
        return py::make_tuple(params, prompts);
      },
      py::arg("aspects"), py::arg("schemas"), py::arg("matched"),
      "(parameter map, clarification prompts) for the matched capabilities.");

  m.def(
      "assemble_plan",
      [](py::object matched, py::object params) {
        py::module_ models = py::module_::import("core.tool_generation.refinement.models");
        py::object step_t = models.attr("PlanStep");
        py::list steps;
        py::object previous = py::none();
        std::size_t i = 0;
        py::object get = params.attr("get");
        for (py::handle cap : matched) {
          // The counter is raised before use, so ids start at s1.
          py::str id("s" + std::to_string(++i));
          py::dict step_params;
          // For a dict, get returns None for a missing name, so the step still carries the key and
          // the gap does not raise.
          for (py::handle name : cap.attr("required_params")) step_params[name] = get(name);
          py::list deps;
          // Three capabilities give s1 with no dependency, s2 after s1 and s3 after s2, which
          // keeps the order of matched.
          if (!previous.is_none()) deps.append(previous);
          steps.append(step_t(py::arg("id") = id, py::arg("capability") = cap.attr("id"),
                              py::arg("params") = step_params, py::arg("depends_on") = deps));
          previous = id;
        }
        py::object plan = models.attr("ExecutionPlan")(py::arg("steps") = steps);
        // The sorted list is dropped; the call is made for its ValueError, raised before the plan
        // reaches the caller.
        plan.attr("topological_order")();
        return plan;
      },
      py::arg("matched"), py::arg("params"), "The chained execution plan s1..sN, checked acyclic.");

  py::class_<ConversationMemory>(m, "ConversationMemory", "Assembled plans by request key (no eviction).")
      .def(py::init([] { return ConversationMemory{py::dict()}; }))
      .def_readonly("_plans", &ConversationMemory::plans)
      .def("put", [](ConversationMemory& c, py::object key, py::object plan) { c.plans[key] = plan; }, py::arg("key"),
           py::arg("plan"), "Remembers the plan under key, replacing an earlier one.")
      .def("get", [](const ConversationMemory& c, py::object key) -> py::object {
        // The test comes first because indexing a missing key would raise KeyError. A plan stored
        // as None looks the same as none stored.
        return c.plans.contains(key) ? py::object(c.plans[key]) : py::object(py::none());
      }, py::arg("key"), "The plan remembered under key, or None.");
}
