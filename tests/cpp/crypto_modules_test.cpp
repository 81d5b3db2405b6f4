// Key locker, deterministic and format-preserving ciphers, Shamir sharing and
// Paillier, driven as their callers use them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/crypto/deterministic.hpp"
#include "core/crypto/format_cipher.hpp"
#include "core/crypto/homomorphic.hpp"
#include "core/crypto/key_locker.hpp"
#include "core/crypto/share_splitter.hpp"
#include "crypto_fixtures.hpp"
#include "vt/crypto/aes_siv.hpp"
#include "vt/crypto/ff3_1.hpp"
#include "vt/env.hpp"
#include "vt/errors.hpp"

namespace {

using namespace vt::crypto;
using nlohmann::ordered_json;

using vt_test::error_text;
using vt_test::hex;
using vt_test::kDebianPython;
using vt_test::lines_of;
using vt_test::run_python_program;

// ================================================================ key locker

const std::string kMaster16 = "0123456789abcdef";

// The floor is inclusive: 16 bytes pass, while 15 bytes and an empty master are refused with the
// same message.
TEST(KeyLocker, MasterLengthFloor) {
  EXPECT_NO_THROW(ClientKeyLocker::from_master(kMaster16));
  for (const std::string& bad : {std::string(15, 'm'), std::string()})
    EXPECT_EQ(error_text<vt::ValueError>([&] { ClientKeyLocker::from_master(bad); }),
              "master secret must be at least 16 bytes");
}

TEST(KeyLocker, DerivationMatchesAnHkdfWrittenOverPythonsHmac) {
  // Labels, lengths and the no-salt rule, checked against RFC 5869 written
  // out over Python's own hmac module.
  const std::string master = std::string("\x00\x01\xfe\xff", 4) + "a longer master secret";
  // The master starts with a NUL and bytes outside ASCII, so a derivation that stopped at the
  // first NUL or treated the master as text would not match.
  const auto keys = ClientKeyLocker::from_master(master);
  // The master travels as hex, which keeps its raw bytes out of the program's source. The lengths
  // exercise the expand loop: 64 bytes take two SHA-256 blocks and so a second counter value, 32
  // take one whole block, and 7 are cut from one.
  auto out = run_python_program(VT_PYTHON,
                        "import hmac, hashlib\n"
                        "def hkdf(ikm, info, n):\n"
                        "    prk = hmac.new(bytes(32), ikm, hashlib.sha256).digest()\n"
                        "    okm, t, i = b'', b'', 1\n"
                        "    while len(okm) < n:\n"
                        "        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()\n"
                        "        okm += t; i += 1\n"
                        "    return okm[:n]\n"
                        "m = bytes.fromhex('" + hex(master) + "')\n"
                        "for label, n in [('vt-pp/root', 32), ('vt-pp/siv', 64), ('vt-pp/hmac', 32),\n"
                        "                 ('vt-pp/format_cipher', 32), ('vt-pp/format_cipher-tweak', 7)]:\n"
                        "    print(hkdf(m, label.encode(), n).hex())\n");
  // The skip leaves the test at once, so the comparisons below run only when the oracle has
  // answered.
  if (!out) GTEST_SKIP() << "host interpreter not found at " << VT_PYTHON;
  const auto expected = lines_of(*out);
  ASSERT_EQ(expected.size(), 5u);
  EXPECT_EQ(hex(keys.root_key()), expected[0]);
  EXPECT_EQ(hex(keys.siv_key()), expected[1]);
  EXPECT_EQ(hex(keys.hmac_key()), expected[2]);
  EXPECT_EQ(hex(keys.format_cipher_key()), expected[3]);
  EXPECT_EQ(hex(keys.format_cipher_tweak()), expected[4]);
  // The free function with the same label and length must give the bundle's own field, so either
  // way in reaches the same key.
  EXPECT_EQ(key_locker::derive(master, "vt-pp/siv", 64), keys.siv_key());
}

TEST(KeyLocker, BundleIsAPureFunctionOfTheMaster) {
  const auto a = ClientKeyLocker::from_master(kMaster16);
  const auto b = ClientKeyLocker::from_master(kMaster16);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  std::string other = kMaster16;
  // Flips one bit, turning the final "f" into "g". The length stays at 16, so the master is still
  // accepted, and every field must change.
  other[15] ^= 1;
  const auto c = ClientKeyLocker::from_master(other);
  EXPECT_NE(a.root_key(), c.root_key());
  EXPECT_NE(a.siv_key(), c.siv_key());
  EXPECT_NE(a.hmac_key(), c.hmac_key());
  EXPECT_NE(a.format_cipher_key(), c.format_cipher_key());
  EXPECT_NE(a.format_cipher_tweak(), c.format_cipher_tweak());
  EXPECT_FALSE(a == c);

  // The sizes hold for random bundles as well as derived ones, so the ciphers can take either.
  for (const auto& k : {a, c, ClientKeyLocker::random()}) {
    EXPECT_EQ(k.root_key().size(), 32u);
    EXPECT_EQ(k.siv_key().size(), 64u);
    EXPECT_EQ(k.hmac_key().size(), 32u);
    EXPECT_EQ(k.format_cipher_key().size(), 32u);
    EXPECT_EQ(k.format_cipher_tweak().size(), 7u);
  }
  // No key is a slice of another: each is its own derivation.
  EXPECT_EQ(a.siv_key().find(a.root_key()), std::string::npos);
  // The tweak must not simply be the first seven bytes of the format cipher key.
  EXPECT_NE(a.format_cipher_key().substr(0, 7), a.format_cipher_tweak());
}

TEST(KeyLocker, PlainConstructionChecksNothingAndServesAsMapKey) {
  // Unlike from_master, the plain constructor takes fields of any length, even an empty one.
  const ClientKeyLocker odd("r", "", "h", "f", "t");
  EXPECT_EQ(odd.siv_key(), "");
  std::unordered_set<ClientKeyLocker> set;
  set.insert(ClientKeyLocker::from_master(kMaster16));
  set.insert(ClientKeyLocker::from_master(kMaster16));
  set.insert(odd);
  set.insert(ClientKeyLocker("r", "", "h", "f", "t"));
  set.insert(ClientKeyLocker("r", "", "h", "f", "u"));
  // Five inserts leave three entries: the two derived bundles are equal, so are the two built from
  // the same letters, and the last differs in the tweak alone. Equality therefore has to cover the
  // tweak, and equal bundles have to hash alike.
  EXPECT_EQ(set.size(), 3u);
}

TEST(KeyLocker, RandomBundlesDiffer) {
  EXPECT_NE(ClientKeyLocker::random(), ClientKeyLocker::random());
}

class KeyLockerEnv : public ::testing::Test {
 protected:
  // The process id makes a clash with a variable already in the environment unlikely.
  const std::string var_ = "VT_TEST_MASTER_" + std::to_string(::getpid());
  // Runs after each test, even one that stopped at a failed assertion, so no master reaches the
  // next test through the environment.
  void TearDown() override { vt::env::unset(var_); }
  // Sets the variable and reads it straight back, so two calls with the same text are two
  // independent loads.
  ClientKeyLocker load(const std::string& value) {
    vt::env::set(var_, value);
    return ClientKeyLocker::from_env(var_);
  }
};

TEST_F(KeyLockerEnv, BlankFallsBackToRandomKeys) {
  vt::env::unset(var_);
  // Two loads that differ are the sign of random keys, since any fixed master would give equal
  // bundles.
  EXPECT_NE(ClientKeyLocker::from_env(var_), ClientKeyLocker::from_env(var_));
  for (const char* blank : {"", "   ", " \t\n ", "\xe3\x80\x80"})  // U+3000 is whitespace to str.strip
    EXPECT_NE(load(blank), load(blank)) << '"' << blank << '"';
}

TEST_F(KeyLockerEnv, HexMasterIsDecodedAndStripped) {
  const std::string digits = "00112233445566778899aabbccddeeff";
  std::string raw;
  // Two digits make one byte, so the 32 digits become 16 bytes, exactly the floor. The first pair
  // is a NUL, which push_back keeps.
  for (std::size_t i = 0; i < digits.size(); i += 2)
    raw.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  const auto expected = ClientKeyLocker::from_master(raw);
  EXPECT_EQ(load("  " + digits + "  "), expected);
  EXPECT_EQ(load(digits + "\n"), expected);
  EXPECT_EQ(load("00112233445566778899AABBCCDDEEFF"), expected);
  // Spaces, tabs and newlines may stand between pairs of digits, not just around the whole value.
  EXPECT_EQ(load("0011 2233\t4455\n6677 8899 aabb ccdd eeff"), expected);
}

TEST_F(KeyLockerEnv, BadHexRaisesWithoutFallback) {
  // Thirty digits are valid hex but only 15 bytes, so the refusal comes from the length floor and
  // not from the decoder.
  EXPECT_EQ(error_text<vt::ValueError>([&] { load(std::string(30, 'a')); }),
            "master secret must be at least 16 bytes");
  // In turn: an odd number of digits, a letter beyond "f", bad characters at the start, and a
  // blank inside a pair. A value that is set but malformed must raise, since falling back to
  // random keys would hide the mistake.
  const std::vector<std::string> bad_values = {std::string(31, 'a'), std::string(31, 'a') + "g",
                                               "zz" + std::string(32, '0'), "0 0" + std::string(30, '0')};
  for (const std::string& bad : bad_values) {
    const std::string msg = error_text<vt::ValueError>([&] { load(bad); });
    EXPECT_NE(msg.find("non-hexadecimal"), std::string::npos) << bad << ": " << msg;
    EXPECT_EQ(msg.find("aaaa"), std::string::npos) << "the master's digits leak into the message";
  }
}

TEST_F(KeyLockerEnv, ReadsOnlyTheNamedVariableEveryTime) {
  const std::string other = var_ + "_OTHER";
  // A valid master of its own, so that reading the wrong variable would give a usable but
  // different bundle.
  vt::env::set(other, "ff" + std::string(30, '0'));
  const auto a = load(std::string(32, '1'));
  EXPECT_EQ(a, ClientKeyLocker::from_env(var_));
  EXPECT_NE(a, ClientKeyLocker::from_env(other));
  vt::env::set(var_, std::string(32, '2'));
  // The new value shows at the next call, so nothing is kept from the earlier read.
  EXPECT_NE(a, ClientKeyLocker::from_env(var_));
  // TearDown clears var_ alone; this second variable has to be removed here.
  vt::env::unset(other);
}

TEST(KeyLockerHex, MatchesPythonFromhex) {
  // Covers blanks around, between and inside pairs, odd counts, control characters and non-ASCII
  // text. Some literals are split in two because a hex escape takes every hex digit that follows:
  // unsplit, "\x0b" and "ff" would be read as one escape.
  const std::vector<std::string> inputs = {
      "00ff", "00 ff", " 00ff ", "0 0ff", "abc", "a", "0g", "\t00\x0b" "ff\x0c", "00\x1c" "ff", "\xc3\xa9" "00",
      "00\xc3\xa9", "", "   ", "AbCd"};
  std::ostringstream prog;
  prog << "inputs = [";
  // Inputs are sent as the hex of their bytes and decoded in Python, so quotes, control characters
  // and line breaks need no escaping.
  for (const auto& s : inputs) prog << "bytes.fromhex('" << hex(s) << "').decode(), ";
  prog << "]\n"
          "for s in inputs:\n"
          "    try:\n"
          "        print('ok ' + bytes.fromhex(s).hex())\n"
          "    except ValueError as e:\n"
          "        print('err ' + str(e))\n";
  auto out = run_python_program(VT_PYTHON, prog.str());
  if (!out) GTEST_SKIP() << "host interpreter not found at " << VT_PYTHON;
  const auto expected = lines_of(*out);
  // The program prints one line per input, whether it decoded or failed, so the index pairs input
  // and answer.
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::string got;
    try {
      got = "ok " + hex(key_locker::from_hex(inputs[i]));
    } catch (const vt::ValueError& e) {
      // The error text is compared too, so a refusal for another reason or with another wording
      // fails the test.
      got = std::string("err ") + e.what();
    }
    EXPECT_EQ(got, expected[i]) << "input #" << i;
  }
}

