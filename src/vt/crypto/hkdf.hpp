// HKDF-SHA256 (RFC 5869), extract-then-expand.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vt::crypto {

// Derives `length` bytes (at most 255 * 32). An empty salt is the RFC's
// default salt of 32 zero bytes: HMAC pads short keys with zeros, so both
// give the same pseudorandom key. Throws vt::ValueError when `length` is too
// large, vt::RuntimeError when OpenSSL fails.
std::string hkdf_sha256(std::string_view ikm, std::string_view salt,
                        std::string_view info, std::size_t length);

}  // namespace vt::crypto
