#include "core/crypto/tokenization.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "vt/digest.hpp"
#include "vt/errors.hpp"
#include "vt/pytext.hpp"

namespace vt::crypto::tokenization {
namespace {

constexpr std::size_t kBlock = 64;  // SHA-256 block size

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Tokens are made one short value at a time, where OpenSSL's per-call HMAC
// set-up (fetching the MAC and the digest) costs several times the hashing.
// So HMAC is written out over SHA-256 (RFC 2104): the digest is fetched once
// and each thread reuses one digest context.
const EVP_MD* sha256_impl() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) throw vt::RuntimeError("OpenSSL SHA-256 fetch failed");
  return md;
}

EVP_MD_CTX* thread_ctx() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) throw vt::RuntimeError("OpenSSL digest context allocation failed");
  return ctx.get();
}

void digest_parts(EVP_MD_CTX* ctx, std::string_view a, std::string_view b, unsigned char* out) {
  unsigned int len = 0;
  if (EVP_DigestInit_ex2(ctx, sha256_impl(), nullptr) != 1 || EVP_DigestUpdate(ctx, a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx, b.data(), b.size()) != 1 || EVP_DigestFinal_ex(ctx, out, &len) != 1 || len != 32)
    throw vt::RuntimeError("OpenSSL SHA-256 failed");
}

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view data) {
  EVP_MD_CTX* ctx = thread_ctx();
  std::array<unsigned char, kBlock> k{};  // the key, zero-padded to a block
  if (key.size() > kBlock)
    digest_parts(ctx, key, {}, k.data());
  else
    std::copy(key.begin(), key.end(), k.begin());
  std::array<char, kBlock> pad{};
  std::array<unsigned char, 32> inner{}, out{};
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<char>(k[i] ^ 0x36);
  digest_parts(ctx, {pad.data(), kBlock}, data, inner.data());
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<char>(k[i] ^ 0x5c);
  digest_parts(ctx, {pad.data(), kBlock}, {reinterpret_cast<const char*>(inner.data()), inner.size()}, out.data());
  OPENSSL_cleanse(k.data(), k.size());
  OPENSSL_cleanse(pad.data(), pad.size());
  OPENSSL_cleanse(inner.data(), inner.size());
  return out;
}

}  // namespace

std::string tokenize(std::string_view value, std::string_view key, std::int64_t length) {
  if (length < kMinLength || length > kMaxLength)
    throw vt::ValueError("token length must be between 8 and 64 hex chars");
  std::string hex = vt::digest::to_hex(hmac_sha256(key, value));
  hex.resize(static_cast<std::size_t>(length));
  return hex;
}

bool verify(std::string_view value, std::string_view token, std::string_view key) {
  const std::string expected = tokenize(value, key, static_cast<std::int64_t>(vt::text::cp_len(token)));
  for (unsigned char c : token)
    if (c >= 0x80) throw vt::TypeError("comparing strings with non-ASCII characters is not supported");
  return vt::digest::constant_time_equal(expected, token);
}

}  // namespace vt::crypto::tokenization