// ================================================================ deterministic

class Deterministic : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration, and det_ is built from key_, so key_ has
  // to come first.
  const std::string key_ = ClientKeyLocker::from_master(kMaster16).siv_key();
  const DeterministicCipher det_{key_};
};

TEST_F(Deterministic, KeyLengths) {
  // AES-SIV uses half its key for the tag and half for encryption, so these are two AES keys of
  // 16, 24 or 32 bytes each. A plain 16-byte AES key is therefore too short.
  for (std::size_t ok : {32u, 48u, 64u}) EXPECT_NO_THROW(DeterministicCipher(std::string(ok, 'k')));
  for (std::size_t bad : {0u, 16u, 31u, 33u, 63u, 65u})
    EXPECT_EQ(error_text<vt::ValueError>([&] { DeterministicCipher(std::string(bad, 'k')); }),
              "AES-SIV key must be 32, 48, or 64 bytes")
        << bad;
}

TEST_F(Deterministic, SameInputsSameTokenOtherwiseDifferent) {
  const std::string t = det_.encrypt("alice@example.com");
  EXPECT_EQ(det_.encrypt("alice@example.com"), t);
  // Leaving the context out is the same as passing "vt-pp".
  EXPECT_EQ(det_.encrypt("alice@example.com", "vt-pp"), t);
  EXPECT_NE(det_.encrypt("alice@example.com", "vt-pp/format_cipher"), t);
  EXPECT_NE(DeterministicCipher(std::string(64, 'x')).encrypt("alice@example.com"), t);
  EXPECT_NE(det_.encrypt("alice@example.con"), t);
}

