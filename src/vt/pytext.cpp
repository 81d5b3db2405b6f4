/*
 * Carries out Python's text operations directly on UTF-8 bytes: length, slicing, stripping,
 * splitting, case mapping, number parsing and UTF-32 conversion. Operations that step through code
 * points check the text first, because the stepping helpers advance raw pointers and report no
 * error. The strip and case functions are thin fronts over strip_impl, which takes a predicate,
 * and case_map, which takes a selector. Both number parsers turn the text into ASCII through
 * to_ascii_number_text before they read digits. Calls share no state beyond constant
 * function-local statics, such as the C locale in parse_float and the byte table in splitlines.
 */
#include "vt/pytext.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

#include "vt/errors.hpp"

namespace vt::text {

namespace {

// Refuses lone surrogates as well, unlike require_utf8. to_u32 relies on it, so its output holds
// no surrogates.
void require_strict_utf8(std::string_view s) {
  if (!is_valid_utf8(s)) throw ValueError("invalid UTF-8 text");
}

// UTF-8 in which lone surrogates (which a Python str may hold) are allowed
// in their three-byte form; they are ordinary, caseless, non-space code points.
void require_utf8(std::string_view s) {
  // The strict check settles ordinary text in one pass. Text that fails it is decoded again, to
  // tell lone surrogates from malformed bytes; decode_utf8 advances i itself, so the loop has no
  // step of its own.
  if (is_valid_utf8(s)) return;
  char32_t cp = 0;
  for (std::size_t i = 0; i < s.size();)
    if (!decode_utf8(s, i, cp)) throw ValueError("invalid UTF-8 text");
}

// Decides by Unicode general category, with the ASCII space let through first because its
// category, space separator, is otherwise refused. Unassigned code points count as unprintable, so
// the answer for new characters follows the Unicode version of the linked ICU.
bool is_printable(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR: case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// repr(s) of a Python str, cut to at most `limit` code points as "%.<limit>R" does.
std::string py_repr(std::string_view s, std::size_t limit = std::string::npos) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are used only when the text holds a single quote and no double one: it's becomes
  // "it's". With both kinds present the single quote is used and the inner single quotes are
  // escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  static const char* hex = "0123456789abcdef";
  std::string out(1, quote);
  for (const char* p = s.data(); p < s.data() + s.size();) {
    // next_code_point moves p past the character it returns, so s must already have passed
    // require_utf8; parse_int and parse_float do that before they build a message.
    const char32_t c = next_code_point(p);
    if (c == static_cast<char32_t>(quote) || c == U'\\') { out += '\\'; out += static_cast<char>(c); }
    else if (c == U'\t') out += "\\t";
    else if (c == U'\n') out += "\\n";
    else if (c == U'\r') out += "\\r";
    else if (c < 0x20 || c == 0x7F) { out += "\\x"; out += hex[c >> 4]; out += hex[c & 15]; }
    else if (c < 0x7F || is_printable(c)) append_utf8(out, c);
    else if (c < 0x100) { out += "\\x"; out += hex[c >> 4]; out += hex[c & 15]; }
    else if (c < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out += hex[(c >> sh) & 15];
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out += hex[(c >> sh) & 15];
    }
  }
  out += quote;
  // The limit applies to the finished repr, quotes and escapes included. With limit 200, a text of
  // 300 letters gives the opening quote and 199 letters, and no closing quote.
  if (limit != std::string::npos) {
    // Cut at a code point boundary after `limit` code points.
    std::size_t n = 0, i = 0;
    for (; i < out.size(); ++i) {
      if (!is_continuation(static_cast<unsigned char>(out[i]))) {
        if (n == limit) break;
        ++n;
      }
    }
    out.resize(i);
  }
  return out;
}

// Python's ASCII isspace (Py_ISSPACE): what int()/float() trim after mapping
// Unicode spaces to ' '.
inline bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// int()/float() first map Unicode whitespace to ' ' and Unicode decimal digits
// to ASCII digits; any other non-ASCII character makes the text invalid.
bool to_ascii_number_text(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (const char* p = s.data(); p < s.data() + s.size();) {
    const char32_t c = next_code_point(p);
    // 0x7F is left out on purpose of this shortcut: it is neither a space nor a digit, so the
    // tests below refuse it.
    if (c < 0x7F) { out += static_cast<char>(c); continue; }
    if (is_space(c)) { out += ' '; continue; }
    const int32_t d = u_charDigitValue(static_cast<UChar32>(c));
    // The character must have a digit value and also be in the decimal digit category. U+0663 has
    // value 3 and is written as '3'.
    if (d < 0 || u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return false;
    out += static_cast<char>('0' + d);
  }
  return true;
}

constexpr std::size_t kMaxIntDigits = 4300;  // sys.get_int_max_str_digits() default

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The selector is 0 for lower, 1 for upper and anything else for case folding. The text must be
// strictly valid UTF-8, since ICU would replace malformed bytes with U+FFFD. The root locale keeps
// language rules, such as Turkish dotless i, out of the result. The mapped text may differ in
// length from the input.
std::string case_map_valid(std::string_view s, int which) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (which == 0) u.toLower(icu::Locale::getRoot());
  else if (which == 1) u.toUpper(icu::Locale::getRoot());
  else u.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Lone surrogates (which a Python str may hold) have no case: they stay as
// they are and the runs between them are mapped, as str.lower does.
std::string case_map(std::string_view s, int which) {
  // ASCII text maps byte by byte, as ICU would map it, without the round trip.
  unsigned char seen = 0;
  // OR-ing all bytes together leaves the high bit set exactly when at least one byte is non-ASCII.
  for (unsigned char c : s) seen |= c;
  if (!(seen & 0x80)) {
    std::string out(s);
    const unsigned char first = which == 1 ? 'a' : 'A';
    for (char& c : out) {
      const auto u = static_cast<unsigned char>(c);
      // Flips bit 0x20 on letters of the source case without a branch. For lower, 'Q' is 0x51 -
      // 0x41 = 16, below 26, so 0x51 becomes 0x71, 'q'. For '1' the difference is -16, which wraps
      // to 240 as an unsigned char, so the byte stays as it is.
      c = static_cast<char>(u ^ ((static_cast<unsigned char>(u - first) < 26u) << 5));
    }
    return out;
  }
  if (is_valid_utf8(s)) return case_map_valid(s, which);
  std::string out;
  std::size_t run = 0, i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    char32_t cp = 0;
    if (!decode_utf8(s, i, cp)) throw ValueError("invalid UTF-8 text");
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // Maps the run that ends just before this surrogate, then copies the surrogate's own bytes
      // unmapped. The next run starts after it; two adjacent surrogates leave an empty run between
      // them.
      out += case_map_valid(s.substr(run, at - run), which);
      out.append(s.substr(at, i - at));
      run = i;
    }
  }
  // The text after the last surrogate has not been written yet.
  out += case_map_valid(s.substr(run), which);
  return out;
}

bool in_chars(const std::u32string& set, char32_t c) {
  return std::find(set.begin(), set.end(), c) != set.end();
}

template <class Pred>
std::string strip_impl(std::string_view s, bool left, bool right, Pred is_stripped) {
  // Must come before the walks below, which decode forwards and backwards without checking for
  // malformed bytes.
  require_utf8(s);
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (left) {
    while (b < e) {
      // The step is made on a copy, and b moves only when the character is to be stripped, so the
      // first kept character stays whole.
      const char* p = b;
      if (!is_stripped(next_code_point(p))) break;
      b = p;
    }
  }
  if (right) {
    // Stops at b as left by the forward walk, so a text stripped entirely from the left ends with
    // b == e and gives an empty string.
    while (e > b) {
      const char* p = e;
      if (!is_stripped(previous_code_point(p))) break;
      e = p;
    }
  }
  return std::string(b, e);
}

}  // namespace

