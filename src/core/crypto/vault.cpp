/*
 * Makes or derives 32-byte tier roots, seals secrets under them, and wraps a root for the holder
 * of an ML-KEM private key. Wrapping and unwrapping mirror each other: a KEM shared secret goes
 * through kdf to become the AES-GCM key, so both must use the same info string. Sealing, opening
 * and wrapping check the root's size before any cryptography, while unwrapping checks it on the
 * decrypted result. Recovery shares come from the splitter, with base64 put on or taken off around
 * it.
 */
#include "core/crypto/vault.hpp"

#include <openssl/crypto.h>

#include "core/crypto/envelope.hpp"
#include "core/crypto/share_splitter.hpp"
#include "vt/base64.hpp"
#include "vt/crypto/aes_gcm.hpp"
#include "vt/crypto/hkdf.hpp"
#include "vt/crypto/mlkem768.hpp"
#include "vt/digest.hpp"
#include "vt/errors.hpp"

namespace vt::crypto::vault {
namespace {

constexpr std::size_t kWrapKeyBytes = 32;

// The Python type name of a decoded map value, for error texts.
const char* python_type(const vt::json::Value& v) {
  switch (v.type()) {
    case vt::json::Value::value_t::null: return "NoneType";
    case vt::json::Value::value_t::boolean: return "bool";
    case vt::json::Value::value_t::number_float: return "float";
    case vt::json::Value::value_t::array: return "list";
    case vt::json::Value::value_t::object: return "dict";
    case vt::json::Value::value_t::string: return "str";
    // Signed and unsigned integers both land here, since Python has one int type for them.
    default: return "int";
  }
}

const std::string& slot_text(const vt::json::Value& slot, const char* key) {
  auto it = slot.find(key);
  if (it == slot.end()) throw vt::KeyError(key);
  if (!it->is_string())
    throw vt::TypeError(std::string("argument should be a bytes-like object or ASCII string, not '") +
                        python_type(*it) + "'");
  // The reference points into the slot, so it is good only while the slot lives and stays
  // unchanged.
  return it->get_ref<const std::string&>();
}

// Clears a derived key when it leaves scope, whatever happens in between.
struct Wiped {
  std::string bytes;
  ~Wiped() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

}  // namespace

std::string Recipient::public_key_b64() const { return b64(public_key); }
std::string Recipient::private_key_b64() const { return b64(private_key); }

Recipient new_recipient() {
  mlkem768::KeyPair kp = mlkem768::keygen();
  // Both members are plain strings, so swapping the two keys would still compile: ek must come
  // first as the public key, dk second as the private one.
  return Recipient{std::move(kp.ek), std::move(kp.dk)};
}

std::string new_tier_root() { return vt::digest::random_bytes(kTierRootBytes); }

std::string derive_tier_root(std::string_view master, std::string_view tier) {
  if (master.size() < kMinMasterBytes) throw vt::ValueError("master secret must be at least 16 bytes");
  if (tier.empty()) throw vt::ValueError("tier label is required");
  // The prefix keeps tier derivation apart from the slot-key derivation, which uses kWrapInfo.
  // Label "gold" gives the info "vt-vault/tier/gold". Changing the prefix would change every
  // derived root.
  std::string info(kTierInfoPrefix);
  info += tier;
  return hkdf_sha256(master, {}, info, kTierRootBytes);
}

vt::json::Value seal_secret(std::string_view secret, std::string_view tier_root) {
  require_root(tier_root);
  return envelope::seal(secret, tier_root);
}

std::string open_secret(const vt::json::Value& payload, std::string_view tier_root) {
  require_root(tier_root);
  return envelope::open_sealed(payload, tier_root);
}

vt::json::Value wrap_tier_root(std::string_view tier_root, std::string_view recipient_public_key) {
  require_root(tier_root);
  mlkem768::Encapsulation enc = mlkem768::encaps(recipient_public_key);
  // The shared secret moves into a Wiped at once, so it is cleared even if kdf or the encryption
  // below throws.
  Wiped shared{std::move(enc.shared_secret)};
  Wiped key{kdf(shared.bytes, kWrapInfo)};
  const std::string nonce = vt::digest::random_bytes(aes_gcm::kNonceBytes);
  vt::json::Value slot = vt::json::Value::object();
  slot["alg"] = kKemAlg;
  slot["kem_ct"] = b64(enc.ciphertext);
  slot["n"] = b64(nonce);
  // The 32 root bytes plus a 16-byte tag make 48 bytes, which is 64 characters of base64.
  slot["ct"] = b64(aes_gcm::encrypt(key.bytes, nonce, tier_root));
  return slot;
}

std::string unwrap_tier_root(const vt::json::Value& slot, std::string_view recipient_private_key) {
  if (!slot.is_object()) throw vt::TypeError("key slot must be a map");
  const std::string kem_ct = unb64(slot_text(slot, "kem_ct"));
  // ML-KEM does not report a mismatched key of the right size: decapsulation yields an unrelated
  // secret instead. The mismatch therefore shows only when the AES-GCM tag fails to verify below.
  Wiped shared{mlkem768::decaps(recipient_private_key, kem_ct)};
  Wiped key{kdf(shared.bytes, kWrapInfo)};
  const std::string nonce = unb64(slot_text(slot, "n"));
  const std::string ct = unb64(slot_text(slot, "ct"));
  constexpr std::string_view kAuthFailed = "key slot did not authenticate: wrong private key or altered slot";
  // A nonce of the wrong length is treated as an altered slot and gets the same error text as a
  // failed tag.
  if (nonce.size() != aes_gcm::kNonceBytes) throw GcmAuthError(std::string(kAuthFailed));
  std::string root = aes_gcm::decrypt(key.bytes, nonce, ct, {}, kAuthFailed);
  // A slot can authenticate and still hold something other than 32 bytes, if it was not made by
  // wrap_tier_root. That ends in ValueError, not GcmAuthError.
  require_root(root);
  return root;
}

std::vector<RecoveryShare> split_recovery(std::string_view secret, std::int64_t n, std::int64_t k) {
  std::vector<RecoveryShare> out;
  for (auto& [index, share] : share_splitter::split(secret, n, k)) out.emplace_back(index, b64(share));
  return out;
}

std::string combine_recovery(const std::vector<RecoveryShare>& shares) {
  std::vector<share_splitter::Share> raw;
  raw.reserve(shares.size());
  // Every share is decoded before combining starts, so bad base64 in the last one still stops the
  // call before any interpolation.
  for (const auto& [index, text] : shares) raw.emplace_back(index, unb64(text));
  return share_splitter::combine(raw);
}

std::string kdf(std::string_view shared_secret, std::string_view info) {
  return hkdf_sha256(shared_secret, {}, info, kWrapKeyBytes);
}

void require_root(std::string_view tier_root) {
  if (tier_root.size() != kTierRootBytes)
    throw vt::ValueError("tier root must be exactly " + std::to_string(kTierRootBytes) + " bytes");
}

std::string b64(std::string_view b) { return vt::base64::encode(b); }
std::string unb64(std::string_view s) { return vt::base64::decode(s); }

}  // namespace vt::crypto::vault
