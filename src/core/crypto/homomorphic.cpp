/*
 * Wraps OpenSSL big numbers in an owning value type and builds Paillier encryption on it, where
 * multiplying two ciphertexts adds their plaintexts. Key generation draws random candidates, tests
 * them for primality and derives the private pair lam and mu, which decrypt uses to undo encrypt.
 * Adding needs only the public key. OpenSSL failures become exceptions through small helpers, and
 * each operation makes its own scratch context. Nothing here compares keys on its own: callers run
 * require_fingerprint before they combine or open stored values.
 */
#include "core/crypto/homomorphic.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <memory>

#include "vt/digest.hpp"

namespace vt::crypto {

// ---------------------------------------------------------------- BigInt

namespace {

BIGNUM* checked(BIGNUM* bn) {
  if (!bn) throw vt::RuntimeError("big-number allocation failed");
  return bn;
}

// OpenSSL returns 1 for success here; 0 and negative codes both count as failure. The message
// names the operation and never the operands.
void ok(int rc, const char* what) {
  if (rc != 1) throw vt::RuntimeError(std::string("big-number arithmetic failed: ") + what);
}

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  void operator()(BN_MONT_CTX* c) const { BN_MONT_CTX_free(c); }
};
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;
using Mont = std::unique_ptr<BN_MONT_CTX, CtxFree>;

Ctx new_ctx() {
  // A secure context takes its temporaries from OpenSSL's secure heap when one is set up.
  Ctx ctx(BN_CTX_secure_new());
  if (!ctx) throw vt::RuntimeError("big-number context allocation failed");
  return ctx;
}

// Montgomery arithmetic needs an odd modulus. Precomputing this once lets repeated powers under
// one modulus share it.
Mont new_mont(const BIGNUM* modulus, BN_CTX* ctx) {
  Mont mont(BN_MONT_CTX_new());
  if (!mont || BN_MONT_CTX_set(mont.get(), modulus, ctx) != 1)
    throw vt::RuntimeError("big-number Montgomery set-up failed");
  return mont;
}

// Uniform in [0, bound) from the CSPRNG; bound must be positive.
BigInt random_below(const BigInt& bound) {
  BigInt r;
  ok(BN_priv_rand_range(r.get(), bound.get()), "random draw");
  return r;
}

}  // namespace

BigInt::BigInt() : bn_(checked(BN_new())) {}

BigInt::BigInt(std::int64_t v) : BigInt() {
  // Negation is done unsigned because the smallest int64 has no positive counterpart: 0 - 2^63
  // wraps to 2^63, the right magnitude.
  const std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  unsigned char buf[8];
  // BN_bin2bn reads big-endian bytes, so 258 is written as six zero bytes, then 1, then 2.
  for (int i = 7; i >= 0; --i) buf[7 - i] = static_cast<unsigned char>(mag >> (8 * i));
  if (!BN_bin2bn(buf, sizeof buf, bn_)) throw vt::RuntimeError("big-number conversion failed");
  BN_set_negative(bn_, v < 0);
}

BigInt::BigInt(const BigInt& o) : bn_(checked(BN_dup(o.bn_))) {}
// Leaves the source with a null bn_. Such a value may only be destroyed or assigned to.
BigInt::BigInt(BigInt&& o) noexcept : bn_(std::exchange(o.bn_, nullptr)) {}

BigInt& BigInt::operator=(const BigInt& o) {
  if (this == &o) return *this;
  if (!bn_) bn_ = checked(BN_new());  // a moved-from value
  if (!BN_copy(bn_, o.bn_)) throw vt::RuntimeError("big-number copy failed");
  return *this;
}

BigInt& BigInt::operator=(BigInt&& o) noexcept {
  // The old number goes to `o` and is wiped when that is destroyed.
  std::swap(bn_, o.bn_);
  return *this;
}

// Wipes the digits before freeing, since values may be primes or private key parts. Null, as after
// a move, is accepted.
BigInt::~BigInt() { BN_clear_free(bn_); }

