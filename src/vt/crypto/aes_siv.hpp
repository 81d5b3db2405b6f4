// AES-SIV (RFC 5297): deterministic authenticated encryption.
//
// S2V's CMAC and the CTR layer are written over the AES block cipher rather
// than taken from OpenSSL's own SIV mode, which refuses an empty plaintext.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vt/errors.hpp"

namespace vt::crypto {

// Decryption found the synthetic IV does not match: the data was altered, or
// the key or the associated data differ from those used to encrypt.
class VT_API InvalidTag : public vt::ValueError {
 public:
  using vt::ValueError::ValueError;
  ~InvalidTag() override;
};

namespace aes_siv {

inline constexpr std::size_t kTagBytes = 16;
// S2V takes at most 127 inputs, the plaintext being the last.
inline constexpr std::size_t kMaxAssociatedData = 126;

// AES-SIV under one key, set up once: the AES contexts of both key halves
// are keyed, the CMAC subkeys and S2V's first block (the MAC of the zero
// block) computed at construction. A call borrows copies of the keyed
// contexts from a pool and sets up nothing. Calls may run on many threads at
// once. A moved-from Cipher may only be assigned to or destroyed.
class Cipher {
 public:
  // `key` is 32, 48 or 64 bytes (AES-128, -192, -256): the first half keys
  // S2V, the second half keys CTR. Else vt::ValueError.
  explicit Cipher(std::string_view key);
  ~Cipher();
  Cipher(Cipher&&) noexcept;
  Cipher& operator=(Cipher&&) noexcept;

  // SIV || ciphertext. More than kMaxAssociatedData strings: vt::ValueError.
  std::string encrypt(std::string_view plaintext, std::span<const std::string_view> associated_data) const;

  // Inverse of encrypt; the tag is compared in constant time and no plaintext
  // is released unless it matches. Mismatch or input shorter than the tag:
  // InvalidTag.
  std::string decrypt(std::string_view sealed, std::span<const std::string_view> associated_data) const;

 private:
  struct Keyed;
  std::unique_ptr<const Keyed> keyed_;
};

// One-off calls: Cipher(key).encrypt(...) and .decrypt(...).
std::string encrypt(std::string_view key, std::string_view plaintext,
                    const std::vector<std::string>& associated_data);
std::string decrypt(std::string_view key, std::string_view sealed,
                    const std::vector<std::string>& associated_data);

}  // namespace aes_siv
}  // namespace vt::crypto
