/*
 * Turns text into audio bytes through an HTTP speech API, a Piper or Bark child process, or flite
 * inside the process. Whole text is prepared, checked for blankness and passed to dispatch, which
 * picks the engine by the provider string; for a stream, the text is prepared and split first, and
 * each sentence is then dispatched by a call of its own. The engines report their failures as a
 * log line and an empty string, while a host interrupt is thrown on. Settings are fixed at
 * construction, but the time limits are process-wide, guarded by a mutex and copied out at each
 * use.
 */
#include "core/voice/speech_synth.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <mutex>

#include "core/ai/http_client.hpp"
#include "core/voice/flite_engine.hpp"
#include "core/voice/speech_text_prep.hpp"
#include "vt/child_env.hpp"
#include "vt/env.hpp"
#include "vt/http.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"
#include "vt/subprocess.hpp"
#include "vt/tool_run.hpp"

namespace vt::voice {

namespace {

// Guards timeouts_slot(), which may be touched only with this lock held. Both are function-local
// statics, so they exist at first use whatever order the program's files are initialised in.
std::mutex& timeouts_lock() {
  static std::mutex mu;
  return mu;
}
EngineTimeouts& timeouts_slot() {
  static EngineTimeouts t;
  return t;
}

bool blank(std::string_view s) { return vt::text::strip(s).empty(); }

// Python's truthiness of a value standing for the host's number.
bool truthy(const vt::json::Value& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  // Containers and strings are false when empty, so a speed of "" counts as not given, while "0"
  // counts as given.
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// True equals 1 in Python, so it counts here too. The OpenAI request uses this to leave out a
// speed that changes nothing.
bool equals_one(const vt::json::Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() == 1.0;
  return false;
}

// Rounds up so that a very small positive limit does not turn into zero: 0.0004 s gives 1 ms,
// where truncation would give 0.
std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
}

// stat follows symbolic links, so a dangling link counts as missing, while a directory counts as
// present.
bool exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Returns a copy made under the lock, so the caller sees one consistent set and a running engine
// call keeps the limits it started with.
EngineTimeouts engine_timeouts() {
  std::lock_guard<std::mutex> lock(timeouts_lock());
  return timeouts_slot();
}

// Replaces the whole set. To change one limit, read the current set, edit that field and write
// everything back.
void set_engine_timeouts(const EngineTimeouts& t) {
  std::lock_guard<std::mutex> lock(timeouts_lock());
  timeouts_slot() = t;
}

bool is_flite_voice(std::string_view name) {
  return name == "slt" || name == "kal" || name == "kal16" || name == "awb" || name == "rms";
}

const vt::log::Logger& synth_log() {
  static const vt::log::Logger log("core.voice.speech_synth_service");
  return log;
}

namespace {

// The speeds flite is given: a stretch of 1/speed past these takes minutes
// (or for ever) under the engine's process-wide lock. None or zero means 1.0.
constexpr double kFliteMinSpeed = 0.25, kFliteMaxSpeed = 4.0;

double flite_speed(const vt::json::Value& speed) {
  // False and an empty string also give 1.0 here, along with the null and zero cases.
  if (!truthy(speed)) return 1.0;
  if (speed.is_number() || speed.is_boolean()) {
    // A boolean reaching this point can only be true, which stands for 1. NaN fails both
    // comparisons below and so ends in the throw, as 5.0 does.
    const double v = speed.is_boolean() ? 1.0 : speed.get<double>();
    if (v >= kFliteMinSpeed && v <= kFliteMaxSpeed) return v;
  }
  throw vt::ValueError("speed must be a number from 0.25 to 4.0 for the flite provider, not " + vt::py::repr(speed));
}

}  // namespace

SpeechSynthService::SpeechSynthService(SynthSettings settings) : s_(std::move(settings)) {
  // Called for its exception alone. Checked here, a bad speed is reported when the service is
  // made; at synthesis time it would be caught, logged and turned into silence.
  if (s_.provider == "flite") flite_speed(s_.speed);
  synth_log().debug("Initialized SpeechSynthService provider=%s voice=%s model=%s speed=%s", s_.provider, s_.voice,
                    s_.model, s_.speed);
}

// Depends on the provider alone, so "browser" and unknown providers answer "audio/wav" even though
// they produce no audio.
std::string SpeechSynthService::content_type() const {
  return s_.provider == "openai" ? "audio/mpeg" : "audio/wav";
}

// Empty audio must not pass for speech: "browser" (the default) leaves
// speaking to the client, and says so.
static void warn_browser() {
  synth_log().warning("TTS provider 'browser' makes no audio in the service (the client speaks), "
                      "returning empty audio");
}

// An empty result can mean a failed engine or no engine at all; known tells the two apart, so that
// callers can warn about the second. The voice matters to OpenAI and flite only, as Piper and Bark
// speak with their configured model or speaker.
std::string SpeechSynthService::dispatch(std::string_view text, const std::string& voice, bool* known) const {
  *known = true;
  if (s_.provider == "openai") return synthesize_openai(text, voice);
  if (s_.provider == "piper") return synthesize_piper(text);
  if (s_.provider == "bark") return synthesize_bark(text);
  if (s_.provider == "flite") return synthesize_flite(text, voice);
  *known = false;
  return {};
}

std::string SpeechSynthService::synthesize(std::string_view text, std::string_view voice,
                                           const Pronunciations& overrides) const {
  const std::string effective = voice.empty() ? s_.voice : std::string(voice);
  const std::string prepared = preprocess_for_tts(text, s_.skip_code_blocks, overrides);
  // Text may be blank only after preparation. Returning here avoids an engine call and any log
  // line for it.
  if (blank(prepared)) return {};
  // Started after preparation, so the logged latency covers the engine's work alone.
  const auto t0 = std::chrono::steady_clock::now();
  bool known = false;
  std::string audio = dispatch(prepared, effective, &known);
  if (!known) {
    if (s_.provider == "browser")
      warn_browser();
    else
      synth_log().warning("Unknown TTS provider %r, returning empty audio", s_.provider);
    return {};
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Logged after a failed engine call as well, where audio_bytes=0 follows the engine's own error
  // line. The length counts characters of the prepared text, not of the text passed in.
  synth_log().info("TTS synthesize provider=%s voice=%s text_len=%d audio_bytes=%d latency_ms=%d", s_.provider,
                   effective, static_cast<long long>(char_count(prepared)), static_cast<long long>(audio.size()),
                   static_cast<long long>(secs * 1000.0));
  return audio;
}

std::string SpeechSynthService::synthesize_sentence(std::string_view sentence, std::string_view voice,
                                                    const Pronunciations& overrides, bool in_stream) const {
  // The test is on the sentence as given, before overrides are applied.
  if (blank(sentence)) return {};
  const std::string effective = voice.empty() ? s_.voice : std::string(voice);
  const std::string text = apply_pronunciations(sentence, overrides);
  bool known = false;
  std::string audio = dispatch(text, effective, &known);
  // Unlike synthesize, this is silent about an unknown provider name; only "browser" is reported,
  // and not within a stream, where stream_sentences has already done so.
  if (!known && !in_stream && s_.provider == "browser") warn_browser();
  return audio;
}

std::vector<std::string> SpeechSynthService::stream_sentences(std::string_view text,
                                                              const Pronunciations& overrides) const {
  const std::string prepared = preprocess_for_tts(text, s_.skip_code_blocks, overrides);
  if (blank(prepared)) return {};
  auto sentences = split_sentences(prepared);
  if (!sentences.empty() && s_.provider == "browser") warn_browser();
  return sentences;
}

std::string SpeechSynthService::synthesize_openai(std::string_view text, std::string_view voice) const {
  // Resolved on every call, not kept from construction. Without a key no request is sent.
  const std::string key = key_at_call(s_.api_key);
  if (key.empty()) {
    synth_log().error("OPENAI_API_KEY not set; cannot synthesize speech");
    return {};
  }
  try {
    vt::json::Value body = vt::json::Value::object();
    body["model"] = s_.model;
    body["input"] = std::string(text);
    body["voice"] = voice.empty() ? s_.voice : std::string(voice);
    // An omitted speed leaves the choice to the API. Null, zero and 1.0 are all left out, while
    // 1.25 is sent as the host gave it.
    if (truthy(s_.speed) && !equals_one(s_.speed)) body["speed"] = s_.speed;
    vt::json::DumpOptions dump;
    dump.allow_nan = false;  // as the HTTP client writes JSON
    // One copy supplies all three limits below, so they belong together even if another thread
    // changes the set now.
    const EngineTimeouts limits = engine_timeouts();
    vt::ai::HttpRequest req;
    req.method = "POST";
    req.url = openai_url(s_.openai_base_url, "/v1/audio/speech");
    req.headers = {"Authorization: Bearer " + key, "Content-Type: application/json"};
    req.body = vt::json::dumps(body, dump);
    req.timeout_s = limits.openai_total;
    // With the defaults, a reply may take longer than 30 s as long as data keeps arriving, up to
    // 300 s in total.
    req.connect_timeout_s = limits.openai_idle;
    req.read_inactivity_s = limits.openai_idle;
    vt::ai::HttpResponse resp = vt::ai::send(req);
    if (resp.status != 200) {
      synth_log().error("OpenAI TTS failed status=%d body=%s", static_cast<long long>(resp.status),
                        failure_excerpt(resp.body, {key}));
      return {};
    }
    // A member of a local object is not moved implicitly on return, so the explicit move avoids
    // copying the audio.
    return std::move(resp.body);
  } catch (const std::exception& e) {
    if (vt::is_interrupt(e)) throw;
    synth_log().error("OpenAI TTS request failed: %s", vt::http::scrub(exception_text(e), {key}));
    return {};
  }
}

std::string SpeechSynthService::synthesize_piper(std::string_view text) const {
  // The program and model are checked before the temporary file is made, so a missing setup
  // creates no file.
  const auto program = vt::subprocess::which(s_.piper_binary);
  if (!program) {
    synth_log().error("Piper binary %r not found", s_.piper_binary);
    return {};
  }
  if (s_.piper_model.empty()) {
    synth_log().error("Piper model path not configured");
    return {};
  }
  // Made outside the try, so a failure to create the file reaches the caller and is not logged as
  // a Piper failure.
  TempPath out(save_temp("", ".wav"));
  // Declared before the try because the catch block needs it as well.
  const auto secrets = vt::voice::child_secrets(s_.api_key);
  try {
    check_encodable(text);
    const double limit = engine_timeouts().piper;
    const std::vector<std::string> argv{*program, "--model", s_.piper_model, "--output_file", out.path()};
    vt::subprocess::Options opts;
    opts.env = vt::child_env::build();
    opts.timeout = millis(limit);
    // The text goes in through standard input, so its length and any leading dash cannot affect
    // the command line.
    opts.stdin_data = std::string(text);
    const auto run = vt::subprocess::run(argv, opts);
    // Thrown to land in the catch below, which gives a time-out the same error line and empty
    // result as other failures.
    if (run.timed_out) throw vt::TimeoutError(timeout_text(argv, limit));
    if (run.exit_code != 0) {
      synth_log().error("Piper failed returncode=%d stderr=%s", static_cast<long long>(run.exit_code),
                        failure_excerpt(child_text(run.err), secrets));
      return {};
    }
    return read_whole(out.path());
  } catch (const std::exception& e) {
    if (vt::is_interrupt(e)) throw;
    synth_log().error("Piper synthesis failed: %s", vt::http::scrub(exception_text(e), secrets));
    return {};
  }
}

std::string SpeechSynthService::synthesize_bark(std::string_view text) const {
  if (!exists(s_.bark_script)) {
    synth_log().error("Bark script not found: %s", s_.bark_script);
    return {};
  }
  TempPath out(save_temp("", ".wav"));
  vt::json::Value job = vt::json::Value::object();
  job["text"] = std::string(text);
  job["output"] = out.path();
  job["speaker"] = s_.bark_speaker;
  vt::json::Value payload = vt::json::Value::array();
  // The script receives a JSON array with a single job, for instance [{"text": "Hi", "output":
  // "/tmp/x.wav", "speaker": "v2/en_speaker_6"}].
  payload.push_back(std::move(job));
  const std::string stdin_text = vt::json::dumps(payload);
  const auto secrets = vt::voice::child_secrets(s_.api_key);
  try {
    const std::vector<std::string> argv{s_.bark_python, vt::tool::path_argument(s_.bark_script)};
    vt::subprocess::Options opts;
    opts.env = vt::child_env::build();
    opts.timeout = millis(engine_timeouts().bark);
    opts.stdin_data = stdin_text;
    const auto run = vt::subprocess::run(argv, opts);
    if (run.timed_out) {
      synth_log().error("Bark timed out after 120s");
      return {};
    }
    if (run.exit_code != 0) {
      synth_log().error("Bark failed returncode=%d stderr=%s", static_cast<long long>(run.exit_code),
                        failure_excerpt(child_text(run.err), secrets));
      return {};
    }
    if (!exists(out.path())) {
      synth_log().error("Bark did not produce output file");
      return {};
    }
    return read_whole(out.path());
  } catch (const std::exception& e) {
    if (vt::is_interrupt(e)) throw;
    synth_log().error("Bark synthesis failed: %s", vt::http::scrub(exception_text(e), secrets));
    return {};
  }
}

std::string SpeechSynthService::synthesize_flite(std::string_view text, std::string_view voice) const {
  try {
    check_encodable(text);
    // flite is given a duration factor, the inverse of speed: 2.0 gives 0.5, and 0.25 gives 4.0.
    const double stretch = 1.0 / flite_speed(s_.speed);  // checked when the service was made
    // A voice meant for another provider, such as the default "sage", falls back to "slt" and is
    // not an error.
    const std::string name = is_flite_voice(voice) ? std::string(voice) : std::string("slt");
    return flite_wav(text, name, stretch);
  } catch (const std::exception& e) {
    if (vt::is_interrupt(e)) throw;
    synth_log().error("Flite synthesis failed: %s", exception_text(e));
    return {};
  }
}

}  // namespace vt::voice