TEST_F(Deterministic, ContextMustMatch) {
  const std::string t = det_.encrypt("4111111111111111", "vt-pp/format_cipher");
  EXPECT_EQ(det_.decrypt(t, "vt-pp/format_cipher"), "4111111111111111");
  EXPECT_THROW(det_.decrypt(t), InvalidTag);
  // An empty context is a context of its own and does not stand for the default.
  EXPECT_THROW(det_.decrypt(t, ""), InvalidTag);
  EXPECT_THROW(DeterministicCipher(std::string(64, 'x')).decrypt(t, "vt-pp/format_cipher"), InvalidTag);
}

TEST_F(Deterministic, TokenShapeAndLength) {
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string t = det_.encrypt(std::string(n, 'a'));
    // A token is the base64 of a 16-byte tag plus the text, with four characters for each started
    // group of three bytes. For n = 1 that is 17 bytes, six groups and 24 characters.
    EXPECT_EQ(t.size(), 4 * ((16 + n + 2) / 3)) << n;
    const std::size_t body = t.find_last_not_of('=') + 1;
    EXPECT_LE(t.size() - body, 2u);
    // The first character outside the URL-safe alphabet must be where the padding starts. Without
    // padding the search finds nothing and returns npos, which min brings down to the token's
    // size.
    EXPECT_EQ(std::min(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                       t.size()),
              body)
        << t;
  }
  const std::string one = det_.encrypt("a");
  EXPECT_EQ(one.size(), 24u);
  EXPECT_EQ(one[23], '=');  // 17 bytes: one pad character
  EXPECT_NE(one[22], '=');
  const std::string two = det_.encrypt("ab");
  EXPECT_EQ(two.size(), 24u);
  // 18 bytes divide evenly by three, so no padding is needed.
  EXPECT_EQ(two.find('='), std::string::npos);
}

TEST_F(Deterministic, RoundTripsText) {
  const std::vector<std::string> values = {"",           "x",          "hello world",
                                           "Grüße aus Köln", "東京タワー", "emoji 🚀🔐",
                                           std::string("nul\0inside", 10), std::string(5000, 'z')};
  // The values include an empty text, characters of two to four bytes, a NUL kept by the explicit
  // length of 10, and a text many AES blocks long.
  for (const std::string& v : values) {
    const std::string t = det_.encrypt(v);
    EXPECT_EQ(det_.decrypt(t), v);
  }
  // 0xff occurs nowhere in UTF-8, so this input is refused rather than sealed as raw bytes.
  EXPECT_THROW(det_.encrypt("\xff\xfe"), vt::ValueError);
  // A lone surrogate in its three-byte form, as the privacy lanes carry a
  // Python str, is sealed and comes back (a Python caller's own str is refused
  // with UnicodeEncodeError at the binding).
  EXPECT_EQ(det_.decrypt(det_.encrypt("a\xed\xa0\x80")), "a\xed\xa0\x80");
}

TEST_F(Deterministic, AlteredTokensFailAuthentication) {
  const std::string t = det_.encrypt("account 12345678");  // 32 bytes sealed: 44 chars, one "="
  ASSERT_EQ(t.back(), '=');
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The last data character carries two spare bits; every other one is all data.
  for (std::size_t i = 0; i + 2 < t.size(); ++i) {
    for (char c : {'A', 'z', '-', '_', '9'}) {
      // Writing the same character back would leave the token valid, and the expected exception
      // would not come.
      if (c == t[i]) continue;
      std::string u = t;
      u[i] = c;
      EXPECT_THROW(det_.decrypt(u), InvalidTag) << "position " << i;
    }
  }
  (void)alphabet;
}

TEST_F(Deterministic, MalformedTokensAreValueErrorsNotTagFailures) {
  const std::string t = det_.encrypt("value");
  // Five bytes of text and 16 of tag make 21, hence 28 characters without padding. Cutting one
  // leaves 27, and adding "==" to that gives 29; the replacements keep the length at 28, so there
  // the character itself is what must be refused.
  const std::vector<std::string> bad = {
      t.substr(0, t.size() - 1),          // incomplete padding
      t.substr(0, t.size() - 1) + "==",  // wrong length
      "+" + t.substr(1),                  // standard-alphabet character
      "/" + t.substr(1),
      t.substr(0, 4) + "=" + t.substr(5),  // padding in the middle
      "\xc3\xa9" + t.substr(2),            // not ASCII
      "",
  };
  for (const auto& b : bad) {
    // Three outcomes are told apart: a return means the token was accepted, InvalidTag that the
    // decoder let it through to the cipher, and ValueError that decoding refused it, as wanted.
    // The empty token is the one exception and is checked again below.
    try {
      det_.decrypt(b);
      ADD_FAILURE() << "accepted " << b;
    } catch (const InvalidTag&) {
      if (!b.empty()) ADD_FAILURE() << "reached authentication: " << b;
    } catch (const vt::ValueError&) {
    }
  }
  EXPECT_THROW(det_.decrypt(""), InvalidTag);  // decodes to nothing: too short to hold a tag
}

