// core.voice.transcription_service: speech to text through one configured
// provider, and the process-wide accessor.
#include "bind/text.hpp"

#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/voice/transcription.hpp"
#include "core/voice/voice_py.hpp"
#include "vt/pyrepr.hpp"

namespace py = pybind11;
namespace pv = vt::voice::py_voice;
namespace vv = vt::voice;

namespace {

// State behind the Python TranscriptionService: the C++ core does the OpenAI, ffmpeg and
// pocketsphinx work, while the Whisper model is a Python object and has to be handled with the GIL
// held.
struct Transcriber {
  // Shared so that a method can take its own reference before giving up the GIL; the core then
  // outlives the call even if the Python object goes away meanwhile.
  std::shared_ptr<vv::TranscriptionService> core;
  // None means not loaded. Python code can also set it through _whisper_model.
  py::object whisper_model = py::none();
  py::object load_lock;  // threading.Lock: one model load at a time
};

const char* kNotInstalled =
    "faster-whisper is not installed. Install it with 'pip install faster-whisper' for the \"local_whisper\" "
    "provider, or set voice.stt_provider to \"pocketsphinx\" for the offline engine built in.";

// The order of the parameters is the index order build() reads, from a[0] for provider to a[4] for
// openai_base_url, so the two must change together. It is built on first use because the defaults
// are Python objects and need a running interpreter.
const vt::bind::Signature& init_signature() {
  static vt::bind::Lazy<vt::bind::Signature> sig;
  return sig.get([] {
    return vt::bind::Signature(
      "TranscriptionService.__init__",
      {{"provider", py::str("openai"), true},
       {"whisper_model_size", py::str("base.en"), true},
       {"ffmpeg_binary", py::str("ffmpeg"), true},
       {"api_key", py::str(""), true},
       {"openai_base_url", py::str(vv::kDefaultOpenAIBaseUrl), true}},
      true);
  });
}

Transcriber build(const py::args& args, const py::kwargs& kwargs) {
  auto a = init_signature().bind(args, kwargs);
  vv::TranscriptionSettings s;
  s.provider = pv::text_setting(a[0], "provider");
  s.whisper_model_size = pv::text_setting(a[1], "whisper_model_size");
  s.ffmpeg_binary = pv::text_setting(a[2], "ffmpeg_binary");
  s.api_key = pv::text_setting(a[3], "api_key", true);
  s.openai_base_url = pv::text_setting(a[4], "openai_base_url");
  Transcriber t;
  t.core = std::make_shared<vv::TranscriptionService>(std::move(s));
  // A Python lock rather than a std::mutex: its acquire() gives up the GIL while waiting. A thread
  // blocked on a std::mutex with the GIL held would stall the loading thread, which needs the GIL
  // to finish.
  t.load_lock = py::module_::import("threading").attr("Lock")();
  return t;
}

Transcriber& self_t(py::handle self) { return vt::bind::self_as<Transcriber>(self, "TranscriptionService", "method"); }

// str(exc) of the Exception being handled, or rethrow what is not one.
std::string exception_message(py::error_already_set& e) {
  // The bare throw rethrows the exception in flight, so this may be called only from inside a
  // catch block. KeyboardInterrupt and SystemExit do not derive from Exception and therefore pass
  // through the callers' handlers.
  if (!e.matches(PyExc_Exception)) throw;
  return vt::bind::str_text(e.value());
}

// Checks for a model, takes the lock, then checks again before loading. A failed load returns None
// without storing anything, so the next call tries once more.
py::object get_whisper_model(py::handle self) {
  Transcriber& t = self_t(self);
  if (!t.whisper_model.is_none()) return t.whisper_model;
  py::object lock = t.load_lock;
  lock.attr("acquire")();
  // Gives the lock back on every way out, exceptions included. The destructor swallows errors
  // because one escaping it would end the process.
  struct Release {
    py::object lock;
    ~Release() {
      try {
        lock.attr("release")();
      } catch (...) {
      }
    }
  } release{lock};
  // Another thread may have finished loading while this one waited for the lock; without this
  // second look the model would be loaded twice.
  if (!t.whisper_model.is_none()) return t.whisper_model;
  const auto& log = vv::transcription_log();
  const std::string size = t.core->settings().whisper_model_size;
  try {
    py::object cls = py::module_::import("faster_whisper").attr("WhisperModel");
    py::object model = cls(vt::bind::text_out(size), py::arg("device") = "auto", py::arg("compute_type") = "int8");
    t.whisper_model = model;
    log.info("Loaded faster-whisper model %s", size);
    return model;
  } catch (py::error_already_set& e) {
    // Tested before the general case so that a missing package gets the install hint. An
    // ImportError raised by one of the package's own dependencies takes this branch too.
    if (e.matches(PyExc_ImportError)) {
      log.error(kNotInstalled);
      return py::none();
    }
    log.error("Failed to load Whisper model: %s", exception_message(e));
    return py::none();
  }
}

py::str transcribe_local_whisper(py::handle self, py::object audio, py::object content_type) {
  Transcriber& t = self_t(self);
  // Both arguments are turned into C++ strings while the GIL is held, since the conversion below
  // runs without it and must not touch Python objects.
  const std::string data = vt::bind::bytes_like(audio);
  const std::string ct = vt::bind::text_in(content_type, "content_type");
  auto core = t.core;
  const std::string wav = vt::bind::without_gil([&] { return core->convert_to_wav(data, ct); });
  if (wav.empty()) return py::str("");
  // Removes the WAV on every return below, including when no model could be loaded.
  vv::TempPath converted(wav);
  try {
    // Looked up by name on self, so an override in a Python subclass or on the instance is used.
    py::object model = self.attr("_get_whisper_model")();
    if (model.is_none()) return py::str("");
    py::tuple result = model.attr("transcribe")(vt::bind::text_out(wav), py::arg("beam_size") = 5);
    py::list texts;
    // faster-whisper yields its segments lazily and does much of the recognition during this loop,
    // so the loop has to stay inside the try and within the life of the WAV file.
    for (py::handle segment : result[0]) texts.append(segment.attr("text").attr("strip")());
    // Segments " Hello" and " world " become "Hello world". The last strip removes the blanks that
    // an empty first or last segment would leave.
    return py::str(py::str(" ").attr("join")(texts).attr("strip")());
  } catch (py::error_already_set& e) {
    vv::transcription_log().error("Local Whisper transcription failed: %s", exception_message(e));
    return py::str("");
  }
}

// The instance is kept in a module attribute rather than a C++ static, so Python code can replace
// it or set it to None to force a rebuild. Once a service is stored, the config argument is
// ignored.
py::object get_service(py::object config) {
  py::module_ m = py::module_::import("core.voice.transcription_service");
  py::object cached = m.attr("_transcription_service");
  if (!cached.is_none()) return cached;
  if (config.is_none()) config = py::module_::import("core.config").attr("get_module_config_or_load")();
  py::object voice = config.attr("voice");
  py::dict kw;
  kw["provider"] = voice.attr("stt_provider");
  kw["whisper_model_size"] = voice.attr("whisper_model_size");
  kw["ffmpeg_binary"] = voice.attr("ffmpeg_binary");
  kw["api_key"] = vt::bind::text_out(pv::resolve_openai_key(config));
  py::object base = vt::bind::attr_or_none(voice, "openai_base_url");
  kw["openai_base_url"] = base.is_none() ? py::str(vv::kDefaultOpenAIBaseUrl) : base;
  // The class is fetched through the module, so a replacement put there by Python code is the one
  // that gets built.
  py::object service = m.attr("TranscriptionService")(**kw);
  // Building can give up the GIL: the first service stored is everyone's.
  py::object stored = m.attr("_transcription_service");
  // A thread that lost the race drops the service it built and returns the stored one.
  if (!stored.is_none()) return stored;
  m.attr("_transcription_service") = service;
  return service;
}

}  // namespace