BigInt BigInt::from_dec(std::string_view text) {
  // An optional minus sign needs at least one digit after it; "", "-" and "+5" are all refused.
  const std::size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
  if (text.size() == start) throw vt::ValueError("invalid decimal integer text");
  for (std::size_t i = start; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') throw vt::ValueError("invalid decimal integer text");
  const std::string s(text);
  BIGNUM* bn = nullptr;
  // The return value counts the characters consumed, sign included, so anything but the full
  // length means the text was not wholly read.
  if (BN_dec2bn(&bn, s.c_str()) != static_cast<int>(s.size())) {
    BN_free(bn);
    throw vt::ValueError("invalid decimal integer text");
  }
  BigInt out;
  // The BIGNUM made by the constructor is released before the parsed one takes its place.
  BN_free(out.bn_);
  out.bn_ = bn;
  return out;
}

BigInt BigInt::from_bytes(std::string_view magnitude, bool negative) {
  BigInt out;
  if (!BN_bin2bn(reinterpret_cast<const unsigned char*>(magnitude.data()), static_cast<int>(magnitude.size()),
                 out.bn_))
    throw vt::RuntimeError("big-number conversion failed");
  // OpenSSL keeps zero non-negative whatever the flag, so no separate negative zero arises.
  BN_set_negative(out.bn_, negative);
  return out;
}

std::string BigInt::to_dec() const {
  char* s = BN_bn2dec(bn_);
  if (!s) throw vt::RuntimeError("big-number conversion failed");
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

std::string BigInt::to_bytes() const {
  // Big-endian magnitude only. The sign is lost, so a round trip needs is_negative() passed to
  // from_bytes as well, and zero gives an empty string.
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn_)), '\0');
  BN_bn2bin(bn_, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

int BigInt::num_bits() const { return BN_num_bits(bn_); }
bool BigInt::is_negative() const { return BN_is_negative(bn_) != 0; }
bool BigInt::is_odd() const { return BN_is_odd(bn_) != 0; }

BigInt operator+(const BigInt& a, const BigInt& b) {
  BigInt r;
  ok(BN_add(r.bn_, a.bn_, b.bn_), "add");
  return r;
}

BigInt operator-(const BigInt& a, const BigInt& b) {
  BigInt r;
  ok(BN_sub(r.bn_, a.bn_, b.bn_), "subtract");
  return r;
}

BigInt operator*(const BigInt& a, const BigInt& b) {
  BigInt r;
  Ctx ctx = new_ctx();
  ok(BN_mul(r.bn_, a.bn_, b.bn_, ctx.get()), "multiply");
  return r;
}

bool operator==(const BigInt& a, const BigInt& b) { return BN_cmp(a.bn_, b.bn_) == 0; }

std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) {
  const int c = BN_cmp(a.bn_, b.bn_);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// ---------------------------------------------------------------- keys

std::string PaillierPublicKey::fingerprint() const { return vt::digest::sha256_hex(n.to_bytes()); }

PaillierKeyMismatch::~PaillierKeyMismatch() = default;

namespace homomorphic {
namespace {

constexpr BN_ULONG kSmallPrimes[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};

// With n = 1 the range for r in encrypt would be empty and the random draw would have no valid
// bound.
void require_usable(const PaillierPublicKey& pub) {
  if (pub.n <= BigInt(1)) throw vt::ValueError("Paillier modulus must be greater than 1");
}

}  // namespace

// Trial division by small primes, then Miller-Rabin with random bases. False is certain; true can
// be wrong for a composite with probability at most 4^-rounds.
bool is_probable_prime(const BigInt& n, int rounds) {
  if (n < BigInt(2)) return false;
  for (BN_ULONG p : kSmallPrimes) {
    const BN_ULONG rem = BN_mod_word(n.get(), p);
    // The all-ones word is BN_mod_word's error value and must not be taken for a remainder.
    if (rem == static_cast<BN_ULONG>(-1)) throw vt::RuntimeError("big-number arithmetic failed: remainder");
    // A multiple of p is prime only if it is p itself: 7 passes, 49 does not.
    if (rem == 0) return BN_is_word(n.get(), p) != 0;
  }

  // n - 1 = d * 2^r with d odd.
  const BigInt n_minus_1 = n - BigInt(1);
  // For n = 41, n - 1 = 40 is halved three times, giving d = 5 and r = 3.
  BigInt d = n_minus_1;
  int r = 0;
  while (!d.is_odd()) {
    ok(BN_rshift1(d.get(), d.get()), "shift");
    ++r;
  }

  Ctx ctx = new_ctx();
  Mont mont = new_mont(n.get(), ctx.get());
  // Trial division leaves no n below 41 at this point, so the span is positive.
  const BigInt base_span = n - BigInt(3);
  BigInt x;
  for (int round = 0; round < rounds; ++round) {
    const BigInt a = BigInt(2) + random_below(base_span);  // 2 .. n-2
    ok(BN_mod_exp_mont(x.get(), a.get(), d.get(), n.get(), ctx.get(), mont.get()), "power");
    if (BN_is_one(x.get()) || x == n_minus_1) continue;
    bool witness = true;
    // Squares up to r - 1 times looking for n - 1. With n = 41 and base 3, x starts at 38, then
    // becomes 9, then 40, so the round passes.
    for (int i = 0; i < r - 1; ++i) {
      ok(BN_mod_sqr(x.get(), x.get(), n.get(), ctx.get()), "square");
      if (x == n_minus_1) {
        witness = false;
        break;
      }
    }
    if (witness) return false;
  }
  return true;
}

BigInt gen_prime(int bits) {
  if (bits < 2) throw vt::ValueError("prime size must be at least 2 bits");
  BigInt candidate;
  for (;;) {
    ok(BN_priv_rand(candidate.get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD), "random draw");
    if (is_probable_prime(candidate)) return candidate;
  }
}

std::pair<PaillierPublicKey, PaillierPrivateKey> generate_keypair(int bits) {
  if (bits < kMinBits) throw vt::ValueError("Paillier key size must be at least 6 bits");
  const int half = bits / 2;
  BigInt p1, p2;
  // The primes must differ, or lam and mu would not fit n. At the 6-bit minimum each has 3 bits
  // and can be 5 or 7; with 2 bits only 3 would qualify and the loop could not end.
  do {
    p1 = gen_prime(half);
    p2 = gen_prime(half);
  } while (p1 == p2);

  Ctx ctx = new_ctx();
  PaillierPublicKey pub{p1 * p2};
  const BigInt a = p1 - BigInt(1);
  const BigInt b = p2 - BigInt(1);
  BigInt g, lam, rem;
  // lam is the least common multiple of p1 - 1 and p2 - 1. For 5 and 7: n = 35, gcd(4, 6) = 2, lam
  // = 24 / 2 = 12, and mu = 3 because 12 * 3 = 36 is 1 mod 35.
  ok(BN_gcd(g.get(), a.get(), b.get(), ctx.get()), "gcd");
  ok(BN_div(lam.get(), rem.get(), (a * b).get(), g.get(), ctx.get()), "divide");
  BigInt mu;
  if (!BN_mod_inverse(mu.get(), lam.get(), pub.n.get(), ctx.get()))
    throw vt::RuntimeError("Paillier key generation failed: lambda has no inverse");
  return {pub, PaillierPrivateKey{std::move(lam), std::move(mu), pub}};
}

BigInt encrypt(const PaillierPublicKey& pub, const BigInt& m) {
  if (m.is_negative() || m >= pub.n) throw vt::ValueError("message out of range");
  require_usable(pub);

  Ctx ctx = new_ctx();
  const BigInt n_sq = pub.n_sq();
  BigInt r, g;
  const BigInt span = pub.n - BigInt(1);
  // r must share no factor with n, or r^n would have no inverse mod n^2 and decrypt could not
  // cancel it.
  do {
    r = BigInt(1) + random_below(span);  // 1 .. n-1
    ok(BN_gcd(g.get(), r.get(), pub.n.get(), ctx.get()), "gcd");
  } while (!BN_is_one(g.get()));

  // g^m mod n^2 with g = n + 1 is 1 + m*n (the binomial terms beyond the
  // first vanish mod n^2), which spares one exponentiation.
  const BigInt gm = BigInt(1) + m * pub.n;
  Mont mont = new_mont(n_sq.get(), ctx.get());
  BigInt rn, c;
  // The random factor r^n makes equal messages encrypt differently; raising to lam in decrypt
  // turns it into 1.
  ok(BN_mod_exp_mont(rn.get(), r.get(), pub.n.get(), n_sq.get(), ctx.get(), mont.get()), "power");
  ok(BN_mod_mul(c.get(), gm.get(), rn.get(), n_sq.get(), ctx.get()), "multiply");
  return c;
}

// Computes L(c^lam mod n^2) * mu mod n. With n = 35, lam = 12, mu = 3 and c = 71 (m = 2, r = 1): u
// = 841, L = 840 / 35 = 24, and 24 * 3 = 72 is 2 mod 35.
BigInt decrypt(const PaillierPrivateKey& priv, const BigInt& c) {
  const BigInt& n = priv.pub.n;
  require_usable(priv.pub);
  if (priv.lam.is_negative()) throw vt::ValueError("Paillier private key is malformed");

  Ctx ctx = new_ctx();
  const BigInt n_sq = priv.pub.n_sq();
  BigInt base, u;
  ok(BN_nnmod(base.get(), c.get(), n_sq.get(), ctx.get()), "reduce");
  // A copy, so that the constant-time flag is set on it and not on the caller's key.
  BigInt lam = priv.lam;
  // The exponent is the secret; OpenSSL's constant-time path needs an odd modulus.
  if (n_sq.is_odd()) BN_set_flags(lam.get(), BN_FLG_CONSTTIME);
  ok(BN_mod_exp(u.get(), base.get(), lam.get(), n_sq.get(), ctx.get()), "power");

  // L(u) = (u - 1) // n, floored: u = 0 gives -1.
  BigInt l, rem;
  // Handled apart because BN_div truncates toward zero and would give 0 for -1 / n.
  if (BN_is_zero(u.get())) {
    l = BigInt(-1);
  } else {
    ok(BN_div(l.get(), rem.get(), (u - BigInt(1)).get(), n.get(), ctx.get()), "divide");
  }
  BigInt m;
  // The non-negative remainder keeps the result in [0, n) even when l is -1.
  ok(BN_nnmod(m.get(), (l * priv.mu).get(), n.get(), ctx.get()), "reduce");
  return m;
}

// The plaintext sum is taken mod n, so it wraps: with n = 35, adding 20 and 20 decrypts to 5. No
// fresh randomness is added, so the same inputs give the same output.
BigInt add(const PaillierPublicKey& pub, const BigInt& c1, const BigInt& c2) {
  require_usable(pub);
  Ctx ctx = new_ctx();
  BigInt out;
  ok(BN_mod_mul(out.get(), c1.get(), c2.get(), pub.n_sq().get(), ctx.get()), "multiply");
  return out;
}

// `recorded` must be the hex SHA-256 of the modulus bytes, as fingerprint() returns it.
void require_fingerprint(const PaillierPublicKey& pub, std::string_view recorded) {
  if (!vt::digest::constant_time_equal(pub.fingerprint(), recorded))
    throw PaillierKeyMismatch("value was sealed under a different Paillier key");
}

}  // namespace homomorphic
}  // namespace vt::crypto

// Seeding by sign separates 5 from -5, whose magnitude bytes are equal. Equal values have equal
// sign and bytes, so they hash alike; 258 gives 1 * 131 + 2 = 133.
std::size_t std::hash<vt::crypto::BigInt>::operator()(const vt::crypto::BigInt& v) const noexcept {
  std::size_t h = v.is_negative() ? 0x9e3779b97f4a7c15ULL : 0;
  for (unsigned char c : v.to_bytes()) h = h * 131 + c;
  return h;
}
