// Base64, AES-256-GCM, the envelope, the vault and the cipher policy at the
// C++ level: published vectors, and what the Python tests cannot reach.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/cipher_policy.hpp"
#include "core/crypto/envelope.hpp"
#include "core/crypto/vault.hpp"
#include "core/privacy/models.hpp"
#include "crypto_fixtures.hpp"
#include "vt/base64.hpp"
#include "vt/crypto/aes_gcm.hpp"
#include "vt/errors.hpp"

namespace {

using namespace vt::crypto;

using vt_test::hex;
using vt_test::unhex;

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors) {
  // The inputs run from zero to six bytes, so each remainder modulo three occurs: one spare byte
  // gives "==", two give "=", none gives no padding.
  const std::pair<const char*, const char*> cases[] = {{"", ""},         {"f", "Zg=="},     {"fo", "Zm8="},
                                                       {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(vt::base64::encode(plain), text);
    EXPECT_EQ(vt::base64::decode(text), plain);
    EXPECT_EQ(vt::base64::decode_strict(text), plain);
  }
  // All 256 byte values, NUL and those above 127 included, must survive the round trip. 256 is 3 *
  // 85 + 1, so the text also ends in padding.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(vt::base64::decode_strict(vt::base64::encode(all)), all);
}

TEST(Base64, StrictDecoderTakesOnlyTheCanonicalForm) {
  // The refused forms are missing or short padding, non-zero spare bits, whitespace, data after or
  // before its padding, and the URL-safe digits. In "Zh==" the h is 33, binary 100001, and its low
  // four bits belong to no byte, so only "Zg==" is canonical for "f".
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zm 9v", "Zm9v\n", "Zg==Zg==", "=Zg=", "Zm-v", "Zm_v"})
    EXPECT_THROW(vt::base64::decode_strict(bad), vt::ValueError) << bad;
}

TEST(Base64, UrlSafeAlphabetSwapsOnlyTheLastTwoDigits) {
  using vt::base64::Alphabet;
  // The explicit length keeps the NUL, at which a plain C string would end.
  const std::string bytes("\xfb\xff\xbf\x00\x10", 5);  // sextets 62, 63, 62, 63, then ordinary ones
  EXPECT_EQ(vt::base64::encode(bytes), "+/+/ABA=");
  EXPECT_EQ(vt::base64::encode(bytes, Alphabet::url_safe), "-_-_ABA=");
  EXPECT_EQ(vt::base64::decode_strict("-_-_ABA=", Alphabet::url_safe), bytes);
  // The alphabets are exclusive: "+/" is refused here just as "-_" is by the standard one. Padding
  // stays mandatory.
  for (const char* bad : {"+/+/ABA=", "-_-_AB", "-_-_AB=A", "-_-_A==="})
    EXPECT_THROW(vt::base64::decode_strict(bad, Alphabet::url_safe), vt::ValueError) << bad;
}

TEST(Base64, SpareBitsUnderThePaddingCanBeIgnored) {
  using vt::base64::Alphabet;
  using vt::base64::SpareBits;
  // "Zh==" and "Zm9=" carry set bits past the last whole byte.
  EXPECT_EQ(vt::base64::decode_strict("Zh==", Alphabet::standard, SpareBits::ignored), "f");
  // The 9 is 61, binary 111101: its upper four bits complete the "o" and the low 01 is dropped.
  // The choice of alphabet does not affect this.
  EXPECT_EQ(vt::base64::decode_strict("Zm9=", Alphabet::url_safe, SpareBits::ignored), "fo");
  EXPECT_THROW(vt::base64::decode_strict("Zh==", Alphabet::standard, SpareBits::must_be_zero), vt::ValueError);
  // Everything else stays refused.
  for (const char* bad : {"Zh=", "Z===", "Zh==Zg==", "=Zh="})
    EXPECT_THROW(vt::base64::decode_strict(bad, Alphabet::standard, SpareBits::ignored), vt::ValueError) << bad;
}

TEST(Base64, LenientDecoderSkipsForeignCharacters) {
  EXPECT_EQ(vt::base64::decode("Zm9v\nYmFy"), "foobar");
  // The letters of "trailing" are valid digits, so they are not skipped as foreign: decoding ends
  // at the padding.
  EXPECT_EQ(vt::base64::decode("Zg==trailing"), "f");
  // Leniency does not extend to missing padding.
  EXPECT_THROW(vt::base64::decode("Zm9"), vt::ValueError);
}

// The AES-256 cases of the GCM specification (McGrew and Viega, test cases 13 to 16).
TEST(AesGcm, SpecificationVectors) {
  const std::string zero_key(32, '\0'), zero_iv(12, '\0');
  // The tag is appended to the ciphertext, so an empty plaintext yields the 16-byte tag alone.
  EXPECT_EQ(hex(aes_gcm::encrypt(zero_key, zero_iv, "")), "530f8afbc74536b9a963b4f1c4cb738b");
  EXPECT_EQ(hex(aes_gcm::encrypt(zero_key, zero_iv, std::string(16, '\0'))),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  const std::string key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const std::string iv = unhex("cafebabefacedbaddecaf888");
  const std::string plain = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
      "b16aedf5aa0de657ba637b391aafd255");
  // Kept without its tag because the next case reuses a prefix of it.
  const std::string ct15 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
      "c5f61e6393ba7a0abcc9f662898015ad";
  EXPECT_EQ(hex(aes_gcm::encrypt(key, iv, plain)), ct15 + "b094dac5d93471bdec1a502270e3cc6c");

  const std::string aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // Sixty bytes leave a last block of 12. GCM encrypts with a keystream, so the ciphertext is the
  // first 60 bytes (120 hex digits) of the previous one, and only the tag differs.
  const std::string sealed16 = aes_gcm::encrypt(key, iv, plain.substr(0, 60), aad);
  EXPECT_EQ(hex(sealed16), ct15.substr(0, 120) + "76fc6ece0f4e1768cddf8853bb2d551b");
  EXPECT_EQ(aes_gcm::decrypt(key, iv, sealed16, aad), plain.substr(0, 60));
}

TEST(AesGcm, EveryAlteredBitOrWrongContextFailsAuthentication) {
  const std::string key(32, 'k'), iv(12, 'n');
  const std::string sealed = aes_gcm::encrypt(key, iv, "attack at dawn", "ad");
  // The sealed text is 14 bytes of ciphertext and 16 of tag, so the loop alters both parts, one
  // byte at a time.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string altered = sealed;
    altered[i] = static_cast<char>(altered[i] ^ 0x01);
    EXPECT_THROW(aes_gcm::decrypt(key, iv, altered, "ad"), GcmAuthError) << i;
  }
  EXPECT_THROW(aes_gcm::decrypt(key, iv, sealed, "AD"), GcmAuthError);
  EXPECT_THROW(aes_gcm::decrypt(key, std::string(12, 'm'), sealed, "ad"), GcmAuthError);
  // Fifteen bytes cannot even hold a tag; this too is reported as failed authentication.
  EXPECT_THROW(aes_gcm::decrypt(key, iv, sealed.substr(0, 15), "ad"), GcmAuthError);
  EXPECT_THROW(aes_gcm::encrypt(std::string(16, 'k'), iv, "x"), vt::ValueError);
  EXPECT_THROW(aes_gcm::encrypt(key, std::string(16, 'n'), "x"), vt::ValueError);
}

