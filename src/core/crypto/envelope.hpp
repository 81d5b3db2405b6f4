// Envelope sealing: text under a 32-byte root key with AES-256-GCM and a
// fresh random nonce, written as a small self-describing map of text and
// integers that can be stored or sent as plain data.
//
// Layout, version 1, entries in this order:
//   "v":  1
//   "n":  standard base64 of the 12-byte nonce
//   "ct": standard base64 of the ciphertext with the 16-byte tag appended
// The version text "vt-envelope/v1" is the associated data, so a map cannot
// be passed off as another version. The map never holds "t": callers that
// tag their maps add it in front, and opening ignores entries it does not use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vt/json.hpp"

namespace vt::crypto::envelope {

inline constexpr int kVersion = 1;
inline constexpr std::size_t kKeyBytes = 32;

// Key not 32 bytes: vt::ValueError "envelope key must be 32 bytes".
vt::json::Value seal(std::string_view text, std::string_view key);
// The same fields appended to the map `out`, in the same order.
void seal_into(std::string_view text, std::string_view key, vt::json::Value& out);
// The entries seal_into adds after "v" (kVersion): "n" and "ct", base64.
struct SealedParts {
  std::string nonce;
  std::string ct;
};
SealedParts seal_parts(std::string_view text, std::string_view key);

// The sealed text. Errors, all vt::ValueError:
//   key not 32 bytes                  "envelope key must be 32 bytes"
//   not a map, entry missing or not text, bad base64, wrong nonce size
//                                     "malformed sealed envelope: ..."
//   "v" other than 1                  "unsupported envelope version ..."
//   wrong key or altered entries      vt::crypto::GcmAuthError
//                                     "sealed envelope did not authenticate: wrong key or altered payload"
std::string open_sealed(const vt::json::Value& sealed, std::string_view key);

}  // namespace vt::crypto::envelope