TEST_F(Deterministic, TokensMatchPythonCryptography) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x", "vt-pp"}, {"alice@example.com", "vt-pp"}, {"Grüße 東京", "vt-pp/format_cipher"},
      {std::string(100, 'q'), ""}};
  std::ostringstream prog;
  prog << vt_test::kImportAesSiv << "import base64\n"
          "siv = AESSIV(bytes.fromhex('"
       << hex(key_) << "'))\n";
  // Text and context go over as hex. The context is always one associated-data item, even when
  // empty, because AES-SIV gives a different tag for one empty item than for no items.
  for (const auto& [text, ctx] : cases)
    prog << "print(base64.urlsafe_b64encode(siv.encrypt(bytes.fromhex('" << hex(text) << "'), [bytes.fromhex('"
         << hex(ctx) << "')])).decode())\n";
  auto out = run_python_program(kDebianPython, prog.str());
  if (!out) GTEST_SKIP() << "python3-cryptography is not installed for /usr/bin/python3";
  const auto expected = lines_of(*out);
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(det_.encrypt(cases[i].first, cases[i].second), expected[i]) << i;
    // Opening the oracle's token checks the other direction too, so data sealed by either side can
    // be read by the other.
    EXPECT_EQ(det_.decrypt(expected[i], cases[i].second), cases[i].first);
  }
}

// Eight threads share the one const cipher without a lock, each making 20 passes over 64 values.
// The expected tokens are computed beforehand on a single thread, so they cannot be affected by a
// race themselves.
TEST_F(Deterministic, OneInstanceServesManyThreads) {
  std::vector<std::string> values;
  for (int i = 0; i < 64; ++i) values.push_back("value-" + std::to_string(i));
  std::vector<std::string> expected;
  for (const auto& v : values) expected.push_back(det_.encrypt(v));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Mismatches go into an atomic counter and are checked once, after the joins, instead of
      // being asserted inside the threads.
      for (int rep = 0; rep < 20; ++rep)
        for (std::size_t i = 0; i < values.size(); ++i)
          if (det_.encrypt(values[i]) != expected[i] || det_.decrypt(expected[i]) != values[i]) ++mismatches;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// ================================================================ format cipher

class Format : public ::testing::Test {
 protected:
  // The order of declaration matters: det_ takes its key from keys_, and fc_ needs both.
  const ClientKeyLocker keys_ = ClientKeyLocker::from_master(kMaster16);
  const std::shared_ptr<const DeterministicCipher> det_ = std::make_shared<DeterministicCipher>(keys_.siv_key());
  const FormatCipher fc_{keys_.format_cipher_key(), keys_.format_cipher_tweak(), det_};
};

TEST_F(Format, DigitStringsOfSixTo56GoThroughFf3) {
  ASSERT_TRUE(fc_.format_preserving());
  const Ff3Cipher engine(keys_.format_cipher_key(), keys_.format_cipher_tweak());
  // Holds both ends of the accepted range, 6 and 56 digits, and values with leading zeros, which
  // would be lost if the text were ever turned into a plain number and back.
  const std::vector<std::string> values = {"123456", "000123", "0000000", std::string(56, '7'), "4111111111111111"};
  for (const std::string& v : values) {
    const auto p = fc_.encrypt(v);
    ASSERT_EQ(p["mode"], "ff3") << v;
    const auto ct = p["ct"].get<std::string>();
    EXPECT_EQ(ct.size(), v.size());
    EXPECT_EQ(ct.find_first_not_of("0123456789"), std::string::npos);
    // An engine built from the same key and tweak must give the same digits, so the wrapper adds
    // no step of its own.
    EXPECT_EQ(ct, engine.encrypt(v));
    EXPECT_EQ(fc_.decrypt(p), v) << "leading zeros must survive";
    // Equal values give equal payloads, which lets sealed values be compared without opening them.
    EXPECT_EQ(fc_.encrypt(v), p);
  }
}

TEST_F(Format, EverythingElseGoesThroughTheFallback) {
  // 5 and 57 digits lie just outside the range. Most of the others have enough characters, but at
  // least one is not an ASCII digit, and a single such character is enough to rule FF3 out.
  const std::vector<std::string> values = {
      "12345", std::string(57, '1'), "123-456", "123 456", "12345a", "", "-123456", "+123456",
      "١٢٣٤٥٦",        // Arabic-Indic digits: Unicode decimals, but not ASCII
      "１２３４５６",  // full-width digits
      "¹²³⁴⁵⁶"};      // superscripts (numeric type Digit)
  for (const auto& v : values) {
    EXPECT_FALSE(fc_.ff3_ok(v)) << v;
    const auto p = fc_.encrypt(v);
    EXPECT_EQ(p["mode"], "det") << v;
    // The fallback seals under its own context, so its tokens differ from those of the
    // deterministic cipher's default context for the same text.
    EXPECT_EQ(p["ct"], det_->encrypt(v, "vt-pp/format_cipher"));
    EXPECT_EQ(fc_.decrypt(p), v);
    EXPECT_EQ(fc_.encrypt(v), p);
  }
}

TEST_F(Format, PayloadKeysInOrder) {
  // The payload keeps insertion order; a JSON object with sorted keys would put "ct" before
  // "mode".
  EXPECT_EQ(fc_.encrypt("123456").begin().key(), "mode");
  EXPECT_EQ(fc_.encrypt("abc").dump().rfind("{\"mode\":\"det\",\"ct\":\"", 0), 0u);
}

TEST_F(Format, DecryptReadsOnlyModeAndCt) {
  // Wraps an FF3 payload in a larger record. The extra "t" and "extra" keys must neither disturb
  // decryption nor be refused.
  ordered_json sealed = {{"t", "format_cipher"}};
  const ordered_json payload = fc_.encrypt("55512345678");
  for (const auto& [k, v] : payload.items()) sealed[k] = v;
  sealed["extra"] = 1;
  EXPECT_EQ(fc_.decrypt(sealed), "55512345678");

  const std::string token = det_->encrypt("fallback", "vt-pp/format_cipher");
  std::vector<ordered_json> fallbacks;
  fallbacks.push_back({{"mode", "det"}, {"ct", token}});
  // Only the exact string "ff3" selects the FF3 engine. Another case, a number or no mode at all
  // leads to the deterministic fallback.
  fallbacks.push_back({{"mode", "FF3"}, {"ct", token}});
  fallbacks.push_back({{"mode", 3}, {"ct", token}});
  fallbacks.push_back({{"ct", token}});
  for (const ordered_json& p : fallbacks)
    EXPECT_EQ(fc_.decrypt(p), "fallback") << p.dump();

  // A token of the deterministic technique's own context does not open here.
  EXPECT_THROW(fc_.decrypt({{"mode", "det"}, {"ct", det_->encrypt("fallback")}}), InvalidTag);
}

TEST_F(Format, MalformedPayloads) {
  // A missing ciphertext is reported by the key's name, while the lines below separate a wrong
  // type from a string with wrong content.
  EXPECT_EQ(error_text<vt::KeyError>([&] { fc_.decrypt({{"mode", "det"}}); }), "ct");
  EXPECT_THROW(fc_.decrypt(ordered_json::array({"ff3", "123456"})), vt::TypeError);
  EXPECT_THROW(fc_.decrypt({{"mode", "det"}, {"ct", 5}}), vt::TypeError);
  EXPECT_THROW(fc_.decrypt({{"mode", "ff3"}, {"ct", "12a456"}}), vt::ValueError);
  EXPECT_THROW(fc_.decrypt({{"mode", "det"}, {"ct", "not a token"}}), vt::ValueError);
}

TEST_F(Format, WithoutAnEngineEverythingIsDet) {
  struct Bad {
    std::string key, tweak;
  };
  // A key one byte short, a tweak one byte short, and both empty. Construction succeeds in each
  // case and merely leaves the object without an engine.
  for (const Bad& b : {Bad{std::string(31, 'k'), std::string(7, 't')}, Bad{std::string(32, 'k'), std::string(6, 't')},
                       Bad{"", ""}}) {
    const FormatCipher fc(b.key, b.tweak, det_);
    EXPECT_FALSE(fc.format_preserving());
    EXPECT_FALSE(fc.ff3_ok("123456"));
    const auto p = fc.encrypt("123456");
    EXPECT_EQ(p["mode"], "det");
    EXPECT_EQ(fc.decrypt(p), "123456");
    // A payload marked "ff3" cannot be opened without the engine, and it raises rather than being
    // tried as a deterministic token.
    EXPECT_THROW(fc.decrypt({{"mode", "ff3"}, {"ct", "123456"}}), vt::RuntimeError);
  }
  // 20 bytes is no AES key length, whereas 16 is. The tweak may have 7 bytes, as in the bundle, or
  // 8, as on the next line.
  EXPECT_FALSE(make_ff3_cipher(std::string(20, 'k'), std::string(7, 't')).has_value());
  EXPECT_TRUE(make_ff3_cipher(std::string(16, 'k'), std::string(8, 't')).has_value());
}

// ================================================================ Shamir

namespace ss = share_splitter;

// Shift-and-add product in GF(2^8) mod 0x11B, independent of the tables.
std::uint8_t slow_mul(unsigned a, unsigned b) {
  // Adds up the shifted copies of a that match the set bits of b, with XOR as the addition. The
  // table-based product is checked against this.
  unsigned r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a <<= 1;
    // Brings a back below 0x100 after each doubling: 0x80 becomes 0x100, and XOR with 0x11B leaves
    // 0x1B.
    if (a & 0x100) a ^= 0x11B;
    b >>= 1;
  }
  return static_cast<std::uint8_t>(r);
}

