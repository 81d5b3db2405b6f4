/*
 * Checks ML-KEM-768 key generation, encapsulation and decapsulation against ACVP known answers,
 * with fresh random keys, and with input that must be refused. The known-answer tests load JSON,
 * turn its hex into raw bytes, feed the published seeds to the deterministic calls and compare the
 * results as hex; they skip when the vector file is absent. The other tests start from a key pair
 * that the fixture makes anew for each test. An altered ciphertext of the right length raises no
 * error but yields a different key, which is recomputed here with OpenSSL. Wrong lengths and
 * malformed keys raise vt::ValueError, whose text is checked.
 */
#include "vt/crypto/mlkem768.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "vt/errors.hpp"

namespace mlkem = vt::crypto::mlkem768;
using nlohmann::json;

namespace {

// VT_SOURCE_DIR has to expand to a string literal, because it is joined to the next literal at
// compile time.
const std::filesystem::path kVectorDir = VT_SOURCE_DIR "/../shared/vectors";

// Each pair of digits gives one raw byte, so "0aff" becomes the bytes 0x0a and 0xff. The result
// may contain NUL bytes and is measured by its size. An odd last digit would be dropped by the
// division.
std::string unhex(const std::string& hex) {
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// Writes upper-case digits because results are compared as text with the vector files: byte 0x1f
// gives "1F".
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned: with a signed char, 0x9f would be negative and the shift would
  // index in front of the digit table.
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Loads an ACVP vector file; the caller skips when this returns null.
json load_vectors(const std::string& name) {
  std::ifstream in(kVectorDir / name);
  if (!in) return nullptr;
  // A file that exists but does not parse throws here, so it fails the test instead of skipping
  // it.
  return json::parse(in);
}

// This must be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would run on. It also declares the document in the
// test's own scope.
#define LOAD_OR_SKIP(var, name)                                                              \
  const json var = load_vectors(name);                                                       \
  if (var.is_null()) GTEST_SKIP() << "ML-KEM ACVP vector file " << (kVectorDir / name)       \
                                  << " is not available; the known-answer tests cannot run"

// The implicit-rejection key, computed independently: SHAKE256(z || c), 32 bytes.
std::string rejection_key(const std::string& dk, const std::string& c) {
  std::string out(32, '\0');
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
  // The last 32 bytes of the decapsulation key are z, which is bytes 2368 to 2399 of 2400. A
  // shorter dk would make this pointer invalid, so callers pass full keys.
  EVP_DigestUpdate(ctx, dk.data() + dk.size() - 32, 32);
  EVP_DigestUpdate(ctx, c.data(), c.size());
  // SHAKE256 has no fixed output length; the size of the buffer decides that 32 bytes are drawn.
  EVP_DigestFinalXOF(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size());
  EVP_MD_CTX_free(ctx);
  return out;
}

// Returns the message so that a test can compare text. Exceptions of other types pass through and
// fail the test. If nothing is thrown, the fallback text matches no expected message, so the
// comparison fails and shows why.
template <class F>
std::string value_error_message(F&& f) {
  try {
    f();
  } catch (const vt::ValueError& e) {
    return e.what();
  }
  return "(no vt::ValueError thrown)";
}

// ---------------------------------------------------------------------------
// Known answers.

TEST(MlKem768Vectors, KeyGenMatchesEveryCase) {
  LOAD_OR_SKIP(doc, "ml-kem-768-keygen.json");
  int cases = 0;
  for (const auto& group : doc["testGroups"]) {
    ASSERT_EQ(group["parameterSet"], "ML-KEM-768");
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      // Key generation is a pure function of the seeds d and z, which makes exact comparison
      // possible.
      const auto kp = mlkem::keygen_internal(unhex(t["d"]), unhex(t["z"]));
      EXPECT_EQ(hex(kp.ek), t["ek"].get<std::string>());
      EXPECT_EQ(hex(kp.dk), t["dk"].get<std::string>());
      ++cases;
    }
  }
  // Without this count, a vector file with no test groups would pass with nothing checked.
  EXPECT_GT(cases, 0);
}

TEST(MlKem768Vectors, EncapsulationMatchesEveryCase) {
  LOAD_OR_SKIP(doc, "ml-kem-768-encap-decap.json");
  int cases = 0;
  for (const auto& group : doc["testGroups"]) {
    // The file holds groups for more than one function, so the others are passed over.
    if (group["function"] != "encapsulation") continue;
    ASSERT_EQ(group["parameterSet"], "ML-KEM-768");
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      const std::string ek = unhex(t["ek"]);
      // With the message m given, encapsulation draws no randomness and must reproduce c and k
      // exactly.
      const auto enc = mlkem::encaps_internal(ek, unhex(t["m"]));
      EXPECT_EQ(hex(enc.ciphertext), t["c"].get<std::string>());
      EXPECT_EQ(hex(enc.shared_secret), t["k"].get<std::string>());
      // The matching dk recovers the same key from the published ciphertext.
      EXPECT_EQ(hex(mlkem::decaps(unhex(t["dk"]), unhex(t["c"]))), t["k"].get<std::string>());
      // The published keys pass the checked, randomised path too.
      const auto fresh = mlkem::encaps(ek);
      // This encapsulation is random, so its secret cannot be compared with the published k; the
      // two sides can only be checked against each other.
      EXPECT_EQ(mlkem::decaps(unhex(t["dk"]), fresh.ciphertext), fresh.shared_secret);
      ++cases;
    }
  }
  EXPECT_GT(cases, 0);
}

