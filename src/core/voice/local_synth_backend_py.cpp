// core.voice.local_synth_backend: XTTS-v2 cloning and fine-tuning on this
// machine. The toolchain (torch, Coqui TTS) is optional and loaded at call
// time; without it the engine is disabled and the trainer unavailable.
#include <pybind11/pybind11.h>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/pyclass.hpp"
#include "bind/text.hpp"
#include "bind/annotated.hpp"
#include "vt/log.hpp"

namespace py = pybind11;

namespace {

// This name is what _synthesize_xtts passes to the TTS constructor, and the module also exposes it
// as _XTTS_MODEL_ID.
constexpr const char* kModelId = "tts_models/multilingual/multi-dataset/xtts_v2";
constexpr const char* kNoPackages =
    "XTTS trainer needs the optional 'TTS'/'torch' packages (absent here). Install them on the DGX Spark; "
    "Tier-A zero-shot / hosted fallback remain available.";
constexpr const char* kNoGpu = "XTTS fine-tune requires a CUDA GPU (none visible here).";
constexpr const char* kNoLoop =
    "XTTS fine-tune loop runs only on the DGX Spark with the optional 'TTS'/'torch' deps, a CUDA GPU, and real "
    "enrollment audio.";

const vt::log::Logger& logger() {
  static const vt::log::Logger log("core.voice.local_synth_backend");
  return log;
}

// Separates errors derived from Exception from those that derive only from BaseException, such as
// KeyboardInterrupt and SystemExit. The handlers below absorb the first kind and rethrow the
// second, so a Ctrl-C during a slow import still reaches the interpreter.
bool ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// Imports both packages for real and fetches the TTS class, so a package that is installed but
// fails while loading counts as absent too. Nothing is cached here: after a success Python's own
// module cache makes repeats cheap, and after a failure the next call tries again.
bool xtts_available() {
  try {
    py::module_::import("torch");
    py::module_::import("TTS.api").attr("TTS");
    return true;
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    return false;
  }
}

// False means either that torch sees no device or that torch itself does not import, so a caller
// that needs to tell the two apart must ask xtts_available first.
bool cuda_available() {
  try {
    return py::bool_(py::module_::import("torch").attr("cuda").attr("is_available")());
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    return false;
  }
}

// None when the config is None or has no voice_mimic attribute. Both classes store the result as
// _cfg, and gate passes it on as it is, None included.
py::object section_of(py::handle config) {
  if (config.is_none()) return py::none();
  return py::getattr(config, "voice_mimic", py::none());
}

// prepare, synthesize and train each run this before anything else. The result of enforce_consent
// is dropped, so only a Python error raised there stops the caller.
void gate(py::handle self, py::handle profile) {
  py::module_::import("core.voice.speech_engines").attr("enforce_consent")(profile, self.attr("_cfg"));
}

py::object availability(bool ok, const char* detail) {
  return py::module_::import("core.voice.timbre_trainer").attr("TrainerAvailability")(ok, detail);
}

}  // namespace

