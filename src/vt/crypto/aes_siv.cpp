#include "vt/crypto/aes_siv.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vt::crypto {

InvalidTag::~InvalidTag() = default;

namespace aes_siv {
namespace {

using Block = std::array<unsigned char, kTagBytes>;

struct Free {
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
  void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, Free>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

EVP_MAC* cmac_algorithm() {
  static std::unique_ptr<EVP_MAC, Free> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
  if (!mac) throw vt::RuntimeError("AES-CMAC is not available in this OpenSSL");
  return mac.get();
}

EVP_CIPHER* ctr_cipher(std::size_t half) {
  static std::unique_ptr<EVP_CIPHER, Free> c128(EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr));
  static std::unique_ptr<EVP_CIPHER, Free> c192(EVP_CIPHER_fetch(nullptr, "AES-192-CTR", nullptr));
  static std::unique_ptr<EVP_CIPHER, Free> c256(EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr));
  EVP_CIPHER* c = half == 16 ? c128.get() : half == 24 ? c192.get() : c256.get();
  if (!c) throw vt::RuntimeError("AES-CTR is not available in this OpenSSL");
  return c;
}

std::size_t half_key(std::string_view key) {
  if (key.size() != 32 && key.size() != 48 && key.size() != 64)
    throw vt::ValueError("AES-SIV key must be 32, 48, or 64 bytes");
  return key.size() / 2;
}

// A CMAC context keyed once with the S2V key; each MAC runs on a copy.
class Cmac {
 public:
  explicit Cmac(std::string_view key) : keyed_(EVP_MAC_CTX_new(cmac_algorithm())) {
    if (!keyed_) throw vt::RuntimeError("AES-CMAC context allocation failed");
    char cipher[16];
    std::snprintf(cipher, sizeof cipher, "AES-%zu-CBC", key.size() * 8);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(keyed_.get(), bytes(key), key.size(), params) != 1)
      throw vt::RuntimeError("AES-CMAC initialisation failed");
  }

  MacCtx start() const {
    MacCtx ctx(EVP_MAC_CTX_dup(keyed_.get()));
    if (!ctx) throw vt::RuntimeError("AES-CMAC context copy failed");
    return ctx;
  }

  static void update(EVP_MAC_CTX* ctx, const unsigned char* data, std::size_t n) {
    if (n != 0 && EVP_MAC_update(ctx, data, n) != 1) throw vt::RuntimeError("AES-CMAC update failed");
  }

  static Block finish(EVP_MAC_CTX* ctx) {
    Block out{};
    std::size_t len = 0;
    if (EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != out.size())
      throw vt::RuntimeError("AES-CMAC finalisation failed");
    return out;
  }

  Block mac(const unsigned char* data, std::size_t n) const {
    MacCtx ctx = start();
    update(ctx.get(), data, n);
    return finish(ctx.get());
  }

 private:
  MacCtx keyed_;
};

// Doubling in GF(2^128) with the polynomial x^128 + x^7 + x^2 + x + 1.
Block dbl(const Block& in) {
  Block out{};
  const unsigned char carry = in[0] >> 7;
  for (std::size_t i = 0; i < in.size(); ++i) {
    out[i] = static_cast<unsigned char>(in[i] << 1);
    if (i + 1 < in.size()) out[i] |= in[i + 1] >> 7;
  }
  out[15] ^= static_cast<unsigned char>(0x87 * carry);
  return out;
}

void xor_into(Block& acc, const Block& b) {
  for (std::size_t i = 0; i < acc.size(); ++i) acc[i] ^= b[i];
}

Block s2v(const Cmac& cmac, const std::vector<std::string>& ad, std::string_view last) {
  const Block zero{};
  Block d = cmac.mac(zero.data(), zero.size());
  for (const std::string& s : ad) {
    d = dbl(d);
    xor_into(d, cmac.mac(bytes(s), s.size()));
  }
  if (last.size() >= kTagBytes) {
    // T = Sn xorend D, streamed so the plaintext is never copied.
    const std::size_t head = last.size() - kTagBytes;
    Block tail{};
    std::memcpy(tail.data(), last.data() + head, kTagBytes);
    xor_into(tail, d);
    MacCtx ctx = cmac.start();
    Cmac::update(ctx.get(), bytes(last), head);
    Cmac::update(ctx.get(), tail.data(), tail.size());
    Block v = Cmac::finish(ctx.get());
    OPENSSL_cleanse(tail.data(), tail.size());
    return v;
  }
  Block t = dbl(d);
  Block padded{};
  std::memcpy(padded.data(), last.data(), last.size());
  padded[last.size()] = 0x80;
  xor_into(t, padded);
  Block v = cmac.mac(t.data(), t.size());
  OPENSSL_cleanse(padded.data(), padded.size());
  OPENSSL_cleanse(t.data(), t.size());
  return v;
}

// AES-CTR keyed with the second half, counter = V with bits 63 and 31 cleared.
void ctr(std::string_view key, const Block& v, const unsigned char* in, std::size_t n,
         unsigned char* out) {
  if (n == 0) return;
  Block q = v;
  q[8] &= 0x7f;
  q[12] &= 0x7f;
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw vt::RuntimeError("AES-CTR context allocation failed");
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx.get(), ctr_cipher(key.size()), bytes(key), q.data(), nullptr) != 1)
    throw vt::RuntimeError("AES-CTR initialisation failed");
  // EVP_EncryptUpdate takes an int length; feed large inputs in pieces.
  constexpr std::size_t kChunk = 1u << 30;
  for (std::size_t off = 0; off < n; off += kChunk) {
    const std::size_t piece = std::min(kChunk, n - off);
    if (EVP_EncryptUpdate(ctx.get(), out + off, &len, in + off, static_cast<int>(piece)) != 1)
      throw vt::RuntimeError("AES-CTR encryption failed");
  }
}

void check_ad(const std::vector<std::string>& ad) {
  if (ad.size() > kMaxAssociatedData)
    throw vt::ValueError("AES-SIV accepts at most 126 associated data items");
}

}  // namespace

std::string encrypt(std::string_view key, std::string_view plaintext,
                    const std::vector<std::string>& associated_data) {
  const std::size_t half = half_key(key);
  check_ad(associated_data);
  const Cmac cmac(key.substr(0, half));
  const Block v = s2v(cmac, associated_data, plaintext);

  std::string out(kTagBytes + plaintext.size(), '\0');
  std::memcpy(out.data(), v.data(), kTagBytes);
  ctr(key.substr(half), v, bytes(plaintext), plaintext.size(),
      reinterpret_cast<unsigned char*>(out.data()) + kTagBytes);
  return out;
}

std::string decrypt(std::string_view key, std::string_view sealed,
                    const std::vector<std::string>& associated_data) {
  const std::size_t half = half_key(key);
  check_ad(associated_data);
  if (sealed.size() < kTagBytes) throw InvalidTag("AES-SIV authentication failed");

  Block v{};
  std::memcpy(v.data(), sealed.data(), kTagBytes);
  std::string plaintext(sealed.size() - kTagBytes, '\0');
  ctr(key.substr(half), v, bytes(sealed) + kTagBytes, plaintext.size(),
      reinterpret_cast<unsigned char*>(plaintext.data()));

  const Cmac cmac(key.substr(0, half));
  const Block t = s2v(cmac, associated_data, plaintext);
  if (CRYPTO_memcmp(t.data(), v.data(), kTagBytes) != 0) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    throw InvalidTag("AES-SIV authentication failed");
  }
  return plaintext;
}

}  // namespace aes_siv
}  // namespace vt::crypto
