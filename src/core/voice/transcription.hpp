// Speech to text: one service holding the provider settings. The OpenAI
// path uploads the audio as received; the local paths convert it to 16 kHz
// mono WAV with ffmpeg first. Failures are logged once and give "".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/voice/engine_io.hpp"
#include "vt/log.hpp"

namespace vt::voice {

struct TranscriptionSettings {
  std::string provider = "openai";
  std::string whisper_model_size = "base.en";
  std::string ffmpeg_binary = "ffmpeg";
  std::string api_key;
  std::string openai_base_url = kDefaultOpenAIBaseUrl;
};

const vt::log::Logger& transcription_log();  // "core.voice.transcription_service"

// The content-type table: exact match, ".webm" for anything it lacks.
std::string content_type_to_ext(std::string_view content_type);

// Where the pocketsphinx model lives (VT_POCKETSPHINX_MODEL_DIR, else
// Debian's pocketsphinx-en-us directory).
std::string pocketsphinx_model_dir();

class PocketsphinxDecoder;

class TranscriptionService {
 public:
  explicit TranscriptionService(TranscriptionSettings settings);
  ~TranscriptionService();

  const TranscriptionSettings& settings() const { return s_; }

  std::string transcribe_openai(std::string_view audio, std::string_view content_type) const;
  // The WAV file's path, or "" after an ERROR line. The input file is gone
  // on return; the WAV file is the caller's to remove.
  std::string convert_to_wav(std::string_view audio, std::string_view content_type) const;
  std::string transcribe_pocketsphinx(std::string_view audio, std::string_view content_type);

 private:
  // The decoder, built on first use under decoder_mu_; null after an ERROR
  // line (not remembered, so the next call tries again).
  PocketsphinxDecoder* decoder();

  TranscriptionSettings s_;
  std::mutex decoder_mu_;
  std::unique_ptr<PocketsphinxDecoder> decoder_;
};

// Mark and output path of a converted upload: the input path with only its
// final extension replaced by ".wav", or, for an input that already ends in
// ".wav", a name of its own beside it.
std::string wav_output_path(const std::string& input_path, std::string_view ext);

}  // namespace vt::voice