TEST(MlKem768Vectors, DecapsulationMatchesEveryCaseIncludingRejections) {
  LOAD_OR_SKIP(doc, "ml-kem-768-encap-decap.json");
  int cases = 0, rejections = 0;
  for (const auto& group : doc["testGroups"]) {
    if (group["function"] != "decapsulation") continue;
    ASSERT_EQ(group["parameterSet"], "ML-KEM-768");
    // In these groups the key belongs to the whole group and each test brings only a ciphertext.
    const std::string dk = unhex(group["dk"]);
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + " (" + t["reason"].get<std::string>() + ")");
      const std::string c = unhex(t["c"]);
      const std::string k = mlkem::decaps(dk, c);
      EXPECT_EQ(hex(k), t["k"].get<std::string>());
      // A modified ciphertext still yields a 32-byte key. It is checked twice: against the
      // published k, and against the hash computed with OpenSSL.
      if (t["reason"] != "no modification") {
        EXPECT_EQ(k, rejection_key(dk, c));
        ++rejections;
      }
      ++cases;
    }
  }
  EXPECT_GT(cases, 0);
  // Makes sure that the file really exercised the rejection path and did not hold valid
  // ciphertexts alone.
  EXPECT_GT(rejections, 0);
}

// ---------------------------------------------------------------------------
// Behaviour with fresh random keys.

class MlKem768 : public ::testing::Test {
 protected:
  void SetUp() override { kp_ = mlkem::keygen(); }
  mlkem::KeyPair kp_;
};

TEST_F(MlKem768, RandomRoundTripsAgree) {
  std::set<std::string> secrets;
  for (int i = 0; i < 20; ++i) {
    // The first round uses the fixture's pair and the other 19 make their own.
    const auto kp = i == 0 ? kp_ : mlkem::keygen();
    ASSERT_EQ(kp.ek.size(), mlkem::kPublicKeyBytes);
    ASSERT_EQ(kp.dk.size(), mlkem::kSecretKeyBytes);
    const auto enc = mlkem::encaps(kp.ek);
    ASSERT_EQ(enc.ciphertext.size(), mlkem::kCiphertextBytes);
    ASSERT_EQ(enc.shared_secret.size(), mlkem::kSharedSecretBytes);
    EXPECT_EQ(mlkem::decaps(kp.dk, enc.ciphertext), enc.shared_secret);
    secrets.insert(enc.shared_secret);
  }
  // The set drops duplicates, so one repeated secret would leave 19 entries.
  EXPECT_EQ(secrets.size(), 20u) << "fresh encapsulations must not repeat a secret";
  EXPECT_NE(mlkem::keygen().ek, kp_.ek);
}

