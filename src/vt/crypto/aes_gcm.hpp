// AES-256-GCM (NIST SP 800-38D) with a 12-byte nonce and a 16-byte tag.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vt/errors.hpp"

namespace vt::crypto {

// The tag did not verify: wrong key, wrong associated data, or altered input.
class VT_API GcmAuthError : public vt::ValueError {
 public:
  using vt::ValueError::ValueError;
  ~GcmAuthError() override;
};

namespace aes_gcm {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// Returns ciphertext || tag. A key or nonce of the wrong length: vt::ValueError.
std::string encrypt(std::string_view key, std::string_view nonce, std::string_view plaintext,
                    std::string_view associated_data = {});

// Inverse of encrypt; releases no plaintext unless the tag verifies. Input
// shorter than the tag, or a failed check: GcmAuthError (message
// `auth_message`, so each caller can say what failed).
std::string decrypt(std::string_view key, std::string_view nonce, std::string_view sealed,
                    std::string_view associated_data = {},
                    std::string_view auth_message = "AES-GCM authentication failed");

}  // namespace aes_gcm
}  // namespace vt::crypto
