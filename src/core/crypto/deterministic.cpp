#include "core/crypto/deterministic.hpp"

#include <openssl/crypto.h>

#include "vt/base64.hpp"
#include "vt/errors.hpp"
#include "vt/pytext.hpp"

namespace vt::crypto {
namespace {

using vt::base64::Alphabet;

// Tokens are URL-safe base64 with "=" padding. Only that alphabet is taken;
// spare bits under the padding are ignored, as Python's decoder does.
std::string decode_token(std::string_view token) {
  if (token.size() % 4 != 0) throw vt::ValueError("Incorrect padding");
  try {
    return vt::base64::decode_strict(token, Alphabet::url_safe, vt::base64::SpareBits::ignored);
  } catch (const vt::ValueError&) {
    throw vt::ValueError("token is not URL-safe base64");
  }
}

}  // namespace

DeterministicCipher::DeterministicCipher(std::string_view key) : siv_(key) {}

// Text may hold lone surrogates in their three-byte form, as the privacy
// lanes carry a Python str: such a value is sealed and comes back as it was.
// (A Python caller's str is encoded at the binding, which raises Python's
// UnicodeEncodeError for a lone surrogate, as str.encode does.)
std::string DeterministicCipher::encrypt(std::string_view plaintext, std::string_view context) const {
  if (!vt::text::is_python_utf8(plaintext)) throw vt::ValueError("plaintext is not valid UTF-8");
  return vt::base64::encode(siv_.encrypt(plaintext, {&context, 1}), Alphabet::url_safe);
}

std::string DeterministicCipher::decrypt(std::string_view token, std::string_view context) const {
  for (unsigned char c : token)
    if (c >= 0x80) throw vt::ValueError("token is not ASCII");
  std::string plaintext = siv_.decrypt(decode_token(token), {&context, 1});
  if (!vt::text::is_python_utf8(plaintext)) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    throw vt::ValueError("decrypted value is not valid UTF-8");
  }
  return plaintext;
}

}  // namespace vt::crypto
