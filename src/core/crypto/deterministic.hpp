// Deterministic authenticated encryption of text (AES-SIV): equal text under
// equal key and context gives an equal token, so sealed values can still be
// compared and joined; an altered token, or one presented under another key or
// context, is refused. The cipher is keyed once; one instance may serve many
// threads at once.
#pragma once

#include <string>
#include <string_view>

#include "vt/crypto/aes_siv.hpp"

namespace vt::crypto {

class DeterministicCipher {
 public:
  static constexpr std::string_view kDefaultContext = "vt-pp";

  // 32, 48 or 64 bytes; else vt::ValueError "AES-SIV key must be 32, 48, or 64 bytes".
  explicit DeterministicCipher(std::string_view key);
  DeterministicCipher(const DeterministicCipher&) = delete;
  DeterministicCipher& operator=(const DeterministicCipher&) = delete;

  // UTF-8 text -> URL-safe base64 (padded) of SIV || ciphertext, the context
  // being the only associated-data item. Invalid UTF-8: vt::ValueError.
  std::string encrypt(std::string_view plaintext, std::string_view context = kDefaultContext) const;

  // Inverse of encrypt. A token that is not ASCII URL-safe base64 with
  // complete padding: vt::ValueError. Failed authentication:
  // vt::crypto::InvalidTag (a vt::ValueError). Nothing partial is returned.
  std::string decrypt(std::string_view token, std::string_view context = kDefaultContext) const;

 private:
  aes_siv::Cipher siv_;
};

}  // namespace vt::crypto