PYBIND11_MODULE(transcription_service, m) {
  vt::bind::install_common(m);
  m.doc() = "Speech to text: OpenAI, a local Whisper model, or offline pocketsphinx, after ffmpeg.";

  // dynamic_attr gives instances a __dict__, so a method such as _get_whisper_model can be
  // replaced on a single object and is then found by the lookups through self.
  py::class_<Transcriber> cls(m, "TranscriptionService", py::dynamic_attr(),
                              "Turns one recorded clip into text through one provider.");
  {
    // The options last only for this block: the generated signature would show just *args and
    // **kwargs, so it is turned off for __init__ in favour of the text from init_signature(),
    // while later methods keep theirs.
    py::options options;
    options.disable_function_signatures();
    cls.def(py::init([](py::args args, py::kwargs kwargs) { return build(args, kwargs); }),
            init_signature().doc("Every setting by name only.").c_str());
  }
  cls.def_property_readonly("provider", [](const Transcriber& t) { return vt::bind::text_out(t.core->settings().provider); });
  cls.def_property_readonly("whisper_model_size",
                            [](const Transcriber& t) { return vt::bind::text_out(t.core->settings().whisper_model_size); });
  cls.def_property_readonly("ffmpeg_binary", [](const Transcriber& t) { return vt::bind::text_out(t.core->settings().ffmpeg_binary); });
  cls.def_property_readonly("api_key", [](const Transcriber& t) { return vt::bind::text_out(t.core->settings().api_key); });
  cls.def_property_readonly("openai_base_url",
                            [](const Transcriber& t) { return vt::bind::text_out(t.core->settings().openai_base_url); });
  // A value other than None set here is returned by _get_whisper_model as it is, with no load;
  // setting None makes the next call load again.
  cls.def_property(
      "_whisper_model", [](const Transcriber& t) { return t.whisper_model; },
      [](Transcriber& t, py::object v) { t.whisper_model = std::move(v); });
  // Shows the provider only, which keeps api_key out of the printed form.
  cls.def("__repr__", [](const Transcriber& t) {
    return "<TranscriptionService provider=" + vt::py::repr_str(t.core->settings().provider) + ">";
  });

  cls.def(
      "transcribe",
      [](py::object self, vt::bind::As<"bytes | None"> audio_data, vt::bind::As<"str"> content_type) -> py::object {
        Transcriber& t = self_t(self);
        if (audio_data.is_none()) return py::str("");
        // This copy serves the empty check and the byte count in the log; the original object is
        // what the chosen method receives.
        const std::string probe = vt::bind::bytes_like(audio_data);
        if (probe.empty()) return py::str("");
        // The result is dropped. The call is here so that a content_type it rejects fails before a
        // provider is chosen, though None or empty audio has already returned by then.
        vt::bind::text_in(content_type, "content_type");
        const std::string provider = t.core->settings().provider;
        const char* method = nullptr;
        // The match is exact and case-sensitive, so "OpenAI" ends in the unknown-provider branch.
        if (provider == "openai") method = "_transcribe_openai";
        else if (provider == "local_whisper") method = "_transcribe_local_whisper";
        else if (provider == "pocketsphinx") method = "_transcribe_pocketsphinx";
        else if (provider == "browser") {
          // An empty transcript must not pass for silence: the client listens.
          vv::transcription_log().warning(
              "STT provider 'browser' makes no transcript in the service (the client listens), returning empty text");
          return py::str("");
        }
        else {
          vv::transcription_log().warning("Unknown STT provider %r", provider);
          return py::str("");
        }
        // A steady clock, so a change of the system time cannot distort the latency.
        const auto t0 = std::chrono::steady_clock::now();
        // Dispatch goes through the Python attribute, so overrides apply. The names here must
        // match the ones registered below.
        py::object result = self.attr(method)(audio_data, content_type);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Also written when the method returned "" after a failure, but not when it raised. The
        // latency includes conversion and any first model load, and is cut to whole milliseconds:
        // 1.2345 s logs 1234.
        vv::transcription_log().info("STT transcribe provider=%s audio_bytes=%d text_len=%d latency_ms=%d", provider,
                                     static_cast<long long>(probe.size()),
                                     static_cast<long long>(py::len(result)), static_cast<long long>(secs * 1000.0));
        return result;
      },
      py::arg("audio_data") = py::none(), py::kw_only(), py::arg("content_type") = "audio/webm",
      "The transcript, or \"\" when there is nothing to return.");
  cls.def(
      "_transcribe_openai",
      [](const Transcriber& t, vt::bind::As<"bytes"> audio, vt::bind::As<"str"> content_type) {
        const std::string data = vt::bind::bytes_like(audio);
        const std::string ct = vt::bind::text_in(content_type, "content_type");
        auto core = t.core;
        // The network wait runs without the GIL so other Python threads can go on; text_out makes
        // a Python string and so runs after the GIL is back.
        return vt::bind::text_out(vt::bind::without_gil([&] { return core->transcribe_openai(data, ct); }));
      },
      py::arg("audio_data"), py::arg("content_type"));
  cls.def(
      "_convert_to_wav",
      [](const Transcriber& t, vt::bind::As<"bytes"> audio, vt::bind::As<"str"> content_type) {
        const std::string data = vt::bind::bytes_like(audio);
        const std::string ct = vt::bind::text_in(content_type, "content_type");
        auto core = t.core;
        // No TempPath holds the returned path, so the Python caller has to remove the file.
        return vt::bind::text_out(vt::bind::without_gil([&] { return core->convert_to_wav(data, ct); }));
      },
      py::arg("audio_data"), py::arg("content_type"));
  // transcribe_local_whisper finds this method by its string name, so a rename has to be made in
  // both places.
  cls.def("_get_whisper_model", &get_whisper_model);
  cls.def("_transcribe_local_whisper", &transcribe_local_whisper, py::arg("audio_data"), py::arg("content_type"));
  cls.def(
      "_transcribe_pocketsphinx",
      [](const Transcriber& t, vt::bind::As<"bytes"> audio, vt::bind::As<"str"> content_type) {
        const std::string data = vt::bind::bytes_like(audio);
        const std::string ct = vt::bind::text_in(content_type, "content_type");
        auto core = t.core;
        // The GIL is given up before the core waits for its decoder mutex, so a long decode in one
        // thread does not freeze the rest of the interpreter.
        return vt::bind::text_out(vt::bind::without_gil([&] { return core->transcribe_pocketsphinx(data, ct); }));
      },
      py::arg("audio_data"), py::arg("content_type"));
  cls.def_static(
      "_save_temp",
      [](vt::bind::As<"bytes"> data, vt::bind::As<"str"> ext) {
        const std::string bytes = vt::bind::bytes_like(data);
        const std::string suffix = vt::bind::text_in(ext, "ext");
        // As with _convert_to_wav, the file stays until the caller removes it.
        return vt::bind::text_out(vt::bind::without_gil([&] { return vv::save_temp(bytes, suffix); }));
      },
      py::arg("data"), py::arg("ext"));

  m.def(
      "_content_type_to_ext",
      [](vt::bind::As<"str"> content_type) { return vv::content_type_to_ext(vt::bind::text_in(content_type, "content_type")); },
      py::arg("content_type"));
  m.def(
      "_cleanup",
      [](py::object path) {
        // None and "" are accepted and do nothing, so the empty result of a failed _convert_to_wav
        // can be passed straight in.
        if (!vt::bind::truthy(path)) return;
        const std::string p = pv::path_arg(path, "path");
        vv::cleanup(p);
      },
      py::arg("path"));
  // Has to exist before get_service runs, which reads it and takes None to mean that nothing is
  // built yet.
  m.attr("_transcription_service") = py::none();
  m.def("get_transcription_service", &get_service, py::arg("config") = py::none(),
        "The process's service, built from the configuration on first use.");
  m.def(
      "_resolve_openai_key", [](py::object config) { return vt::bind::text_out(pv::resolve_openai_key(config)); },
      py::arg("config"));
}
