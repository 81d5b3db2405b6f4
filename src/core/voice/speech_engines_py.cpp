// core.voice.speech_engines: the (trainer, clone engine) pair a configuration
// selects, and the consent gate every cloning path passes.
#include <pybind11/pybind11.h>

#include <algorithm>

#include "bind/exceptions.hpp"
#include "bind/module.hpp"
#include "bind/text.hpp"
#include "vt/log.hpp"

namespace py = pybind11;

namespace {

// Created on first use. C++ initialises a function-local static once, even when several threads
// arrive together.
const vt::log::Logger& logger() {
  static const vt::log::Logger log("core.voice.speech_engines");
  return log;
}

constexpr const char* kConsent = "Speaker consent is required before cloning this voice.";

// Taking None as input lets lookups be chained: with no voice_mimic section, the section is None
// and so is its backend. pybind11's getattr with a default also returns that default when the
// attribute's getter raises.
py::object attr_or_none(py::handle obj, const char* name) {
  if (obj.is_none()) return py::none();
  return py::getattr(obj, name, py::none());
}

// Needs no configuration and imports just the two modules already loaded at module start, which
// suits its role as the fallback when another pair cannot be built.
py::tuple unavailable_pair() {
  py::object t = py::module_::import("core.voice.timbre_trainer").attr("UnavailableTimbreTrainer")();
  py::object e = py::module_::import("core.voice.voice_mimic").attr("UnavailableVoiceMimicEngine")();
  return py::make_tuple(t, e);
}

// The backend module is imported here and in the probe, not at module start, so its import cost or
// failure arises only when a local backend is considered.
py::tuple local_pair(py::handle config) {
  py::module_ local = py::module_::import("core.voice.local_synth_backend");
  py::object t = local.attr("XttsTimbreTrainer")(config);
  py::object e = local.attr("XttsVoiceMimicEngine")(config);
  return py::make_tuple(t, e);
}

// This pair can clone but not train: the trainer half is the unavailable one.
py::tuple hosted_pair(py::handle config) {
  py::object t = py::module_::import("core.voice.timbre_trainer").attr("UnavailableTimbreTrainer")();
  py::object e = py::module_::import("core.voice.remote_synth_backend").attr("HostedVoiceMimicEngine")(config);
  return py::make_tuple(t, e);
}

bool local_available(py::handle) {
  try {
    return py::bool_(py::module_::import("core.voice.local_synth_backend").attr("_xtts_available")());
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through. Any
    // other error, a failed import included, is logged and counts as not available.
    if (!e.matches(PyExc_Exception)) throw;
    logger().exception("Probing local voice backend failed");
    return false;
  }
}

}  // namespace

PYBIND11_MODULE(speech_engines, m) {
  vt::bind::install_common(m);
  py::module_::import("core.voice.timbre_trainer");
  py::module_::import("core.voice.voice_mimic");
  m.doc() = "Voice backend selection and the speaker-consent gate.";

  static const auto& consent_error = *new vt::bind::NamedException(
      m, "VoiceMimicConsentError", PyExc_PermissionError,
      "Raised when a clone artifact is built without recorded speaker consent.");

  // Recorded consent is needed to clone whatever the settings say: a
  // section that waives it only lets enrolment keep an unconsented profile.
  m.def(
      "enforce_consent",
      [](py::object profile, py::object cfg) {
        (void)cfg;
        py::object ack = attr_or_none(profile, "consent_ack");
        // An identity test against True, not a truth test: a missing attribute, None, 1 or "yes"
        // all raise.
        if (!ack.is(py::bool_(true))) {
          PyErr_SetString(consent_error.type().ptr(), kConsent);
          throw py::error_already_set();
        }
      },
      py::arg("profile"), py::arg("voice_mimic_cfg"), "Raises VoiceMimicConsentError unless consent is recorded.");

  m.def("_unavailable_pair", &unavailable_pair);
  m.def("_local_pair", &local_pair, py::arg("config"));
  m.def("_hosted_pair", &hosted_pair, py::arg("config"));
  m.def("_local_available", &local_available, py::arg("config"));

  m.def(
      "select_speech_engines",
      [](py::object config) -> py::tuple {
        if (config.is_none()) return unavailable_pair();
        py::object section = attr_or_none(config, "voice_mimic");
        py::object raw = attr_or_none(section, "backend");
        std::string backend = "auto";
        if (!raw.is_none()) {
          // " Hosted " becomes "hosted", and a blank string leaves "auto". This runs before the
          // try, so a backend value without strip or lower raises to the caller and does not fall
          // back.
          py::object text = raw.attr("strip")().attr("lower")();
          std::string v = vt::bind::text_in(text, "backend");
          if (!v.empty()) backend = v;
        }
        try {
          if (backend == "unavailable") return unavailable_pair();
          if (backend == "xtts_local") return local_pair(config);
          if (backend == "hosted") return hosted_pair(config);
          // Reached by "auto" and also by any name not matched above. The local pair wins if its
          // probe succeeds, then the hosted one if its engine reports itself enabled, and
          // otherwise nothing is available.
          if (local_available(config)) return local_pair(config);
          py::tuple hosted = hosted_pair(config);
          py::object enabled = py::getattr(hosted[1], "enabled", py::bool_(false));
          if (py::bool_(enabled)) {
            py::object t = py::module_::import("core.voice.timbre_trainer").attr("UnavailableTimbreTrainer")();
            return py::make_tuple(t, hosted[1]);
          }
          return unavailable_pair();
        } catch (py::error_already_set& e) {
          // Interrupts go on to the caller. Other failures, even for a backend chosen by name, end
          // in the unavailable pair, so callers still get a usable tuple.
          if (!e.matches(PyExc_Exception)) throw;
          logger().exception("Voice backend selection failed; using Unavailable pair");
          return unavailable_pair();
        }
      },
      py::arg("config"), "The (trainer, clone engine) pair the configuration's backend setting selects.");
}
