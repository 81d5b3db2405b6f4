/*
 * Checks SHA-256, HMAC-SHA-256, hex output, random bytes, version 4 UUIDs and constant-time
 * comparison. Expected values come from fixed vectors or from the host's Python, which runs a
 * small script and prints its answer. The one-call HMAC and the id generator keep state per
 * thread, so their tests switch keys between calls, run several threads at once and fork
 * processes. The keyed HMAC object is instead shared between threads and must give the same answer
 * on repeated calls. Random output has no expected value, so only its length, form and lack of
 * repeats are checked.
 */
#include "vt/digest.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "python_oracle.hpp"

namespace {

using vt::digest::hmac_sha256_hex;
using vt::digest::sha256_hex;

// The host Python's standard output for `script`, final newline removed.
std::string python(const std::string& script) {
  // A failed Python run becomes an empty string, which cannot equal the digests or the UUID line
  // it is compared with, so the test fails instead of passing unchecked.
  std::string out = vt_test::run_python_program(VT_PYTHON, script).value_or("");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Sha256, Fips180Vectors) {
  struct Case { std::string in; const char* hex; };
  // Lengths 0, 3, 56, 112 and 1,000,000 bytes. Padding needs at least 9 bytes, so 56 + 9 = 65 no
  // longer fits one 64-byte block and takes a second.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
       "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.in), c.hex) << "input length " << c.in.size();
    EXPECT_EQ(vt::digest::to_hex(vt::digest::sha256(c.in)), c.hex);
  }
}

TEST(Sha256, EmbeddedNulBytesAreHashed) {
  // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
  // would end at "a" and both digests would match.
  const std::string with_nul("a\0b", 3);
  EXPECT_NE(sha256_hex(with_nul), sha256_hex("a"));
  // The doubled backslash leaves the escape for Python to read, so the program text itself holds
  // no NUL.
  EXPECT_EQ(sha256_hex(with_nul), python("import hashlib; print(hashlib.sha256(b'a\\x00b').hexdigest())"));
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case { std::string key; std::string data; const char* hex; };
  std::string key4;
  // Builds the 25-byte key 0x01, 0x02 up to 0x19.
  for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<char>(i));
  // Keys of 4, 20 and 25 bytes fit the 64-byte block and are zero-padded; those of 131 bytes
  // exceed it and are hashed first.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    EXPECT_EQ(hmac_sha256_hex(c.key, c.data), c.hex) << "case #" << n;
    EXPECT_EQ(vt::digest::to_hex(vt::digest::hmac_sha256(c.key, c.data)), c.hex) << "case #" << n;
    // One keyed object makes two MACs of the same data: the first call must leave the keyed state
    // as it was, or the second would differ.
    const vt::digest::HmacSha256 keyed(c.key);
    EXPECT_EQ(vt::digest::to_hex(keyed.mac(c.data)), c.hex) << "case #" << n;
    EXPECT_EQ(vt::digest::to_hex(keyed.mac(c.data)), c.hex) << "case #" << n << ", second call";
  }
}

