// Python `str` operations over UTF-8 std::string.
//
// Lengths, indices and slices count code points, as Python does. Lone
// surrogates in their three-byte form (a Python str may hold them) are
// caseless, non-space code points; any other invalid UTF-8 is refused with
// vt::ValueError, so a malformed byte string never turns into silent garbage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vt/utf8.hpp"  // is_valid_utf8, append_utf8 and the other code point steps

namespace vt::text {

// len(s)
std::size_t cp_len(std::string_view s);

// s[start:stop]; a missing bound is Python's None, negatives count from the end.
std::string cp_slice(std::string_view s, std::optional<std::ptrdiff_t> start,
                     std::optional<std::ptrdiff_t> stop);

// str.isspace() for one code point (Python's set: includes U+001C..U+001F and U+0085).
bool is_space(char32_t c);

// str.strip() / lstrip() / rstrip() with Python's whitespace set.
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// The same with an explicit set of code points to remove (Python's `chars` argument).
std::string strip(std::string_view s, std::string_view chars);
std::string lstrip(std::string_view s, std::string_view chars);
std::string rstrip(std::string_view s, std::string_view chars);

// s.split(maxsplit=...): runs of whitespace separate, no empty fields.
std::vector<std::string> split(std::string_view s, std::ptrdiff_t maxsplit = -1);
// s.split(sep, maxsplit); an empty sep raises vt::ValueError("empty separator").
std::vector<std::string> split(std::string_view s, std::string_view sep, std::ptrdiff_t maxsplit = -1);
// str.splitlines(): cut at LF, CR, CR LF, VT, FF, 0x1C-0x1E, U+0085, U+2028
// and U+2029; the boundaries are dropped, a final boundary adds no line.
// Views into `s`.
std::vector<std::string_view> splitlines(std::string_view s);

// Full Unicode case mappings (ICU, root locale), as str.lower/upper/casefold.
std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string casefold(std::string_view s);

// int(s) in base 10. Accepts surrounding whitespace, a sign, single underscores
// between digits and any Unicode decimal digit. Bad text raises
// vt::ValueError("invalid literal for int() with base 10: <repr>"); a value
// outside int64 raises vt::OverflowError.
std::int64_t parse_int(std::string_view s);

// float(s): decimal literals, nan/inf/infinity in any case with a sign,
// underscores between digits, Unicode digits and whitespace. Bad text raises
// vt::ValueError("could not convert string to float: <repr>"). Out-of-range
// magnitudes give inf or 0.0, as Python does.
double parse_float(std::string_view s);

// UTF-8 <-> UTF-32. Invalid UTF-8, surrogates or values above U+10FFFF raise vt::ValueError.
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);

}  // namespace vt::text