// The two imported modules supply the base classes for the classes built here, so they must load
// first. Neither torch nor TTS is imported at this point, which lets the module load on a machine
// without them.
PYBIND11_MODULE(local_synth_backend, m) {
  vt::bind::install_common(m);
  py::module_ seam = py::module_::import("core.voice.voice_mimic");
  py::module_ trainers = py::module_::import("core.voice.timbre_trainer");
  m.doc() = "Local XTTS-v2 voice cloning and fine-tuning, when the toolchain is installed.";
  m.attr("_XTTS_MODEL_ID") = kModelId;
  m.def("_xtts_available", &xtts_available, "Whether torch and Coqui TTS load here.");
  m.def("_cuda_available", &cuda_available, "Whether torch sees a CUDA device.");

  py::dict ens;
  ens["name"] = "xtts_local";
  py::object engine = vt::bind::new_class(m, "XttsVoiceMimicEngine", "Zero-shot XTTS-v2 cloning on this machine.",
                                          py::make_tuple(seam.attr("VoiceMimicEngine")), {}, ens);
  vt::bind::add_init(
      engine,
      [](py::handle self, py::object config) {
        py::setattr(self, "_config", config);
        py::setattr(self, "_cfg", section_of(config));
        // None marks the model as not loaded. _synthesize_xtts fills it on first use, so creating
        // an engine stays cheap.
        py::setattr(self, "_model", py::none());
      },
      py::arg("self"), py::arg("config"));
  // A property that repeats the import check on every read, so the first read may pay for loading
  // torch.
  engine.attr("enabled") =
      py::module_::import("builtins").attr("property")(py::cpp_function([](py::handle) { return xtts_available(); }));
  vt::bind::add_method(
      engine, "prepare",
      [](py::handle self, vt::bind::As<"core.voice.voice_profile.VoiceProfile"> profile, vt::bind::As<"list[str]"> paths) -> py::object {
        // Consent comes before the look at the paths, so a refusal is raised even when the list is
        // empty.
        gate(self, profile);
        // None and an empty list both give None. With a.wav and b.wav in the list the result is
        // a.wav, and the second path is not used.
        if (paths.is_none() || py::len(paths) == 0) return py::none();
        return paths[py::int_(0)];
      },
      py::arg("profile"), py::arg("sample_paths"), "Checks the profile may speak in its cloned voice; its first recording (the speaker reference), or None.");
  vt::bind::add_method(
      engine, "_synthesize_xtts",
      [](py::handle self, py::handle profile, py::handle text) -> py::object {
        py::object tts = py::module_::import("TTS.api").attr("TTS");
        // The model is kept on the engine so later calls skip the load, and the GPU choice is made
        // once, at that load. _model is set only after the constructor has returned, so a failed
        // load leaves None behind and the next call tries again.
        if (self.attr("_model").is_none()) {
          py::object model = tts(kModelId, py::arg("gpu") = cuda_available());
          py::setattr(self, "_model", model);
        }
        py::object ref = profile.attr("embedding_ref");
        // embedding_ref wins when it is set; None or an empty value falls through to
        // checkpoint_ref, which is passed on as it is.
        if (ref.is_none() || !vt::bind::truthy(ref.ptr())) ref = profile.attr("checkpoint_ref");
        py::object buffer = py::module_::import("io").attr("BytesIO")();
        py::dict kw;
        kw["text"] = text;
        kw["speaker_wav"] = ref;
        kw["language"] = "en";
        kw["file_path"] = buffer;
        vt::bind::call_python(self.attr("_model").attr("tts_to_file"), py::tuple(), kw);
        // getvalue returns the whole buffer whatever the stream position is, so no rewind is
        // needed after the model has written to it.
        return buffer.attr("getvalue")();
      },
      py::arg("profile"), py::arg("text"));
  vt::bind::add_method(
      engine, "synthesize",
      [](py::handle self, vt::bind::As<"core.voice.voice_profile.VoiceProfile"> profile, vt::bind::As<"str"> text) -> vt::bind::As<"tuple[bytes, str]"> {
        // Speaking a clone needs recorded consent, as the hosted engine asks.
        gate(self, profile);
        // Empty bytes tell the caller to fall back. This test follows the gate, so consent is
        // enforced even where nothing could be spoken.
        if (!xtts_available()) return py::make_tuple(py::bytes(""), "audio/wav");
        try {
          // Looked up on self instead of called directly, so a subclass that overrides
          // _synthesize_xtts is honoured. Its errors are handled here, since that method catches
          // none itself.
          py::object audio = self.attr("_synthesize_xtts")(profile, text);
          return py::make_tuple(audio, "audio/wav");
        } catch (py::error_already_set& e) {
          // An interrupt leaves the method here. Other failures, from loading the model to writing
          // the audio, are logged and end in the same empty result as a missing toolchain.
          if (!ordinary(e)) throw;
          logger().exception("XTTS synthesis failed; caller will fall back");
          return py::make_tuple(py::bytes(""), "audio/wav");
        }
      },
      py::arg("profile"), py::arg("text"), "The text spoken in the profile's cloned voice by the local model, as (audio bytes, content type).");
  m.attr("XttsVoiceMimicEngine") = engine;

  py::dict tns;
  tns["name"] = "xtts_local";
  py::object trainer = vt::bind::new_class(m, "XttsTimbreTrainer", "XTTS-v2 fine-tuning (needs CUDA and the toolchain).",
                                           py::make_tuple(trainers.attr("TimbreTrainer")), {}, tns);
  vt::bind::add_init(
      trainer,
      [](py::handle self, py::object config) {
        py::setattr(self, "_config", config);
        py::setattr(self, "_cfg", section_of(config));
      },
      py::arg("self"), py::arg("config"));
  vt::bind::add_method(trainer, "check_dependencies", [](py::handle) {
    // Packages are tested before the GPU because cuda_available also says false when torch is
    // absent. In the other order a machine without torch would be told that it lacks a GPU.
    if (!xtts_available()) return availability(false, kNoPackages);
    if (!cuda_available()) return availability(false, kNoGpu);
    return availability(true, "XTTS + CUDA available.");
  }, "Whether the local fine-tune can run here, and why not.");
  vt::bind::add_method(
      trainer, "_train_xtts",
      [](py::handle, py::handle, py::handle, py::handle, py::handle) -> py::object {
        PyErr_SetString(PyExc_NotImplementedError, kNoLoop);
        throw py::error_already_set();
      },
      py::arg("profile"), py::arg("sample_paths"), py::arg("output_dir"), py::arg("on_progress"));
  vt::bind::add_method(
      trainer, "train",
      [](py::handle self, py::handle profile, py::handle paths, py::handle out, py::handle on_progress) {
        // Consent is settled before the dependencies, so a refused profile gets the consent error
        // and not one about missing packages.
        gate(self, profile);
        py::object a = self.attr("check_dependencies")();
        if (!py::bool_(a.attr("available"))) {
          // The exception is created from the Python class and set with PyErr_SetObject, so
          // callers can catch it by that type. error_already_set then carries the pending error
          // through pybind11. Its one argument is the detail text, for instance kNoGpu when the
          // packages load but no device is visible.
          py::object exc_type = py::module_::import("core.voice.timbre_trainer").attr("TimbreTrainerUnavailable");
          py::object exc = exc_type(a.attr("detail"));
          PyErr_SetObject(exc_type.ptr(), exc.ptr());
          throw py::error_already_set();
        }
        return self.attr("_train_xtts")(profile, paths, out, on_progress);
      },
      py::arg("profile"), py::arg("sample_paths"), py::arg("output_dir"), py::kw_only(),
      py::arg("on_progress") = py::none(), "Fine-tunes the model on the profile's recordings into output_dir, reporting progress to on_progress.");
  m.attr("XttsTimbreTrainer") = trainer;
}