TEST_F(MlKem768, FlippedCiphertextBitGivesTheRejectionKey) {
  const auto enc = mlkem::encaps(kp_.ek);
  // First byte, inside the u part, the first byte of the v part, the last byte.
  for (std::size_t bit : {0u, 8u * 500 + 3, 8u * 960 + 7, 8u * 1088 - 1}) {
    SCOPED_TRACE("bit " + std::to_string(bit));
    std::string c = enc.ciphertext;
    // The bit number splits into a byte and a mask: bit 8 * 500 + 3 = 4003 is byte 500 with mask 1
    // << 3 = 8.
    c[bit / 8] = static_cast<char>(c[bit / 8] ^ (1 << (bit % 8)));
    const std::string k = mlkem::decaps(kp_.dk, c);
    EXPECT_NE(k, enc.shared_secret);
    EXPECT_EQ(k, rejection_key(kp_.dk, c));
  }
}

TEST_F(MlKem768, OnlyTheRejectionKeyDependsOnZ) {
  // Same d, different z: a valid ciphertext decapsulates alike, a bad one differently.
  const std::string d(32, '\x11');
  const auto a = mlkem::keygen_internal(d, std::string(32, '\x22'));
  const auto b = mlkem::keygen_internal(d, std::string(32, '\x33'));
  ASSERT_EQ(a.ek, b.ek);
  const auto enc = mlkem::encaps(a.ek);
  // The ciphertext was made for a.ek and is opened with b.dk, which works because both pairs share
  // d and z plays no part for a valid ciphertext.
  EXPECT_EQ(mlkem::decaps(b.dk, enc.ciphertext), enc.shared_secret);
  std::string bad = enc.ciphertext;
  bad[10] = static_cast<char>(bad[10] ^ 0x40);
  // Here the hash covers the same ciphertext but different z values, so the two keys differ.
  EXPECT_NE(mlkem::decaps(a.dk, bad), mlkem::decaps(b.dk, bad));
}

// ---------------------------------------------------------------------------
// Refused input.

// Writes the 12-bit coefficient `index` of the first polynomial of ek.
void set_coefficient(std::string& ek, int index, unsigned value) {
  // Two 12-bit coefficients share three bytes, so index / 2 picks the group: index 7 is the odd
  // one of the group at byte 9. The index must stay within 0 to 255 and the value below 4096.
  auto* p = reinterpret_cast<unsigned char*>(ek.data()) + 3 * (index / 2);
  // The even coefficient takes the first byte and the low half of the second; the odd one takes
  // the high half of the second and the third. For 3329 = 0xd01, even writes 0x01 and a low half
  // of 0xd, odd writes a high half of 0x1 and 0xd0. The masks keep the neighbour's half byte.
  if (index % 2 == 0) {
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>((p[1] & 0xf0) | (value >> 8));
  } else {
    p[1] = static_cast<unsigned char>((p[1] & 0x0f) | ((value & 0x0f) << 4));
    p[2] = static_cast<unsigned char>(value >> 4);
  }
}

TEST_F(MlKem768, EncapsulationKeyWithUnreducedCoefficientIsRefused) {
  // Coefficients are reduced modulo 3329, so 3328 is the largest one accepted and 3329 the first
  // one refused. 4095 is the largest that 12 bits can hold, and 255 is the last index of the
  // polynomial.
  struct Case { int index; unsigned value; bool refused; };
  for (const Case& tc : {Case{0, 3328, false}, Case{0, 3329, true}, Case{1, 3329, true},
                         Case{255, 4095, true}, Case{7, 0, false}}) {
    SCOPED_TRACE("coefficient " + std::to_string(tc.index) + " = " + std::to_string(tc.value));
    std::string ek = kp_.ek;
    set_coefficient(ek, tc.index, tc.value);
    if (tc.refused) {
      // If nothing is thrown, the fallback text does not contain these words, so a missing refusal
      // fails here too.
      EXPECT_NE(value_error_message([&] { mlkem::encaps(ek); }).find("encapsulation key"), std::string::npos);
    } else {
      EXPECT_NO_THROW(mlkem::encaps(ek));
    }
  }
  // A coefficient in the last polynomial of the vector is checked as well.
  std::string ek = kp_.ek;
  // Three polynomials of 384 bytes each fill bytes 0 to 1151, and the 32-byte seed follows. Values
  // from 4080 up are above 3328 whatever the low 4 bits are.
  ek[1151] = static_cast<char>(0xff);  // top 8 bits of the last coefficient -> >= 4080
  EXPECT_THROW(mlkem::encaps(ek), vt::ValueError);
}

