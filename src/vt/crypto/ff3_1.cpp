#include "vt/crypto/ff3_1.hpp"
#include "vt/crypto/thread_slots.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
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

// Constant-time numeral arithmetic. The values here derive from the
// plaintext, so nothing branches on them, indexes memory with them or divides
// them with the variable-time 128-bit division of the runtime library: each
// operation does the same steps for every value. Moduli, radix and lengths
// are public.

// Keeps the compiler from turning masks back into branches.
inline u128 opaque(u128 x) {
  __asm__("" : "+r"(x));
  return x;
}

// All ones when bit 127 of x is set, else zero.
inline u128 top_mask(u128 x) { return opaque(u128{0} - (x >> 127)); }

// x - m when x >= m, else x (both below 2^127).
inline u128 reduce_once(u128 x, u128 m) {
  const u128 d = x - m;
  const u128 borrow = top_mask(d);
  return (x & borrow) | (d & ~borrow);
}

// x mod m for any 128-bit x and m in [1, 2^126): restoring division, one
// conditional subtraction per bit of x.
inline u128 ct_mod(u128 x, u128 m) {
  u128 r = 0;
  for (int bit = 127; bit >= 0; --bit) r = reduce_once((r << 1) | ((x >> bit) & 1), m);
  return r;
}

// A public modulus, with its reciprocal when it is below 2^32.
struct Modulus {
  explicit Modulus(u128 m) : m(m), small(m >> 32 == 0), inverse(small ? ~std::uint64_t{0} / static_cast<std::uint64_t>(m) : 0) {}
  u128 m;
  bool small;
  std::uint64_t inverse;  // floor((2^64 - 1) / m)
};

inline std::uint64_t opaque64(std::uint64_t x) {
  __asm__("" : "+r"(x));
  return x;
}

// x - m when x >= m, else x (both below 2^63).
inline std::uint64_t reduce_once64(std::uint64_t x, std::uint64_t m) {
  const std::uint64_t d = x - m;
  const std::uint64_t borrow = opaque64(std::uint64_t{0} - (d >> 63));
  return (x & borrow) | (d & ~borrow);
}

// x mod m. Below 2^32, m reduces x 32 bits at a time: the reciprocal's
// quotient falls short of the true one by at most 2, so two conditional
// subtractions finish each step; the same steps for every x.
inline u128 ct_mod(u128 x, const Modulus& mod) {
  if (!mod.small) return ct_mod(x, mod.m);
  const auto m = static_cast<std::uint64_t>(mod.m);
  std::uint64_t r = 0;
  for (int limb = 3; limb >= 0; --limb) {
    const std::uint64_t n = (r << 32) | static_cast<std::uint32_t>(x >> (32 * limb));
    const auto q = static_cast<std::uint64_t>((static_cast<u128>(n) * mod.inverse) >> 64);
    r = reduce_once64(reduce_once64(n - q * m, m), m);
  }
  return r;
}

// Division by a public radix through its reciprocal: for n below 2^40 and
// d in [2, 36], the high word of n * (floor(2^64 / d) + 1) is exactly n / d
// (the error term stays below 1/d), so no divide instruction meets n.
struct Divider {
  explicit Divider(unsigned d) : d(d), inverse(static_cast<std::uint64_t>(~std::uint64_t{0} / d) + 1) {}
  unsigned d;
  std::uint64_t inverse;
};

// x / d into x, and x mod d returned, for x below 2^(32 * limbs): `limbs`
// fixed 32-bit steps for any such x. The caller derives `limbs` from a public
// bound on x (the modulus), never from x.
inline unsigned ct_divmod(u128& x, const Divider& div, int limbs) {
  u128 q = 0;
  std::uint64_t r = 0;
  for (int limb = limbs - 1; limb >= 0; --limb) {
    const std::uint64_t n = (r << 32) | static_cast<std::uint32_t>(x >> (32 * limb));
    const auto digit = static_cast<std::uint64_t>((static_cast<u128>(n) * div.inverse) >> 64);
    r = n - digit * div.d;
    q = (q << 32) | digit;
  }
  x = q;
  return static_cast<unsigned>(r);
}

// All ones (32 bits) when a < b, for a and b below 2^31.
inline std::uint32_t lt_mask(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint32_t>(0) - ((a - b) >> 31);
}

// The numeral of an alphabet character; `valid` is cleared when the
// character is outside the radix's alphabet. No table look-up.
inline std::uint32_t digit_of(unsigned char ch, unsigned radix, std::uint32_t& valid) {
  const std::uint32_t c = ch;
  const std::uint32_t d0 = (c - '0') & 0xFF, da = (c - 'a') & 0xFF;
  const std::uint32_t is_digit = lt_mask(d0, 10), is_letter = lt_mask(da, 26);
  const std::uint32_t value = (d0 & is_digit) | ((da + 10) & is_letter);
  valid &= (is_digit | is_letter) & lt_mask(value, radix);
  return value & (is_digit | is_letter);
}

