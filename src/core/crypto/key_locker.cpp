/*
 * Turns one master secret into a bundle of five keys, with one HKDF call per key, each under its
 * own label. random() and from_env() both end in from_master(): the first draws the master, the
 * second decodes it from hexadecimal text and falls back to random() when the setting is blank.
 * The master is overwritten once the keys exist, and each bundle overwrites its own fields when
 * destroyed.
 */
#include "core/crypto/key_locker.hpp"

#include <openssl/crypto.h>

#include <utility>

#include "vt/crypto/hkdf.hpp"
#include "vt/digest.hpp"
#include "vt/env.hpp"
#include "vt/errors.hpp"
#include "vt/pytext.hpp"

namespace vt::crypto {
namespace {

// The label is the HKDF info and the length the number of bytes taken. HKDF does not mix the
// length into its output, so two slots with the same label would share their leading bytes: labels
// must stay distinct. Changing a label gives a different key for the same master.
struct Slot {
  std::string_view label;
  std::size_t length;
};
constexpr Slot kRoot{"vt-pp/root", 32};
constexpr Slot kSiv{"vt-pp/siv", 64};
constexpr Slot kHmac{"vt-pp/hmac", 32};
constexpr Slot kFormatKey{"vt-pp/format_cipher", 32};
constexpr Slot kFormatTweak{"vt-pp/format_cipher-tweak", 7};

// OPENSSL_cleanse is used because a plain memset on a string about to die may be optimised away.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// Python's bytes.fromhex whitespace: ASCII space, \t, \n, \v, \f, \r.
bool hex_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ClientKeyLocker::ClientKeyLocker(std::string root_key, std::string siv_key, std::string hmac_key,
                                 std::string format_cipher_key, std::string format_cipher_tweak)
    : root_key_(std::move(root_key)),
      siv_key_(std::move(siv_key)),
      hmac_key_(std::move(hmac_key)),
      format_cipher_key_(std::move(format_cipher_key)),
      format_cipher_tweak_(std::move(format_cipher_tweak)) {}

ClientKeyLocker::~ClientKeyLocker() {
  wipe(root_key_);
  wipe(siv_key_);
  wipe(hmac_key_);
  wipe(format_cipher_key_);
  wipe(format_cipher_tweak_);
}

ClientKeyLocker ClientKeyLocker::from_master(std::string_view master) {
  if (master.size() < kMinMasterBytes) throw vt::ValueError("master secret must be at least 16 bytes");
  using key_locker::derive;
  return ClientKeyLocker(derive(master, kRoot.label, kRoot.length), derive(master, kSiv.label, kSiv.length),
                         derive(master, kHmac.label, kHmac.length),
                         derive(master, kFormatKey.label, kFormatKey.length),
                         derive(master, kFormatTweak.label, kFormatTweak.length));
}

ClientKeyLocker ClientKeyLocker::random() {
  std::string master = vt::digest::random_bytes(32);
  ClientKeyLocker keys = from_master(master);
  wipe(master);
  return keys;
}

ClientKeyLocker ClientKeyLocker::from_env(std::string_view var) {
  // An unset variable becomes "" here, so unset, empty and whitespace-only all take the same
  // branch below.
  std::string text = vt::text::strip(vt::env::get(std::string(var)).value_or(""));
  if (text.empty()) return random();
  std::string master;
  try {
    master = key_locker::from_hex(text);
  } catch (const vt::ValueError& e) {
    // The decoder's words alone do not say which setting is wrong, nor what it takes.
    wipe(text);
    // e.what() holds only a position, so no character of the setting reaches the message.
    throw vt::ValueError(std::string(var) +
                         " must hold the master key as hexadecimal digits (64 for a 32-byte key, as "
                         "secrets.token_hex(32) prints), not a passphrase: " + e.what());
  }
  wipe(text);
  // Valid hex can still be too short: 30 digits decode to 15 bytes and from_master throws. The
  // master is wiped on that path too, and the bare throw keeps the original exception.
  try {
    ClientKeyLocker keys = from_master(master);
    wipe(master);
    return keys;
  } catch (...) {
    wipe(master);
    throw;
  }
}

bool ClientKeyLocker::operator==(const ClientKeyLocker& o) const {
  return root_key_ == o.root_key_ && siv_key_ == o.siv_key_ && hmac_key_ == o.hmac_key_ &&
         format_cipher_key_ == o.format_cipher_key_ && format_cipher_tweak_ == o.format_cipher_tweak_;
}

std::size_t ClientKeyLocker::hash() const {
  // A digest of all five fields, each length-prefixed so field boundaries count.
  std::string buf;
  // These are the same five fields that operator== compares, so equal bundles hash alike; a new
  // field belongs in both, and in the destructor.
  for (const std::string* f : {&root_key_, &siv_key_, &hmac_key_, &format_cipher_key_, &format_cipher_tweak_}) {
    const std::size_t n = f->size();
    buf.append(reinterpret_cast<const char*>(&n), sizeof n);
    buf += *f;
  }
  const auto d = vt::digest::sha256(buf);
  wipe(buf);
  std::size_t h = 0;
  for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | d[i];
  return h;
}

namespace key_locker {

std::string derive(std::string_view master, std::string_view label, std::size_t length) {
  return hkdf_sha256(master, {}, label, length);
}

std::string from_hex(std::string_view text) {
  std::string out;
  // Each output byte needs two digits, so this capacity is enough and push_back never reallocates,
  // which would leave key bytes behind in a freed buffer.
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  std::size_t cp = 0;  // position in code points, as Python reports it
  auto fail = [&]() -> std::string {
    wipe(out);
    throw vt::ValueError("non-hexadecimal number found in fromhex() arg at position " + std::to_string(cp));
  };
  auto advance = [&]() {
    // Step over one UTF-8 sequence so positions count code points.
    const auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++cp;
  };
  while (i < text.size()) {
    if (hex_space(static_cast<unsigned char>(text[i]))) {
      advance();
      continue;
    }
    const int hi = hex_value(static_cast<unsigned char>(text[i]));
    if (hi < 0) return fail();
    advance();
    // Whitespace is not skipped inside a pair: "a b" fails at position 1. A missing last digit
    // counts as -1, so "abc" fails at position 3, the end of the text.
    const int lo = i < text.size() ? hex_value(static_cast<unsigned char>(text[i])) : -1;
    if (lo < 0) return fail();
    advance();
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace key_locker
}  // namespace vt::crypto
