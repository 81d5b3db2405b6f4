// Speech from the flite library, in process. Its state is global, so every
// call runs under one lock.
#pragma once

#include <string>
#include <string_view>

namespace vt::voice {

// A 16-bit PCM WAV file of `text` spoken by `voice` (slt, kal, kal16, awb or
// rms), each duration multiplied by `stretch`; empty when there was nothing
// to say. vt::RuntimeError when flite reports an error.
std::string flite_wav(std::string_view text, std::string_view voice, double stretch);

}  // namespace vt::voice
