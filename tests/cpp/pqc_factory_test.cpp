// The framework's post-quantum provider: Ed25519 against RFC 8032, and the
// ML-KEM-768 + HKDF + AES-256-GCM hybrid's layout and failure modes.
#include <gtest/gtest.h>

#include <string>

#include "taskloom/crypto/factory.hpp"
#include "vt/crypto/mlkem768.hpp"
#include "vt/errors.hpp"

namespace {

using vt::taskloom::crypto::get_provider;
using vt::taskloom::crypto::KyberProvider;

// Two digits make one byte, and empty text gives an empty string, which the first RFC case needs
// for its message.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// All four values are hex text and are decoded before use.
struct Rfc8032Case {
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 and 2.
const Rfc8032Case kEd25519[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(KyberProvider, SignsAsRfc8032) {
  const KyberProvider p;
  for (const auto& c : kEd25519) {
    const std::string sk = unhex(c.secret), pk = unhex(c.public_key), msg = unhex(c.message);
    const std::string sig = p.sign(msg, sk);
    // Ed25519 signing is deterministic, so the signature must equal the published one byte for
    // byte.
    EXPECT_EQ(sig, unhex(c.signature));
    EXPECT_TRUE(p.verify(msg, sig, pk));
    std::string flipped = sig;
    flipped[10] ^= 1;
    EXPECT_FALSE(p.verify(msg, flipped, pk));
    EXPECT_FALSE(p.verify(msg + "x", sig, pk));
    // A signature of 63 bytes is simply not valid and gives false. A public key of the wrong
    // length is an error, as the next test shows.
    EXPECT_FALSE(p.verify(msg, sig.substr(1), pk));
  }
}

TEST(KyberProvider, SigningKeysAndMalformedInput) {
  const KyberProvider p;
  const auto kp = p.generate_signing_keypair();
  ASSERT_EQ(kp.public_key.size(), 32u);
  ASSERT_EQ(kp.private_key.size(), 32u);
  EXPECT_TRUE(p.verify("data", p.sign("data", kp.private_key), kp.public_key));
  EXPECT_NE(p.generate_signing_keypair().private_key, kp.private_key);
  EXPECT_THROW(p.sign("data", kp.private_key + "x"), vt::ValueError);
  // The signature has the proper 64 bytes, so it is the 31-byte key that must cause the exception.
  EXPECT_THROW(p.verify("data", std::string(64, '\0'), kp.public_key.substr(1)), vt::ValueError);
}

TEST(KyberProvider, HybridEncryptionRoundTripAndLayout) {
  const KyberProvider p;
  const auto kp = p.generate_keypair();
  ASSERT_EQ(kp.public_key.size(), vt::crypto::mlkem768::kPublicKeyBytes);
  ASSERT_EQ(kp.private_key.size(), vt::crypto::mlkem768::kSecretKeyBytes);
  // Covers an empty message, a short one and one much longer than a cipher block.
  for (const std::string& msg : {std::string(), std::string("hello"), std::string(100000, 'z')}) {
    const std::string ct = p.encrypt(msg, kp.public_key);
    // The output is the 1088-byte ML-KEM ciphertext, a 12-byte nonce, the encrypted text at its
    // own length and a 16-byte tag. For "hello" that makes 1088 + 12 + 5 + 16 = 1121 bytes.
    EXPECT_EQ(ct.size(), 1088 + 12 + msg.size() + 16);
    EXPECT_EQ(p.decrypt(ct, kp.private_key), msg);
  }
}

TEST(KyberProvider, RefusesTamperingWrongKeysAndShortInput) {
  const KyberProvider p;
  const auto kp = p.generate_keypair();
  const std::string ct = p.encrypt("attack at dawn", kp.public_key);
  // The positions are the first and last byte of the ML-KEM part, the first and last of the nonce,
  // the first encrypted byte and the last byte of the tag. The message has 14 bytes, so the last
  // position is 1129.
  for (std::size_t at : {std::size_t{0}, std::size_t{1087}, std::size_t{1088}, std::size_t{1099}, std::size_t{1100},
                         ct.size() - 1}) {
    std::string bad = ct;
    bad[at] ^= 0x40;
    // A change in the ML-KEM part is not reported by decapsulation itself, which returns a
    // different key. The AES-GCM tag check then fails under that key.
    EXPECT_THROW(p.decrypt(bad, kp.private_key), vt::ValueError) << "byte " << at;
  }
  // A foreign private key of the right length fails in the same way, through a different shared
  // secret.
  EXPECT_THROW(p.decrypt(ct, p.generate_keypair().private_key), vt::ValueError);
  // These 1115 bytes are one short of the smallest possible output, the 1116 bytes of an empty
  // message.
  EXPECT_THROW(p.decrypt(ct.substr(0, 1088 + 12 + 15), kp.private_key), vt::ValueError);
  EXPECT_THROW(p.decrypt(ct, kp.private_key.substr(1)), vt::ValueError);
  EXPECT_THROW(p.encrypt("x", kp.public_key.substr(1)), vt::ValueError);
}

TEST(PQCFactory, NamesProviders) {
  EXPECT_EQ(vt::taskloom::crypto::available_providers(), std::vector<std::string>{"kyber"});
  // The lookup ignores case, and the provider reports its name in lower case.
  EXPECT_EQ(get_provider("KYBER")->name(), "kyber");
  try {
    get_provider("dilithium");
    FAIL() << "no error";
  } catch (const vt::ValueError& e) {
    // The message quotes the requested name and lists the available ones, so it changes when a
    // provider is added.
    EXPECT_STREQ(e.what(), "Unknown PQC provider: 'dilithium' (available: kyber)");
  }
}

}  // namespace