// hmac_sha256 keeps each thread's last key keyed: only a key equal in full
// may reuse it. Keys that share a prefix, differ in one byte or share the
// first 64 bytes of a long (hashed) key, called in turns against Python.
TEST(HmacSha256, KeysInTurnMatchPython) {
  // Both are 65 bytes, one over the block size, and differ only in the last byte, so comparing
  // just the first block would take one for the other.
  const std::string long_a = std::string(64, 'L') + "a", long_b = std::string(64, 'L') + "b";
  // "key" stands at both ends, so each new round begins by repeating the last key with different
  // data. That covers reuse of a keyed state as well as replacement.
  const std::vector<std::string> keys = {"key", "ke", "kez", "", long_a, long_b, std::string(64, 'L'), "key"};
  std::vector<std::pair<std::string, std::string>> calls;  // key, data
  for (int round = 0; round < 3; ++round)
    for (const auto& k : keys) calls.emplace_back(k, "data " + std::to_string(round));
  // One script computes all 24 answers (3 rounds of 8 keys), so Python starts once. Keys travel as
  // hex, which also carries the empty key.
  std::string program = "import hmac, hashlib\n";
  for (const auto& [k, d] : calls)
    program += "print(hmac.new(bytes.fromhex('" + vt_test::hex(k) + "'), b'" + d + "', hashlib.sha256).hexdigest())\n";
  const auto out = vt_test::run_python_program(VT_PYTHON, program);
  ASSERT_TRUE(out.has_value());
  const auto expected = vt_test::lines_of(*out);
  // Stops here if a line is missing, since the loop below indexes both lists together.
  ASSERT_EQ(expected.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(hmac_sha256_hex(calls[i].first, calls[i].second), expected[i])
        << "call #" << i << ", key of " << calls[i].first.size() << " bytes";
}

TEST(HmacSha256, OneKeyedMacServesManyThreads) {
  const vt::digest::HmacSha256 shared("shared key");
  std::vector<std::string> data, expected;
  for (int i = 0; i < 40; ++i) {
    // Lengths run from 1 byte (i = 0) to 275 (39 * 7 + 2), so the messages span one block and
    // several.
    data.push_back(std::string(static_cast<std::size_t>(i * 7), 'x') + std::to_string(i));
    // Computed before the threads start; afterwards data and expected are only read, so they need
    // no lock.
    expected.push_back(hmac_sha256_hex("shared key", data.back()));
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread also makes one-call MACs under its own key in between,
      // so its own last-key state changes under the shared object's calls.
      const std::string own = "thread key " + std::to_string(t);
      // Taken from a keyed object, so the expected value does not depend on the last-key state
      // being tested.
      const std::string own_expected = vt::digest::to_hex(vt::digest::HmacSha256(own).mac("own"));
      for (int rep = 0; rep < 50; ++rep)
        for (std::size_t i = 0; i < data.size(); ++i) {
          if (vt::digest::to_hex(shared.mac(data[i])) != expected[i]) ++mismatches;
          if (hmac_sha256_hex(own, "own") != own_expected) ++mismatches;
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(HmacSha256, EmptyKeyMatchesPython) {
  for (const std::string data : {"", "payload", "x\x01\xff"}) {
    // Sent as hex because 0xff alone is not valid UTF-8 and could not stand in the script's
    // source.
    const std::string hex_in = vt::digest::to_hex(
        {reinterpret_cast<const unsigned char*>(data.data()), data.size()});
    const std::string expected = python(
        "import hmac, hashlib; print(hmac.new(b'', bytes.fromhex('" + hex_in +
        "'), hashlib.sha256).hexdigest())");
    // A failed Python run gives an empty string; stopping here tells that apart from a wrong MAC.
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(hmac_sha256_hex("", data), expected) << "data hex " << hex_in;
  }
  // An empty key must not fall back to some previous or default key.
  EXPECT_NE(hmac_sha256_hex("", "payload"), hmac_sha256_hex("k", "payload"));
  EXPECT_EQ(hmac_sha256_hex("k", "payload"), hmac_sha256_hex("k", "payload"));
}

TEST(ToHex, LowerCaseTwoDigitsPerByte) {
  // 0x00 and 0x0f show that leading zeros are kept: dropping them would shorten the text and make
  // it ambiguous.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(vt::digest::to_hex(bytes), "000fa0ff");
  EXPECT_EQ(vt::digest::to_hex({}), "");
}

TEST(RandomBytes, LengthAndVariety) {
  EXPECT_EQ(vt::digest::random_bytes(0), "");
  const std::string a = vt::digest::random_bytes(64);
  const std::string b = vt::digest::random_bytes(64);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  std::set<char> distinct(a.begin(), a.end());
  EXPECT_GT(distinct.size(), 16u);  // 64 random bytes with <= 16 distinct values: ~never
}

TEST(Uuid4, CanonicalFormVersionAndVariant) {
  // The third group must begin with 4, the version, and the fourth with 8, 9, a or b, the digits
  // whose top two bits are 10, the variant.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = vt::digest::uuid4();
    ASSERT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
  // Python parses it back to the same text with version 4 and the RFC 4122 variant.
  const std::string u = vt::digest::uuid4();
  EXPECT_EQ(python("import uuid; x = uuid.UUID('" + u + "'); print(str(x), x.version, x.variant == uuid.RFC_4122)"),
            u + " 4 True");
}

// Ids come from a per-thread buffer: a forked child must draw fresh bytes,
// never the rest of the buffer its parent goes on using; and threads never
// share one.
TEST(Uuid4, ForkedChildAndThreadsNeverRepeatIds) {
  constexpr int kEach = 300;  // more than one buffer's worth
  for (int round = 0; round < 3; ++round) {
    (void)vt::digest::uuid4();  // the parent's buffer is filled before the fork
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      // The child draws its ids before forking again, so the grandchild inherits a buffer that is
      // already in use.
      std::string out;
      for (int i = 0; i < kEach; ++i) out += vt::digest::uuid4() + "\n";
      // A grandchild too: its ids are its own. It writes first, whole.
      const pid_t grand = fork();
      if (grand == 0) {
        // Drops the inherited copy of the child's ids; otherwise they would be written twice and
        // reported as repeats.
        out.clear();
        for (int i = 0; i < kEach; ++i) out += vt::digest::uuid4() + "\n";
      } else if (grand < 0 || waitpid(grand, nullptr, 0) != grand) {
        // The child waits for the grandchild so that their lines do not mix in the pipe. Forked
        // processes leave through _exit, which skips the exit handlers and stdio flushing copied
        // from the test runner.
        _exit(3);
      }
      std::size_t off = 0;
      while (off < out.size()) {
        // write may take only part of the text, so the loop goes on from the offset reached.
        const ssize_t n = write(fds[1], out.data() + off, out.size() - off);
        if (n <= 0) _exit(2);
        off += static_cast<std::size_t>(n);
      }
      _exit(0);
    }
    // The parent must close its own write end, or read would never report the end of the data.
    close(fds[1]);
    std::vector<std::string> parent;
    for (int i = 0; i < kEach; ++i) parent.push_back(vt::digest::uuid4());
    std::string got;
    char buf[4096];
    // Drains the pipe before waiting for the child: waiting first could hang both sides if the
    // pipe filled up.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Starts from the parent's ids, so an insertion fails for an id shared with the parent as well
    // as for one repeated between child and grandchild.
    std::set<std::string> seen(parent.begin(), parent.end());
    std::size_t lines = 0;
    for (std::size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1, ++lines)
      EXPECT_TRUE(seen.insert(got.substr(at, nl - at)).second) << "repeated id " << got.substr(at, nl - at);
    // 300 lines from the child and 300 from the grandchild. A grandchild that failed shows up
    // here, as its exit status is not read.
    EXPECT_EQ(lines, 2u * kEach);
  }

  std::vector<std::vector<std::string>> per(8);
  std::vector<std::thread> threads;
  // Each thread appends to its own vector, so no lock is needed; the sets are merged after the
  // joins.
  for (auto& ids : per)
    threads.emplace_back([&ids] {
      for (int i = 0; i < kEach; ++i) ids.push_back(vt::digest::uuid4());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& ids : per) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), per.size() * kEach);
}

TEST(ConstantTimeEqual, Cases) {
  struct Case { std::string a, b; bool eq; };
  // The strings with a NUL have explicit lengths: "a\0b" and "a\0c" differ only after the NUL,
  // where a C string comparison would already have stopped.
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"", "a", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vt::digest::constant_time_equal(c.a, c.b), c.eq) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

}  // namespace
