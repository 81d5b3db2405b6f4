#include "core/crypto/tokenization.hpp"

#include "vt/digest.hpp"
#include "vt/errors.hpp"
#include "vt/pytext.hpp"

namespace vt::crypto::tokenization {

// Tokens are made one short value at a time, mostly under one key:
// vt::digest::hmac_sha256 keeps the calling thread's last key keyed.
std::string tokenize(std::string_view value, std::string_view key, std::int64_t length) {
  if (length < kMinLength || length > kMaxLength)
    throw vt::ValueError("token length must be between 8 and 64 hex chars");
  std::string hex = vt::digest::to_hex(vt::digest::hmac_sha256(key, value));
  hex.resize(static_cast<std::size_t>(length));
  return hex;
}

bool verify(std::string_view value, std::string_view token, std::string_view key) {
  const std::string expected = tokenize(value, key, static_cast<std::int64_t>(vt::text::cp_len(token)));
  for (unsigned char c : token)
    if (c >= 0x80) throw vt::TypeError("comparing strings with non-ASCII characters is not supported");
  return vt::digest::constant_time_equal(expected, token);
}

}  // namespace vt::crypto::tokenization
