/*
 * Implements hybrid encryption and Ed25519 signing behind the PQCProvider interface, and looks
 * providers up by name. Encrypting runs encapsulation, key derivation and AES-GCM in turn;
 * decrypting cuts the message at fixed offsets and repeats the derivation from the decapsulated
 * secret. Encryption keys and signing keys come from separate generators and are not
 * interchangeable. The provider holds no state, so each call depends on its arguments and, where
 * keys or messages are made, on fresh randomness.
 */
#include "taskloom/crypto/factory.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "vt/crypto/aes_gcm.hpp"
#include "vt/crypto/hkdf.hpp"
#include "vt/crypto/mlkem768.hpp"
#include "vt/digest.hpp"
#include "vt/errors.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::taskloom::crypto {
namespace {

namespace mlkem = vt::crypto::mlkem768;
namespace gcm = vt::crypto::aes_gcm;

// 1088 + 12 = 1100 bytes come before the AES-GCM output. Changing either part changes the message
// layout and makes stored messages unreadable.
constexpr std::size_t kHeaderBytes = mlkem::kCiphertextBytes + gcm::kNonceBytes;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Key material is wiped before its memory is given back.
struct Wiped {
  std::string value;
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // be freed.
  ~Wiped() { OPENSSL_cleanse(value.data(), value.size()); }
};

// These deleters let unique_ptr release the OpenSSL objects on each exit, the throwing ones
// included.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx new_md_ctx() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) throw vt::RuntimeError("Ed25519: context allocation failed");
  return ctx;
}

// Exports one half of an Ed25519 key. Both halves are 32 bytes, so one buffer size serves; len
// goes in as the capacity and comes back as the bytes written, hence the second check.
std::string raw_key(EVP_PKEY* pkey, bool private_half) {
  std::string out(KyberProvider::kSigningKeyBytes, '\0');
  std::size_t len = out.size();
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const int ok = private_half ? EVP_PKEY_get_raw_private_key(pkey, dst, &len)
                              : EVP_PKEY_get_raw_public_key(pkey, dst, &len);
  if (ok != 1 || len != out.size()) throw vt::RuntimeError("Ed25519: key export failed");
  return out;
}

// Deterministic, so both ends reach the same AES key from the same shared secret. The info string
// is part of the message format: a new value would leave existing messages undecryptable.
std::string derive_key(std::string_view shared_secret) {
  return vt::crypto::hkdf_sha256(shared_secret, {}, KyberProvider::kKdfInfo, gcm::kKeyBytes);
}

}  // namespace

PQCProvider::~PQCProvider() = default;

// The string is a function static, so the returned reference stays valid after the provider is
// gone.
const std::string& KyberProvider::name() const {
  static const std::string n(kName);
  return n;
}

KeyPair KyberProvider::generate_keypair() const {
  mlkem::KeyPair kp = mlkem::keygen();
  return KeyPair{std::move(kp.ek), std::move(kp.dk)};
}

// The null arguments select OpenSSL's default library context and properties. The public half is
// exported first, to match the field order of KeyPair.
KeyPair KyberProvider::generate_signing_keypair() const {
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!pkey) throw vt::RuntimeError("Ed25519: key generation failed");
  return KeyPair{raw_key(pkey.get(), false), raw_key(pkey.get(), true)};
}

std::string KyberProvider::encrypt(std::string_view data, std::string_view public_key) const {
  mlkem::Encapsulation enc = mlkem::encaps(public_key);
  const Wiped secret{std::move(enc.shared_secret)};
  const Wiped key{derive_key(secret.value)};
  const std::string nonce = vt::digest::random_bytes(gcm::kNonceBytes);
  // A copy, not a move: enc.ciphertext is still needed below as the associated data.
  std::string out = enc.ciphertext;
  out += nonce;
  out += gcm::encrypt(key.value, nonce, data, enc.ciphertext);
  return out;
}

std::string KyberProvider::decrypt(std::string_view ciphertext, std::string_view private_key) const {
  // Checked before any substr, which would throw std::out_of_range on a short input. The least
  // length is 1100 + 16 = 1116 bytes, which is an empty plaintext.
  if (ciphertext.size() < kHeaderBytes + gcm::kTagBytes) throw vt::ValueError("kyber ciphertext is too short");
  const std::string_view kem_ct = ciphertext.substr(0, mlkem::kCiphertextBytes);
  const std::string_view nonce = ciphertext.substr(mlkem::kCiphertextBytes, gcm::kNonceBytes);
  // ML-KEM decapsulation answers a wrong key of the right form with an unrelated secret, not an
  // error, so the mismatch shows up only when the GCM tag is checked below.
  const Wiped secret{mlkem::decaps(private_key, kem_ct)};
  const Wiped key{derive_key(secret.value)};
  return gcm::decrypt(key.value, nonce, ciphertext.substr(kHeaderBytes), kem_ct,
                      "kyber ciphertext does not authenticate under this key");
}

std::string KyberProvider::sign(std::string_view data, std::string_view private_key) const {
  if (private_key.size() != kSigningKeyBytes) throw vt::ValueError("Ed25519 private key must be 32 bytes");
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(private_key), private_key.size()));
  if (!pkey) throw vt::ValueError("Ed25519 private key is not valid");
  MdCtx ctx = new_md_ctx();
  std::string sig(kSignatureBytes, '\0');
  std::size_t len = sig.size();
  // Ed25519 hashes internally, so no digest is named and the message goes through the one-shot
  // call, not through updates.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(data), data.size()) != 1 ||
      len != sig.size())
    throw vt::RuntimeError("Ed25519: signing failed");
  return sig;
}

bool KyberProvider::verify(std::string_view data, std::string_view signature, std::string_view public_key) const {
  if (public_key.size() != kSigningKeyBytes) throw vt::ValueError("Ed25519 public key must be 32 bytes");
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key), public_key.size()));
  if (!pkey) throw vt::ValueError("Ed25519 public key is not valid");
  // Comes after the key checks, so a malformed public key throws even when the signature is
  // malformed too.
  if (signature.size() != kSignatureBytes) return false;
  MdCtx ctx = new_md_ctx();
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    throw vt::RuntimeError("Ed25519: verification failed to start");
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors; comparing
  // with 1 turns both into false.
  return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(data), data.size()) == 1;
}

std::vector<std::string> available_providers() { return {std::string(KyberProvider::kName)}; }

std::unique_ptr<PQCProvider> get_provider(std::string_view name) {
  // Only the requested name is lowered, so a provider's kName must itself be lower case to be
  // found.
  if (vt::text::lower(name) == KyberProvider::kName) return std::make_unique<KyberProvider>();
  std::string offered;
  for (const auto& p : available_providers()) offered += (offered.empty() ? "" : ", ") + p;
  throw vt::ValueError("Unknown PQC provider: " + vt::py::repr_str(name) + " (available: " + offered + ")");
}

}  // namespace vt::taskloom::crypto