TEST(GfField, AesStandardProducts) {
  EXPECT_EQ(ss::gmul(0x57, 0x83), 0xC1);
  EXPECT_EQ(ss::gmul(0x57, 0x13), 0xFE);
  // The two factors are inverses of each other, so the product is 1.
  EXPECT_EQ(ss::gmul(0x53, 0xCA), 0x01);
  // All 65536 pairs are compared; the assertion ends the test at the first mismatch instead of
  // printing thousands.
  for (unsigned a = 0; a < 256; ++a)
    for (unsigned b = 0; b < 256; ++b)
      ASSERT_EQ(ss::gmul(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)), slow_mul(a, b))
          << a << " * " << b;
}

TEST(GfField, DivisionInvertsMultiplication) {
  for (unsigned a = 0; a < 256; ++a) {
    EXPECT_EQ(ss::gmul(static_cast<std::uint8_t>(a), 1), a);
    // Starts at 1, because zero has no inverse and multiplying by it cannot be undone.
    for (unsigned b = 1; b < 256; ++b)
      ASSERT_EQ(ss::gdiv(ss::gmul(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)),
                         static_cast<std::uint8_t>(b)),
                a);
    // Checked for each a, so 0 / 0 raises as well and does not pass as 0.
    EXPECT_EQ(error_text<GfZeroDivisionError>([&] { ss::gdiv(static_cast<std::uint8_t>(a), 0); }),
              "division by zero in GF(256)");
  }
  // Zero is no power of the generator and has no logarithm, so a division by way of tables has to
  // treat a zero numerator separately.
  for (unsigned b = 1; b < 256; ++b) EXPECT_EQ(ss::gdiv(0, static_cast<std::uint8_t>(b)), 0);
}

// Entry i is the i-th power of 3. The powers repeat after 255 steps, and the table holds a second
// round so that the sum of two exponents below 255, at most 508, can be looked up without a
// modulo.
TEST(GfField, Tables) {
  EXPECT_EQ(ss::kExp[0], 1);
  EXPECT_EQ(ss::kExp[1], 3);
  EXPECT_EQ(ss::kExp[255], 1);
  EXPECT_EQ(ss::kExp[510], 1);
  EXPECT_EQ(ss::kExp[511], 3);
  // 255 distinct values without a zero are all the nonzero bytes, so each of them is a power of 3
  // and has a logarithm.
  std::set<int> seen(ss::kExp.begin(), ss::kExp.begin() + 255);
  EXPECT_EQ(seen.size(), 255u);
  EXPECT_EQ(seen.count(0), 0u);
  for (int i = 255; i < 512; ++i) EXPECT_EQ(ss::kExp[i], ss::kExp[i - 255]);
  for (int v = 1; v < 256; ++v) EXPECT_EQ(ss::kExp[ss::kLog[v]], v);
}

