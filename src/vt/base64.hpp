// Base64 (RFC 4648, "=" padding, no line breaks) with the two decoders the
// stored formats need: Python's lenient b64decode, and a strict one for
// formats whose text we write ourselves.
#pragma once

#include <string>
#include <string_view>

namespace vt::base64 {

// The standard alphabet ends in "+/"; the URL- and file-name-safe one of
// RFC 4648 section 5 in "-_".
enum class Alphabet { standard, url_safe };

// What decode_strict does with the bits that padding leaves over in the last
// quad: refuse any that are set (so each byte string has exactly one text),
// or ignore them as binascii does.
enum class SpareBits { must_be_zero, ignored };

// base64.b64encode(data).decode("ascii"), or urlsafe_b64encode with
// Alphabet::url_safe.
std::string encode(std::string_view data, Alphabet alphabet = Alphabet::standard);

// base64.b64decode(text) with validate=False: text must be ASCII
// (vt::ValueError "string argument should contain only ASCII characters"),
// characters outside the alphabet are skipped, a complete pad ends the
// input, and an unfinished quad is an error: vt::ValueError "Incorrect
// padding", or "Invalid base64-encoded string: number of data characters
// (N) cannot be 1 more than a multiple of 4".
std::string decode(std::string_view text);

// Only the form that encode() writes: characters of `alphabet`, a length
// that is a multiple of 4, "=" only as the final padding (at most two), and
// spare bits as `spare` says. Anything else: vt::ValueError "invalid base64
// text".
std::string decode_strict(std::string_view text, Alphabet alphabet = Alphabet::standard,
                          SpareBits spare = SpareBits::must_be_zero);

}  // namespace vt::base64
