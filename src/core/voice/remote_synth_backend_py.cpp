// core.voice.remote_synth_backend: zero-shot cloning through a hosted
// provider's client that the host supplies. Whatever it speaks leaves the
// premises; the local engine is the one for sensitive voices.
#include <pybind11/pybind11.h>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/pyclass.hpp"
#include "bind/text.hpp"
#include "bind/annotated.hpp"
#include "vt/child_env.hpp"
#include "vt/log.hpp"

namespace py = pybind11;

namespace {

const vt::log::Logger& logger() {
  static const vt::log::Logger log("core.voice.remote_synth_backend");
  return log;
}

// A None object and a missing attribute both read as None, so callers need only one test for a
// setting that is not there.
py::object opt(py::handle obj, const char* name) {
  if (obj.is_none()) return py::none();
  return py::getattr(obj, name, py::none());
}

// Shared by the two fallback exits of synthesize, a disabled engine and a failed client call, so
// the caller sees the same result for both.
py::object empty_audio() { return py::make_tuple(py::bytes(""), py::str("audio/mpeg")); }

// prepare and synthesize run this first. Nothing is returned, so a refusal has to arrive as a
// Python error from enforce_consent.
void gate(py::handle self, py::handle profile) {
  py::module_::import("core.voice.speech_engines").attr("enforce_consent")(profile, self.attr("_cfg"));
}

// The variable that holds the hosted key is a secret's: no outside program
// the platform starts may see it, whatever a runner's host lists.
void withhold_key_variable(py::handle cfg) {
  if (cfg.is_none()) return;
  py::object env = opt(cfg, "hosted_api_key_env");
  // Only a non-empty str can name a variable; other values are passed over without an error, which
  // keeps the constructor from failing on them.
  if (PyUnicode_Check(env.ptr()) && vt::bind::truthy(env.ptr())) vt::child_env::withhold(vt::bind::text_in(env));
}

// hosted_api_key wins whenever it is not None, and the environment is then not consulted. Next
// comes the variable named by hosted_api_key_env. An empty string means no key was found, and
// enabled reads it that way.
std::string resolve_key(py::handle self) {
  py::object cfg = self.attr("_cfg");
  if (cfg.is_none()) return {};
  py::object key = opt(cfg, "hosted_api_key");
  if (!key.is_none()) {
    // A secret wrapper such as pydantic's SecretStr prints as a mask, so plain str() would yield
    // asterisks in place of the key.
    if (py::hasattr(key, "get_secret_value")) return vt::bind::text_in(py::str(key.attr("get_secret_value")()));
    return vt::bind::text_in(py::str(key));
  }
  py::object env = opt(cfg, "hosted_api_key_env");
  if (env.is_none() || !vt::bind::truthy(env.ptr())) return {};
  // The constructor has already done this for the name set at that time. Repeating it covers a
  // name changed since then, before its value is read.
  withhold_key_variable(cfg);
  // Read from os.environ on each call, so a variable that Python code sets later is picked up
  // without a new engine. A variable that is not set gives the empty string.
  py::object value = py::module_::import("os").attr("environ").attr("get")(env, "");
  return vt::bind::text_in(py::str(value));
}

// Needs a config section, a provider, a client and a key, and answers false at the first one
// missing. The key is tested for presence only: synthesize does not hand it to the client.
bool enabled(py::handle self) {
  py::object cfg = self.attr("_cfg");
  if (cfg.is_none()) return false;
  py::object provider = opt(cfg, "hosted_provider");
  if (provider.is_none() || !vt::bind::truthy(provider.ptr())) return false;
  // Asked through the Python method, so a subclass that overrides _client_or_none also decides
  // whether the engine is enabled.
  if (self.attr("_client_or_none")().is_none()) return false;
  return !resolve_key(self).empty();
}

}  // namespace