TEST(GfField, PolynomialEvaluation) {
  // Coefficients run from the constant term upwards. A constant ignores x, and an empty list
  // counts as the zero polynomial.
  EXPECT_EQ(ss::eval_poly({0x42}, 7), 0x42);
  EXPECT_EQ(ss::eval_poly({}, 7), 0);
  // 5 + 9x + 2x^2 at x = 3
  const std::uint8_t x = 3;
  // Addition in the field is XOR: 9 * 3 = 27, 3 * 3 = 5 and 2 * 5 = 10, so the result is 5 ^ 27 ^
  // 10 = 20.
  EXPECT_EQ(ss::eval_poly({5, 9, 2}, x), 5 ^ slow_mul(9, x) ^ slow_mul(2, slow_mul(x, x)));
}

TEST(Shamir, TwoOfThree) {
  const std::string secret = "sk-live-0123456789abcdef\x00\xff";
  const auto shares = ss::split(secret, 3, 2);
  ASSERT_EQ(shares.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Coordinates start at 1, since the polynomial's value at 0 is the secret.
    EXPECT_EQ(shares[i].first, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(shares[i].second.size(), secret.size());
  }
  // Takes each pair in both orders, so neither the choice nor the order of the shares may matter.
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      if (i != j) {
        EXPECT_EQ(ss::combine({shares[i], shares[j]}), secret) << i << "," << j;
      }
  // More shares than the threshold still lie on the same polynomial and give the same secret.
  EXPECT_EQ(ss::combine(shares), secret);
  EXPECT_EQ(ss::combine({shares[2], shares[0], shares[1]}), secret);
}

TEST(Shamir, ThresholdBounds) {
  struct NK {
    std::int64_t n, k;
  };
  // 256 shares are too many because the field has just 255 nonzero coordinates. The other cases
  // break the lower bound on k, ask for more shares than exist, or use zero or negative counts.
  for (const NK& nk : {NK{256, 2}, NK{3, 1}, NK{3, 4}, NK{0, 0}, NK{-1, 2}, NK{2, -1}, NK{1000, 1000}})
    EXPECT_EQ(error_text<vt::ValueError>([&] { ss::split("s", nk.n, nk.k); }), "require 2 <= k <= n <= 255")
        << nk.n << "/" << nk.k;
  const auto all = ss::split("max", 255, 255);
  ASSERT_EQ(all.size(), 255u);
  EXPECT_EQ(all.back().first, 255);
  EXPECT_EQ(ss::combine(all), "max");
  // One share short of the threshold, even 254 of them, must not give the secret back.
  EXPECT_NE(ss::combine(std::vector<ss::Share>(all.begin(), all.end() - 1)), "max");
}

TEST(Shamir, EmptySecret) {
  const auto shares = ss::split("", 4, 3);
  ASSERT_EQ(shares.size(), 4u);
  for (const auto& s : shares) EXPECT_EQ(s.second, "");
  // Two shares pass although the threshold was 3: combine is not told the threshold, and with no
  // bytes there is nothing to interpolate.
  EXPECT_EQ(ss::combine({shares[0], shares[1]}), "");
}

TEST(Shamir, FreshCoefficientsEverySplit) {
  const std::string secret(32, 'S');
  const auto a = ss::split(secret, 5, 3);
  const auto b = ss::split(secret, 5, 3);
  // The same secret split twice gives different shares, because the coefficients are drawn anew
  // each time.
  EXPECT_NE(a[0].second, b[0].second);
  EXPECT_EQ(ss::combine({a[0], a[2], a[4]}), secret);
  EXPECT_EQ(ss::combine({b[1], b[3], b[4]}), secret);
  // Bytes of one secret value use independent coefficients: shares are not
  // constant even though the secret is.
  EXPECT_NE(a[0].second, std::string(32, a[0].second[0]));
}

TEST(Shamir, TooFewSharesGiveAWrongSecretSilently) {
  const std::string secret = "a thirty-two byte secret value!!";
  const auto shares = ss::split(secret, 5, 3);
  // Two points fix a line, while a threshold of 3 used a parabola. The result has the right length
  // but the wrong content, and no error tells the caller.
  const std::string got = ss::combine({shares[0], shares[1]});
  EXPECT_EQ(got.size(), secret.size());
  EXPECT_NE(got, secret);
}

TEST(Shamir, CombineRefusals) {
  const auto shares = ss::split("abcd", 3, 2);
  EXPECT_EQ(error_text<vt::ValueError>([&] { ss::combine({}); }), "need at least 2 shares");
  EXPECT_EQ(error_text<vt::ValueError>([&] { ss::combine({shares[0]}); }), "need at least 2 shares");
  // The second share has five bytes against four. Lengths have to agree, as each byte position is
  // interpolated across all the shares.
  EXPECT_EQ(error_text<vt::ValueError>([&] { ss::combine({shares[0], {2, "abcde"}}); }), "shares differ in length");
  // Interpolation divides by the difference of the coordinates. For the same share twice that is x
  // ^ x = 0, hence the field's own error.
  EXPECT_EQ(error_text<GfZeroDivisionError>([&] { ss::combine({shares[0], shares[0]}); }),
            "division by zero in GF(256)");
  // Cut down to one byte, -1 would become 255 and the other three 0, all valid field elements. The
  // range must therefore be checked on the full 64-bit value.
  for (std::int64_t x : {-1LL, 256LL, -256LL, 1LL << 40})
    EXPECT_THROW(ss::combine({shares[0], {x, shares[1].second}}), vt::ValueError) << x;
}

TEST(Shamir, ZeroAndTopCoordinatesAreFieldElements) {
  const std::string secret = "zero";
  const auto shares = ss::split(secret, 3, 2);
  // A point at x = 0 is the secret itself.
  EXPECT_EQ(ss::combine({{0, secret}, shares[1]}), secret);
  // Build a share at x = 255 from the line through shares 1 and 2.
  std::string y255;
  // With a threshold of 2 each byte lies on a line f(x) = s ^ a * x. Share 1 gives f(1) = s ^ a,
  // so a = f(1) ^ s, and then f(255) = s ^ a * 255.
  for (std::size_t p = 0; p < secret.size(); ++p) {
    const auto s0 = static_cast<std::uint8_t>(secret[p]);
    const auto y1 = static_cast<std::uint8_t>(shares[0].second[p]);
    const std::uint8_t slope = y1 ^ s0;  // f(1) = s + a
    y255.push_back(static_cast<char>(s0 ^ ss::gmul(slope, 255)));
  }
  // The constructed point works together with share 3, which played no part in building it, so 255
  // is handled like any other coordinate.
  EXPECT_EQ(ss::combine({{255, y255}, shares[2]}), secret);
}

// ================================================================ Paillier

namespace he = homomorphic;

class Paillier : public ::testing::Test {
 protected:
  // The prime search is slow, so one key pair is made for the whole suite and shared through
  // static pointers. Tests only read it, and TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    auto kp = he::generate_keypair(1024);
    pub_ = new PaillierPublicKey(kp.first);
    priv_ = new PaillierPrivateKey(kp.second);
  }
  static void TearDownTestSuite() {
    delete pub_;
    delete priv_;
  }
  static PaillierPublicKey* pub_;
  static PaillierPrivateKey* priv_;
};
// Static data members need this definition outside the class; SetUpTestSuite fills them before the
// first test runs.
PaillierPublicKey* Paillier::pub_ = nullptr;
PaillierPrivateKey* Paillier::priv_ = nullptr;

