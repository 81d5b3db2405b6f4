// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation.
//
// All keys, ciphertexts and secrets are raw byte strings. Functions that take
// caller input check lengths and key integrity first and throw vt::ValueError
// on bad input. Decapsulation never fails on a well-formed but wrong
// ciphertext: it returns a pseudorandom rejection key instead (implicit
// rejection), in constant time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vt::crypto::mlkem768 {

inline constexpr std::size_t kPublicKeyBytes = 1184;    // encapsulation key
inline constexpr std::size_t kSecretKeyBytes = 2400;    // decapsulation key
inline constexpr std::size_t kCiphertextBytes = 1088;
inline constexpr std::size_t kSharedSecretBytes = 32;
inline constexpr std::size_t kSeedBytes = 32;           // d, z and m

struct KeyPair {
  std::string ek;  // encapsulation key, kPublicKeyBytes
  std::string dk;  // decapsulation key, kSecretKeyBytes
};

struct Encapsulation {
  std::string shared_secret;  // kSharedSecretBytes
  std::string ciphertext;     // kCiphertextBytes
};

// New key pair with seeds d and z from the OS CSPRNG.
KeyPair keygen();

// Deterministic key generation from the 32-byte seeds d and z.
KeyPair keygen_internal(std::string_view d, std::string_view z);

// Checks ek (length, every coefficient reduced mod q), then encapsulates to
// it with a fresh random message.
Encapsulation encaps(std::string_view ek);

// Deterministic encapsulation with the 32-byte message m; checks lengths only.
Encapsulation encaps_internal(std::string_view ek, std::string_view m);

// Checks dk (length, stored hash of its ek) and c (length), then returns the
// shared secret, or the implicit-rejection key when c does not re-encrypt.
std::string decaps(std::string_view dk, std::string_view c);

}  // namespace vt::crypto::mlkem768
