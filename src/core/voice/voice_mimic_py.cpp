// core.voice.voice_mimic: the clone-engine seam. Speaks a text in a profile's
// cloned voice when an engine can, else in the configured base voice.
#include <pybind11/pybind11.h>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/pyclass.hpp"
#include "bind/annotated.hpp"
#include "vt/log.hpp"

namespace py = pybind11;

namespace {

const vt::log::Logger& logger() {
  static const vt::log::Logger log("core.voice.voice_mimic");
  return log;
}

// KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so they fail
// this test. The handlers below rethrow them instead of hiding them behind a fallback.
bool ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

}  // namespace

PYBIND11_MODULE(voice_mimic, m) {
  vt::bind::install_common(m);
  py::module_::import("core.voice.voice_profile");
  m.doc() = "Cloned-voice synthesis with a fall back to the base voice.";

  py::object builtins = py::module_::import("builtins");
  // The base class answers None from its property and from both methods. None is falsy, so a
  // subclass that does not override enabled is treated as switched off by synthesize_for_profile.
  py::object engine = vt::bind::new_class(
      m, "VoiceMimicEngine",
      "A clone engine: enabled, prepare(profile, sample_paths) and synthesize(profile, text) -> (audio, type).");
  engine.attr("enabled") = builtins.attr("property")(
      py::cpp_function([](py::handle) -> vt::bind::As<"bool"> { return py::none(); }));
  vt::bind::add_method(engine, "prepare", [](py::handle, vt::bind::As<"core.voice.voice_profile.VoiceProfile">, vt::bind::As<"list[str]">) { return py::none(); },
                       py::arg("profile"), py::arg("sample_paths"), "Readies the engine for a profile from its enrolment recordings.");
  vt::bind::add_method(engine, "synthesize",
                       [](py::handle, vt::bind::As<"core.voice.voice_profile.VoiceProfile">, vt::bind::As<"str">) -> vt::bind::As<"tuple[bytes, str]"> { return py::none(); },
                       py::arg("profile"), py::arg("text"), "The text spoken in the profile's cloned voice, as (audio bytes, content type).");
  m.attr("VoiceMimicEngine") = engine;

  py::dict ns;
  ns["name"] = "unavailable";
  // A plain class value stands in for the base's property, so enabled reads as False on the class
  // as well as on its instances.
  ns["enabled"] = false;
  py::object unavailable = vt::bind::new_class(m, "UnavailableVoiceMimicEngine",
                                               "The default engine: never enabled; its empty audio means fall back.",
                                               py::make_tuple(engine), {}, ns);
  static vt::bind::Lazy<py::object> empty_pair;
  // Filled while the module loads, because synthesize below only peeks and dereferences the
  // result; it must not run before this line. Every call then hands out the same immutable tuple.
  empty_pair.get([] { return py::make_tuple(py::bytes(""), py::str("audio/wav")); });
  vt::bind::add_method(unavailable, "prepare", [](py::handle, py::handle, py::handle) { return py::none(); },
                       py::arg("profile"), py::arg("sample_paths"), "Does nothing: this engine never clones.");
  vt::bind::add_method(unavailable, "synthesize", [](py::handle, py::handle, py::handle) { return *empty_pair.peek(); },
                       py::arg("profile"), py::arg("text"), "Empty audio, which tells the caller to fall back to the base voice.");
  m.attr("UnavailableVoiceMimicEngine") = unavailable;
  // Both functions below fetch the registry from the module on each call, so a dict put in its
  // place takes effect at once.
  m.attr("_REGISTRY") = py::dict();
  m.attr("EngineFactory") = py::module_::import("typing").attr("Any");

  // Registering a name again replaces its earlier factory. Nothing is called here; the factory
  // runs anew on each get_voice_mimic_engine call that finds it.
  m.def(
      "register_voice_mimic_engine",
      [m](py::object factory, py::object name) mutable { m.attr("_REGISTRY")[name] = factory; }, py::arg("factory"),
      py::kw_only(), py::arg("name") = "default",
      "Stores an engine factory (config -> engine) under a name; \"default\" is the one used.");

  // Tries the registered "default" factory first, then the backend selection when a config is
  // given, then the unavailable engine. Ordinary failures are logged and lead to the unavailable
  // engine, so the caller still gets an object it can query.
  m.def(
      "get_voice_mimic_engine",
      [m](py::object config) -> py::object {
        py::object fresh = m.attr("UnavailableVoiceMimicEngine");
        py::object reg = m.attr("_REGISTRY");
        py::object factory = reg.attr("get")("default");
        if (!factory.is_none()) {
          try {
            // The result is passed on unchecked. Even None is workable for synthesize_for_profile,
            // which takes an engine without an enabled attribute as disabled.
            return factory(config);
          } catch (py::error_already_set& e) {
            if (!ordinary(e)) throw;
            logger().exception("Voice clone engine factory failed; using fallback");
            // A failing factory ends the search: the backend selection below is not tried in its
            // place.
            return fresh();
          }
        }
        if (!config.is_none()) {
          try {
            py::object pair = py::module_::import("core.voice.speech_engines").attr("select_speech_engines")(config);
            // tuple() accepts any iterable, so a list of two works as well. The length is checked
            // before the second item, the engine, is taken.
            py::tuple t = py::module_::import("builtins").attr("tuple")(pair);
            if (t.size() != 2) throw py::value_error("expected a (trainer, engine) pair");
            return t[1];
          } catch (py::error_already_set& e) {
            // This handler must stand before the std::exception one, which would also catch Python
            // errors and so swallow an interrupt. The second handler is there for C++ exceptions
            // such as the value_error thrown above.
            if (!ordinary(e)) throw;
            logger().exception("Voice backend selection failed; using fallback");
          } catch (const std::exception&) {
            logger().exception("Voice backend selection failed; using fallback");
          }
        }
        return fresh();
      },
      py::arg("config") = py::none(), "The clone engine in force: the default factory's, else the backend selection's.");

  m.def(
      "synthesize_for_profile",
      [m](py::object profile, py::object text, py::object config, py::object engine, py::object fallback) -> py::object {
        // Looked up through the module, so a replaced get_voice_mimic_engine is honoured. This
        // happens before the profile is examined, even when the profile is None.
        if (engine.is_none()) engine = m.attr("get_voice_mimic_engine")(config);
        // The None test comes first, so is_usable is only called on a real profile.
        bool try_clone = !profile.is_none() && py::bool_(profile.attr("is_usable")());
        if (try_clone) {
          py::object enabled;
          try {
            enabled = engine.attr("enabled");
          } catch (py::error_already_set& e) {
            // Only a missing attribute means "disabled"; an error raised while computing enabled
            // reaches the caller.
            if (!e.matches(PyExc_AttributeError)) throw;
            enabled = py::bool_(false);
          }
          try_clone = py::bool_(enabled);
        }
        if (try_clone) {
          try {
            py::object result = vt::bind::call_python(engine.attr("synthesize"), py::make_tuple(profile, text));
            py::tuple pair = py::module_::import("builtins").attr("tuple")(result);
            if (pair.size() != 2) throw py::value_error("a clone engine returns (audio, content type)");
            // Only the audio decides. (b"", "audio/wav") falls through to the base voice, while a
            // pair with non-empty audio is returned as the engine's own object, not as the tuple
            // made for checking.
            if (vt::bind::truthy(pair[0].ptr())) return result;  // as the engine gave it
            logger().info("Clone engine returned empty audio; falling back to base TTS");
          } catch (py::error_already_set& e) {
            // As in the engine lookup, ordinary errors lead on to the base voice and interrupts
            // pass through.
            if (!ordinary(e)) throw;
            logger().exception("Clone synthesis failed; falling back to base TTS");
          } catch (const std::exception&) {
            logger().exception("Clone synthesis failed; falling back to base TTS");
          }
        }
        // The base service is looked up only once cloning has been ruled out or has failed, so a
        // successful clone never loads it. A given fallback_tts is used as it is, and config is
        // then not consulted for it.
        py::object base = fallback.is_none() ? py::module_::import("core.voice.speech_synth_service")
                                                   .attr("get_speech_synth_service")(config)
                                             : fallback;
        // No handler surrounds this call: there is no further voice to fall back to, so its errors
        // reach the caller.
        py::object audio = base.attr("synthesize")(text);
        return py::make_tuple(audio, base.attr("content_type")());
      },
      py::arg("profile"), py::arg("text"), py::kw_only(), py::arg("config") = py::none(),
      py::arg("engine") = py::none(), py::arg("fallback_tts") = py::none(),
      "The text in the profile's cloned voice, else in the base voice: (audio bytes, content type).");
}