TEST_F(Paillier, KeyShape) {
  const BigInt& n = pub_->n;
  // Each prime has 512 bits and is at least 2^511, so the product lies between 2^1022 and 2^1024
  // and has 1023 or 1024 bits.
  EXPECT_TRUE(n.num_bits() == 1023 || n.num_bits() == 1024) << n.num_bits();
  EXPECT_EQ(pub_->g(), n + 1);
  EXPECT_EQ(pub_->n_sq(), n * n);
  EXPECT_EQ(priv_->pub, *pub_);
  EXPECT_FALSE(he::is_probable_prime(n));
  EXPECT_TRUE(n.is_odd());
}

TEST_F(Paillier, RoundTripsAtTheEdgesOfTheRange) {
  const BigInt n = pub_->n;
  // Valid messages run from 0 to n - 1, and both ends are included.
  for (const BigInt& m : {BigInt(0), BigInt(1), BigInt(42), n - 1, n - 2,
                          BigInt::from_dec("123456789012345678901234567890")})
    EXPECT_EQ(he::decrypt(*priv_, he::encrypt(*pub_, m)), m) << m.to_dec();
}

TEST_F(Paillier, OutOfRangeMessages) {
  // n is the first value too large. Neither it nor -1 is reduced modulo n; both are refused.
  for (const BigInt& m : {pub_->n, BigInt(-1), pub_->n + 1, pub_->n_sq()})
    EXPECT_EQ(error_text<vt::ValueError>([&] { he::encrypt(*pub_, m); }), "message out of range");
}

TEST_F(Paillier, EncryptionIsRandomised) {
  const BigInt c1 = he::encrypt(*pub_, 7);
  const BigInt c2 = he::encrypt(*pub_, 7);
  EXPECT_NE(c1, c2);
  // A ciphertext is a residue modulo n squared, so it is never negative and stays below that
  // bound.
  EXPECT_LT(c1, pub_->n_sq());
  EXPECT_FALSE(c1.is_negative());
  EXPECT_EQ(he::decrypt(*priv_, c1), BigInt(7));
  EXPECT_EQ(he::decrypt(*priv_, c2), BigInt(7));
}

TEST_F(Paillier, AdditionWrapsModuloN) {
  const BigInt a = BigInt::from_dec("98765432109876543210");
  const BigInt b = 1234567;
  // Adding under encryption needs only the public key; the decrypted result is the sum of the two
  // messages.
  EXPECT_EQ(he::decrypt(*priv_, he::add(*pub_, he::encrypt(*pub_, a), he::encrypt(*pub_, b))), a + b);
  const BigInt big = pub_->n - 5;
  // The sum is taken modulo n: (n - 5) + 9 = n + 4, which decrypts to 4.
  EXPECT_EQ(he::decrypt(*priv_, he::add(*pub_, he::encrypt(*pub_, big), he::encrypt(*pub_, 9))), BigInt(4));
}

TEST_F(Paillier, AlteredCiphertextDecryptsToSomethingBelowN) {
  const BigInt c = he::encrypt(*pub_, 1000);
  // A changed ciphertext raises no error, because Paillier carries no authentication tag; the
  // result is merely some other number in range.
  const BigInt m = he::decrypt(*priv_, c + 1);
  EXPECT_LT(m, pub_->n);
  EXPECT_FALSE(m.is_negative());
  EXPECT_NE(m, BigInt(1000));
}

TEST_F(Paillier, DecryptAndAddMatchPythonIntegers) {
  // Any integer is accepted as a ciphertext, negatives and zero included;
  // Python's pow, // and % semantics are the reference.
  const BigInt n_sq = pub_->n_sq();
  const std::vector<BigInt> cs = {BigInt(0), BigInt(1), BigInt(-1), BigInt(-12345), n_sq, n_sq + 17,
                                  he::encrypt(*pub_, 99)};
  std::ostringstream prog;
  // Key and ciphertexts go over in decimal, as Python integers have no size limit.
  prog << "n = " << pub_->n.to_dec() << "\nlam = " << priv_->lam.to_dec() << "\nmu = " << priv_->mu.to_dec()
       << "\nn_sq = n * n\ncs = [";
  for (const auto& c : cs) prog << c.to_dec() << ", ";
  prog << "]\n"
          "for c in cs:\n"
          "    print((pow(c, lam, n_sq) - 1) // n * mu % n)\n"
          "for c in cs:\n"
          "    print(c * -7 % n_sq)\n";
  // Python floors its division and gives a non-negative remainder, unlike C++. For c = 0 the power
  // is 0, (0 - 1) // n is -1, and the answer is -mu modulo n, not 0.
  auto out = run_python_program(VT_PYTHON, prog.str());
  if (!out) GTEST_SKIP() << "host interpreter not found at " << VT_PYTHON;
  const auto expected = lines_of(*out);
  // The first half of the lines holds the decryptions and the second half the products, hence the
  // offset cs.size() below.
  ASSERT_EQ(expected.size(), 2 * cs.size());
  for (std::size_t i = 0; i < cs.size(); ++i) {
    EXPECT_EQ(he::decrypt(*priv_, cs[i]).to_dec(), expected[i]) << "c = " << cs[i].to_dec();
    EXPECT_EQ(he::add(*pub_, cs[i], BigInt(-7)).to_dec(), expected[cs.size() + i]);
  }
}

