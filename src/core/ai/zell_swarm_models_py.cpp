// core.ai.zell_swarm_models: the swarm's records on the validated-model base
// (keyword construction, model_validate, model_copy(update=), model_dump)
// and SwarmExecutionMode; SwarmRunResult.to_dict() is its checkpoint map.
#include <pybind11/pybind11.h>

#include "bind/annotated.hpp"
#include "bind/enums.hpp"
#include "bind/model.hpp"
#include "bind/module.hpp"
#include "core/ai/swarm_models.hpp"

namespace py = pybind11;
namespace sw = vt::swarm;
using vt::bind::model::define;

PYBIND11_MODULE(zell_swarm_models, m) {
  vt::bind::install_common(m);
  // Importing the model base first means that a failure to load it stops the module here, before
  // any record is defined.
  py::module_::import("core.model_base");
  m.doc() = "Swarm records: execution mode, budget, participants, tasks, plans, artifacts, votes, run results.";

  // The enum has to be created ahead of the records, because its Python class is put into
  // mode_enum for them.
  auto mode = vt::bind::StrEnum<sw::ExecutionMode>::create(
      m, {.doc = "How a swarm run works on its objective; made from its text value."});
  // Pairs the field name "mode" with the enum class. Only the plan and the run result are given
  // this list.
  const std::vector<std::pair<std::string, py::object>> mode_enum{{"mode", mode.cls()}};

  define(m, sw::budget_schema(), {.doc = "Bounds of one swarm run: parallel workers, per-task time-out, retries."});
  define(m, sw::participant_schema(), {.doc = "One specialist role taking part in a swarm run."});
  define(m, sw::task_schema(), {.doc = "The task one participant works on."});
  define(m, sw::plan_schema(), {.doc = "Participants, tasks and budget of one swarm run.", .enums = mode_enum});
  define(m, sw::artifact_schema(), {.doc = "What one participant produced for its task."});
  define(m, sw::vote_schema(), {.doc = "A participant's vote on an artifact; a blocking vote stops the merge."});
  // The class is kept in a variable, unlike the others, because to_dict is attached to it below.
  py::object result = define(m, sw::run_result_schema(),
                             {.doc = "The outcome of one swarm run, as saved in its checkpoint.", .enums = mode_enum});
  // Added to the finished class from outside; is_method makes it bind like an ordinary method, so
  // the instance arrives as self.
  py::setattr(result, "to_dict",
              py::cpp_function([](py::handle self) -> vt::bind::As<"dict[str, Any]"> {
                                 // This mode is model_dump's output format and has nothing to do
                                 // with the record's own mode field. It asks for JSON-ready values
                                 // instead of Python objects such as the enum member.
                                 return self.attr("model_dump")(py::arg("mode") = "json");
                               },
                               py::name("to_dict"), py::is_method(result),
                               "The checkpoint map: every field, JSON-ready (the mode by its text value)."));
}