PYBIND11_MODULE(remote_synth_backend, m) {
  vt::bind::install_common(m);
  py::module_ seam = py::module_::import("core.voice.voice_mimic");
  m.doc() = "Hosted, inference-only voice cloning through a client the host supplies.";

  py::object client = vt::bind::new_class(m, "HostedTTSClient", "Provider-agnostic hosted-TTS client contract.");
  vt::bind::add_method(client, "synthesize",
                       [](py::handle, vt::bind::As<"str">, vt::bind::As<"str | None">, vt::bind::As<"core.voice.voice_profile.VoiceProfile">) -> vt::bind::As<"tuple[bytes, str]"> {
                         return py::none();
                       },
                       py::kw_only(), py::arg("text"), py::arg("voice"), py::arg("profile"), "The text spoken in the given voice as (audio bytes, content type); a host supplies the real client.");
  m.attr("HostedTTSClient") = client;

  py::dict ns;
  ns["name"] = "hosted";
  py::object engine = vt::bind::new_class(m, "HostedVoiceMimicEngine",
                                          "Clone-engine seam backed by a hosted, inference-only TTS provider.",
                                          py::make_tuple(seam.attr("VoiceMimicEngine")), {}, ns);
  vt::bind::add_init(
      engine,
      [](py::handle self, py::object config, py::object c) {
        py::setattr(self, "_config", config);
        py::setattr(self, "_cfg", opt(config, "voice_mimic"));
        // Done at construction, so the variable name is withheld before the engine is first used.
        // It must follow the line that sets _cfg, which it reads.
        withhold_key_variable(self.attr("_cfg"));
        py::setattr(self, "_client", c);
      },
      py::arg("self"), py::arg("config"), py::kw_only(), py::arg("client") = py::none());
  vt::bind::add_method(engine, "_resolve_api_key", [](py::handle self) { return vt::bind::text_out(resolve_key(self)); },
                       "Resolve the provider API key from the secret ref, else the env var.");
  vt::bind::add_method(engine, "_client_or_none", [](py::handle self) { return self.attr("_client"); });
  // Worked out afresh on every read, so a change to the settings, the client or the environment
  // shows at once.
  engine.attr("enabled") =
      py::module_::import("builtins").attr("property")(py::cpp_function([](py::handle self) { return enabled(self); }));
  vt::bind::add_method(
      engine, "prepare",
      [](py::handle self, vt::bind::As<"core.voice.voice_profile.VoiceProfile"> profile, vt::bind::As<"list[str]">) {
        // The consent check is all the work done here; the sample paths are ignored and the result
        // is None for each profile that passes.
        gate(self, profile);
        return py::none();
      },
      py::arg("profile"), py::arg("sample_paths"), "Hosted zero-shot cloning needs no local artifact; consent still gates it.");
  vt::bind::add_method(
      engine, "synthesize",
      [](py::handle self, vt::bind::As<"core.voice.voice_profile.VoiceProfile"> profile, vt::bind::As<"str"> text) -> vt::bind::As<"tuple[bytes, str]"> {
        gate(self, profile);
        // Tested after the gate, so a profile without consent is refused even when the engine is
        // disabled and would return empty audio.
        if (!enabled(self)) return empty_audio();
        py::object c = self.attr("_client_or_none")();
        py::object voice = opt(self.attr("_cfg"), "hosted_voice");
        try {
          py::dict kw;
          kw["text"] = text;
          // May be None when hosted_voice is not set, which the client contract allows.
          kw["voice"] = voice;
          kw["profile"] = profile;
          // Sent as keywords because the HostedTTSClient contract makes all three arguments
          // keyword-only.
          return vt::bind::call_python(c.attr("synthesize"), py::tuple(), kw);
        } catch (py::error_already_set& e) {
          // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
          // here; other Python errors from the client are logged and become empty audio.
          if (!e.matches(PyExc_Exception)) throw;
          logger().exception("Hosted TTS synthesis failed; caller will fall back");
          return empty_audio();
        }
      },
      py::arg("profile"), py::arg("text"), "Route synthesis to the hosted client; empty audio -> caller falls back.");
  m.attr("HostedVoiceMimicEngine") = engine;
}
