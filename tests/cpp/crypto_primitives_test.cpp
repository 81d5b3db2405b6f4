// HKDF-SHA256, AES-SIV and FF3-1 against published vectors, plus an outside
// oracle (Debian's python3-cryptography) where one is installed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto_fixtures.hpp"
#include "vt/crypto/aes_siv.hpp"
#include "vt/crypto/ff3_1.hpp"
#include "vt/crypto/hkdf.hpp"
#include "vt/errors.hpp"

namespace {

using vt::crypto::Ff3Cipher;
using vt::crypto::hkdf_sha256;
namespace siv = vt::crypto::aes_siv;
using vt_test::hex;
using vt_test::kDebianPython;
using vt_test::run_python_program;
using vt_test::unhex;

// The counter is an int so that a range ending at 0xff stops; an unsigned char would wrap to 0 and
// loop forever. byte_range(0x00, 0x0c) gives 13 bytes, the first of them a NUL, and from > to
// gives an empty string.
std::string byte_range(int from, int to) {  // from..to inclusive
  std::string s;
  for (int i = from; i <= to; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// ---------------------------------------------------------------- HKDF

struct HkdfCase {
  const char* name;
  // Held as std::string rather than as C strings because the inputs may contain zero bytes, at
  // which a C string would end.
  std::string ikm, salt, info;
  std::size_t length;
  // Lower-case hex, two digits per output byte, so a length of 42 needs 84 digits here.
  const char* okm;
};

TEST(Hkdf, Rfc5869TestCases) {
  // SHA-256 yields 32 bytes per expand step. A length of 42 takes two steps with the second cut to
  // 10 bytes, and 82 takes three with the last cut to 18, so each case also tests truncation.
  const HkdfCase cases[] = {
      {"basic", std::string(22, '\x0b'), byte_range(0x00, 0x0c), byte_range(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"long inputs", byte_range(0x00, 0x4f), byte_range(0x60, 0xaf), byte_range(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"no salt, no info", std::string(22, '\x0b'), "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(hkdf_sha256(c.ikm, c.salt, c.info, c.length)), c.okm) << c.name;
}

// RFC 5869 replaces a missing salt with 32 zero bytes. HMAC also pads a short key with zeros up to
// its 64-byte block, so both forms lead to the same extract key and must agree over two full
// output blocks.
TEST(Hkdf, MissingSaltEqualsZeroSalt) {
  const std::string ikm = "input keying material";
  EXPECT_EQ(hkdf_sha256(ikm, "", "label", 64), hkdf_sha256(ikm, std::string(32, '\0'), "label", 64));
}

TEST(Hkdf, OutputIsPrefixStableAndBounded) {
  // The expand step numbers its blocks with a single byte starting at 1, so 255 blocks of 32
  // bytes, 8160 in total, is the most it can give. One byte more must be refused with a
  // ValueError, while a length of 0 is valid and gives an empty string.
  const std::string long_out = hkdf_sha256("k", "", "i", 255 * 32);
  EXPECT_EQ(long_out.size(), 255u * 32);
  // The requested length does not enter the HMAC input, so a short output has to be the start of a
  // longer one.
  EXPECT_EQ(hkdf_sha256("k", "", "i", 7), long_out.substr(0, 7));
  EXPECT_EQ(hkdf_sha256("k", "", "i", 0), "");
  EXPECT_THROW(hkdf_sha256("k", "", "i", 255 * 32 + 1), vt::ValueError);
}

TEST(Hkdf, EmptyInputKeyMatchesPythonCryptography) {
  // RFC 5869 allows an empty IKM; OpenSSL must not treat it as "no key".
  auto out = run_python_program(kDebianPython,
                        "import sys\n"
                        "try:\n"
                        "    from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
                        "    from cryptography.hazmat.primitives import hashes\n"
                        "except ImportError:\n"
                        "    sys.exit(77)\n"
                        "print(HKDF(hashes.SHA256(), 40, None, b'info').derive(b'').hex())\n");
  // An empty optional counts as the Python package being absent, so the comparison is skipped
  // instead of failed.
  if (!out) GTEST_SKIP() << "python3-cryptography is not installed for " << kDebianPython;
  // Python's print ends the hex with a newline, which is added to our side before comparing.
  EXPECT_EQ(hex(hkdf_sha256("", "", "info", 40)) + "\n", *out);
}

// ---------------------------------------------------------------- AES-SIV

TEST(AesSiv, Rfc5297DeterministicVector) {  // appendix A.1
  // A 32-byte SIV key is two AES-128 keys: the first half drives the S2V tag, the second half the
  // CTR encryption.
  const std::string key = unhex("fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const std::vector<std::string> ad = {unhex("101112131415161718191a1b1c1d1e1f2021222324252627")};
  const std::string pt = unhex("112233445566778899aabbccddee");
  const std::string sealed = siv::encrypt(key, pt, ad);
  // The 16-byte tag comes first, followed by ciphertext as long as the plaintext: 16 + 14 = 30
  // bytes. Being shorter than one block, this plaintext takes the padding branch of S2V.
  EXPECT_EQ(hex(sealed), "85632d07c6e8f37f950acd320a2ecc9340c02b9690c4dc04daef7f6afe5c");
  EXPECT_EQ(siv::decrypt(key, sealed, ad), pt);
}

TEST(AesSiv, Rfc5297NonceBasedVector) {  // appendix A.2: two AD strings and a nonce
  const std::string key = unhex("7f7e7d7c7b7a79787776757473727170404142434445464748494a4b4c4d4e4f");
  // SIV has no separate nonce argument; the nonce is simply the last associated string. The order
  // counts, since S2V doubles its running value before mixing in each string. The 47-byte
  // plaintext takes the other S2V branch, where the value is XORed onto the final 16 bytes.
  const std::vector<std::string> ad = {
      unhex("00112233445566778899aabbccddeeffdeaddadadeaddadaffeeddccbbaa99887766554433221100"),
      unhex("102030405060708090a0"), unhex("09f911029d74e35bd84156c5635688c0")};
  const std::string pt = unhex(
      "7468697320697320736f6d6520706c61696e7465787420746f20656e6372797074207573696e67205349562d414553");
  const std::string sealed = siv::encrypt(key, pt, ad);
  EXPECT_EQ(hex(sealed),
            "7bdb6e3b432667eb06f4d14bff2fbd0fcb900f2fddbe404326601965c889bf17"
            "dba77ceb094fa663b7a3f748ba8af829ea64ad544a272e9c485b62a3fd5c0d");
  EXPECT_EQ(siv::decrypt(key, sealed, ad), pt);
}

TEST(AesSiv, EmptyPlaintextSealsToTagOnly) {
  // The three accepted key sizes, whose halves are AES-128, AES-192 and AES-256 keys.
  for (std::size_t klen : {32u, 48u, 64u}) {
    const std::string key(klen, '\x42');
    const std::string sealed = siv::encrypt(key, "", {"ctx"});
    ASSERT_EQ(sealed.size(), siv::kTagBytes);
    EXPECT_EQ(siv::decrypt(key, sealed, {"ctx"}), "");
    // With no ciphertext the tag is the whole output, so a change of associated data has to show
    // up in the tag itself.
    EXPECT_NE(sealed, siv::encrypt(key, "", {"other"}));
    EXPECT_THROW(siv::decrypt(key, sealed, {"other"}), vt::crypto::InvalidTag);
  }
}

TEST(AesSiv, KeyLengthsAndAssociatedDataLimit) {
  // Lengths just beside 32 and 64, plus 0 and 16; the last is a valid plain AES key but only half
  // of the smallest SIV key.
  for (std::size_t bad : {0u, 16u, 31u, 33u, 63u, 65u}) {
    try {
      siv::encrypt(std::string(bad, 'k'), "x", {});
      ADD_FAILURE() << bad;
    } catch (const vt::ValueError& e) {
      // The exact wording is pinned, so rewording the message in the library means changing it
      // here as well.
      EXPECT_STREQ(e.what(), "AES-SIV key must be 32, 48, or 64 bytes");
    }
  }
  const std::string key(32, 'k');
  // S2V takes at most 127 strings and the plaintext uses one of them, which leaves 126 for
  // associated data. The 127th must be refused.
  EXPECT_NO_THROW(siv::encrypt(key, "x", std::vector<std::string>(126, "a")));
  EXPECT_THROW(siv::encrypt(key, "x", std::vector<std::string>(127, "a")), vt::ValueError);
}

TEST(AesSiv, EveryBitFlipIsDetected) {
  const std::string key(64, '\x07');
  const std::vector<std::string> ad = {"vt-pp"};
  const std::string sealed = siv::encrypt(key, "hello, world: 1234567890", ad);
  // Sealed is 16 tag bytes plus 24 ciphertext bytes, so 320 single-bit changes are tried. They
  // include the two tag bits that SIV clears before using the tag as the CTR start value; those
  // leave the decrypted text unchanged and are caught only by comparing the full tag.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string t = sealed;
      t[i] = static_cast<char>(t[i] ^ (1 << bit));
      EXPECT_THROW(siv::decrypt(key, t, ad), vt::crypto::InvalidTag) << "byte " << i << " bit " << bit;
    }
  }
  EXPECT_THROW(siv::decrypt(key, sealed.substr(0, sealed.size() - 1), ad), vt::crypto::InvalidTag);
  // Input shorter than a tag is reported as InvalidTag as well, so callers handle truncated and
  // altered data in one way.
  EXPECT_THROW(siv::decrypt(key, sealed.substr(0, 15), ad), vt::crypto::InvalidTag);
  std::string other_key = key;
  // Bytes 32 to 63 of the 64-byte key form the CTR half. The S2V key stays the same, but
  // decryption yields a different plaintext, whose recomputed tag no longer matches.
  other_key[40] ^= 1;  // the CTR half only
  EXPECT_THROW(siv::decrypt(other_key, sealed, ad), vt::crypto::InvalidTag);
  EXPECT_THROW(siv::decrypt(key, sealed, {}), vt::crypto::InvalidTag);
  // The number of strings is authenticated too: an extra empty string adds another doubling step
  // to S2V, so it is not the same as leaving it out.
  EXPECT_THROW(siv::decrypt(key, sealed, {"vt-pp", ""}), vt::crypto::InvalidTag);
}

TEST(AesSiv, InvalidTagIsAValueErrorWithoutKeyMaterial) {
  // Each key half is a run of one letter, so any stretch of key copied into the error text would
  // contain SSSS or CCCC.
  const std::string key = std::string(32, 'S') + std::string(32, 'C');
  try {
    // 20 bytes are long enough to hold a tag and 4 ciphertext bytes, so this reaches the tag
    // comparison instead of failing on length. Catching it as a ValueError shows that callers need
    // no separate handler for a bad tag.
    siv::decrypt(key, std::string(20, '\0'), {});
    FAIL();
  } catch (const vt::ValueError& e) {
    EXPECT_EQ(std::string(e.what()).find("SSSS"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("CCCC"), std::string::npos);
  }
}

struct SivCase {
  std::string key, pt;
  std::vector<std::string> ad;
};

// Takes one generator draw per byte and keeps its low eight bits. The generator is passed by
// reference so that its state moves on between calls; a copy would give the same bytes each time.
std::string random_bytes(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// python3-cryptography's AESSIV over each case, in order, as hex; nullopt
// when the package is not installed.
std::optional<std::vector<std::string>> python_aessiv(const std::vector<SivCase>& cases) {
  // Builds one program holding the whole case list, so the interpreter starts once rather than
  // once per case.
  std::ostringstream prog;
  prog << vt_test::kImportAesSiv << "h = bytes.fromhex\n"
          "cases = [\n";
  // Inputs are written as hex, so arbitrary bytes need no escaping inside the Python string
  // literals. The trailing commas are valid in Python lists, including when there is a single
  // element.
  for (const auto& c : cases) {
    prog << "  ('" << hex(c.key) << "', '" << hex(c.pt) << "', [";
    for (const auto& a : c.ad) prog << "'" << hex(a) << "', ";
    prog << "]),\n";
  }
  prog << "]\n"
          "for k, p, ad in cases:\n"
          "    print(AESSIV(h(k)).encrypt(h(p), [h(a) for a in ad]).hex())\n";
  auto out = run_python_program(kDebianPython, prog.str());
  if (!out) return std::nullopt;
  // One printed line per case, in input order; callers check the count before they index by case
  // number.
  return vt_test::lines_of(*out);
}

TEST(AesSiv, MatchesPythonCryptographyOnNonEmptyPlaintexts) {
  // Cases cover every key size, plaintexts around the block boundary (the
  // S2V pad and xorend branches) and empty AD strings.
  std::mt19937 rng(20240601);
  std::vector<SivCase> cases;
  for (std::size_t klen : {32u, 48u, 64u})
    for (std::size_t plen : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 200u})
      for (std::size_t nad : {0u, 1u, 3u}) {
        // Items in a braced list are evaluated left to right, so the key is drawn before the
        // plaintext and the seed gives the same cases with any compiler. Function call arguments
        // would not have that guarantee.
        SivCase c{random_bytes(rng, klen), random_bytes(rng, plen), {}};
        // With three strings the lengths are 5, 0 and 19, which puts the empty one between two
        // others; with one string it is 5.
        for (std::size_t a = 0; a < nad; ++a) c.ad.push_back(random_bytes(rng, a == 1 ? 0 : 5 + a * 7));
        cases.push_back(std::move(c));
      }
  const auto expected = python_aessiv(cases);
  if (!expected) GTEST_SKIP() << "python3-cryptography (AESSIV) is not installed for " << kDebianPython;
  // Fatal on purpose: the loop below indexes expected by case number and would run past its end if
  // lines were missing.
  ASSERT_EQ(expected->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(hex(siv::encrypt(c.key, c.pt, c.ad)), (*expected)[i])
        << "key " << c.key.size() << " pt " << c.pt.size() << " ad " << c.ad.size();
  }
}

// A keyed Cipher reuses its working contexts call after call; long inputs
// take the CMAC's CBC runs (over 64 bytes), several of them and several
// keystream stretches past 512 bytes.
const std::size_t kLongAndShortLengths[] = {1, 15, 16, 17, 64, 65, 81, 527, 528, 529, 1100, 4097};

TEST(AesSivCipher, OneKeyedCipherMatchesPythonCallAfterCall) {
  std::mt19937 rng(7);
  const std::vector<std::string> keys = {random_bytes(rng, 32), random_bytes(rng, 48), random_bytes(rng, 64)};
  std::vector<std::size_t> key_of;  // index into keys, per case
  std::vector<SivCase> cases;
  // Keys interleaved, so each Cipher's calls are spread between the others'.
  for (std::size_t len : kLongAndShortLengths)
    for (std::size_t k = 0; k < keys.size(); ++k) {
      // Pushed together with the case, so key_of[i] always names the key of cases[i].
      key_of.push_back(k);
      // Odd lengths get a single random associated string as long as the plaintext, so long inputs
      // run through associated data too. Even lengths get a fixed string followed by an empty one.
      cases.push_back({keys[k], random_bytes(rng, len),
                       len % 2 ? std::vector<std::string>{random_bytes(rng, len)}
                               : std::vector<std::string>{"vt-pp", ""}});
    }
  const auto expected = python_aessiv(cases);
  if (!expected) GTEST_SKIP() << "python3-cryptography (AESSIV) is not installed for " << kDebianPython;
  ASSERT_EQ(expected->size(), cases.size());

  // Builds one Cipher per key, in the order of keys, so key_of indexes both. They stay alive for
  // the whole loop, which is what lets state left by one call affect a later one.
  const std::vector<siv::Cipher> ciphers(keys.begin(), keys.end());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // These views point into the strings of cases, which must stay unchanged while they are in
    // use.
    const std::vector<std::string_view> ad(c.ad.begin(), c.ad.end());
    const siv::Cipher& cipher = ciphers[key_of[i]];
    const std::string sealed = cipher.encrypt(c.pt, ad);
    EXPECT_EQ(hex(sealed), (*expected)[i]) << "key " << c.key.size() << " pt " << c.pt.size();
    EXPECT_EQ(cipher.decrypt(sealed, ad), c.pt) << "pt " << c.pt.size();
    // Flips the top bit of the last ciphertext byte. The failed open also leaves the working
    // contexts in whatever state a refusal produces, and the next case for this key must still
    // match Python.
    std::string altered = sealed;
    altered.back() = static_cast<char>(altered.back() ^ 0x80);
    EXPECT_THROW(cipher.decrypt(altered, ad), vt::crypto::InvalidTag) << "pt " << c.pt.size();
  }
}

TEST(AesSivCipher, OneCipherServesManyThreads) {
  const std::string key(48, '\x5a');
  // One const object shared by all the threads below with no lock around it, so encrypt and
  // decrypt must not disturb each other through shared state.
  const siv::Cipher cipher(key);
  std::vector<std::string> values;
  // The fill letter follows from the length: 1 gives 'b', 15 gives 'p' and 16 gives 'q'.
  for (std::size_t len : kLongAndShortLengths) values.push_back(std::string(len, static_cast<char>('a' + len % 26)));
  std::vector<std::string> expected;  // each from a fresh one-off cipher
  for (const auto& v : values) expected.push_back(siv::encrypt(key, v, {"ctx"}));
  const std::string_view ctx[] = {"ctx"};
  // Threads only count mismatches, and the single check runs after they have joined. The count is
  // atomic because eight threads may raise it at once.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 50; ++rep)
        for (std::size_t j = 0; j < values.size(); ++j) {
          // Thread t starts at value t, so the threads tend to be working on different lengths at
          // the same moment.
          const std::size_t i = (j + static_cast<std::size_t>(t)) % values.size();
          if (cipher.encrypt(values[i], ctx) != expected[i] || cipher.decrypt(expected[i], ctx) != values[i])
            ++mismatches;
        }
    });
  // Joining must come before the count is read and before the function returns, since the threads
  // hold references to its locals.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Each thread keeps working contexts for the last few keys it used: more
// keys than it keeps, taken in turn, ciphers dropped and new ones made (whose
// contexts must never be mistaken for a dropped one's), a failed open in
// between, and several threads at once all give what one-off ciphers give.
TEST(AesSivCipher, ManyKeysInTurnOnEachThread) {
  constexpr int kKeys = 9;
  std::vector<std::string> keys;
  // Key sizes cycle through 32, 48 and 64 bytes, and each key has its own fill byte from 0x10 to
  // 0x18, so no two are equal.
  for (int k = 0; k < kKeys; ++k) keys.push_back(std::string(32 + 16 * (k % 3), static_cast<char>(0x10 + k)));
  const std::vector<std::string> values = {"", "a", "0123456789abcdef", std::string(100, 'v'), "sixteen-byte-ish"};
  std::vector<std::vector<std::string>> expected(kKeys);
  for (int k = 0; k < kKeys; ++k)
    for (const auto& v : values) expected[k].push_back(siv::encrypt(keys[k], v, {"ctx"}));
  const std::string_view ctx[] = {"ctx"};
  std::atomic<int> mismatches{0};
  auto work = [&](int seed) {
    // Each run of work owns its ciphers, so threads share only the read-only tables and the
    // counter. The optional lets a cipher be destroyed and rebuilt in its slot.
    std::vector<std::optional<siv::Cipher>> ciphers(kKeys);
    for (int rep = 0; rep < 40; ++rep)
      for (int j = 0; j < kKeys; ++j) {
        // 4 and 9 have no common factor, so each pass visits every key exactly once: with seed 0
        // and rep 0 the order is 0, 4, 8, 3, 7, 2, 6, 1, 5. Going through all nine before
        // returning to one is what pushes older keys out of a small per-thread store.
        const int k = (j * 4 + seed + rep) % kKeys;
        // emplace destroys the old cipher and builds the new one in the same storage, so an
        // object's address alone cannot tell the two apart.
        if (!ciphers[k] || (rep + k) % 7 == 0) ciphers[k].emplace(keys[k]);  // a new cipher now and then
        const std::size_t i = static_cast<std::size_t>(rep + j) % values.size();
        if (ciphers[k]->encrypt(values[i], ctx) != expected[k][i]) ++mismatches;
        std::string bad = expected[k][i];
        // Byte 0 belongs to the tag, so it exists even when the plaintext is empty.
        bad[0] ^= 1;
        try {
          (void)ciphers[k]->decrypt(bad, ctx);
          // Reached only if the altered data was accepted. Just InvalidTag is caught; any other
          // exception would leave the thread function and end the process.
          ++mismatches;
        } catch (const vt::crypto::InvalidTag&) {
        }
        if (ciphers[k]->decrypt(expected[k][i], ctx) != values[i]) ++mismatches;
      }
  };
  // Runs once on the main thread first, so a fault that needs no concurrency shows up there too.
  work(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back(work, t);
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(AesSivCipher, EmptyPlaintextAndRefusals) {
  const siv::Cipher cipher(std::string(32, 'k'));
  const std::string_view ad[] = {"a"};
  const std::string sealed = cipher.encrypt("", ad);
  // The keyed object and the one-off function must give identical bytes, so data sealed by one can
  // be opened by the other.
  EXPECT_EQ(sealed, siv::encrypt(std::string(32, 'k'), "", {"a"}));
  EXPECT_EQ(cipher.decrypt(sealed, ad), "");
  EXPECT_THROW(cipher.decrypt(sealed.substr(0, 15), ad), vt::crypto::InvalidTag);
  EXPECT_THROW(siv::Cipher(std::string(33, 'k')), vt::ValueError);
  const std::vector<std::string_view> too_many(127, "a");
  EXPECT_THROW(cipher.encrypt("x", too_many), vt::ValueError);
  // The limit on associated strings holds when opening as well as when sealing.
  EXPECT_THROW(cipher.decrypt(sealed, too_many), vt::ValueError);
}

// ---------------------------------------------------------------- FF3-1

// VT_VECTORS_DIR names them where the checkout is not beside them (a worktree).
std::filesystem::path vectors_dir() {
  // A variable that is set but empty counts as unset and falls through to the path beside the
  // sources.
  if (const char* dir = std::getenv("VT_VECTORS_DIR"); dir && *dir) return dir;
  return std::filesystem::path(VT_SOURCE_DIR "/../shared/vectors");
}

nlohmann::json load_ff3_vectors() {
  const auto file = vectors_dir() / "ff3-vectors.json";
  // A missing file gives a JSON null, which callers turn into a skip. A file that exists but does
  // not parse throws, so a damaged file fails the test instead of being passed over.
  if (!std::filesystem::exists(file)) return nullptr;
  return nlohmann::json::parse(std::ifstream(file));
}

TEST(Ff3, PublishedFf3SamplesWith64BitTweak) {
  const auto doc = load_ff3_vectors();
  if (doc.is_null()) GTEST_SKIP() << "test vectors not found under " << vectors_dir();
  // Must come before the lookup below: doc is const, and indexing a const JSON object with an
  // absent key is undefined behaviour.
  ASSERT_TRUE(doc.contains("ff3_samples_64bit_tweak"));
  std::size_t seen = 0;
  for (const auto& v : doc["ff3_samples_64bit_tweak"]) {
    const Ff3Cipher c(unhex(v["key"].get<std::string>()), unhex(v["tweak"].get<std::string>()),
                      v["radix"].get<unsigned>());
    const auto pt = v["plaintext"].get<std::string>();
    const auto ct = v["ciphertext"].get<std::string>();
    EXPECT_EQ(c.encrypt(pt), ct) << "key " << v["key"] << " tweak " << v["tweak"] << " " << pt;
    EXPECT_EQ(c.decrypt(ct), pt) << ct;
    ++seen;
  }
  // Guards against a shortened or empty list, with which the loop would pass having checked too
  // little.
  EXPECT_EQ(seen, 15u);
}

// The 56-bit case of the vector file was produced by an early release of the
// Python ff3 package, whose split dropped tweak bits 28..31 and shifted
// T[32..55] right by a nibble: TR = 0000 || T[32..55] || 0000. Rev. 1 (and
// later releases of that package) put T[28..31] into TR instead. We follow
// Rev. 1; the file's value is reproduced through the 64-bit-tweak form, which
// takes TL and TR as given, to show where it comes from.
TEST(Ff3, PublishedFf3_1CaseComesFromTheEarlyPackageSplit) {
  const auto doc = load_ff3_vectors();
  if (doc.is_null()) GTEST_SKIP() << "test vectors not found under " << vectors_dir();
  ASSERT_TRUE(doc.contains("ff3_1_56bit_tweak"));
  ASSERT_FALSE(doc["ff3_1_56bit_tweak"].empty());
  for (const auto& v : doc["ff3_1_56bit_tweak"]) {
    const std::string key = unhex(v["key"].get<std::string>());
    const std::string t = unhex(v["tweak"].get<std::string>());
    ASSERT_EQ(t.size(), 7u);
    const auto pt = v["plaintext"].get<std::string>();
    const auto ct = v["ciphertext"].get<std::string>();
    // Goes through unsigned char because plain char may be signed, and then the right shifts would
    // copy the sign bit: 0xFA >> 4 would give 0xFF instead of 0x0F.
    auto b = [&](int i) { return static_cast<unsigned char>(t[i]); };
    // The tweak D8E7920AFA330A would become TL = D8E79200 and TR = 0FA330A0, with the low nibble
    // of the fourth byte (A) lost. The character list keeps zero bytes, so the result is always 8
    // bytes long and selects the 64-bit form.
    const std::string early = {t[0], t[1], t[2], static_cast<char>(b(3) & 0xF0),
                               static_cast<char>(b(4) >> 4),
                               static_cast<char>((b(4) << 4) | (b(5) >> 4)),
                               static_cast<char>((b(5) << 4) | (b(6) >> 4)),
                               static_cast<char>(b(6) << 4)};
    const Ff3Cipher early_form(key, early, v["radix"].get<unsigned>());
    EXPECT_EQ(early_form.encrypt(pt), ct);
    EXPECT_EQ(early_form.decrypt(ct), pt);

    const Ff3Cipher rev1(key, t, v["radix"].get<unsigned>());
    // The 7-byte tweak goes through the cipher's own split, whose TR differs from the early one,
    // so the file's ciphertext must not come out.
    EXPECT_NE(rev1.encrypt(pt), ct);
    EXPECT_EQ(rev1.decrypt(rev1.encrypt(pt)), pt);
  }
}

TEST(Ff3, Rev1TweakSplitMatchesCurrentPackageSample) {
  // NIST FF3 sample 1 with its tweak cut to 56 bits, as published by the
  // current ff3 package and the ports that follow it.
  const Ff3Cipher c(unhex("EF4359D8D580AA4F7F036D6F04FC6A94"), unhex("D8E7920AFA330A"));
  EXPECT_EQ(c.encrypt("890121234567890000"), "477064185124354662");
  EXPECT_EQ(c.decrypt("477064185124354662"), "890121234567890000");
}

class Ff3Radix10 : public ::testing::Test {
 protected:
  const std::string key_ = unhex("2DE79D232DF5585D68CE47882AE256D6CBC7F3CE93C1C8AD3C9C6BE9CA4AE0B1");
  const std::string tweak_ = unhex("CBD09280979564");
  // Must stay declared after key_ and tweak_, because members are initialised in declaration order
  // and this one reads both. The radix is left at its default, which the tests below rely on being
  // 10.
  const Ff3Cipher cipher_{key_, tweak_};
};

TEST_F(Ff3Radix10, LengthBounds) {
  // The shortest input must allow at least a million values, and 10^6 is exactly that.
  EXPECT_EQ(cipher_.min_len(), 6u);
  // Each half must fit in 96 bits: 10^28 is below 2^96 and 10^29 is above it, so the limit is 2 *
  // 28 digits.
  EXPECT_EQ(cipher_.max_len(), 56u);
  // Both limits and their neighbours, with odd and even lengths; an odd one such as 29 splits into
  // halves of 15 and 14 digits.
  for (std::size_t n : {6u, 7u, 28u, 29u, 55u, 56u}) {
    const std::string pt(n, '9');
    const std::string ct = cipher_.encrypt(pt);
    EXPECT_EQ(ct.size(), n);
    EXPECT_EQ(ct.find_first_not_of("0123456789"), std::string::npos) << ct;
    EXPECT_EQ(cipher_.decrypt(ct), pt);
  }
  EXPECT_THROW(cipher_.encrypt("12345"), vt::ValueError);
  EXPECT_THROW(cipher_.encrypt(std::string(57, '1')), vt::ValueError);
  EXPECT_THROW(cipher_.decrypt(std::string(57, '1')), vt::ValueError);
  EXPECT_THROW(cipher_.encrypt(""), vt::ValueError);
}

TEST_F(Ff3Radix10, CharactersOutsideTheAlphabetAreRefused) {
  // Each string is at least 6 bytes long, so the characters and not the length cause the refusal.
  // The last two hold digits from outside ASCII in UTF-8, which must not be taken for 0 to 9.
  for (const char* bad : {"12345a", "123 456", "-123456", "12345\xd9\xa1", "１２３４５６"})
    EXPECT_THROW(cipher_.encrypt(bad), vt::ValueError) << bad;
}

TEST_F(Ff3Radix10, LeadingZerosAndExtremesRoundTrip) {
  // Inputs are digit strings, not numbers: a half made of zeros has the value 0 but must still be
  // written back at its full width, or the length and the round trip would break.
  const std::vector<std::string> values = {"000000", "000001", "007123456", "999999",
                                           std::string(55, '0'), std::string(56, '9'), std::string(56, '0')};
  for (const std::string& pt : values) {
    const std::string ct = cipher_.encrypt(pt);
    EXPECT_EQ(ct.size(), pt.size());
    EXPECT_EQ(cipher_.decrypt(ct), pt);
  }
}

TEST_F(Ff3Radix10, RandomRoundTripsAtEveryLength) {
  std::mt19937 rng(7);
  for (std::size_t n = 6; n <= 56; ++n) {
    for (int rep = 0; rep < 20; ++rep) {
      std::string pt(n, '0');
      for (char& c : pt) c = static_cast<char>('0' + rng() % 10);
      const std::string ct = cipher_.encrypt(pt);
      // Stops at the first failure and prints the plaintext, which is enough to reproduce it
      // because the fixture's key and tweak are fixed.
      ASSERT_EQ(cipher_.decrypt(ct), pt) << pt;
      ASSERT_EQ(cipher_.encrypt(pt), ct);
    }
  }
}

TEST_F(Ff3Radix10, TweakAndKeyChangeTheCiphertext) {
  const std::string pt = "4111111111111111";
  // The fourth tweak byte is 0x80, so the tweak splits into TL = CBD09280 and TR = 97956400. The
  // first change turns TR into 97956410, the second turns TL into CBD09290, so each tweak half is
  // shown to matter by itself.
  std::string tweak2 = tweak_;
  tweak2[3] ^= 0x01;  // a bit that lands in TR's nibble, not TL
  std::string tweak3 = tweak_;
  tweak3[3] ^= 0x10;  // a bit that stays in TL
  std::string key2 = key_;
  key2[0] ^= 1;
  const std::string ct = cipher_.encrypt(pt);
  EXPECT_NE(Ff3Cipher(key_, tweak2).encrypt(pt), ct);
  EXPECT_NE(Ff3Cipher(key_, tweak3).encrypt(pt), ct);
  EXPECT_NE(Ff3Cipher(key2, tweak_).encrypt(pt), ct);
}

// As for AES-SIV: more keys than a thread keeps contexts for, in turn, new
// ciphers now and then, refused inputs in between, on many threads.
TEST(Ff3, ManyKeysInTurnOnEachThread) {
  constexpr int kKeys = 7;
  const std::string tweak = unhex("D8E7920AFA330A73");
  std::vector<std::string> keys;
  // Sizes cycle through 16, 24 and 32 bytes, with a different fill byte for each key.
  for (int k = 0; k < kKeys; ++k) keys.push_back(std::string(16 + 8 * (k % 3), static_cast<char>(0x21 + k)));
  const std::vector<std::string> values = {"000000", "123456789", "9999999999999999", "0000000000000000000000000000000001"};
  std::vector<std::vector<std::string>> expected(kKeys);
  for (int k = 0; k < kKeys; ++k)
    for (const auto& v : values) expected[k].push_back(Ff3Cipher(keys[k], tweak).encrypt(v));
  std::atomic<int> mismatches{0};
  auto work = [&](int seed) {
    std::vector<std::optional<Ff3Cipher>> ciphers(kKeys);
    for (int rep = 0; rep < 40; ++rep)
      for (int j = 0; j < kKeys; ++j) {
        // A step of 3 over 7 keys reaches each key once per pass: 0, 3, 6, 2, 5, 1, 4 for seed 0
        // and rep 0.
        const int k = (j * 3 + seed + rep) % kKeys;
        if (!ciphers[k] || (rep + k) % 5 == 0) ciphers[k].emplace(keys[k], tweak);
        const std::size_t i = static_cast<std::size_t>(rep + j) % values.size();
        if (ciphers[k]->encrypt(values[i]) != expected[k][i]) ++mismatches;
        // Six characters is a valid length for radix 10, so the refusal is due to the 'x'. The
        // decrypt that follows uses the same cipher and must be unaffected by it.
        try {
          (void)ciphers[k]->encrypt("12x456");
          ++mismatches;
        } catch (const vt::ValueError&) {
        }
        if (ciphers[k]->decrypt(expected[k][i]) != values[i]) ++mismatches;
      }
  };
  work(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back(work, t);
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(Ff3, ConstructionRefusesBadParameters) {
  const std::string tweak(7, 't');
  // The tweak is valid here, so only the key length can be at fault. 64 bytes is accepted by
  // AES-SIV but is no AES key size.
  for (std::size_t klen : {0u, 15u, 17u, 31u, 33u, 64u})
    EXPECT_THROW(Ff3Cipher(std::string(klen, 'k'), tweak), vt::ValueError) << klen;
  // 7 and 8 bytes are the two accepted tweak forms; 6 and 9 lie just outside them.
  for (std::size_t tlen : {0u, 6u, 9u, 16u})
    EXPECT_THROW(Ff3Cipher(std::string(16, 'k'), std::string(tlen, 't')), vt::ValueError) << tlen;
  // 1 and 37 lie just outside the range 2 to 36, the upper end being the ten digits plus 26
  // letters.
  EXPECT_THROW(Ff3Cipher(std::string(16, 'k'), tweak, 1), vt::ValueError);
  EXPECT_THROW(Ff3Cipher(std::string(16, 'k'), tweak, 37), vt::ValueError);
  try {
    Ff3Cipher(std::string(20, 'Q'), tweak);
    FAIL() << "a 20-byte key was accepted";
  } catch (const vt::ValueError& e) {
    // The message may describe the bad key but must not quote its bytes.
    EXPECT_EQ(std::string(e.what()).find("QQQQ"), std::string::npos);
  }
}

TEST(Ff3, OtherRadixBounds) {
  const Ff3Cipher r26(std::string(16, 'k'), std::string(7, 't'), 26);
  EXPECT_EQ(r26.min_len(), 5u);   // 26^5 >= 10^6 > 26^4
  EXPECT_EQ(r26.max_len(), 40u);  // 26^20 <= 2^96 < 26^21
  // Five characters meet the minimum length, so only the 'z' is wrong: radix 26 uses 0 to 9 and
  // then a to p.
  EXPECT_THROW(r26.encrypt("abcdz"), vt::ValueError);  // 'z' is outside radix 26
  EXPECT_EQ(r26.decrypt(r26.encrypt("ponmlkjihgfedcba9876543210")), "ponmlkjihgfedcba9876543210");
  const Ff3Cipher r2(std::string(24, 'k'), std::string(8, 't'), 2);
  // 2^20 = 1048576 is the first power of two that reaches a million.
  EXPECT_EQ(r2.min_len(), 20u);
  EXPECT_EQ(r2.max_len(), 192u);
  // Each half is 96 one-bits, the value 2^96 - 1, which is the largest that fits the 12 bytes
  // given to it in the AES block.
  const std::string bits(192, '1');
  EXPECT_EQ(r2.decrypt(r2.encrypt(bits)), bits);
}

TEST(Ff3, MatchesABigIntegerReferenceAtLongLengths) {
  // An independent FF3-1 written over Python's unbounded integers checks the
  // 128-bit arithmetic where numerals exceed 64 bits.
  std::mt19937 rng(99);
  struct Case {
    std::string key, tweak, pt;
    unsigned radix = 10;
  };
  std::vector<Case> cases;
  // Appends one case with random key, tweak and plaintext drawn in that order from the shared
  // generator, so adding a case in the middle changes the data of those after it.
  auto add = [&](std::size_t klen, std::size_t n, unsigned radix) {
    Case c{std::string(klen, '\0'), std::string(7, '\0'), std::string(n, '0'), radix};
    for (char& ch : c.key) ch = static_cast<char>(rng());
    for (char& ch : c.tweak) ch = static_cast<char>(rng());
    // The modulus limits the index to the first radix characters, so the plaintext is valid for
    // its radix.
    for (char& ch : c.pt) ch = "0123456789abcdefghijklmnopqrstuvwxyz"[rng() % radix];
    cases.push_back(c);
  };
  // Lengths 39 and 40 have a first half of 20 digits, the first size that can exceed 64 bits,
  // since 10^19 < 2^64 < 10^20. Length 41 goes to 21 digits, and 56 is the maximum.
  for (std::size_t klen : {16u, 24u, 32u})
    for (std::size_t n : {6u, 19u, 20u, 39u, 40u, 41u, 55u, 56u}) add(klen, n, 10);
  // Other radices up to their longest inputs, where a half fills all 96 bits.
  for (auto [radix, n] : std::vector<std::pair<unsigned, std::size_t>>{
           {2, 20}, {2, 191}, {2, 192}, {16, 48}, {26, 40}, {36, 35}, {36, 36}, {7, 68}})
    add(16, n, radix);
  std::ostringstream prog;
  // The reference runs eight Feistel rounds. Even rounds use TR and the first half's width, odd
  // ones TL and the second's. Each AES block is the tweak half with the round number XORed into
  // its last byte, then the other half as a 12-byte number. Key and block are byte-reversed around
  // AES, as FF3 demands. The first character of a half is its least significant digit, so "123"
  // counts as 321, and strrev writes exactly m digits, which keeps zeros.
  prog << "import sys\n"
          "try:\n"
          "    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
          "except ImportError:\n"
          "    sys.exit(77)\n"
          "def ff3_1(key, tweak, x, radix=10):\n"
          "    enc = Cipher(algorithms.AES(key[::-1]), modes.ECB()).encryptor()\n"
          "    tl = tweak[:3] + bytes([tweak[3] & 0xF0])\n"
          "    tr = tweak[4:7] + bytes([(tweak[3] & 0x0F) << 4])\n"
          "    num = lambda s: int(s[::-1], radix)\n"
          "    def strrev(v, m):\n"
          "        out = ''\n"
          "        for _ in range(m):\n"
          "            out += '0123456789abcdefghijklmnopqrstuvwxyz'[v % radix]; v //= radix\n"
          "        return out\n"
          "    n = len(x); u = (n + 1) // 2; v = n - u\n"
          "    a, b = x[:u], x[u:]\n"
          "    for i in range(8):\n"
          "        m, w = (u, tr) if i % 2 == 0 else (v, tl)\n"
          "        p = bytes(w[:3]) + bytes([w[3] ^ i]) + num(b).to_bytes(12, 'big')\n"
          "        s = enc.update(p[::-1])[::-1]\n"
          "        c = (num(a) + int.from_bytes(s, 'big')) % radix ** m\n"
          "        a, b = b, strrev(c, m)\n"
          "    return a + b\n"
          "cases = [\n";
  for (const auto& c : cases)
    prog << "  ('" << hex(c.key) << "', '" << hex(c.tweak) << "', '" << c.pt << "', " << c.radix << "),\n";
  prog << "]\n"
          "for k, t, p, r in cases:\n"
          "    print(ff3_1(bytes.fromhex(k), bytes.fromhex(t), p, r))\n";
  auto out = run_python_program(kDebianPython, prog.str());
  if (!out) GTEST_SKIP() << "python3-cryptography is not installed for " << kDebianPython;
  std::istringstream lines(*out);
  std::string line;
  for (const auto& c : cases) {
    // Fatal if a line is missing; otherwise the comparison would go on without a reference value
    // for this case.
    ASSERT_TRUE(std::getline(lines, line));
    const Ff3Cipher cipher(c.key, c.tweak, c.radix);
    EXPECT_EQ(cipher.encrypt(c.pt), line) << "key " << c.key.size() << " len " << c.pt.size() << " radix " << c.radix;
    // Decrypts Python's ciphertext rather than our own, so decryption is checked against the
    // reference and not merely as the inverse of our encryption.
    EXPECT_EQ(cipher.decrypt(line), c.pt);
  }
}

}  // namespace
