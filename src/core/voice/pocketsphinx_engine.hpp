// Offline recognition with libpocketsphinx: one decoder over the en-us
// acoustic model, language model and dictionary. A decoder is not
// thread-safe; its owner serialises calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vt::voice {

class PocketsphinxDecoder {
 public:
  // vt::RuntimeError when the model files are missing or the decoder
  // cannot be built.
  explicit PocketsphinxDecoder(const std::string& model_dir);
  ~PocketsphinxDecoder();
  PocketsphinxDecoder(const PocketsphinxDecoder&) = delete;
  PocketsphinxDecoder& operator=(const PocketsphinxDecoder&) = delete;

  // The best hypothesis for 16 kHz mono samples, "" when none.
  std::string decode(const std::vector<std::int16_t>& samples);

 private:
  void* config_ = nullptr;   // cmd_ln_t*
  void* decoder_ = nullptr;  // ps_decoder_t*
  // The live cepstral mean as loaded, restored before every utterance so
  // that no call's audio shifts the next caller's result.
  std::vector<float> initial_mean_, initial_sum_;
  int initial_frames_ = 0;
};

}  // namespace vt::voice