// The alphabet character of a numeral below 36: '0' + v, or 'a' + v - 10.
inline char char_of(std::uint32_t v) {
  const std::uint32_t letter = ~lt_mask(v, 10);
  return static_cast<char>('0' + v + (('a' - '0' - 10) & letter));
}

// Each thread's working copies of the last few keyed contexts it used: ECB
// keeps nothing of one call for the next, and a copy is freed on any error.
using ThreadCopies = vt::crypto::ThreadSlots<CipherCtx>;

ThreadCopies& thread_copies() {
  thread_local ThreadCopies copies;
  return copies;
}

}  // namespace

struct Ff3Cipher::Impl {
  std::uint64_t id = vt::crypto::next_slot_id();
  CipherCtx keyed;            // AES-ECB under the reversed key
  std::array<unsigned char, 4> tl{};
  std::array<unsigned char, 4> tr{};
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

// NUM_radix(REV(x)) of alphabet text already checked: the last numeral is
// the most significant. A multiplication by the public radix and an addition
// per numeral, whatever the numerals are.
u128 num_rev(unsigned radix, std::string_view x) {
  u128 n = 0;
  std::uint32_t valid = ~0u;
  for (auto it = x.rbegin(); it != x.rend(); ++it) n = n * radix + digit_of(static_cast<unsigned char>(*it), radix, valid);
  return n;
}

// 32-bit limbs that hold every value below the public modulus m.
int limbs_below(u128 m) {
  int limbs = 1;
  while (limbs < 4 && ((m - 1) >> (32 * limbs)) != 0) ++limbs;
  return limbs;
}

// REV(STR^m_radix(n)), written into out[0..m); n below 2^(32 * limbs).
void str_rev(u128 n, const Divider& radix, std::size_t m, int limbs, char* out) {
  for (std::size_t i = 0; i < m; ++i) out[i] = char_of(ct_divmod(n, radix, limbs));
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
  // Every character is looked at before the answer: the time does not tell which one was wrong.
  std::uint32_t valid = ~0u;
  for (char ch : input) digit_of(static_cast<unsigned char>(ch), radix_, valid);
  if (valid != ~0u)
      throw vt::ValueError("FF3-1 input holds a character outside the radix-" + std::to_string(radix_) +
                           " alphabet");

  const std::size_t u = (n + 1) / 2;
  const std::size_t v = n - u;
  const Modulus mod_u(pow_u128(radix_, u));
  const Modulus mod_v(pow_u128(radix_, v));
  const Divider by_radix(radix_);
  const int limbs_u = limbs_below(mod_u.m);
  const int limbs_v = limbs_below(mod_v.m);

  // A private copy of the keyed context: the shared one is never written,
  // so one cipher serves concurrent callers. Kept by the thread for its next
  // call; an error frees it instead.
  CipherCtx ctx = thread_copies().take(impl_->id);
  if (!ctx) {
    ctx.reset(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CIPHER_CTX_copy(ctx.get(), impl_->keyed.get()) != 1)
      throw vt::RuntimeError("FF3-1 AES set-up failed");
  }

  std::string a(input.substr(0, u));
  std::string b(input.substr(u));
  for (int step = 0; step < kRounds; ++step) {
    const int i = forward ? step : kRounds - 1 - step;
    const bool even = i % 2 == 0;
    const std::size_t m = even ? u : v;
    const Modulus& modulus = even ? mod_u : mod_v;
    const u128 mod = modulus.m;
    const auto& w = even ? impl_->tr : impl_->tl;
    if (forward) {
      const u128 y = ct_mod(round_value(ctx.get(), w, i, num_rev(radix_, b)), modulus);
      const u128 c = reduce_once(num_rev(radix_, a) + y, mod);
      std::string next(m, '0');
      str_rev(c, by_radix, m, even ? limbs_u : limbs_v, next.data());
      a = std::move(b);
      b = std::move(next);
    } else {
      const u128 y = ct_mod(round_value(ctx.get(), w, i, num_rev(radix_, a)), modulus);
      const u128 c = reduce_once(num_rev(radix_, b) + mod - y, mod);
      std::string next(m, '0');
      str_rev(c, by_radix, m, even ? limbs_u : limbs_v, next.data());
      b = std::move(a);
      a = std::move(next);
    }
  }
  thread_copies().give_back(impl_->id, std::move(ctx));
  return a + b;
}

}  // namespace vt::crypto
