// core.resources.vendor_trials: the provider bake-off. The host's runner and
// scorer are called with the caller's own task objects and outputs.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "bind/annotated.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/resources/binding_support.hpp"
#include "core/resources/vendor_trials.hpp"

namespace py = pybind11;
namespace res = vt::resources;

namespace {

using PyHarness = res::BasicTrialsHarness<py::object, py::object>;

// Holds ready-made Python containers instead of the native vectors, so repeated reads give the
// same dict and list, and Python code can build a report from its own objects.
struct PyEvalReport {
  py::object by_provider;  // dict: name -> ProviderScore
  py::object ranking;      // list of ProviderScore
};

// Keeps the objects passed in beside the native harness, so that `_registry`, `_runner` and
// `_scorer` give back exactly what the caller supplied.
struct PyVendorTrialsHarness {
  py::object registry, runner, scorer;
  std::shared_ptr<PyHarness> harness;
};

// Takes whatever Python can turn into a float: a float, an int or an object with `__float__`. A
// scorer that returns True therefore scores 1.0, while one that returns None raises TypeError.
double score_value(py::handle result) {
  double value = PyFloat_AsDouble(result.ptr());
  // -1.0 is both a possible score and the C API's error mark, so only a pending exception tells
  // the two apart.
  if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return value;
}

}  // namespace

PYBIND11_MODULE(vendor_trials, m) {
  vt::bind::install_common(m);
  m.doc() = "Cross-provider evaluation: run, score, rank, and write measured latency back to the registry.";
  // Importing that module registers VendorRegistry with pybind11. The type check and the cast in
  // the harness constructor depend on that registration.
  py::module_::import("core.resources.vendor_registry");

  py::class_<res::EvalTask> task(m, "EvalTask", "One representative task of an evaluation suite.");
  task.def(py::init([](std::string task_id, std::string prompt, std::string reference) {
             return res::EvalTask{std::move(task_id), std::move(prompt), std::move(reference)};
           }),
           py::arg("task_id"), py::arg("prompt"), py::arg("reference") = "");
  vt::bind::def_record(task, {.frozen = true, .dict_methods = {}}, vt::bind::field("task_id", &res::EvalTask::task_id),
                       vt::bind::field("prompt", &res::EvalTask::prompt),
                       vt::bind::field("reference", &res::EvalTask::reference));

  // This type and EvalReport have to be registered, because run_suite converts both to Python
  // objects when it builds its result.
  py::class_<res::ProviderScore> score(m, "ProviderScore", "One provider's aggregated score across the suite.");
  score.def(py::init([](std::string name, double quality, double latency, long long runs) {
              return res::ProviderScore{std::move(name), quality, latency, runs};
            }),
            py::arg("provider_name"), py::arg("mean_quality"), py::arg("mean_latency_ms"), py::arg("runs"));
  vt::bind::def_record(score, {.frozen = true, .dict_methods = {}},
                       vt::bind::field("provider_name", &res::ProviderScore::provider_name),
                       vt::bind::field("mean_quality", &res::ProviderScore::mean_quality),
                       vt::bind::field("mean_latency_ms", &res::ProviderScore::mean_latency_ms),
                       vt::bind::field("runs", &res::ProviderScore::runs));

  py::class_<PyEvalReport> report(m, "EvalReport", "Scores by provider and the ranking, best first.");
  report.def(py::init([](py::object by_provider, py::object ranking) {
               // None stands for an argument that was not given. Each report then gets its own new
               // dict or list; a container used directly as the default would be shared by every
               // report made without one.
               return PyEvalReport{by_provider.is_none() ? py::dict() : by_provider,
                                   ranking.is_none() ? py::list() : ranking};
             }),
             py::arg_v("by_provider", py::none(), "<factory>"), py::arg_v("ranking", py::none(), "<factory>"));
  vt::bind::def_record(report, {.frozen = true, .dict_methods = {}},
                       vt::bind::field("by_provider", &PyEvalReport::by_provider),
                       vt::bind::field("ranking", &PyEvalReport::ranking));

  py::class_<PyVendorTrialsHarness>(m, "VendorTrialsHarness",
                                    "Runs every task against every provider on the caller's thread, scores, ranks "
                                    "(quality, then latency) and writes mean latencies back to the registry.")
      .def(py::init([](vt::bind::As<"core.resources.vendor_registry.VendorRegistry"> registry, vt::bind::As<"Callable[[str, core.resources.vendor_trials.EvalTask], str]"> runner, vt::bind::As<"Callable[[core.resources.vendor_trials.EvalTask, str], float]"> scorer) {
             // Tested before the cast so that a wrong argument gives a TypeError naming the type
             // that was passed, not a general cast failure.
             if (!py::isinstance<res::VendorRegistry>(registry))
               throw py::type_error("registry must be a VendorRegistry, not " + res::pyb::type_name(registry));
             // Shares ownership of the caller's registry, so latencies land in the very registry
             // the caller sees and it stays alive as long as the harness does.
             auto reg = registry.cast<std::shared_ptr<res::VendorRegistry>>();
             // The suite runs under the GIL, so the callables are used as they are.
             auto harness = std::make_shared<PyHarness>(
                 reg, [runner](const std::string& name, const py::object& t) { return runner(name, t); },
                 [scorer](const py::object& t, const py::object& output) { return score_value(scorer(t, output)); });
             // The two lambdas captured copies of runner and scorer, and `reg` is a pointer of its
             // own, so moving the originals out here leaves the harness intact.
             return PyVendorTrialsHarness{std::move(registry), std::move(runner), std::move(scorer), std::move(harness)};
           }),
           py::arg("registry"), py::arg("runner"), py::arg("scorer"))
      .def_property_readonly("_registry", [](const PyVendorTrialsHarness& h) { return h.registry; })
      .def_property_readonly("_runner", [](const PyVendorTrialsHarness& h) { return h.runner; })
      .def_property_readonly("_scorer", [](const PyVendorTrialsHarness& h) { return h.scorer; })
      .def(
          "run_suite",
          [](const PyVendorTrialsHarness& h, const std::vector<std::string>& provider_names, vt::bind::As<"Iterable[core.resources.vendor_trials.EvalTask]"> tasks) {
            // The tasks are gathered before the first call because the suite walks them once per
            // provider. A generator read directly would be used up after the first provider and
            // leave nothing for the second.
            std::vector<py::object> task_list;
            // The loop only lends each task, so the vector takes a reference of its own to keep it
            // alive for the whole suite.
            for (py::handle t : tasks) task_list.push_back(py::reinterpret_borrow<py::object>(t));
            // For names ["a", "b", "a"] and two tasks the runner is called six times, yet the
            // result has two scores: "a" from its second round, then "b". A Python exception from
            // either callable leaves through here, and no report is made.
            res::EvalReport r = h.harness->run_suite(provider_names, task_list);
            py::dict by_provider;
            // A Python dict keeps insertion order, so iterating over it follows the order in which
            // the names were first given.
            for (const auto& s : r.by_provider) by_provider[vt::bind::text_out(s.provider_name)] = py::cast(s);
            py::list ranking;
            // Taken from the dict instead of being cast again, so both containers share one Python
            // object per provider. The lookup finds each name because the ranking is a sorted copy
            // of the same scores.
            for (const auto& s : r.ranking) ranking.append(by_provider[vt::bind::text_out(s.provider_name)]);
            return PyEvalReport{by_provider, ranking};
          },
          py::arg("provider_names"), py::arg("tasks"),
          "Runs every task against every named provider, scores and ranks them, and writes mean latencies back to the registry.");
}
