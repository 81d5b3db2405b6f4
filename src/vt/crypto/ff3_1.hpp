// FF3-1 format-preserving encryption (NIST SP 800-38G Rev. 1).
//
// Numeral strings over the alphabet "0123456789abcdefghijklmnopqrstuvwxyz"
// cut to the radix (radix 10: decimal digits; radix 26: "0".."9", "a".."p").
// The 56-bit tweak of Rev. 1 is split into two 28-bit halves; an 8-byte tweak
// gives the original FF3 form, kept because the published FF3 samples use it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vt::crypto {

class Ff3Cipher {
 public:
  // `key`: 16, 24 or 32 bytes (AES-128/192/256), used as FF3 prescribes:
  // the AES key is the key bytes in reverse order. `tweak`: 7 bytes (FF3-1)
  // or 8 bytes (FF3). `radix`: 2 to 36. Anything else: vt::ValueError.
  Ff3Cipher(std::string_view key, std::string_view tweak, unsigned radix = 10);
  ~Ff3Cipher();
  Ff3Cipher(Ff3Cipher&&) noexcept;
  Ff3Cipher& operator=(Ff3Cipher&&) noexcept;

  // Both keep the length and the alphabet. A length outside
  // [min_len(), max_len()] or a character outside the alphabet: vt::ValueError.
  std::string encrypt(std::string_view plaintext) const;
  std::string decrypt(std::string_view ciphertext) const;

  unsigned radix() const { return radix_; }
  // Shortest length whose domain holds at least one million values.
  std::size_t min_len() const { return min_len_; }
  // 2 * floor(log_radix(2^96)): each half must fit the 96 bits of a block.
  std::size_t max_len() const { return max_len_; }

 private:
  std::string run(std::string_view input, bool forward) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned radix_;
  std::size_t min_len_;
  std::size_t max_len_;
};

}  // namespace vt::crypto
