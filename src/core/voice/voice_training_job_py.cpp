// core.voice.voice_training_job: the fine-tune job record and its statuses.
#include <pybind11/pybind11.h>

#include "bind/model.hpp"
#include "bind/module.hpp"
#include "core/voice/record_init_py.hpp"
#include "core/voice/voiceprints.hpp"

namespace py = pybind11;
namespace vv = vt::voice;

PYBIND11_MODULE(voice_training_job, m) {
  vt::bind::install_common(m);
  py::module_::import("core.model_base");
  m.doc() = "Voice fine-tune jobs: what ran, for which profile, and how it ended.";

  py::list pairs;
  for (const auto& [k, v] : vv::training_statuses()) pairs.append(py::make_tuple(k, v));
  // The module name is given because Enum would otherwise infer it from the calling frame; pickle
  // relies on it to locate the class.
  py::object status =
      py::module_::import("enum").attr("StrEnum")("VoiceTrainingStatus", pairs, py::arg("module") = m.attr("__name__"));
  status.attr("__doc__") = "Where a fine-tune job stands.";
  m.attr("VoiceTrainingStatus") = status;
  // Needs the enum above, which becomes the type of the job's status field.
  py::object job = vt::bind::model::define(m, vv::voice_training_job_schema(),
                                           {.doc = "One fine-tune job.", .enums = {{"status", status}}});

  const std::string init_doc =
      vt::voice::record_init_py::init_doc(vv::voice_training_job_schema(), "One fine-tune job; created_at defaults to now.");
  py::cpp_function init(
                  [](py::handle self, py::args args, py::kwargs kwargs) {
                    // Only an absent key is filled in. A caller restoring an old job passes its
                    // created_at and keeps it, and an explicit None is left for validation to
                    // judge.
                    if (!kwargs.contains("created_at")) kwargs["created_at"] = vv::iso_now();
                    if (args.size() > 0) throw py::type_error("records take keyword arguments only");
                    // Fields live in the instance __dict__: validate, then take them over.
                    py::object made = py::type::handle_of(self).attr("model_validate")(kwargs);
                    // Reached only when validation succeeded, so a rejected job leaves self
                    // without fields.
                    self.attr("__dict__").attr("update")(made.attr("__dict__"));
                  },
                  py::name("stamped_init"), py::is_method(job), py::doc(init_doc.c_str()));
  // is_method already made it an instance method.
  py::setattr(job, "__init__", init);
  // A job in one of these when the process stopped never finished.
  py::list running;
  // The status value decides membership, while the name fetches the enum member to store. Members
  // of a StrEnum hash and compare as their text, so a plain status string can be looked up in the
  // set as well.
  for (const auto& [k, v] : vv::training_statuses())
    if (vv::is_running_status(v)) running.append(status.attr(k.c_str()));
  m.attr("RUNNING_STATUSES") = py::module_::import("builtins").attr("frozenset")(running);
}
