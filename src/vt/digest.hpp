// Hashes, MACs and randomness over OpenSSL 3.0 EVP.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vt::digest {

std::array<unsigned char, 32> sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

// HMAC-SHA256; an empty key is valid (HMAC under the all-zero padded key).
std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// Lower-case hex, two digits per byte.
std::string to_hex(std::span<const unsigned char> bytes);

// n bytes from the OpenSSL CSPRNG; throws vt::RuntimeError when it fails.
std::string random_bytes(std::size_t n);

// Random UUID (version 4) as canonical lower-case text, as str(uuid.uuid4()).
std::string uuid4();

// Compares in time independent of where the inputs differ. Different lengths
// compare unequal (the length itself is not secret).
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace vt::digest