std::size_t cp_len(std::string_view s) {
  require_utf8(s);
  return count_code_points(s);
}

std::string cp_slice(std::string_view s, std::optional<std::ptrdiff_t> start,
                     std::optional<std::ptrdiff_t> stop) {
  require_utf8(s);
  std::ptrdiff_t lo = start.value_or(0);
  std::optional<std::ptrdiff_t> hi = stop;
  if (lo < 0 || (hi && *hi < 0)) {
    // Only negative bounds need the length.
    const auto len = static_cast<std::ptrdiff_t>(count_code_points(s));
    // A negative bound past the front is clamped to 0. For "hello" with start -3 and stop -1, the
    // length 5 gives lo = 2 and hi = 4, hence "ll"; start -9 gives -4 and so 0.
    if (lo < 0) lo = std::max<std::ptrdiff_t>(lo + len, 0);
    if (hi && *hi < 0) hi = std::max<std::ptrdiff_t>(*hi + len, 0);
  }
  // Besides returning the empty slice early, this keeps *hi - lo positive for the unsigned cast
  // below.
  if (hi && *hi <= lo) return {};
  // Walk to the start, then on to the stop.
  const std::size_t b = skip_code_points(s, 0, static_cast<std::size_t>(lo));
  // A start beyond the end relies on skip_code_points stopping at the end of the text, which
  // leaves an empty substring.
  if (!hi) return std::string(s.substr(b));
  const std::size_t e = skip_code_points(s, b, static_cast<std::size_t>(*hi - lo));
  return std::string(s.substr(b, e - b));
}

