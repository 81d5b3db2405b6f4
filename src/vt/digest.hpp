// Hashes, MACs and randomness over OpenSSL 3.0 EVP.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vt::digest {

std::array<unsigned char, 32> sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

// HMAC-SHA256 under one key, keyed once: the key's inner and outer pad
// blocks are hashed at construction, and each MAC goes on from copies of
// those two states. mac() may be called from many threads at once. Any key
// length is valid, the empty key too (HMAC under the all-zero padded key).
class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key);
  ~HmacSha256();
  HmacSha256(HmacSha256&&) noexcept;
  HmacSha256& operator=(HmacSha256&&) noexcept;

  std::array<unsigned char, 32> mac(std::string_view data) const;

 private:
  struct Keyed;
  std::unique_ptr<const Keyed> keyed_;
};

// HMAC-SHA256 in one call. Each thread keeps the last key it was given
// keyed, so a caller that passes one key call after call keys it once.
std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// Lower-case hex, two digits per byte.
std::string to_hex(std::span<const unsigned char> bytes);

// n bytes from the OpenSSL CSPRNG; throws vt::RuntimeError when it fails.
std::string random_bytes(std::size_t n);

// A number that changes in every forked child (and stays put otherwise):
// what a process-local pool of random bytes checks before handing out more.
std::uint64_t fork_generation();

// Random UUID (version 4) as canonical lower-case text, as str(uuid.uuid4()).
std::string uuid4();

// Compares in time independent of where the inputs differ. Different lengths
// compare unequal (the length itself is not secret).
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace vt::digest
