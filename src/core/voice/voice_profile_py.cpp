// core.voice.voice_profile: the voice profile and sample records, the profile
// statuses and the enrolment prompts.
#include <pybind11/pybind11.h>

#include "bind/json.hpp"
#include "bind/model.hpp"
#include "bind/module.hpp"
#include "core/voice/record_init_py.hpp"
#include "core/voice/voiceprints.hpp"

namespace py = pybind11;
namespace vv = vt::voice;

namespace {

// Builds the enum through StrEnum's functional form from (name, value) pairs and publishes it on
// the module. The module name is passed explicitly because Enum would otherwise infer it from the
// calling frame, and pickle needs it to find the class again.
py::object str_enum(py::module_& m, const char* name,
                    const std::vector<std::pair<std::string, std::string>>& members, const char* doc) {
  py::list pairs;
  for (const auto& [k, v] : members) pairs.append(py::make_tuple(k, v));
  py::object cls = py::module_::import("enum").attr("StrEnum")(name, pairs, py::arg("module") = m.attr("__name__"));
  cls.attr("__doc__") = doc;
  m.attr(name) = cls;
  return cls;
}

// New records take the current time unless one is given.
void stamp_on_init(py::object cls, std::vector<const char*> fields, const std::string& doc) {

  py::cpp_function init(
      [fields](py::handle self, py::args args, py::kwargs kwargs) {
        // Taken once for all the fields, so a new profile starts with created_at and updated_at
        // exactly equal.
        std::string now = vv::iso_now();
        // The test is for the key, not its value: an explicit None is kept and goes to validation
        // instead of being replaced by the time.
        for (const char* f : fields)
          if (!kwargs.contains(f)) kwargs[f] = now;
        if (args.size() > 0) throw py::type_error("records take keyword arguments only");
                    // Fields live in the instance __dict__: validate, then take them over.
                    py::object made = py::type::handle_of(self).attr("model_validate")(kwargs);
                    // model_validate raises on bad input before this line, so a failed
                    // construction puts no fields on self. It is called on self's own type, so a
                    // subclass is validated by its own rules.
                    self.attr("__dict__").attr("update")(made.attr("__dict__"));
      },
      py::name("stamped_init"), py::is_method(cls), py::doc(doc.c_str()));
  // is_method already made it an instance method.
  py::setattr(cls, "__init__", init);
}

}  // namespace

PYBIND11_MODULE(voice_profile, m) {
  vt::bind::install_common(m);
  py::module_::import("core.model_base");
  m.doc() = "Voice profiles: the enrolled speaker, its recordings and its status.";

  // Made before the profile model, which takes this class as the type of its status field.
  py::object status = str_enum(m, "VoiceProfileStatus", vv::profile_statuses(), "Where a voice profile stands.");
  vt::bind::model::define(m, vv::voice_sample_schema(), {.doc = "One enrolment recording (audio kept in a file)."});
  py::object profile = vt::bind::model::define(m, vv::voice_profile_schema(),
                                               {.doc = "An enrolled voice.", .enums = {{"status", status}}});
  // Must follow define, since it replaces __init__ on the finished class.
  stamp_on_init(profile, {"created_at", "updated_at"},
                vt::voice::record_init_py::init_doc(vv::voice_profile_schema(), "An enrolled voice; the times default to now."));
  // A method, not a property: callers write profile.sample_count(). It counts the list on each
  // call, so it follows later changes to samples.
  py::setattr(profile, "sample_count",
              py::cpp_function([](py::handle self) { return py::len(self.attr("samples")); },
                               py::name("sample_count"), py::is_method(profile), "The number of recordings."));
  // Evaluated from the current field values on each call, so a change of status or consent shows
  // at once. synthesize_for_profile asks this before it tries to clone.
  py::setattr(profile, "is_usable",
              py::cpp_function(
                  [](py::handle self) { return vv::profile_is_usable(vt::bind::model::values_of(self)); },
                  py::name("is_usable"), py::is_method(profile),
                  "Whether the profile may speak in its cloned voice: READY, consent given, a speaker reference."));
  py::list prompts;
  for (const auto& p : vv::enrollment_prompts()) prompts.append(vt::bind::to_py(p));
  // Frozen into a tuple so that importers share one sequence they cannot reorder or extend.
  m.attr("ENROLLMENT_PROMPTS") = py::tuple(prompts);
}