bool is_space(char32_t c) {
  // The ASCII and control range is decided first, and 0x21 to 0x84 is refused next, so common text
  // never reaches the switch. U+200B, the zero width space, lies just outside the last range and
  // is not a space.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string strip(std::string_view s) { return strip_impl(s, true, true, is_space); }
std::string lstrip(std::string_view s) { return strip_impl(s, true, false, is_space); }
std::string rstrip(std::string_view s) { return strip_impl(s, false, true, is_space); }

std::string strip(std::string_view s, std::string_view chars) {
  // chars is a set of code points, not a prefix or suffix: stripping "xy" from "yxabxy" leaves
  // "ab". An empty set strips nothing. to_u32 is strict, so a lone surrogate in chars raises
  // ValueError although s may hold one.
  const std::u32string set = to_u32(chars);
  return strip_impl(s, true, true, [&](char32_t c) { return in_chars(set, c); });
}
std::string lstrip(std::string_view s, std::string_view chars) {
  const std::u32string set = to_u32(chars);
  return strip_impl(s, true, false, [&](char32_t c) { return in_chars(set, c); });
}
std::string rstrip(std::string_view s, std::string_view chars) {
  const std::u32string set = to_u32(chars);
  return strip_impl(s, false, true, [&](char32_t c) { return in_chars(set, c); });
}

std::vector<std::string> split(std::string_view s, std::ptrdiff_t maxsplit) {
  require_utf8(s);
  std::vector<std::string> out;
  const char* p = s.data();
  const char* end = s.data() + s.size();
  // Reads the next code point without consuming it: returns whether it is a space.
  auto space_at = [&](const char* q, const char** next) {
    const char32_t c = next_code_point(q);
    *next = q;
    return is_space(c);
  };
  // A negative maxsplit becomes a count that no text can use up, while 0 skips the loop and leaves
  // the whole text to the tail step.
  std::ptrdiff_t left = maxsplit < 0 ? std::numeric_limits<std::ptrdiff_t>::max() : maxsplit;
  const char* nx = nullptr;
  while (left-- > 0) {
    while (p < end && space_at(p, &nx)) p = nx;
    // Only whitespace was left, so no empty field is added at the end.
    if (p == end) break;
    const char* word = p;
    while (p < end && !space_at(p, &nx)) p = nx;
    out.emplace_back(word, p);
  }
  if (p < end) {
    // maxsplit reached: drop the whitespace after the last field, keep the rest whole.
    while (p < end && space_at(p, &nx)) p = nx;
    // With maxsplit 1, " a b  c " gives "a" and then "b  c ": inner and trailing whitespace of the
    // rest is kept. For "a " nothing remains after the skip, so this test prevents an empty field.
    if (p < end) out.emplace_back(p, end);
  }
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep, std::ptrdiff_t maxsplit) {
  require_utf8(s);
  require_utf8(sep);
  if (sep.empty()) throw ValueError("empty separator");
  std::vector<std::string> out;
  std::size_t i = 0;
  std::ptrdiff_t left = maxsplit < 0 ? std::numeric_limits<std::ptrdiff_t>::max() : maxsplit;
  while (left-- > 0) {
    // A byte search is enough because UTF-8 lead and continuation bytes never overlap: a
    // well-formed separator cannot match from the middle of a character.
    const std::size_t pos = s.find(sep, i);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(i, pos - i));
    i = pos + sep.size();
  }
  // The remainder is added even when empty, so n cuts give n + 1 fields: "a,,b" split at "," gives
  // "a", "" and "b", and an empty text gives one empty field.
  out.emplace_back(s.substr(i));
  return out;
}

