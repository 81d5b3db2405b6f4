// The framework's post-quantum provider factory: named providers of
// key generation, hybrid encryption and signing over raw byte strings.
//
// "kyber": ML-KEM-768 key encapsulation; each message gets a fresh shared
// secret, HKDF-SHA256 turns it into an AES-256-GCM key, and the ciphertext is
//   kem_ciphertext (1088) || nonce (12) || AES-GCM ciphertext || tag (16)
// with the KEM ciphertext as associated data. Signing uses Ed25519, which
// stands in for a post-quantum signature until one is available here: keys
// are 32-byte raw Ed25519 keys, signatures 64 bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vt::taskloom::crypto {

struct KeyPair {
  std::string public_key;
  std::string private_key;
};

class PQCProvider {
 public:
  virtual ~PQCProvider();
  virtual const std::string& name() const = 0;
  virtual KeyPair generate_keypair() const = 0;
  virtual KeyPair generate_signing_keypair() const = 0;
  virtual std::string encrypt(std::string_view data, std::string_view public_key) const = 0;
  // vt::ValueError for a malformed key or ciphertext, or one that does not
  // authenticate under this key.
  virtual std::string decrypt(std::string_view ciphertext, std::string_view private_key) const = 0;
  virtual std::string sign(std::string_view data, std::string_view private_key) const = 0;
  // False for a signature that does not hold (a malformed one included);
  // vt::ValueError for a malformed public key.
  virtual bool verify(std::string_view data, std::string_view signature, std::string_view public_key) const = 0;
};

class KyberProvider final : public PQCProvider {
 public:
  static constexpr std::string_view kName = "kyber";
  static constexpr std::string_view kKdfInfo = "taskloom/pqc/kyber/aes-256-gcm";
  static constexpr std::size_t kSigningKeyBytes = 32;
  static constexpr std::size_t kSignatureBytes = 64;

  const std::string& name() const override;
  KeyPair generate_keypair() const override;
  KeyPair generate_signing_keypair() const override;
  std::string encrypt(std::string_view data, std::string_view public_key) const override;
  std::string decrypt(std::string_view ciphertext, std::string_view private_key) const override;
  std::string sign(std::string_view data, std::string_view private_key) const override;
  bool verify(std::string_view data, std::string_view signature, std::string_view public_key) const override;
};

// Provider names, in the order they are offered.
std::vector<std::string> available_providers();

// The provider of that name, matched without regard to case. An unknown name:
// vt::ValueError "Unknown PQC provider: 'x' (available: kyber)".
std::unique_ptr<PQCProvider> get_provider(std::string_view name);

}  // namespace vt::taskloom::crypto