TEST_F(Paillier, FingerprintIdentifiesTheKey) {
  const std::string fp = pub_->fingerprint();
  // The fingerprint is 64 lower-case hex digits and follows from n alone, so a key rebuilt from
  // the same n has the same one.
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(PaillierPublicKey{pub_->n}.fingerprint(), fp);
  EXPECT_NO_THROW(he::require_fingerprint(*pub_, fp));

  // A small key is enough here and much quicker to generate than a second one of 1024 bits.
  const auto other = he::generate_keypair(256);
  EXPECT_NE(other.first.fingerprint(), fp);
  const std::string msg = error_text<PaillierKeyMismatch>([&] { he::require_fingerprint(other.first, fp); });
  EXPECT_NE(msg, "<no exception>");
  // The message may quote neither the modulus nor the expected fingerprint; twelve leading digits
  // are enough to recognise either.
  EXPECT_EQ(msg.find(pub_->n.to_dec().substr(0, 12)), std::string::npos);
  EXPECT_EQ(msg.find(fp.substr(0, 12)), std::string::npos);
  // The mismatch can also be caught as a plain ValueError, so callers that handle only that type
  // still see it.
  EXPECT_THROW(he::require_fingerprint(other.first, fp), vt::ValueError);
}

TEST_F(Paillier, KeysAreValuesAndHashable) {
  std::unordered_set<PaillierPublicKey> keys = {*pub_, PaillierPublicKey{pub_->n}, PaillierPublicKey{BigInt(35)}};
  // Three keys go in, two of them with the same n, so two remain.
  EXPECT_EQ(keys.size(), 2u);
  std::unordered_set<PaillierPrivateKey> privs = {*priv_, *priv_};
  EXPECT_EQ(privs.size(), 1u);
}

TEST(PaillierSizes, TooSmallIsRefusedSmallestWorks) {
  // Each prime gets half the bits, rounded down. Five bits leave two for each, where gen_prime
  // gives only 3, so two different primes cannot be found.
  for (int bits : {-1, 0, 1, 2, 3, 4, 5})
    EXPECT_THROW(he::generate_keypair(bits), vt::ValueError) << bits;
  const auto [pub, priv] = he::generate_keypair(6);
  EXPECT_EQ(pub.n, BigInt(35));  // the only two 3-bit primes
  // With n = 35 every possible message can be tried, including the multiples of 5 and 7, which
  // share a factor with n.
  for (int m = 0; m < 35; ++m) EXPECT_EQ(he::decrypt(priv, he::encrypt(pub, m)), BigInt(m)) << m;
  const auto odd = he::generate_keypair(65);  // halves round down
  // 65 bits give two 32-bit primes, whose product has 63 or 64 bits.
  EXPECT_TRUE(odd.first.n.num_bits() == 63 || odd.first.n.num_bits() == 64);
}

TEST(PaillierSizes, DefaultIs2048Bits) {  // slow: two 1024-bit prime searches
  const auto [pub, priv] = he::generate_keypair();
  EXPECT_TRUE(pub.n.num_bits() == 2047 || pub.n.num_bits() == 2048) << pub.n.num_bits();
  const BigInt m = BigInt::from_dec("31415926535897932384626433832795028841971");
  EXPECT_EQ(he::decrypt(priv, he::encrypt(pub, m)), m);
}

TEST(PaillierPrimes, ProbablePrimeTable) {
  struct Case {
    const char* n;
    bool prime;
  };
  const Case cases[] = {
      {"-7", false}, {"0", false}, {"1", false}, {"4", false}, {"39", false}, {"2", true}, {"3", true},
      {"37", true}, {"41", true}, {"561", false}, {"252601", false},  // Carmichael 41*61*101
      {"170141183460469231731687303715884105727", true},              // 2^127 - 1
      {"340282366920938463463374607431768211457", false},             // 2^128 + 1
      {"3825123056546413051", false},  // strong pseudoprime to bases 2..23
      {"18446744073709551557", true},  // largest prime below 2^64
  };
  // The values are parsed from decimal text because several exceed 64 bits.
  for (const auto& c : cases) EXPECT_EQ(he::is_probable_prime(BigInt::from_dec(c.n)), c.prime) << c.n;
}

TEST(PaillierPrimes, GeneratedPrimeHasExactlyTheBits) {
  for (int rep = 0; rep < 20; ++rep) {
    const BigInt p = he::gen_prime(16);
    const unsigned long v = std::stoul(p.to_dec());
    // The top bit has to be set, so v lies from 32768 up to 65535, and the product of two such
    // primes cannot come out much shorter than asked.
    EXPECT_GE(v, 1u << 15);
    EXPECT_LT(v, 1u << 16);
    EXPECT_TRUE(v % 2 == 1);
    // Trial division by odd numbers up to the square root, at most 255 here, proves the number
    // prime without relying on the probabilistic test.
    for (unsigned long d = 3; d * d <= v; d += 2) ASSERT_NE(v % d, 0u) << v;
  }
  // 2 also has two bits but is even, which leaves 3 as the single result; one bit leaves no prime
  // at all.
  EXPECT_EQ(he::gen_prime(2), BigInt(3));
  EXPECT_THROW(he::gen_prime(1), vt::ValueError);
}

TEST(BigIntText, DecimalAndBytes) {
  const std::string big = "-123456789012345678901234567890123456789";
  EXPECT_EQ(BigInt::from_dec(big).to_dec(), big);
  EXPECT_EQ(BigInt::from_dec("0").to_dec(), "0");
  // The parser takes an optional minus and digits, nothing else: no plus sign, blanks or prefix,
  // and a lone minus is no number.
  for (const char* bad : {"", "-", "12a", " 1", "1 ", "+1", "0x10"}) EXPECT_THROW(BigInt::from_dec(bad), vt::ValueError) << bad;
  // Bytes are read with the most significant first, so 01 00 00 is 65536. The explicit length
  // keeps the two NULs.
  const BigInt v = BigInt::from_bytes(std::string("\x01\x00\x00", 3));
  EXPECT_EQ(v, BigInt(65536));
  EXPECT_EQ(v.to_bytes(), std::string("\x01\x00\x00", 3));
  // Zero has no significant bytes and gives an empty string.
  EXPECT_EQ(BigInt(0).to_bytes(), "");
  // The smallest 64-bit integer has no positive counterpart in that type, so a conversion that
  // negated it first would overflow.
  EXPECT_EQ(BigInt(INT64_MIN).to_dec(), "-9223372036854775808");
  EXPECT_LT(BigInt(-5), BigInt(3));
}

}  // namespace