std::string lower(std::string_view s) { return case_map(s, 0); }

std::string upper(std::string_view s) { return case_map(s, 1); }
std::string casefold(std::string_view s) { return case_map(s, 2); }

std::int64_t parse_int(std::string_view s) {
  require_utf8(s);
  auto fail = [&]() -> ValueError {
    // The message quotes the original text rather than the ASCII form, cut to 200 code points.
    return ValueError("invalid literal for int() with base 10: " + py_repr(s, 200));
  };
  std::string a;
  if (!to_ascii_number_text(s, a)) throw fail();
  std::size_t i = 0, n = a.size();
  while (i < n && ascii_space(a[i])) ++i;
  bool neg = false;
  if (i < n && (a[i] == '+' || a[i] == '-')) neg = a[i++] == '-';
  // Digits with single underscores between them; the magnitude is kept as
  // unsigned so INT64_MIN parses.
  std::uint64_t mag = 0;
  // Overflow is only noted here. A bad character further on must still raise ValueError, so the
  // whole text is read before OverflowError is considered. Once the flag is set, mag has no
  // meaning.
  bool overflow = false;
  std::size_t digits = 0;
  bool prev_digit = false;
  for (; i < n; ++i) {
    const char c = a[i];
    if (is_digit(c)) {
      const unsigned d = static_cast<unsigned>(c - '0');
      // Tests mag * 10 + d against the 64-bit maximum without computing it, since the product
      // itself could wrap.
      if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      else mag = mag * 10 + d;
      ++digits;
      prev_digit = true;
    } else if (c == '_') {
      // Requires a digit on both sides: "1_000" is accepted, while "_1", "1__0" and "1_" are
      // refused.
      if (!prev_digit || i + 1 >= n || !is_digit(a[i + 1])) throw fail();
      prev_digit = false;
    } else {
      break;
    }
  }
  if (digits == 0) throw fail();
  while (i < n && ascii_space(a[i])) ++i;
  if (i != n) throw fail();
  // Checked after the syntax and before the range, so an overlong literal reports the digit limit
  // instead of overflow. Leading zeros count towards it.
  if (digits > kMaxIntDigits) {
    throw ValueError("Exceeds the limit (4300 digits) for integer string conversion: value has " +
                     std::to_string(digits) + " digits; use sys.set_int_max_str_digits() to increase the limit");
  }
  constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (overflow || mag > kMaxPos + (neg ? 1 : 0)) throw OverflowError("Python int too large to convert to C long");
  // The magnitude 9223372036854775808 is allowed only with a minus sign. It has no positive int64
  // counterpart to negate, so the minimum is returned directly.
  if (neg) return mag == kMaxPos + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
  return static_cast<std::int64_t>(mag);
}

