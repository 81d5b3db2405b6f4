// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks) with the
// two decoders the stored formats need: Python's lenient b64decode, and a
// strict one for formats whose text we write ourselves.
#pragma once

#include <string>
#include <string_view>

namespace vt::base64 {

// base64.b64encode(data).decode("ascii").
std::string encode(std::string_view data);

// base64.b64decode(text) with validate=False: text must be ASCII
// (vt::ValueError "string argument should contain only ASCII characters"),
// characters outside the alphabet are skipped, a complete pad ends the
// input, and an unfinished quad is an error: vt::ValueError "Incorrect
// padding", or "Invalid base64-encoded string: number of data characters
// (N) cannot be 1 more than a multiple of 4".
std::string decode(std::string_view text);

// Only the canonical form that encode() writes: alphabet characters, a length
// that is a multiple of 4 and "=" only as the final padding. Anything else:
// vt::ValueError "invalid base64 text".
std::string decode_strict(std::string_view text);

}  // namespace vt::base64
