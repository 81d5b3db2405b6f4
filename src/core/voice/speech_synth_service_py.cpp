// core.voice.speech_synth_service: text to speech through one configured
// provider, whole or sentence by sentence, and the process-wide accessor.
#include "bind/text.hpp"

#include <pybind11/pybind11.h>

#include <memory>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/voice/speech_synth.hpp"
#include "core/voice/voice_py.hpp"
#include "vt/pyrepr.hpp"

namespace py = pybind11;
namespace pv = vt::voice::py_voice;
namespace vv = vt::voice;

namespace {

// The Python object behind the service. core holds the settings converted once at construction,
// while the three Python objects are what the host passed, so their properties hand back the same
// objects. Methods copy the core pointer before releasing the GIL, so the core outlives the engine
// call.
struct Synth {
  std::shared_ptr<const vv::SpeechSynthService> core;
  py::object pronunciations;  // the host's own map, read at every call
  py::object speed;
  py::object skip_code_blocks;
};

// None becomes the empty string, which the core's synthesis methods read as "use the configured
// voice".
std::string voice_arg(py::handle voice) {
  if (voice.is_none()) return {};
  return vt::bind::text_in(voice, "voice");
}

// The length is passed explicitly because audio contains zero bytes. It creates a Python object,
// so callers invoke it with the GIL held, after without_gil has returned.
py::bytes to_bytes(const std::string& audio) { return py::bytes(audio.data(), audio.size()); }

Synth& self_synth(py::handle self) { return vt::bind::self_as<Synth>(self, "SpeechSynthService", "method"); }

// The sentence stream: nothing runs before the first chunk is asked for;
// each chunk reads the override map afresh, as each sentence call does.
class SynthStream {
 public:
  // Holding the owner as a Python object keeps the service alive for as long as the stream exists,
  // even if the caller drops its own reference.
  SynthStream(py::object owner, std::string text, py::object voice)
      : owner_(std::move(owner)), text_(std::move(text)), voice_(std::move(voice)) {}

  // Behaves like a Python generator: prepares the text on the first call, then synthesizes
  // sentences until one yields audio, and raises StopIteration once none are left.
  py::object next() {
    // Chunks are made without the GIL, so a second thread can get here during a call. The flag
    // turns it away before it can touch sentences_ or index_.
    if (busy_) throw py::value_error("generator already executing");
    if (done_) throw py::stop_iteration();
    busy_ = true;
    // Clears the flag on every way out, whether a returned chunk, an error or StopIteration;
    // otherwise one failure would leave the stream looking busy for good.
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{busy_};
    try {
      Synth& s = owner_.cast<Synth&>();
      const std::string voice = voice_arg(voice_);
      if (!started_) {
        started_ = true;
        auto overrides = pv::snapshot(s.pronunciations);
        auto core = s.core;
        // The lambda reads text_ with the GIL released, which works because busy_ keeps other
        // calls off this object's members.
        sentences_ = vt::bind::without_gil([&] { return core->stream_sentences(text_, overrides); });
      }
      while (index_ < sentences_.size()) {
        // The index moves on before synthesis, so no sentence is tried twice. The reference stays
        // valid because sentences_ is filled once, on the first call.
        const std::string& sentence = sentences_[index_++];
        auto overrides = pv::snapshot(s.pronunciations);
        auto core = s.core;
        std::string chunk =
            vt::bind::without_gil([&] { return core->synthesize_sentence(sentence, voice, overrides, true); });
        // A sentence without audio is skipped, not returned as empty bytes: of three sentences
        // whose second fails in the engine, the caller receives two chunks.
        if (!chunk.empty()) return to_bytes(chunk);
      }
    } catch (...) {
      // An exception ends the stream for good, and later calls raise StopIteration, as with a
      // Python generator that has failed.
      done_ = true;
      throw;
    }
    done_ = true;
    throw py::stop_iteration();
  }

  // May be called repeatedly. Closing before the first chunk means the text is not even prepared.
  // During a running chunk it raises, so it cannot interrupt an engine.
  void close() {
    if (busy_) throw py::value_error("generator already executing");
    done_ = true;
  }