double parse_float(std::string_view s) {
  require_utf8(s);
  auto fail = [&]() -> ValueError { return ValueError("could not convert string to float: " + py_repr(s)); };
  std::string a;
  if (!to_ascii_number_text(s, a)) throw fail();
  std::size_t b = 0, e = a.size();
  while (b < e && ascii_space(a[b])) ++b;
  while (e > b && ascii_space(a[e - 1])) --e;
  // Underscores are allowed only between two digits; drop them.
  std::string t;
  t.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    if (a[i] == '_') {
      // The i == b test comes first so that a[i - 1] is never read before the trimmed text.
      // "1_0.5" becomes "10.5", while "1_.5" and "1e_5" are refused.
      if (i == b || !is_digit(a[i - 1]) || i + 1 >= e || !is_digit(a[i + 1])) throw fail();
      continue;
    }
    t += a[i];
  }
  std::size_t i = 0;
  const std::size_t n = t.size();
  bool neg = false;
  // neg serves only the infinity and NaN branches; for ordinary numbers strtod_l reads the sign
  // again from t.
  if (i < n && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  auto rest_is = [&](const char* word) {
    const std::size_t len = std::strlen(word);
    // The word must make up all that remains after the sign, so "info" matches neither "inf" nor
    // "infinity".
    if (n - i != len) return false;
    for (std::size_t k = 0; k < len; ++k) {
      if (std::tolower(static_cast<unsigned char>(t[i + k])) != word[k]) return false;
    }
    return true;
  };
  if (rest_is("inf") || rest_is("infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (rest_is("nan")) {
    return neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  }
  // [digits][.digits] with at least one digit, then an optional exponent.
  std::size_t int_digits = 0, frac_digits = 0;
  // The grammar is checked by hand because strtod accepts more than Python does, such as the
  // hexadecimal "0x10", which stops here at 'x' and fails below. "5." and ".5" pass; "." has no
  // digits and fails.
  while (i < n && is_digit(t[i])) { ++i; ++int_digits; }
  if (i < n && t[i] == '.') {
    ++i;
    while (i < n && is_digit(t[i])) { ++i; ++frac_digits; }
  }
  if (int_digits + frac_digits == 0) throw fail();
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && is_digit(t[i])) { ++i; ++exp_digits; }
    // strtod would read "1e+" as 1 and stop before the 'e'; Python rejects it.
    if (exp_digits == 0) throw fail();
  }
  if (i != n) throw fail();
  // glibc's strtod is correctly rounded; the C locale fixes the decimal point.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // No end pointer is needed, as the checks above have already matched all of t. They also rule
  // out an embedded NUL, which would cut c_str() short.
  return strtod_l(t.c_str(), nullptr, c_locale);
}

std::u32string to_u32(std::string_view s) {
  require_strict_utf8(s);
  std::u32string out;
  // The byte count is an upper bound on the number of code points, so the loop does not
  // reallocate.
  out.reserve(s.size());
  for (const char* p = s.data(); p < s.data() + s.size();) out += next_code_point(p);
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    // Surrogates are refused here too, so the result is strictly valid UTF-8.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) throw ValueError("invalid code point in text");
    append_utf8(out, c);
  }
  return out;
}

std::vector<std::string_view> splitlines(std::string_view s) {
  // Bytes that cannot start a line break are skipped through a table.
  static const auto breaks = [] {
    std::array<bool, 256> t{};
    // 0xC2 and 0xE2 are lead bytes that may begin U+0085 (C2 85) or U+2028 and U+2029 (E2 80 A8
    // and A9). The bytes after them are checked below.
    for (unsigned char c : {'\n', '\v', '\f', '\r', '\x1c', '\x1d', '\x1e', '\xc2', '\xe2'}) t[c] = true;
    return t;
  }();
  std::vector<std::string_view> lines;
  std::size_t start = 0, i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Eight bytes at a time while none is below 0x20 or above 0x7F (every
    // line break starts with such a byte).
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
      // Subtracting 0x20 from a lower byte borrows and sets its high bit, as 0x0A gives 0xEA, and
      // OR-ing w adds the bytes from 0x80 up. The test says only that such a byte is among the
      // eight; the byte loop below finds out whether and where a break may start.
      if (((w - kOnes * 0x20) | w) & kHigh) break;
      i += 8;
    }
    while (i < n && !breaks[static_cast<unsigned char>(s[i])]) ++i;
    if (i == n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t boundary = 0;
    if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
      boundary = 1;
    } else if (c == '\r') {
      // CR LF is taken as one boundary, so it does not produce an empty line between the two.
      boundary = (i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
    } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      boundary = 2;
    } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      boundary = 3;
    }
    if (boundary) {
      lines.push_back(s.substr(start, i - start));
      i += boundary;
      start = i;
    } else {
      // The lead byte began another character, such as U+00A3 (C2 A3). Stepping one byte is
      // enough, since continuation bytes are not in the table.
      ++i;
    }
  }
  // Adds a last line that has no terminator. "a\n" gives just "a", "a\n\nb" gives "a", "" and "b",
  // and an empty text gives no lines.
  if (start < n) lines.push_back(s.substr(start));
  return lines;
}

}  // namespace vt::text