TEST(Envelope, OpensOnlyUnderItsKey) {
  const std::string key(32, '\x07');
  const auto sealed = envelope::seal("texte scellé", key);
  EXPECT_EQ(envelope::open_sealed(sealed, key), "texte scellé");
  EXPECT_THROW(envelope::open_sealed(sealed, std::string(32, '\x08')), GcmAuthError);
  auto tagged = sealed;
  // Maps sealed by the policy carry this member, so opening must tolerate it.
  tagged["t"] = "envelope";
  EXPECT_EQ(envelope::open_sealed(tagged, key), "texte scellé");
  EXPECT_THROW(envelope::seal("x", std::string(31, 'k')), vt::ValueError);
}

TEST(Vault, WrapsAndUnwrapsATierRoot) {
  const auto alice = vault::new_recipient();
  const auto bob = vault::new_recipient();
  const std::string root = vault::derive_tier_root("a master secret of 24 b", "family");
  // Wrapping needs only the recipient's public key; the private key is needed to get the root
  // back.
  const auto slot = vault::wrap_tier_root(root, alice.public_key);
  EXPECT_EQ(vault::unwrap_tier_root(slot, alice.private_key), root);
  EXPECT_THROW(vault::unwrap_tier_root(slot, bob.private_key), GcmAuthError);
  EXPECT_EQ(vault::open_secret(vault::seal_secret("pin 0000", root), root), "pin 0000");
}

