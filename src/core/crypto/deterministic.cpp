#include "core/crypto/deterministic.hpp"

#include <openssl/crypto.h>

#include <array>
#include <vector>

#include "vt/crypto/aes_siv.hpp"
#include "vt/errors.hpp"
#include "vt/pytext.hpp"

namespace vt::crypto {
namespace {

// RFC 4648 URL-safe base64 with "=" padding. The decoder is strict: only the
// URL-safe alphabet, a length that is a multiple of 4, "=" only as padding.
namespace b64url {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<signed char, 256> decode_table() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr auto kDecode = decode_table();

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest != 0) {
    const unsigned v = p[i] << 16 | (rest == 2 ? p[i + 1] << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string decode(std::string_view text) {
  if (text.size() % 4 != 0) throw vt::ValueError("Incorrect padding");
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::size_t body = text.size() - pad;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const int v = kDecode[static_cast<unsigned char>(text[i])];
    if (v < 0) throw vt::ValueError("token is not URL-safe base64");
    acc = (acc << 6 | static_cast<unsigned>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  return out;
}

}  // namespace b64url
}  // namespace

DeterministicCipher::DeterministicCipher(std::string_view key) {
  if (key.size() != 32 && key.size() != 48 && key.size() != 64)
    throw vt::ValueError("AES-SIV key must be 32, 48, or 64 bytes");
  key_.assign(key);
}

DeterministicCipher::~DeterministicCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string DeterministicCipher::encrypt(std::string_view plaintext, std::string_view context) const {
  if (!vt::text::is_valid_utf8(plaintext)) throw vt::ValueError("plaintext is not valid UTF-8");
  return b64url::encode(aes_siv::encrypt(key_, plaintext, {std::string(context)}));
}

std::string DeterministicCipher::decrypt(std::string_view token, std::string_view context) const {
  for (unsigned char c : token)
    if (c >= 0x80) throw vt::ValueError("token is not ASCII");
  std::string plaintext = aes_siv::decrypt(key_, b64url::decode(token), {std::string(context)});
  if (!vt::text::is_valid_utf8(plaintext)) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    throw vt::ValueError("decrypted value is not valid UTF-8");
  }
  return plaintext;
}

}  // namespace vt::crypto