 private:
  py::object owner_;
  std::string text_;
  py::object voice_;
  std::vector<std::string> sentences_;
  std::size_t index_ = 0;
  bool started_ = false, done_ = false, busy_ = false;
};

// The entry order is a contract with build(), which reads the bound values by index: provider is
// 0, pronunciations 5 and openai_base_url 12. A new setting placed in the middle shifts every
// index after it. The table also supplies the constructor's documentation.
const vt::bind::Signature& init_signature() {
  static vt::bind::Lazy<vt::bind::Signature> sig;
  return sig.get([] {
    return vt::bind::Signature(
      "SpeechSynthService.__init__",
      {{"provider", py::str("openai"), true},
       {"voice", py::str("sage"), true},
       {"speed", py::float_(1.0), true},
       {"model", py::str("tts-1"), true},
       {"skip_code_blocks", py::bool_(true), true},
       {"pronunciations", py::none(), true},
       {"piper_binary", py::str("piper"), true},
       {"piper_model", py::str(""), true},
       {"bark_python", py::str("python3"), true},
       {"bark_script", py::str(""), true},
       {"bark_speaker", py::str("v2/en_speaker_6"), true},
       {"api_key", py::str(""), true},
       {"openai_base_url", py::str(vv::kDefaultOpenAIBaseUrl), true}},
      true);
  });
}

Synth build(const py::args& args, const py::kwargs& kwargs) {
  auto a = init_signature().bind(args, kwargs);
  vv::SynthSettings s;
  s.provider = pv::text_setting(a[0], "provider");
  s.voice = pv::text_setting(a[1], "voice");
  // Kept in JSON form so that the core sees the kind of value the host gave; only flite insists on
  // a number within its range.
  s.speed = vt::bind::to_json(a[2]);
  s.model = pv::text_setting(a[3], "model");
  s.skip_code_blocks = vt::bind::truthy(a[4]);
  s.piper_binary = pv::text_setting(a[6], "piper_binary");
  s.piper_model = pv::text_setting(a[7], "piper_model");
  s.bark_python = pv::text_setting(a[8], "bark_python");
  s.bark_script = pv::text_setting(a[9], "bark_script");
  s.bark_speaker = pv::text_setting(a[10], "bark_speaker");
  s.api_key = pv::text_setting(a[11], "api_key", true);
  s.openai_base_url = pv::text_setting(a[12], "openai_base_url");
  Synth out;
  // None or an empty map: a new map of the service's own; else the host's.
  out.pronunciations = vt::bind::truthy(a[5]) ? a[5] : py::dict();
  // The original object is kept beside the converted value, so the speed property returns an int 1
  // as 1, not 1.0.
  out.speed = a[2];
  out.skip_code_blocks = a[4];
  // s is moved from here and must not be read afterwards. The core is const from now on, so
  // changing a setting means building another service.
  out.core = std::make_shared<const vv::SpeechSynthService>(std::move(s));
  return out;
}

py::object get_service(py::object config) {
  py::module_ m = py::module_::import("core.voice.speech_synth_service");
  py::object cached = m.attr("_speech_synth_service");
  // An existing service is returned whatever config says; the argument counts only for the call
  // that builds it.
  if (!cached.is_none()) return cached;
  if (config.is_none()) config = py::module_::import("core.config").attr("get_module_config_or_load")();
  py::object voice = config.attr("voice");
  py::object pathlib = py::module_::import("pathlib").attr("Path");
  py::object video_gen_dir = config.attr("video_gen_dir");
  const std::string first = pv::path_arg(voice.attr("pronunciations_file"), "pronunciations_file");
  // With video_gen_dir at /srv/v this is /srv/v/config.yaml. Both paths are turned into C++
  // strings here because the load below runs without the GIL.
  const std::string fallback = py::str(pathlib(video_gen_dir) / py::str("config.yaml")).cast<std::string>();
  vt::json::Value loaded = vt::bind::without_gil([&] { return vv::load_pronunciations(first, fallback); });
  py::dict kw;
  // The loaded map becomes a Python object that the service then reads at every call, so later
  // edits to its pronunciations property take effect.
  kw["pronunciations"] = vt::bind::to_py(loaded);
  kw["provider"] = voice.attr("tts_provider");
  kw["voice"] = voice.attr("tts_voice");
  kw["speed"] = voice.attr("tts_speed");
  kw["model"] = voice.attr("tts_model");
  kw["skip_code_blocks"] = voice.attr("skip_code_blocks");
  // The Piper and Bark values set here are constants, not configuration, apart from the script
  // path, which is derived from video_gen_dir.
  kw["piper_binary"] = "piper";
  kw["piper_model"] = "";
  kw["bark_python"] = "python3";
  kw["bark_speaker"] = "v2/en_speaker_6";
  kw["bark_script"] = py::str(pathlib(video_gen_dir) / py::str("lib") / py::str("bark-generate.py"));
  kw["api_key"] = vt::bind::text_out(pv::resolve_openai_key(config));
  // The one optional setting in this section: when it is missing or None the default address is
  // used, whereas the other voice attributes must exist.
  py::object base = vt::bind::attr_or_none(voice, "openai_base_url");
  kw["openai_base_url"] = base.is_none() ? py::str(vv::kDefaultOpenAIBaseUrl) : base;
  py::object service = m.attr("SpeechSynthService")(**kw);
  // Building can give up the GIL: the first service stored is everyone's.
  py::object stored = m.attr("_speech_synth_service");
  if (!stored.is_none()) return stored;
  m.attr("_speech_synth_service") = service;
  return service;
}

// The keys match the keywords _set_engine_timeouts accepts, so a caller can save this dict and
// pass it back to restore the limits.
py::dict timeouts_dict() {
  const auto t = vv::engine_timeouts();
  py::dict d;
  d["openai_idle"] = t.openai_idle;
  d["openai_total"] = t.openai_total;
  d["piper"] = t.piper;
  d["bark"] = t.bark;
  d["ffmpeg"] = t.ffmpeg;
  return d;
}

}  // namespace