TEST(CipherPolicy, HomomorphicValueTest) {
  for (const char* yes : {"0", "7", "10", "12345", "90000000000000000000000"})
    EXPECT_TRUE(cipher_policy::paillier_exact(yes)) << yes;
  // An accepted text must be the one decimal spelling of its number, since reversal has to return
  // it exactly: "007" would come back as "7". The last entry is a non-ASCII digit in UTF-8.
  for (const char* no : {"", "00", "007", "-1", "+1", "1.0", "1e3", " 1", "1 ", "\xd9\xa3"})
    EXPECT_FALSE(cipher_policy::paillier_exact(no)) << no;
}

// Threads that meet a fresh instance at once must all seal under one pair.
TEST(CipherPolicy, PaillierPairIsMadeOnceAcrossThreads) {
  auto keys = std::make_shared<const ClientKeyLocker>(ClientKeyLocker::from_master("sixteen byte key"));
  const CipherPolicy policy(keys);
  // Sized beforehand so that each thread writes its own element without a lock; growing the vector
  // meanwhile would move the elements.
  std::vector<vt::json::Value> maps(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { maps[i] = policy.seal_with(std::to_string(100 + i), vt::privacy::Technique::Homomorphic); });
  // The maps may be read only after every thread has been joined.
  for (auto& t : threads) t.join();
  std::set<std::string> kids;
  for (int i = 0; i < 8; ++i) {
    // The set collapses equal key ids, so a second pair made in a race would show as a size above
    // one.
    kids.insert(maps[i]["kid"].get<std::string>());
    EXPECT_EQ(policy.reverse(maps[i]), std::to_string(100 + i));
  }
  EXPECT_EQ(kids.size(), 1u);
  EXPECT_EQ(&policy.paillier_keys(), &policy.paillier_keys());
}

TEST(CipherPolicy, DefaultPolicySealsThroughItsTechnique) {
  auto keys = std::make_shared<const ClientKeyLocker>(ClientKeyLocker::from_master("sixteen byte key"));
  const CipherPolicy policy(keys);
  EXPECT_EQ(policy.seal("4111111111111111", vt::privacy::SensitiveKind::Pan)["t"], "format_cipher");
  EXPECT_EQ(policy.seal("hunter2", vt::privacy::SensitiveKind::Credential)["t"], "envelope");
  EXPECT_THROW(CipherPolicy(keys, nullptr, 512), vt::ValueError);
  // seal_with names the technique directly instead of deriving it from a kind. An HMAC is one-way,
  // so reversing must throw rather than return the token.
  const auto hmac = policy.seal_with("x", vt::privacy::Technique::HmacTokenization);
  EXPECT_THROW(policy.reverse(hmac), NotReversibleError);
}

}  // namespace
