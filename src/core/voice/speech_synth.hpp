// Text to speech: one service holding the engine settings, dispatching
// prepared text to the configured provider. Engines fail quietly: one ERROR
// line and empty audio. Only temporary-file failures, text preparation and
// pronunciation errors, and a host's interrupt reach the caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/voice/engine_io.hpp"
#include "core/voice/pronunciations.hpp"
#include "vt/json.hpp"
#include "vt/log.hpp"

namespace vt::voice {

struct SynthSettings {
  std::string provider = "openai";
  std::string voice = "sage";
  vt::json::Value speed = 1.0;  // the number (or value) the host gave, unconverted
  std::string model = "tts-1";
  bool skip_code_blocks = true;
  std::string api_key;
  std::string piper_binary = "piper";
  std::string piper_model;
  std::string bark_python = "python3";
  std::string bark_script;
  std::string bark_speaker = "v2/en_speaker_6";
  std::string openai_base_url = kDefaultOpenAIBaseUrl;
};

// Engine time limits in seconds, process-wide. The defaults are the
// contract; tests shorten them to show the time-out paths quickly.
struct EngineTimeouts {
  double openai_idle = 30.0;    // connecting, and each wait for reply data
  double openai_total = 300.0;  // the cap on one whole exchange
  double piper = 30.0;
  double bark = 120.0;
  double ffmpeg = 15.0;
};
EngineTimeouts engine_timeouts();
void set_engine_timeouts(const EngineTimeouts& t);

// The flite voices; any other voice name speaks with "slt".
bool is_flite_voice(std::string_view name);

const vt::log::Logger& synth_log();  // "core.voice.speech_synth_service"

class SpeechSynthService {
 public:
  explicit SpeechSynthService(SynthSettings settings);

  const SynthSettings& settings() const { return s_; }

  // Whole text: prepared, overrides applied, timed and logged.
  std::string synthesize(std::string_view text, std::string_view voice, const Pronunciations& overrides) const;
  // One sentence: only the overrides, no timing, no log line of its own
  // but the "browser" provider's warning (unless `in_stream`: the stream
  // gave it once at its start).
  std::string synthesize_sentence(std::string_view sentence, std::string_view voice,
                                  const Pronunciations& overrides, bool in_stream = false) const;
  // A stream's first step: the prepared text's sentences, none when blank;
  // the "browser" provider warns here that none of them will sound.
  std::vector<std::string> stream_sentences(std::string_view text, const Pronunciations& overrides) const;
  // "audio/mpeg" for "openai", else "audio/wav".
  std::string content_type() const;

  // The engines; each returns empty audio on failure after one ERROR line.
  std::string synthesize_openai(std::string_view text, std::string_view voice) const;
  std::string synthesize_piper(std::string_view text) const;
  std::string synthesize_bark(std::string_view text) const;
  std::string synthesize_flite(std::string_view text, std::string_view voice) const;

 private:
  std::string dispatch(std::string_view text, const std::string& voice, bool* known) const;

  SynthSettings s_;
};

}  // namespace vt::voice
