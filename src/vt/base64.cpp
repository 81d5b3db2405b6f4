/*
 * Converts bytes to base64 and back, in the standard or the URL-safe alphabet. Encoding and both
 * decoders rest on the same two alphabet strings, from which the reverse tables are computed at
 * compile time. The lenient decoder skips foreign characters and feeds the rest one by one through
 * a small state machine. The strict decoder works on whole groups of four and rejects anything
 * irregular.
 */
#include "vt/base64.hpp"

#include <array>
#include <cstdint>

#include "vt/errors.hpp"

namespace vt::base64 {
namespace {

// A character's position is its six-bit value, so the order must not change.
constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

// Characters outside the alphabet map to -1; both decoders rely on that sign to recognise them.
constexpr DecodeTable decode_table(std::string_view alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr DecodeTable kDecodeStandard = decode_table(kStandard);
constexpr DecodeTable kDecodeUrlSafe = decode_table(kUrlSafe);

std::string_view chars(Alphabet a) { return a == Alphabet::url_safe ? kUrlSafe : kStandard; }
const DecodeTable& table(Alphabet a) { return a == Alphabet::url_safe ? kDecodeUrlSafe : kDecodeStandard; }

// Feeds one sextet into the output, as binascii does quad position by quad position.
struct QuadReader {
  std::string out;
  int pos = 0;
  // Bits taken in but not yet written: six, four or two of them when pos is 1, 2 or 3.
  unsigned left = 0;

  // "TWFu" brings 19, 22, 5, 46: the first is only held, then 19<<2 | 22>>4 gives 77 'M', 6<<4 |
  // 5>>2 gives 97 'a', and 1<<6 | 46 gives 110 'n'.
  void push(unsigned v) {
    switch (pos) {
      case 0:
        left = v;
        pos = 1;
        break;
      case 1:
        out.push_back(static_cast<char>((left << 2 | v >> 4) & 0xFF));
        left = v & 0x0F;
        pos = 2;
        break;
      case 2:
        out.push_back(static_cast<char>((left << 4 | v >> 2) & 0xFF));
        left = v & 0x03;
        pos = 3;
        break;
      default:
        out.push_back(static_cast<char>((left << 6 | v) & 0xFF));
        left = 0;
        pos = 0;
        break;
    }
  }
};

}  // namespace

std::string encode(std::string_view data, Alphabet alphabet) {
  const std::string_view digits = chars(alphabet);
  // Rounds up to whole groups: four bytes need (4+2)/3*4 = 8 characters.
  std::string out((data.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
    *o++ = digits[v >> 18];
    *o++ = digits[v >> 12 & 63];
    *o++ = digits[v >> 6 & 63];
    *o++ = digits[v & 63];
  }
  // One or two bytes are left, with zero bits filling the last sextet: the single byte "M" becomes
  // "TQ==".
  if (const std::size_t rest = data.size() - i; rest != 0) {
    const unsigned v = p[i] << 16 | (rest == 2 ? p[i + 1] << 8 : 0);
    *o++ = digits[v >> 18];
    *o++ = digits[v >> 12 & 63];
    *o++ = rest == 2 ? digits[v >> 6 & 63] : '=';
    *o++ = '=';
  }
  return out;
}

// Reads the standard alphabet only. Other ASCII characters, such as line breaks, are skipped,
// while a byte of 0x80 or more fails before anything is decoded.
std::string decode(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) throw vt::ValueError("string argument should contain only ASCII characters");
  QuadReader r;
  r.out.reserve((text.size() + 3) / 4 * 3);
  int pads = 0;
  for (unsigned char c : text) {
    if (c == '=') {
      // A pad only counts once two sextets of the quad are in; enough pads
      // to finish the quad end the input.
      if (r.pos >= 2 && r.pos + ++pads >= 4) return std::move(r.out);
      // A pad that does not complete the quad is passed over; for "TQ==" the first makes 2+1=3 and
      // the second 2+2=4, which returns.
      continue;
    }
    const int v = kDecodeStandard[c];
    if (v < 0) continue;
    // Only pads with no data character between them add up.
    pads = 0;
    r.push(static_cast<unsigned>(v));
  }
  // A lone sextet holds six bits, too few for a byte. For "TWFuT" the message reports 3/3*4+1 = 5
  // characters.
  if (r.pos == 1)
    throw vt::ValueError("Invalid base64-encoded string: number of data characters (" +
                         std::to_string(r.out.size() / 3 * 4 + 1) +
                         ") cannot be 1 more than a multiple of 4");
  if (r.pos != 0) throw vt::ValueError("Incorrect padding");
  // A member of a local is not moved implicitly on return, so std::move avoids a copy.
  return std::move(r.out);
}

std::string decode_strict(std::string_view text, Alphabet alphabet, SpareBits spare) {
  const DecodeTable& values = table(alphabet);
  if (text.size() % 4 != 0) throw vt::ValueError("invalid base64 text");
  // At most two pads are taken off; a further one stays in the body, where its -1 makes the text
  // invalid.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // Data characters: a multiple of 4, or 2 or 3 more (one or two pads).
  const std::size_t body = text.size() - pad;
  std::string out(body * 3 / 4, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const auto at = [&](std::size_t i) { return static_cast<int>(values[t[i]]); };
  int bad = 0;  // negative once any character is outside the alphabet
  std::size_t i = 0;
  for (; i + 4 <= body; i += 4) {
    const int a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
    // OR-ing in a -1 leaves the result negative for good, so one test after the loops covers every
    // character.
    bad |= a | b | c | d;
    const unsigned v = static_cast<unsigned>(a) << 18 | static_cast<unsigned>(b) << 12 |
                       static_cast<unsigned>(c) << 6 | static_cast<unsigned>(d);
    *o++ = static_cast<unsigned char>(v >> 16);
    *o++ = static_cast<unsigned char>(v >> 8);
    *o++ = static_cast<unsigned char>(v);
  }
  unsigned left = 0;  // the bits under the padding
  // The rest is 2 or 3, never 1, because the length is a multiple of four and at most two pads
  // were removed.
  if (const std::size_t rest = body - i; rest != 0) {
    const int a = at(i), b = at(i + 1), c = rest == 3 ? at(i + 2) : 0;
    bad |= a | b | c;
    const unsigned v = static_cast<unsigned>(a) << 18 | static_cast<unsigned>(b) << 12 | static_cast<unsigned>(c) << 6;
    *o++ = static_cast<unsigned char>(v >> 16);
    if (rest == 3) *o++ = static_cast<unsigned char>(v >> 8);
    // "TQ==" and "TR==" both decode to "M", but R is 17 and leaves 17 & 15 = 1, so must_be_zero
    // refuses it.
    left = rest == 3 ? static_cast<unsigned>(c) & 0x03 : static_cast<unsigned>(b) & 0x0F;
  }
  if (bad < 0) throw vt::ValueError("invalid base64 text");
  if (spare == SpareBits::must_be_zero && left != 0) throw vt::ValueError("invalid base64 text");
  return out;
}

}  // namespace vt::base64
