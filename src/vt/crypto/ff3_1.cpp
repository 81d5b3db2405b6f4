#include "vt/crypto/ff3_1.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "vt/errors.hpp"

namespace vt::crypto {
namespace {

using u128 = unsigned __int128;
using Block = std::array<unsigned char, 16>;

constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr int kRounds = 8;

struct Free {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Free>;

u128 pow_u128(unsigned radix, std::size_t e) {
  u128 r = 1;
  for (std::size_t i = 0; i < e; ++i) r *= radix;
  return r;
}

}  // namespace

struct Ff3Cipher::Impl {
  CipherCtx keyed;            // AES-ECB under the reversed key
  std::array<unsigned char, 4> tl{};
  std::array<unsigned char, 4> tr{};
  std::array<signed char, 256> digit{};  // character -> numeral, -1 outside the alphabet
};

Ff3Cipher::Ff3Cipher(std::string_view key, std::string_view tweak, unsigned radix)
    : impl_(std::make_unique<Impl>()), radix_(radix) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    throw vt::ValueError("FF3-1 key must be 16, 24, or 32 bytes");
  if (tweak.size() != 7 && tweak.size() != 8)
    throw vt::ValueError("FF3-1 tweak must be 7 bytes (56 bits) or 8 bytes (64 bits)");
  if (radix < 2 || radix > kAlphabet.size()) throw vt::ValueError("FF3-1 radix must be 2 to 36");

  min_len_ = 1;
  while (pow_u128(radix, min_len_) < 1000000) ++min_len_;
  const u128 limit = u128{1} << 96;
  std::size_t half = 0;
  while (pow_u128(radix, half + 1) <= limit) ++half;
  max_len_ = 2 * half;

  const auto* t = reinterpret_cast<const unsigned char*>(tweak.data());
  if (tweak.size() == 8) {
    std::copy(t, t + 4, impl_->tl.begin());
    std::copy(t + 4, t + 8, impl_->tr.begin());
  } else {
    // TL = T[0..27] || 0000, TR = T[32..55] || T[28..31] || 0000.
    impl_->tl = {t[0], t[1], t[2], static_cast<unsigned char>(t[3] & 0xF0)};
    impl_->tr = {t[4], t[5], t[6], static_cast<unsigned char>((t[3] & 0x0F) << 4)};
  }

  impl_->digit.fill(-1);
  for (unsigned i = 0; i < radix; ++i)
    impl_->digit[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);

  std::array<unsigned char, 32> reversed{};
  std::reverse_copy(key.begin(), key.end(), reinterpret_cast<char*>(reversed.data()));
  const EVP_CIPHER* aes = key.size() == 16   ? EVP_aes_128_ecb()
                          : key.size() == 24 ? EVP_aes_192_ecb()
                                             : EVP_aes_256_ecb();
  impl_->keyed.reset(EVP_CIPHER_CTX_new());
  const bool ok = impl_->keyed &&
                  EVP_EncryptInit_ex2(impl_->keyed.get(), aes, reversed.data(), nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(impl_->keyed.get(), 0) == 1;
  OPENSSL_cleanse(reversed.data(), reversed.size());
  if (!ok) throw vt::RuntimeError("FF3-1 AES initialisation failed");
}

Ff3Cipher::~Ff3Cipher() = default;
Ff3Cipher::Ff3Cipher(Ff3Cipher&&) noexcept = default;
Ff3Cipher& Ff3Cipher::operator=(Ff3Cipher&&) noexcept = default;

namespace {

// NUM_radix(REV(x)): the last numeral is the most significant.
u128 num_rev(const std::array<signed char, 256>& digit, unsigned radix, std::string_view x) {
  u128 n = 0;
  for (auto it = x.rbegin(); it != x.rend(); ++it) n = n * radix + digit[static_cast<unsigned char>(*it)];
  return n;
}

// REV(STR^m_radix(n)), written into out[0..m).
void str_rev(u128 n, unsigned radix, std::size_t m, char* out) {
  for (std::size_t i = 0; i < m; ++i) {
    out[i] = kAlphabet[static_cast<std::size_t>(n % radix)];
    n /= radix;
  }
}

// y = NUM(REVB(CIPH(REVB(W xor [i]^4 || [num]^12)))).
u128 round_value(EVP_CIPHER_CTX* ctx, const std::array<unsigned char, 4>& w, int i, u128 num) {
  Block p{};
  std::copy(w.begin(), w.end(), p.begin());
  p[3] ^= static_cast<unsigned char>(i);
  for (int b = 15; b >= 4; --b, num >>= 8) p[b] = static_cast<unsigned char>(num);
  std::reverse(p.begin(), p.end());

  Block s{};
  int len = 0;
  if (EVP_EncryptUpdate(ctx, s.data(), &len, p.data(), static_cast<int>(p.size())) != 1 || len != 16)
    throw vt::RuntimeError("FF3-1 AES encryption failed");

  u128 y = 0;
  for (int b = 15; b >= 0; --b) y = (y << 8) | s[b];  // NUM of the byte-reversed block
  OPENSSL_cleanse(s.data(), s.size());
  OPENSSL_cleanse(p.data(), p.size());
  return y;
}

}  // namespace

std::string Ff3Cipher::encrypt(std::string_view plaintext) const { return run(plaintext, true); }
std::string Ff3Cipher::decrypt(std::string_view ciphertext) const { return run(ciphertext, false); }

std::string Ff3Cipher::run(std::string_view input, bool forward) const {
  const std::size_t n = input.size();
  if (n < min_len_ || n > max_len_)
    throw vt::ValueError("FF3-1 input length must be " + std::to_string(min_len_) + " to " +
                         std::to_string(max_len_) + " characters for radix " + std::to_string(radix_));
  for (char ch : input)
    if (impl_->digit[static_cast<unsigned char>(ch)] < 0)
      throw vt::ValueError("FF3-1 input holds a character outside the radix-" + std::to_string(radix_) +
                           " alphabet");

  const std::size_t u = (n + 1) / 2;
  const std::size_t v = n - u;
  const u128 mod_u = pow_u128(radix_, u);
  const u128 mod_v = pow_u128(radix_, v);

  // A private copy of the keyed context: the shared one is never written,
  // so one cipher serves concurrent callers.
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CIPHER_CTX_copy(ctx.get(), impl_->keyed.get()) != 1)
    throw vt::RuntimeError("FF3-1 AES set-up failed");

  std::string a(input.substr(0, u));
  std::string b(input.substr(u));
  for (int step = 0; step < kRounds; ++step) {
    const int i = forward ? step : kRounds - 1 - step;
    const bool even = i % 2 == 0;
    const std::size_t m = even ? u : v;
    const u128 mod = even ? mod_u : mod_v;
    const auto& w = even ? impl_->tr : impl_->tl;
    if (forward) {
      const u128 y = round_value(ctx.get(), w, i, num_rev(impl_->digit, radix_, b)) % mod;
      const u128 c = (num_rev(impl_->digit, radix_, a) + y) % mod;
      std::string next(m, '0');
      str_rev(c, radix_, m, next.data());
      a = std::move(b);
      b = std::move(next);
    } else {
      const u128 y = round_value(ctx.get(), w, i, num_rev(impl_->digit, radix_, a)) % mod;
      const u128 c = (num_rev(impl_->digit, radix_, b) + mod - y) % mod;
      std::string next(m, '0');
      str_rev(c, radix_, m, next.data());
      b = std::move(a);
      a = std::move(next);
    }
  }
  return a + b;
}

}  // namespace vt::crypto
