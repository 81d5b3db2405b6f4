// UTF-8 steps shared by the text, JSON, display and regular-expression
// helpers. Strings are UTF-8 inside while Python counts code points, so these
// decode, encode, count and walk code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vt::text {

// A byte that continues a sequence (10xxxxxx); every other byte starts a code point.
constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Reads the code point at s[i] and advances i past it. The three-byte
// surrogate forms are accepted (as the 'surrogatepass' error handler does);
// anything else malformed, overlong or above U+10FFFF returns false with i
// unchanged.
inline bool decode_utf8(std::string_view s, std::size_t& i, char32_t& cp) {
  const std::size_t n = s.size();
  if (i >= n) return false;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    i += 1;
    return true;
  }
  std::size_t len;
  char32_t min2 = 0x80, max2 = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) min2 = 0xA0;  // no overlong forms; ED A0..BF (surrogates) allowed
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) min2 = 0x90;
    if (c == 0xF4) max2 = 0x8F;
  } else {
    return false;
  }
  if (n - i < len || b(1) < min2 || b(1) > max2) return false;
  for (std::size_t k = 1; k < len; ++k) {
    if (!is_continuation(b(k))) return false;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  i += len;
  return true;
}

// Strict check of s[from..]: no overlong forms, no surrogates, nothing above
// U+10FFFF. `beyond_bmp(cp)` sees every code point above U+FFFF on the way,
// so a caller that needs to know of those pays no pass of its own.
template <class BeyondBmp>
bool is_valid_utf8_from(std::string_view s, std::size_t from, BeyondBmp&& beyond_bmp) {
  std::size_t i = from;
  const std::size_t n = s.size();
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    while (n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    if (!decode_utf8(s, i, cp) || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp > 0xFFFF) beyond_bmp(cp);
  }
  return true;
}

bool is_valid_utf8(std::string_view s) noexcept;

// The UTF-8 of a Python str as 'surrogatepass' writes it: valid UTF-8 in
// which lone surrogates may stand in their three-byte form.
inline bool is_python_utf8(std::string_view s) noexcept {
  if (is_valid_utf8(s)) return true;
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();)
    if (!decode_utf8(s, i, cp)) return false;
  return true;
}

// The code point at p in text already known to be valid; p moves past it.
inline char32_t next_code_point(const char*& p) {
  const auto b0 = static_cast<unsigned char>(*p++);
  if (b0 < 0x80) return b0;
  const int len = b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  char32_t c = b0 & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(*p++) & 0x3F);
  return c;
}

// The same at byte offset i, which moves past the code point.
inline char32_t next_code_point(std::string_view s, std::size_t& i) {
  const char* p = s.data() + i;
  const char32_t c = next_code_point(p);
  i = static_cast<std::size_t>(p - s.data());
  return c;
}

// The code point that ends just before p in valid text; p moves to its lead byte.
inline char32_t previous_code_point(const char*& p) {
  do --p;
  while (is_continuation(static_cast<unsigned char>(*p)));
  const char* q = p;
  return next_code_point(q);
}

// Appends one code point (a value up to U+10FFFF; surrogates are written as
// their three-byte form).
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Continuation bytes among the eight bytes of w.
inline int continuation_bytes(std::uint64_t w) {
  // One bit per continuation byte, at bit 0 of its byte; the multiply sums
  // the bytes into the top one (no popcount instruction needed).
  const std::uint64_t ones = (w & ~(w << 1) & 0x8080808080808080ULL) >> 7;
  return static_cast<int>((ones * 0x0101010101010101ULL) >> 56);
}

// Code points in valid text: the bytes that are not continuation bytes.
inline std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0, i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    n += 8 - static_cast<std::size_t>(continuation_bytes(w));
  }
  for (; i < s.size(); ++i) n += !is_continuation(static_cast<unsigned char>(s[i]));
  return n;
}

// The byte offset `n` code points after byte offset `from` (a code point's
// start) in valid text, or s.size() when fewer remain.
inline std::size_t skip_code_points(std::string_view s, std::size_t from, std::size_t n) {
  std::size_t i = from;
  // Eight bytes at a time while they cannot hold more than n code points.
  while (n >= 8 && i + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    n -= 8 - static_cast<std::size_t>(continuation_bytes(w));
    i += 8;
    while (i < s.size() && is_continuation(static_cast<unsigned char>(s[i]))) ++i;
  }
  for (; i < s.size() && n > 0; --n) {
    ++i;
    while (i < s.size() && is_continuation(static_cast<unsigned char>(s[i]))) ++i;
  }
  return i;
}

}  // namespace vt::text
