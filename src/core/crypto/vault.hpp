// A storage-agnostic engine for a tiered secret store. Each tier has a
// 32-byte root; secrets are sealed under it (the envelope), and the root is
// wrapped into one key slot per recipient with ML-KEM-768 and AES-256-GCM, so
// unlocking a tier means holding a private key that opens one of its slots.
// Recovery secrets split into Shamir shares. Nothing is kept between calls,
// and no operation ever makes a key the caller did not ask for.
//
// Key slot, entries in this order, all text:
//   "alg":    "ML-KEM-768" (written, not read)
//   "kem_ct": base64 of the ML-KEM-768 ciphertext (1088 bytes)
//   "n":      base64 of the 12-byte AES-GCM nonce
//   "ct":     base64 of the AES-256-GCM ciphertext of the root and its tag (48 bytes)
// The AES key is HKDF-SHA256 (no salt, info "vt-vault/kem-wrap") of the KEM
// shared secret; no associated data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vt/json.hpp"

namespace vt::crypto::vault {

inline constexpr std::size_t kTierRootBytes = 32;
inline constexpr std::size_t kMinMasterBytes = 16;
inline constexpr std::string_view kKemAlg = "ML-KEM-768";
inline constexpr std::string_view kTierInfoPrefix = "vt-vault/tier/";
inline constexpr std::string_view kWrapInfo = "vt-vault/kem-wrap";

// An ML-KEM-768 recipient: encapsulation key (1184 bytes) and decapsulation
// key (2400 bytes). The private key guards a tier: never log or store it in
// the clear.
struct Recipient {
  std::string public_key;
  std::string private_key;

  std::string public_key_b64() const;
  std::string private_key_b64() const;

  friend bool operator==(const Recipient&, const Recipient&) = default;
};

// (index from the splitter, base64 of the share bytes)
using RecoveryShare = std::pair<std::int64_t, std::string>;

Recipient new_recipient();
// 32 bytes from the OS CSPRNG.
std::string new_tier_root();

// HKDF-SHA256 of `master`, no salt, info "vt-vault/tier/" + label (UTF-8).
// vt::ValueError "master secret must be at least 16 bytes" (checked first),
// "tier label is required" for an empty label.
std::string derive_tier_root(std::string_view master, std::string_view tier);

// The envelope's seal and open_sealed, each after require_root.
vt::json::Value seal_secret(std::string_view secret, std::string_view tier_root);
std::string open_secret(const vt::json::Value& payload, std::string_view tier_root);

// A new slot: fresh encapsulation and nonce every call. require_root first.
vt::json::Value wrap_tier_root(std::string_view tier_root, std::string_view recipient_public_key);

// The root in a slot. A missing entry: vt::KeyError ("kem_ct" read first);
// bad base64: vt::ValueError; a private key it was not wrapped to, or an
// altered slot: vt::crypto::GcmAuthError; ML-KEM size errors pass unchanged.
std::string unwrap_tier_root(const vt::json::Value& slot, std::string_view recipient_private_key);

// The splitter's shares with base64 share bytes; its errors pass unchanged.
std::vector<RecoveryShare> split_recovery(std::string_view secret, std::int64_t n, std::int64_t k);
// Base64-decodes each share and combines them once.
std::string combine_recovery(const std::vector<RecoveryShare>& shares);

// HKDF-SHA256, no salt, 32 bytes.
std::string kdf(std::string_view shared_secret, std::string_view info);
// vt::ValueError "tier root must be exactly 32 bytes" unless it is.
void require_root(std::string_view tier_root);
// Standard base64; decoding skips characters outside the alphabet, as
// Python's b64decode does, and refuses wrong padding.
std::string b64(std::string_view b);
std::string unb64(std::string_view s);

}  // namespace vt::crypto::vault