PYBIND11_MODULE(speech_synth_service, m) {
  vt::bind::install_common(m);
  pv::install_errors();
  m.doc() = "Text to speech: OpenAI, Piper, Bark, in-process flite, or the browser's own voice.";

  // No constructor is bound, so Python obtains a stream only from synthesize_stream. __iter__
  // returns the stream itself, which makes it single-pass: a second loop goes on where the first
  // stopped.
  py::class_<SynthStream>(m, "SpeechStream", py::module_local(), "Audio chunks, one per spoken sentence.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &SynthStream::next)
      .def("close", &SynthStream::close, "Stops the stream; the remaining sentences are not synthesized.");

  py::class_<Synth> cls(m, "SpeechSynthService", "Turns assistant text into audio through one provider.");
  {
    // The generated signature would show just *args and **kwargs, so it is turned off and the text
    // comes from init_signature(). The options object restores the setting when this block ends.
    py::options options;
    options.disable_function_signatures();
    cls.def(py::init([](py::args args, py::kwargs kwargs) { return build(args, kwargs); }),
            init_signature().doc("Every setting by name only; the defaults are those of a bare service.").c_str());
  }
  // Defines one read-only text property per setting. The member pointer is captured by value
  // because the getter is called long after this function has returned.
  auto text_prop = [&](const char* name, std::string vv::SynthSettings::*field) {
    cls.def_property_readonly(name, [field](const Synth& s) { return vt::bind::text_out(s.core->settings().*field); });
  };
  text_prop("provider", &vv::SynthSettings::provider);
  text_prop("voice", &vv::SynthSettings::voice);
  text_prop("model", &vv::SynthSettings::model);
  text_prop("api_key", &vv::SynthSettings::api_key);
  text_prop("piper_binary", &vv::SynthSettings::piper_binary);
  text_prop("piper_model", &vv::SynthSettings::piper_model);
  text_prop("bark_python", &vv::SynthSettings::bark_python);
  text_prop("bark_script", &vv::SynthSettings::bark_script);
  text_prop("bark_speaker", &vv::SynthSettings::bark_speaker);
  text_prop("openai_base_url", &vv::SynthSettings::openai_base_url);
  cls.def_property_readonly("speed", [](const Synth& s) { return s.speed; });
  cls.def_property_readonly("skip_code_blocks", [](const Synth& s) { return s.skip_code_blocks; });
  // Returns the live map, not a copy: a changed entry is heard from the next call, or from the
  // next sentence of a running stream.
  cls.def_property_readonly("pronunciations", [](const Synth& s) { return s.pronunciations; });
  cls.def("__repr__", [](const Synth& s) {
    return "<SpeechSynthService provider=" + vt::py::repr_str(s.core->settings().provider) + ">";
  });

  cls.def(
      "synthesize",
      [](py::handle self, vt::bind::As<"str"> text, vt::bind::As<"str | None"> voice) {
        Synth& s = self_synth(self);
        const std::string t = vt::bind::text_in(text, "text");
        const std::string v = voice_arg(voice);
        // Copied while the GIL is held, so the engine thread works on plain C++ data and the host
        // may edit its map during the call.
        auto overrides = pv::snapshot(s.pronunciations);
        auto core = s.core;
        return to_bytes(vt::bind::without_gil([&] { return core->synthesize(t, v, overrides); }));
      },
      py::arg("text"), py::kw_only(), py::arg("voice") = py::none(),
      "Audio of the whole text after preparation; empty bytes when the engine failed.");
  cls.def(
      "synthesize_sentence",
      [](py::handle self, vt::bind::As<"str"> sentence, vt::bind::As<"str | None"> voice) {
        Synth& s = self_synth(self);
        const std::string t = vt::bind::text_in(sentence, "sentence");
        const std::string v = voice_arg(voice);
        auto overrides = pv::snapshot(s.pronunciations);
        auto core = s.core;
        return to_bytes(vt::bind::without_gil([&] { return core->synthesize_sentence(t, v, overrides); }));
      },
      py::arg("sentence"), py::kw_only(), py::arg("voice") = py::none(),
      "Audio of one sentence with only the overrides applied.");
  cls.def(
      "synthesize_stream",
      [](py::object self, vt::bind::As<"str"> text, vt::bind::As<"str | None"> voice) {
        // Called just for its type check, so a wrong self fails here and not at the first chunk.
        self_synth(self);
        std::string t = vt::bind::text_in(text, "text");
        // The result is unused: this reports a bad voice at the call itself, since the stream
        // would not convert it until its first chunk is requested.
        if (!voice.is_none()) voice_arg(voice);
        return SynthStream(self, std::move(t), voice);
      },
      py::arg("text"), py::kw_only(), py::arg("voice") = py::none(),
      "A lazy stream of audio chunks, one per sentence that produced audio.");
  cls.def("content_type", [](const Synth& s) { return s.core->content_type(); },
          "\"audio/mpeg\" for provider \"openai\", else \"audio/wav\".");
  cls.def(
      "_synthesize_openai",
      [](const Synth& s, vt::bind::As<"str"> text, py::object voice) {
        const std::string t = vt::bind::text_in(text, "text");
        // An empty voice may be passed on as it is, because synthesize_openai substitutes the
        // configured one.
        const std::string v = voice_arg(voice);
        auto core = s.core;
        return to_bytes(vt::bind::without_gil([&] { return core->synthesize_openai(t, v); }));
      },
      py::arg("text"), py::kw_only(), py::arg("voice") = py::none());
  cls.def(
      "_synthesize_piper",
      [](const Synth& s, vt::bind::As<"str"> text) {
        const std::string t = vt::bind::text_in(text, "text");
        auto core = s.core;
        return to_bytes(vt::bind::without_gil([&] { return core->synthesize_piper(t); }));
      },
      py::arg("text"));
  cls.def(
      "_synthesize_bark",
      [](const Synth& s, vt::bind::As<"str"> text) {
        const std::string t = vt::bind::text_in(text, "text");
        auto core = s.core;
        return to_bytes(vt::bind::without_gil([&] { return core->synthesize_bark(t); }));
      },
      py::arg("text"));
  cls.def(
      "_synthesize_flite",
      [](const Synth& s, vt::bind::As<"str"> text, py::object voice) {
        const std::string t = vt::bind::text_in(text, "text");
        const std::string v = voice_arg(voice);
        auto core = s.core;
        // The configured voice is filled in here because synthesize_flite would turn an empty name
        // into "slt". With voice "rms" configured and none passed, "rms" speaks.
        return to_bytes(vt::bind::without_gil([&] { return core->synthesize_flite(t, v.empty() ? core->settings().voice : v); }));
      },
      py::arg("text"), py::kw_only(), py::arg("voice") = py::none());

  // The shared slot read and filled by get_service; None means no service has been built yet.
  m.attr("_speech_synth_service") = py::none();
  m.def(
      "get_speech_synth_service",
      [](py::object config) -> vt::bind::As<"core.voice.speech_synth_service.SpeechSynthService"> {
        return get_service(std::move(config));
      },
      py::arg("config") = py::none(), "The process's service, built from the configuration on first use.");
  m.def(
      "_resolve_openai_key", [](py::object config) { return vt::bind::text_out(pv::resolve_openai_key(config)); },
      py::arg("config"));
  m.def("_engine_timeouts", &timeouts_dict, "The engines' time limits in seconds.");
  m.def(
      "_set_engine_timeouts",
      [](py::kwargs kw) {
        // Starts from the current limits, so keywords that are not given keep their values.
        auto t = vv::engine_timeouts();
        for (auto item : kw) {
          const std::string name = py::str(item.first);
          const double v = vt::bind::to_float(item.second);
          if (name == "openai_idle") t.openai_idle = v;
          else if (name == "openai_total") t.openai_total = v;
          else if (name == "piper") t.piper = v;
          else if (name == "bark") t.bark = v;
          else if (name == "ffmpeg") t.ffmpeg = v;
          else throw py::type_error("unknown engine time limit '" + name + "'");
        }
        // Written once, after every keyword has been accepted: a call with bark=1 and an unknown
        // name raises before this point and leaves bark unchanged.
        vv::set_engine_timeouts(t);
      },
      "Changes the engines' time limits (process-wide; for tests).");
}
