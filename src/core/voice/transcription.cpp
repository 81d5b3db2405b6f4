/*
 * Turns a clip into text either by posting it to OpenAI or by having ffmpeg convert it and
 * pocketsphinx decode the result. Audio passes through temp files, each held by a TempPath that
 * bounds its life to one call; convert_to_wav alone releases its output, and
 * transcribe_pocketsphinx takes that file over. Inside the try blocks an ordinary exception
 * becomes a log line and an empty string, while an interrupt is rethrown. The pocketsphinx decoder
 * is state shared between calls, so decoder_mu_ has to be held from its creation through the end
 * of decoding.
 */
#include "core/voice/transcription.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>

#include "core/ai/http_client.hpp"
#include "core/voice/pocketsphinx_engine.hpp"
#include "core/voice/speech_synth.hpp"
#include "vt/child_env.hpp"
#include "vt/env.hpp"
#include "vt/http.hpp"
#include "vt/json.hpp"
#include "vt/multipart.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"
#include "vt/subprocess.hpp"
#include "vt/wav.hpp"

namespace vt::voice {

namespace {

// Goes to ffmpeg as one comma-separated argument. An input whose demuxer is not named here is
// refused, so a new entry in content_type_to_ext may need its container added here too.
constexpr const char* kAudioDemuxers = "aac,aiff,amr,caf,flac,matroska,webm,mov,mp4,m4a,3gp,mp3,ogg,wav,w64";

// The size test comes first because the subtraction is unsigned and would wrap for a string
// shorter than the tail.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Creates `path` empty, exclusively, owner-only; false when something is there.
bool create_private(const std::string& path) {
  // O_EXCL makes the open fail on an existing name, even a symlink, and O_CLOEXEC keeps the
  // descriptor out of a child that another thread starts meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // Any open error ends here, such as a missing directory, not just a name already taken.
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

const vt::log::Logger& transcription_log() {
  static const vt::log::Logger log("core.voice.transcription_service");
  return log;
}

std::string content_type_to_ext(std::string_view ct) {
  if (ct == "audio/webm") return ".webm";
  if (ct == "audio/wav") return ".wav";
  if (ct == "audio/mpeg" || ct == "audio/mp3") return ".mp3";
  if (ct == "audio/ogg") return ".ogg";
  if (ct == "audio/mp4" || ct == "audio/x-m4a") return ".m4a";
  // Parameters are not cut off before the comparison, so "audio/ogg; codecs=opus" ends here as
  // well.
  return ".webm";
}

std::string pocketsphinx_model_dir() {
  // A variable that is set but empty counts as unset.
  if (auto v = vt::env::get("VT_POCKETSPHINX_MODEL_DIR"); v && !v->empty()) return *v;
  return "/usr/share/pocketsphinx/model/en-us";
}

// With ext ".webm", "clip.webm" gives "clip.wav"; with ".wav", "clip.wav" gives "clip.16k.wav". A
// path that lacks ext keeps its whole name: "clip.mp3" with ".ogg" gives "clip.mp3.16k.wav".
std::string wav_output_path(const std::string& input_path, std::string_view ext) {
  std::string stem = ends_with(input_path, ext) ? input_path.substr(0, input_path.size() - ext.size()) : input_path;
  // A WAV upload keeps its input: the converted file gets a name of its own.
  if (ext == ".wav" || !ends_with(input_path, ext)) return stem + ".16k.wav";
  return stem + ".wav";
}

// Neither ffmpeg nor the model is looked for here, so a service can be built without them and the
// failure shows on first use.
TranscriptionService::TranscriptionService(TranscriptionSettings settings) : s_(std::move(settings)) {
  transcription_log().debug("Initialized TranscriptionService provider=%s whisper_model=%s", s_.provider,
                            s_.whisper_model_size);
}

// Defined here, not in the header, because unique_ptr needs the complete PocketsphinxDecoder type
// to delete it.
TranscriptionService::~TranscriptionService() = default;

std::string TranscriptionService::transcribe_openai(std::string_view audio, std::string_view content_type) const {
  const std::string key = key_at_call(s_.api_key);
  if (key.empty()) {
    transcription_log().error("OPENAI_API_KEY not set; cannot transcribe");
    return {};
  }
  const std::string ext = content_type_to_ext(content_type);
  // This runs before the try block, so an exception from save_temp reaches the caller instead of
  // becoming an empty string.
  TempPath staged(save_temp(audio, ext));
  try {
    check_encodable(content_type);  // it goes into a header line
    vt::multipart::Body form = vt::multipart::encode({
        {"model", "whisper-1", std::nullopt, std::nullopt},
        {"file", read_whole(staged.path()), "audio" + ext, std::string(content_type)},
    });
    const EngineTimeouts limits = engine_timeouts();
    vt::ai::HttpRequest req;
    req.method = "POST";
    req.url = openai_url(s_.openai_base_url, "/v1/audio/transcriptions");
    req.headers = {"Authorization: Bearer " + key, "Content-Type: " + form.content_type()};
    req.body = std::move(form.bytes);
    req.timeout_s = limits.openai_total;
    req.connect_timeout_s = limits.openai_idle;
    req.read_inactivity_s = limits.openai_idle;
    vt::ai::HttpResponse resp = vt::ai::send(req);
    // Any status but 200 is a failure, other 2xx codes included.
    if (resp.status != 200) {
      transcription_log().error("OpenAI STT failed status=%d body=%s", static_cast<long long>(resp.status),
                                failure_excerpt(resp.body, {key}));
      return {};
    }
    const vt::json::Value reply = vt::json::loads(resp.body);
    if (!reply.is_object())
      throw vt::AttributeError(std::string("'") + vt::py::type_name(reply) + "' object has no attribute 'get'");
    auto it = reply.find("text");
    // A reply without "text" gives an empty transcript and no log line, while a "text" that is
    // null or a number throws and is logged below.
    if (it == reply.end()) return {};
    if (!it->is_string())
      throw vt::AttributeError(std::string("'") + vt::py::type_name(*it) + "' object has no attribute 'strip'");
    return vt::text::strip(it->get_ref<const std::string&>());
  } catch (const std::exception& e) {
    if (vt::is_interrupt(e)) throw;
    transcription_log().error("OpenAI STT request failed: %s", vt::http::scrub(exception_text(e), {key}));
    return {};
  }
}

std::string TranscriptionService::convert_to_wav(std::string_view audio, std::string_view content_type) const {
  const std::string ext = content_type_to_ext(content_type);
  TempPath input(save_temp(audio, ext));
  const auto program = vt::subprocess::which(s_.ffmpeg_binary);
  if (!program) {
    transcription_log().error("ffmpeg binary %r not found", s_.ffmpeg_binary);
    return {};
  }
  // Made here, owner-only, so that ffmpeg's -y fills our file and no other.
  std::string out_path = wav_output_path(input.path(), ext);
  // If the derived name cannot be created, save_temp supplies an empty file under another name,
  // and out_path follows it so that ffmpeg and the guard below agree on the file.
  if (!create_private(out_path)) out_path = save_temp("", ".wav");
  TempPath output(out_path);
  const std::vector<std::string> keys = child_secrets(s_.api_key);
  try {
    const double limit = engine_timeouts().ffmpeg;
    // The upload is read by audio demuxers only: a playlist or concat list
    // would have ffmpeg open other files of this machine on the sender's behalf.
    const std::vector<std::string> argv{*program, "-y", "-format_whitelist", kAudioDemuxers, "-i", input.path(),
                                        "-ar", "16000", "-ac", "1", out_path};
    vt::subprocess::Options opts;
    opts.env = vt::child_env::build();
    // Rounded up so that a tiny positive limit does not become zero: 0.0004 s gives 1 ms.
    opts.timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(limit * 1000.0)));
    const auto run = vt::subprocess::run(argv, opts);
    // Checked before the exit code, so a run that hit the limit is reported as a timeout; the
    // throw lands in the catch below.
    if (run.timed_out) throw vt::TimeoutError(timeout_text(argv, limit));
    if (run.exit_code != 0) {
      transcription_log().error("ffmpeg conversion failed: %s", failure_excerpt(child_text(run.err), keys));
      return {};
    }
  } catch (const std::exception& e) {
    if (vt::is_interrupt(e)) throw;
    transcription_log().error("ffmpeg conversion error: %s", vt::http::scrub(exception_text(e), keys));
    return {};
  }
  // Ownership passes to the caller only here; on the earlier returns the guard still removes the
  // partial file.
  output.release();
  return out_path;
}

PocketsphinxDecoder* TranscriptionService::decoder() {
  if (decoder_) return decoder_.get();
  const std::string dir = pocketsphinx_model_dir();
  try {
    // The assignment happens only once the constructor has succeeded, so a throw leaves decoder_
    // null and the next call can retry.
    decoder_ = std::make_unique<PocketsphinxDecoder>(dir);
  } catch (const std::exception& e) {
    if (vt::is_interrupt(e)) throw;
    transcription_log().error("Failed to load pocketsphinx model: %s", exception_text(e));
    return nullptr;
  }
  transcription_log().info("Loaded pocketsphinx model %s", dir);
  return decoder_.get();
}

std::string TranscriptionService::transcribe_pocketsphinx(std::string_view audio, std::string_view content_type) {
  const std::string wav = convert_to_wav(audio, content_type);
  if (wav.empty()) return {};
  TempPath converted(wav);
  try {
    const vt::wav::Pcm16 pcm = vt::wav::read_pcm16(read_whole(wav));
    // The decoder is handed bare samples with no rate or channel count, so this must stay in step
    // with the -ar and -ac values given to ffmpeg.
    if (pcm.sample_rate != 16000 || pcm.channels != 1)
      throw vt::ValueError("converted audio is not 16 kHz mono");
    vt::poll_interrupt();  // before the lock: no Python runs under it
    // Held through decode, so calls on one service take turns with the decoder; the ffmpeg
    // conversion above is outside it and can overlap.
    std::lock_guard<std::mutex> lock(decoder_mu_);
    PocketsphinxDecoder* d = decoder();
    if (!d) return {};
    return vt::text::strip(d->decode(pcm.samples));
  } catch (const std::exception& e) {
    if (vt::is_interrupt(e)) throw;
    transcription_log().error("Local pocketsphinx transcription failed: %s", exception_text(e));
    return {};
  }
}

}  // namespace vt::voice
