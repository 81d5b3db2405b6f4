/*
 * Turns speech samples into text with one long-lived pocketsphinx decoder. The constructor checks
 * the model files, builds the configuration and the decoder, and saves the cepstral mean the model
 * starts with. Each decode puts that mean back, runs one start, feed and end cycle, and reads the
 * best hypothesis. Calls share the decoder and its live mean, so they must not overlap.
 */
#include "core/voice/pocketsphinx_engine.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/feat.h>

#include "vt/errors.hpp"

namespace vt::voice {

namespace {

// True for whatever stat can reach, directories included, which matters because the acoustic model
// passed as -hmm is a directory.
bool present(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

PocketsphinxDecoder::PocketsphinxDecoder(const std::string& dir) {
  const std::string hmm = dir + "/en-us", lm = dir + "/en-us.lm.bin", dict = dir + "/cmudict-en-us.dict";
  // Checked up front so the error can name the missing path; the library's own log goes to
  // /dev/null.
  for (const auto* p : {&hmm, &lm, &dict})
    if (!present(*p)) throw vt::RuntimeError("pocketsphinx model file missing: " + *p);
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                 dict.c_str(), "-logfn", "/dev/null", nullptr);
  if (!config) throw vt::RuntimeError("pocketsphinx refused its configuration");
  ps_decoder_t* ps = ps_init(config);
  if (!ps) {
    // The destructor does not run when a constructor throws, so the configuration has to be
    // released here.
    cmd_ln_free_r(config);
    throw vt::RuntimeError("pocketsphinx could not load the model in " + dir);
  }
  config_ = config;
  decoder_ = ps;
  // The saved means are float vectors copied from and to mfcc_t arrays. A fixed-point sphinxbase,
  // whose mfcc_t is an integer, stops the build here.
  static_assert(sizeof(mfcc_t) == sizeof(float), "cepstra are floats");
  // Without a normalisation structure the vectors stay empty, and decode then skips the restore.
  if (feat_t* feat = ps_get_feat(ps); feat && feat->cmn_struct) {
    const cmn_t* c = feat->cmn_struct;
    initial_mean_.assign(c->cmn_mean, c->cmn_mean + c->veclen);
    initial_sum_.assign(c->sum, c->sum + c->veclen);
    initial_frames_ = c->nframe;
  }
}

PocketsphinxDecoder::~PocketsphinxDecoder() {
  if (decoder_) ps_free(static_cast<ps_decoder_t*>(decoder_));
  if (config_) cmd_ln_free_r(static_cast<cmd_ln_t*>(config_));
}

std::string PocketsphinxDecoder::decode(const std::vector<std::int16_t>& samples) {
  auto* ps = static_cast<ps_decoder_t*>(decoder_);
  if (feat_t* feat = ps_get_feat(ps); feat && feat->cmn_struct && !initial_mean_.empty()) {
    cmn_t* c = feat->cmn_struct;
    // Mean, sum and frame count go back together: the live update derives its next mean from the
    // sum and count, so restoring the mean alone would let earlier audio back in.
    std::copy(initial_mean_.begin(), initial_mean_.end(), c->cmn_mean);
    std::copy(initial_sum_.begin(), initial_sum_.end(), c->sum);
    c->nframe = initial_frames_;
  }
  if (ps_start_utt(ps) < 0) throw vt::RuntimeError("pocketsphinx could not start an utterance");
  // Fed in slices of five seconds of audio. The host is not asked about
  // interrupts here: the caller holds the decoder's lock, and no Python
  // (a signal handler) may run under it.
  constexpr std::size_t kSlice = 16000 * 5;
  try {
    // For example, 200,000 samples go in as 80,000, 80,000 and 40,000. An empty vector skips the
    // loop, and the utterance is still started and ended.
    for (std::size_t at = 0; at < samples.size(); at += kSlice) {
      const std::size_t n = std::min(kSlice, samples.size() - at);
      if (ps_process_raw(ps, samples.data() + at, n, FALSE, FALSE) < 0)
        throw vt::RuntimeError("pocketsphinx could not decode the audio");
    }
  } catch (...) {
    // Closes the utterance before the error leaves, because the decoder will not start a new one
    // while another is open.
    ps_end_utt(ps);
    throw;
  }
  if (ps_end_utt(ps) < 0) throw vt::RuntimeError("pocketsphinx could not finish the utterance");
  int32 score = 0;
  const char* hyp = ps_get_hyp(ps, &score);
  // The hypothesis text belongs to the decoder, so it is copied before returning.
  return hyp ? std::string(hyp) : std::string();
}

}  // namespace vt::voice
