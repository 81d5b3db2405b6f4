// RIFF/WAVE with 16-bit PCM samples: the header written before samples, and
// the samples read back out of a file that another program wrote.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vt::wav {

// The 44-byte canonical header for `data_bytes` bytes of 16-bit
// little-endian PCM. vt::ValueError when the sizes do not fit a RIFF file.
std::string pcm16_header(std::uint32_t sample_rate, std::uint16_t channels, std::size_t data_bytes);

// Header and samples as one file.
std::string pcm16_file(std::uint32_t sample_rate, std::uint16_t channels, const std::int16_t* samples,
                       std::size_t count);

struct Pcm16 {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::vector<std::int16_t> samples;  // interleaved
};

// Reads a 16-bit PCM WAVE file, skipping chunks other than "fmt " and
// "data" (ffmpeg writes a LIST chunk). vt::ValueError for anything else.
Pcm16 read_pcm16(std::string_view bytes);

}  // namespace vt::wav
