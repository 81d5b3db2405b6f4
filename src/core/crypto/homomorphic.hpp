// Paillier public-key encryption: additively homomorphic over non-negative
// integers (the product of two ciphertexts decrypts to the sum of the
// plaintexts), so encrypted metrics can be summed without the private key.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "vt/errors.hpp"

struct bignum_st;

namespace vt::crypto {

// Arbitrary-precision signed integer over OpenSSL BIGNUM, with value
// semantics. Crosses to Python as decimal text or magnitude bytes.
class BigInt {
 public:
  BigInt();  // zero
  BigInt(std::int64_t v);  // NOLINT: integers convert implicitly, as in Python
  BigInt(const BigInt& o);
  BigInt(BigInt&& o) noexcept;  // leaves `o` fit only for assignment or destruction
  BigInt& operator=(const BigInt& o);
  BigInt& operator=(BigInt&& o) noexcept;
  ~BigInt();

  // Optional "-", then decimal digits only; anything else: vt::ValueError.
  static BigInt from_dec(std::string_view text);
  // Big-endian magnitude (empty gives zero).
  static BigInt from_bytes(std::string_view magnitude, bool negative = false);

  std::string to_dec() const;
  std::string to_bytes() const;  // minimal big-endian magnitude; zero gives ""
  int num_bits() const;          // of the magnitude
  bool is_negative() const;
  bool is_odd() const;

  friend BigInt operator+(const BigInt& a, const BigInt& b);
  friend BigInt operator-(const BigInt& a, const BigInt& b);
  friend BigInt operator*(const BigInt& a, const BigInt& b);
  friend bool operator==(const BigInt& a, const BigInt& b);
  friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b);

  const bignum_st* get() const { return bn_; }
  bignum_st* get() { return bn_; }

 private:
  bignum_st* bn_;
};

// Modulus n = p1 * p2. The fingerprint (SHA-256 of n's big-endian bytes, in
// lower-case hex) lets a caller record which key sealed a value.
struct PaillierPublicKey {
  BigInt n;

  BigInt g() const { return n + 1; }
  BigInt n_sq() const { return n * n; }
  std::string fingerprint() const;

  friend bool operator==(const PaillierPublicKey&, const PaillierPublicKey&) = default;
};

// lam = lcm(p1 - 1, p2 - 1), mu = lam^-1 mod n. The primes are not kept.
struct PaillierPrivateKey {
  BigInt lam;
  BigInt mu;
  PaillierPublicKey pub;

  friend bool operator==(const PaillierPrivateKey&, const PaillierPrivateKey&) = default;
};

// A value sealed under one public key was presented with another.
class VT_API PaillierKeyMismatch : public vt::ValueError {
 public:
  using vt::ValueError::ValueError;
  ~PaillierKeyMismatch() override;
};

namespace homomorphic {

inline constexpr int kDefaultBits = 2048;
// Below this the prime search can never find two distinct primes.
inline constexpr int kMinBits = 6;

// Two distinct primes of bits/2 bits each (highest bit set), so n has
// 2*(bits/2)-1 or 2*(bits/2) bits. bits < kMinBits: vt::ValueError.
std::pair<PaillierPublicKey, PaillierPrivateKey> generate_keypair(int bits = kDefaultBits);

// Randomised; 0 <= m < n else vt::ValueError "message out of range" (checked
// before anything is drawn).
BigInt encrypt(const PaillierPublicKey& pub, const BigInt& m);
// Checks nothing: a foreign or altered ciphertext gives some value in 0..n-1.
BigInt decrypt(const PaillierPrivateKey& priv, const BigInt& c);
// (c1 * c2) mod n^2: decrypts to (m1 + m2) mod n.
BigInt add(const PaillierPublicKey& pub, const BigInt& c1, const BigInt& c2);

// Refuses, with PaillierKeyMismatch, a key whose fingerprint is not the one
// recorded when the value was sealed.
void require_fingerprint(const PaillierPublicKey& pub, std::string_view recorded);

// A random probable prime of exactly `bits` bits (>= 2): random candidates
// with the top and bottom bits set, no sieve.
BigInt gen_prime(int bits);
// Trial division by the primes up to 37, then `rounds` Miller-Rabin rounds
// with bases drawn from the CSPRNG.
bool is_probable_prime(const BigInt& n, int rounds = 40);

}  // namespace homomorphic
}  // namespace vt::crypto

template <>
struct std::hash<vt::crypto::BigInt> {
  std::size_t operator()(const vt::crypto::BigInt& v) const noexcept;
};
template <>
struct std::hash<vt::crypto::PaillierPublicKey> {
  std::size_t operator()(const vt::crypto::PaillierPublicKey& k) const noexcept {
    return std::hash<vt::crypto::BigInt>{}(k.n);
  }
};
template <>
struct std::hash<vt::crypto::PaillierPrivateKey> {
  std::size_t operator()(const vt::crypto::PaillierPrivateKey& k) const noexcept {
    const std::hash<vt::crypto::BigInt> h;
    return h(k.lam) ^ (h(k.mu) * 31) ^ (h(k.pub.n) * 961);
  }
};
