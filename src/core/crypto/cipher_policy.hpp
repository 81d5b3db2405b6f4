// The dispatcher through which prompt privacy seals each sensitive value: the
// policy names a technique for the value's kind, one call applies it, and the
// result is a self-describing map whose "t" entry names how to reverse it.
//
// Sealed maps ("t" first, then in this order):
//   "deterministic"  "ct": deterministic cipher token
//   "format_cipher"  "mode", "ct": the format cipher's payload
//   "envelope"       the envelope's entries ("v", "n", "ct")
//   "share_splitter" "k": 2, "shares": [[index, base64 share], x3]
//   "hmac"           "token": 32 hex digits, one-way
//   "homomorphic"    "c": Paillier ciphertext as decimal text,
//                    "kid": fingerprint of the public key that sealed it
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/crypto/deterministic.hpp"
#include "core/crypto/format_cipher.hpp"
#include "core/crypto/homomorphic.hpp"
#include "core/crypto/key_locker.hpp"
#include "core/privacy/models.hpp"
#include "vt/errors.hpp"
#include "vt/json.hpp"

namespace vt::crypto {

// Reversal of a technique that is one-way by design (HMAC tokens).
class VT_API NotReversibleError : public vt::Error {
 public:
  using vt::Error::Error;
  ~NotReversibleError() override;
};

class CipherPolicy {
 public:
  static constexpr int kDefaultPaillierBits = 1024;
  using PaillierPair = std::pair<PaillierPublicKey, PaillierPrivateKey>;

  // No policy: the default EncryptionPolicy. `paillier_bits` is the modulus
  // size of the instance's Paillier pair, at least the default 1024 (else
  // vt::ValueError). Keys are checked only by the cipher constructors.
  explicit CipherPolicy(std::shared_ptr<const ClientKeyLocker> keys,
                        std::shared_ptr<const privacy::EncryptionPolicy> policy = nullptr,
                        int paillier_bits = kDefaultPaillierBits);
  CipherPolicy(const CipherPolicy&) = delete;
  CipherPolicy& operator=(const CipherPolicy&) = delete;

  const ClientKeyLocker& keys() const { return *keys_; }
  const privacy::EncryptionPolicy& policy() const { return *policy_; }
  int paillier_bits() const { return paillier_bits_; }

  // Seals `value` (UTF-8) with the technique the policy gives `kind`.
  vt::json::Value seal(std::string_view value, privacy::SensitiveKind kind) const;

  // Seals with a technique already chosen. HOMOMORPHIC takes ASCII digit runs
  // without a leading zero ("0" itself included); every other value, which
  // the integer would not give back exactly ("007", "-5", "", "1.5"), is
  // sealed as DETERMINISTIC. A number at or above the modulus: the Paillier
  // "message out of range" error.
  vt::json::Value seal_with(std::string_view value, privacy::Technique technique) const;

  // Seals as seal() does into `entry` of `seals`: the tag and entries of a
  // deterministic, format-cipher or envelope value, any other value's map.
  void seal_compact(std::string_view value, privacy::SensitiveKind kind, privacy::CompactSeals& seals,
                    privacy::CompactSeals::Entry& entry) const;

  // The text of a sealed map. "hmac": NotReversibleError "HMAC tokenization
  // is one-way by design". A missing or unknown "t": vt::ValueError "unknown
  // sealed technique <repr of the tag>". A "homomorphic" map sealed under
  // another Paillier pair (another instance, a restart): PaillierKeyMismatch.
  // Missing entries: vt::KeyError; the ciphers' own errors pass unchanged.
  std::string reverse(const vt::json::Value& sealed) const;

  // The instance's Paillier pair, generated once on first use; safe to call
  // from several threads at once.
  const PaillierPair& paillier_keys() const;

 private:
  std::string reverse_shares(const vt::json::Value& sealed) const;
  std::string reverse_homomorphic(const vt::json::Value& sealed) const;

  std::shared_ptr<const ClientKeyLocker> keys_;
  std::shared_ptr<const privacy::EncryptionPolicy> policy_;
  std::shared_ptr<const DeterministicCipher> det_;
  FormatCipher format_cipher_;
  int paillier_bits_;
  mutable std::once_flag paillier_once_;
  mutable std::optional<PaillierPair> paillier_;
};

namespace cipher_policy {

// Whether a HOMOMORPHIC value goes to Paillier: non-empty ASCII digits whose
// integer prints back as the same text.
bool paillier_exact(std::string_view value);

}  // namespace cipher_policy
}  // namespace vt::crypto