// The key is laid out as 1152 bytes of secret vector, the 1184-byte ek, its 32-byte hash and z.
// The embedded ek therefore starts at 1152 and the hash spans 2336 to 2367, so the offsets below
// hit both ends of the hash.
TEST_F(MlKem768, DecapsulationKeyWithBadHashIsRefused) {
  const auto enc = mlkem::encaps(kp_.ek);
  // Offsets: inside the embedded ek, inside H(ek). Either breaks the hash check.
  for (std::size_t offset : {std::size_t{1152}, std::size_t{2000}, std::size_t{2336}, std::size_t{2367}}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    std::string dk = kp_.dk;
    dk[offset] = static_cast<char>(dk[offset] ^ 0x01);
    EXPECT_NE(value_error_message([&] { mlkem::decaps(dk, enc.ciphertext); }).find("decapsulation key"),
              std::string::npos);
  }
}

TEST_F(MlKem768, WrongLengthsAreRefusedNamingTheInput) {
  const auto enc = mlkem::encaps(kp_.ek);
  const std::string seed(32, 'x');
  // Takes its string by value, so the originals keep their size. It cuts or pads with zeros, which
  // leaves the length as the thing that is wrong.
  auto resized = [](std::string s, std::size_t n) { s.resize(n, '\0'); return s; };

  // std::function lets lambdas of different types share one vector. They capture the locals by
  // reference, so they must run before this test returns.
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string message;
  };
  const std::string ek_msg = "ML-KEM-768 encapsulation key must be 1184 bytes";
  const std::string dk_msg = "ML-KEM-768 decapsulation key must be 2400 bytes";
  const std::string c_msg = "ML-KEM-768 ciphertext must be 1088 bytes";
  const std::vector<Case> cases = {
      {"encaps short ek", [&] { mlkem::encaps(resized(kp_.ek, 1183)); }, ek_msg},
      {"encaps long ek", [&] { mlkem::encaps(resized(kp_.ek, 1185)); }, ek_msg},
      {"encaps empty ek", [&] { mlkem::encaps(""); }, ek_msg},
      {"encaps_internal ek", [&] { mlkem::encaps_internal(resized(kp_.ek, 1183), seed); }, ek_msg},
      {"encaps_internal m", [&] { mlkem::encaps_internal(kp_.ek, resized(seed, 31)); },
       "ML-KEM-768 message m must be 32 bytes"},
      {"decaps short dk", [&] { mlkem::decaps(resized(kp_.dk, 2399), enc.ciphertext); }, dk_msg},
      {"decaps ek as dk", [&] { mlkem::decaps(kp_.ek, enc.ciphertext); }, dk_msg},
      {"decaps short c", [&] { mlkem::decaps(kp_.dk, resized(enc.ciphertext, 1087)); }, c_msg},
      {"decaps long c", [&] { mlkem::decaps(kp_.dk, resized(enc.ciphertext, 1089)); }, c_msg},
      {"keygen d", [&] { mlkem::keygen_internal(resized(seed, 33), seed); }, "ML-KEM-768 seed d must be 32 bytes"},
      {"keygen z", [&] { mlkem::keygen_internal(seed, ""); }, "ML-KEM-768 seed z must be 32 bytes"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The whole message is compared, so each failure must name the right input and its required
    // length. Passing ek as dk, 1184 bytes where 2400 are due, is reported as a wrong length.
    EXPECT_EQ(value_error_message(tc.call), tc.message);
  }
}

}  // namespace
