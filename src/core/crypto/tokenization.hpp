// Keyed one-way tokens: HMAC-SHA256 of a value's UTF-8 bytes, as lower-case
// hex cut to a fixed length. Equal values under one key give equal tokens
// (usable as join keys); nothing leads back to the value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vt::crypto::tokenization {

inline constexpr std::int64_t kMinLength = 8;
inline constexpr std::int64_t kMaxLength = 64;
inline constexpr std::int64_t kDefaultLength = 32;

// The first `length` hex digits of HMAC-SHA256(key, value), so a shorter
// token is a prefix of a longer one. `length` outside 8..64:
// vt::ValueError "token length must be between 8 and 64 hex chars", raised
// before anything is hashed. The key is used as given, any length.
std::string tokenize(std::string_view value, std::string_view key, std::int64_t length = kDefaultLength);

// Whether `token` (UTF-8) is the token of `value` under `key` at the token's
// own length in characters; compared in constant time, nothing normalised.
// A length outside 8..64 raises tokenize's ValueError rather than answering
// false; a non-ASCII token of allowed length: vt::TypeError.
bool verify(std::string_view value, std::string_view token, std::string_view key);

}  // namespace vt::crypto::tokenization
