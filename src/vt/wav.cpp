/*
 * Writes 16-bit PCM samples as a WAV file in memory and reads them back from one. Numbers pass
 * through small byte helpers that fix little-endian order whatever the machine's own is. Writing
 * builds a header from the data size and appends the samples. Reading walks the chunks from byte
 * 12 and returns at the first data chunk, which must come after the format chunk that describes
 * it.
 */
#include "vt/wav.hpp"

#include <cstring>
#include <limits>

#include "vt/errors.hpp"

namespace vt::wav {

namespace {

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t get32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  // Goes from the top byte down. The cast to unsigned char stops bytes of 0x80 and above from
  // sign-extending into the rest: bytes 10 01 00 00 (hex) give 0x110, which is 272.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::uint16_t get16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

}  // namespace

std::string pcm16_header(std::uint32_t sample_rate, std::uint16_t channels, std::size_t data_bytes) {
  if (channels == 0 || sample_rate == 0) throw vt::ValueError("a WAV file needs a sample rate and a channel");
  // The RIFF size field holds 36 + data_bytes, the whole file less its first 8 bytes, and that sum
  // must fit 32 bits.
  if (data_bytes > std::numeric_limits<std::uint32_t>::max() - 36u)
    throw vt::ValueError("audio too long for a WAV file");
  const std::uint32_t block = 2u * channels;
  // Multiplied in 64 bits so that the check sees an overflow which the 32-bit product written
  // below would wrap.
  if (static_cast<std::uint64_t>(sample_rate) * block > std::numeric_limits<std::uint32_t>::max())
    throw vt::ValueError("sample rate too high for a WAV file");
  std::string out;
  out.reserve(44);
  out += "RIFF";
  put32(out, static_cast<std::uint32_t>(36 + data_bytes));
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, channels);
  put32(out, sample_rate);
  put32(out, sample_rate * block);
  put16(out, static_cast<std::uint16_t>(block));
  put16(out, 16);
  out += "data";
  put32(out, static_cast<std::uint32_t>(data_bytes));
  return out;
}

std::string pcm16_file(std::uint32_t sample_rate, std::uint16_t channels, const std::int16_t* samples,
                       std::size_t count) {
  std::string out = pcm16_header(sample_rate, channels, count * 2);
  out.reserve(out.size() + count * 2);
  for (std::size_t i = 0; i < count; ++i) put16(out, static_cast<std::uint16_t>(samples[i]));
  return out;
}

Pcm16 read_pcm16(std::string_view b) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") throw vt::ValueError("not a WAV file");
  Pcm16 out;
  bool have_fmt = false;
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::string_view id = b.substr(at, 4);
    std::size_t size = get32(b, at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt ") {
      if (size < 16 || body + 16 > b.size()) throw vt::ValueError("WAV format chunk cut short");
      const std::uint16_t format = get16(b, body);
      out.channels = get16(b, body + 2);
      out.sample_rate = get32(b, body + 4);
      const std::uint16_t bits = get16(b, body + 14);
      // WAVE_FORMAT_EXTENSIBLE carries PCM in its sub-format.
      if ((format != 1 && format != 0xFFFE) || bits != 16 || out.channels == 0)
        throw vt::ValueError("WAV file is not 16-bit PCM");
      have_fmt = true;
    } else if (id == "data") {
      if (!have_fmt) throw vt::ValueError("WAV data before its format");
      // A writer that could not seek leaves the size unset: take the rest.
      if (size > b.size() - body) size = b.size() - body;
      out.samples.resize(size / 2);
      for (std::size_t i = 0; i < out.samples.size(); ++i)
        out.samples[i] = static_cast<std::int16_t>(get16(b, body + 2 * i));
      return out;
    }
    // body is at most b.size() here, so the subtraction cannot wrap.
    if (size > b.size() - body) break;
    // Chunks start at even offsets: a body of 5 bytes is followed by one pad byte, so the next
    // chunk begins 6 bytes on.
    at = body + size + (size & 1);
  }
  throw vt::ValueError("WAV file has no data");
}

}  // namespace vt::wav
