#include "core/voice/flite_engine.hpp"

#include <csetjmp>
#include <mutex>
#include <string>

extern "C" {
#include <flite.h>
cst_voice* register_cmu_us_slt(const char* voxdir);
cst_voice* register_cmu_us_kal(const char* voxdir);
cst_voice* register_cmu_us_kal16(const char* voxdir);
cst_voice* register_cmu_us_awb(const char* voxdir);
cst_voice* register_cmu_us_rms(const char* voxdir);
}

#include "vt/errors.hpp"
#include "vt/wav.hpp"

namespace vt::voice {

namespace {

std::mutex& flite_lock() {
  static std::mutex mu;
  return mu;
}

// Registered on first use, under the lock, and kept for the process.
cst_voice* voice_named(std::string_view name) {
  struct Voices {
    cst_voice* slt = nullptr;
    cst_voice* kal = nullptr;
    cst_voice* kal16 = nullptr;
    cst_voice* awb = nullptr;
    cst_voice* rms = nullptr;
  };
  static Voices v;
  static bool ready = false;
  if (!ready) {
    flite_init();
    ready = true;
  }
  auto get = [](cst_voice*& slot, cst_voice* (*reg)(const char*)) {
    if (!slot) slot = reg(nullptr);
    return slot;
  };
  if (name == "kal") return get(v.kal, register_cmu_us_kal);
  if (name == "kal16") return get(v.kal16, register_cmu_us_kal16);
  if (name == "awb") return get(v.awb, register_cmu_us_awb);
  if (name == "rms") return get(v.rms, register_cmu_us_rms);
  return get(v.slt, register_cmu_us_slt);
}

// Runs flite with its error hook pointing here, so a flite error comes back
// as false instead of ending the process.
bool speak(const std::string& text, cst_voice* voice, double stretch, cst_wave** out) {
  jmp_buf env;
  cst_errjmp = &env;
  if (setjmp(env) != 0) {
    cst_errjmp = nullptr;
    return false;
  }
  feat_set_float(voice->features, "duration_stretch", static_cast<float>(stretch));
  *out = flite_text_to_wave(text.c_str(), voice);
  cst_errjmp = nullptr;
  return true;
}

}  // namespace

std::string flite_wav(std::string_view text, std::string_view voice_name, double stretch) {
  // flite reads a C string: a NUL would end the text early.
  std::string input;
  input.reserve(text.size());
  for (char c : text) input += c == '\0' ? ' ' : c;
  std::lock_guard<std::mutex> lock(flite_lock());
  cst_voice* voice = voice_named(voice_name);
  if (!voice) throw vt::RuntimeError("flite voice " + std::string(voice_name) + " could not be loaded");
  cst_wave* wave = nullptr;
  if (!speak(input, voice, stretch, &wave)) throw vt::RuntimeError("flite could not speak the text");
  if (!wave) throw vt::RuntimeError("flite made no audio");
  if (wave->num_samples <= 0 || wave->num_channels <= 0 || wave->sample_rate <= 0) {
    delete_wave(wave);  // nothing to say (punctuation alone): no audio, as from a silent engine
    return {};
  }
  std::string out;
  try {
    out = vt::wav::pcm16_file(static_cast<std::uint32_t>(wave->sample_rate),
                              static_cast<std::uint16_t>(wave->num_channels), wave->samples,
                              static_cast<std::size_t>(wave->num_samples) * static_cast<std::size_t>(wave->num_channels));
  } catch (...) {
    delete_wave(wave);
    throw;
  }
  delete_wave(wave);
  return out;
}

}  // namespace vt::voice
