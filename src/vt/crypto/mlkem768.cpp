/*
 * Implements ML-KEM-768 key generation, encapsulation and decapsulation on top of an internal
 * public-key encryption scheme. Seeds are expanded by hashes into a public matrix and small noise
 * polynomials; products are taken in the NTT domain, and the results are rounded and packed into
 * bytes. Encapsulation derives both the shared secret and the encryption randomness from one
 * message, so decapsulation can decrypt, encrypt again and compare. Montgomery factors of R pass
 * between the arithmetic helpers, so the order of multiply, inverse transform and addition matters
 * throughout.
 */
#include "vt/crypto/mlkem768.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>

#include "vt/errors.hpp"

namespace vt::crypto::mlkem768 {
namespace {

// ---------------------------------------------------------------------------
// Parameters (ML-KEM-768).

constexpr int kN = 256;
constexpr int kK = 3;
constexpr int32_t kQ = 3329;
constexpr int kDu = 10;
constexpr int kDv = 4;
// Each coefficient uses 2 * eta = 4 random bits, so 256 coefficients take 128 bytes.
constexpr int kEtaBytes = 64 * 2;  // eta1 = eta2 = 2

// 256 coefficients of 12 bits each: 256 * 12 / 8 = 384.
constexpr std::size_t kPolyBytes = 384;                // ByteEncode12
constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;  // 1152
constexpr std::size_t kPolyDuBytes = 32 * kDu;          // 320
constexpr std::size_t kPolyDvBytes = 32 * kDv;          // 128
constexpr std::size_t kPkeCipherU = kK * kPolyDuBytes;  // 960

// Ties the header's sizes to the layouts written below: ek is t then rho, dk is dk_pke, ek, H(ek)
// and z, and the ciphertext is u then v. The code indexes by these offsets without further bounds
// checks.
static_assert(kPublicKeyBytes == kPolyVecBytes + 32);
static_assert(kSecretKeyBytes == 2 * kPolyVecBytes + 3 * 32);
static_assert(kCiphertextBytes == kPkeCipherU + kPolyDvBytes);

using Poly = std::array<int16_t, kN>;
using PolyVec = std::array<Poly, kK>;
using PolyMat = std::array<PolyVec, kK>;
using Bytes = std::span<const uint8_t>;

// Zeroes secret intermediates when they go out of scope, on every path.
template <class... T>
class Wipe {
 public:
  // Keeps addresses, not copies, so the objects must be declared before the Wipe; reverse
  // destruction order then clears them while they still exist. Pass arrays themselves: for a
  // pointer, sizeof would cover only the pointer variable.
  explicit Wipe(T&... v) : regions_{{{&v, sizeof(T)}...}} {}
  ~Wipe() {
    // A plain memset just before the end of a lifetime could be dropped as a dead store;
    // OPENSSL_cleanse is not.
    for (auto [p, n] : regions_) OPENSSL_cleanse(p, n);
  }
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;

 private:
  std::array<std::pair<void*, std::size_t>, sizeof...(T)> regions_;
};

// Hides a value from the optimiser so masks built from it stay branch-free.
template <class T>
inline T value_barrier(T x) {
  // The empty asm claims to read and rewrite x, so the compiler can no longer reason about its
  // value and turn mask arithmetic back into a conditional jump.
  asm volatile("" : "+r"(x));
  return x;
}

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* bytes(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

// ---------------------------------------------------------------------------
// Modular arithmetic. Coefficients are int16; products go through Montgomery
// reduction with R = 2^16. No division and no secret-dependent branch.

constexpr int16_t kQInv = -3327;  // q^-1 mod 2^16, signed
static_assert(static_cast<int16_t>(kQ * kQInv) == 1);

// a * 2^-16 mod q, in (-q, q), for |a| < q * 2^15.
constexpr int16_t montgomery_reduce(int32_t a) {
  // t * q agrees with a in the low 16 bits, so the subtraction clears them and the shift divides
  // exactly. For a = 1, t is -3327 and (1 + 11075583) >> 16 = 169, which is 2^-16 mod q.
  const auto t = static_cast<int16_t>(static_cast<int16_t>(a) * kQInv);
  return static_cast<int16_t>((a - static_cast<int32_t>(t) * kQ) >> 16);
}

// The result carries a factor R^-1, which cancels when one operand is in Montgomery form. If |b| <
// q, any int16 a keeps the product within the bound of montgomery_reduce.
constexpr int16_t fqmul(int16_t a, int16_t b) { return montgomery_reduce(static_cast<int32_t>(a) * b); }

// Centred representative of a mod q, in [-(q-1)/2, (q-1)/2].
constexpr int16_t barrett_reduce(int16_t a) {
  // v is 2^26 / q rounded, 20159, so t is a / q rounded to nearest. For a = 3000, t is 1 and the
  // result is -329.
  constexpr int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const auto t = static_cast<int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<int16_t>(a - t * kQ);
}

// Representative of a mod q in [0, q).
constexpr uint16_t canonical(int16_t a) {
  int16_t r = barrett_reduce(a);
  // The shift gives all ones for a negative r and zero otherwise, so q is added only when needed,
  // without a branch: -329 becomes 3000.
  r = static_cast<int16_t>(r + ((r >> 15) & kQ));
  return static_cast<uint16_t>(r);
}

// x in [0, 2^12) reduced to [0, q) by one masked subtraction.
constexpr int16_t reduce_once(int16_t x) {
  // 4095 becomes 766, while 100 goes to -3229 and the mask adds q back.
  const auto r = static_cast<int16_t>(x - kQ);
  return static_cast<int16_t>(r + ((r >> 15) & kQ));
}

// Checked in slices: one loop over all 2^16 inputs exceeds clang's
// constant-evaluation step limit.
constexpr bool barrett_is_exact(int32_t from, int32_t to) {
  for (int32_t a = from; a < to; ++a) {
    const int32_t r = barrett_reduce(static_cast<int16_t>(a));
    if (r < -(kQ - 1) / 2 || r > (kQ - 1) / 2 || (a - r) % kQ != 0) return false;
    const int32_t c = canonical(static_cast<int16_t>(a));
    if (c < 0 || c >= kQ || (a - c) % kQ != 0) return false;
  }
  return true;
}
// The eight slices cover every int16 value, so callers may pass any int16 to barrett_reduce and
// canonical.
static_assert(barrett_is_exact(-32768, -24576));
static_assert(barrett_is_exact(-24576, -16384));
static_assert(barrett_is_exact(-16384, -8192));
static_assert(barrett_is_exact(-8192, 0));
static_assert(barrett_is_exact(0, 8192));
static_assert(barrett_is_exact(8192, 16384));
static_assert(barrett_is_exact(16384, 24576));
static_assert(barrett_is_exact(24576, 32768));

// Compress_d(x) = round(2^d * x / q) mod 2^d for x in [0, q): the division by
// q is a multiply and shift, so it takes the same time for every x.
constexpr uint64_t kDivQ = ((uint64_t{1} << 36) + kQ - 1) / kQ;

constexpr uint32_t compress(uint16_t x, int d) {
  // Adding (q-1)/2 rounds to nearest. With d = 1, x = 833 to 2496 gives 1; x = 2497 gives 2, which
  // the final mask wraps to 0, as it lies nearer to q than to q/2.
  const uint64_t n = (static_cast<uint64_t>(x) << d) + (kQ - 1) / 2;
  return static_cast<uint32_t>((n * kDivQ) >> 36) & ((1u << d) - 1);
}

constexpr uint16_t decompress(uint32_t y, int d) {
  // Rounds q * y / 2^d; y = 1 with d = 4 gives (3329 + 8) >> 4 = 208. For y below 2^d and the
  // widths used here the result stays below q.
  return static_cast<uint16_t>((y * kQ + (1u << (d - 1))) >> d);
}

constexpr bool compress_is_exact() {
  // The multiply-and-shift is proved only for these widths; a new d must be added to this list.
  for (int d : {1, kDv, kDu}) {
    for (uint32_t x = 0; x < static_cast<uint32_t>(kQ); ++x) {
      const uint32_t exact = (((x << d) * 2 + kQ) / (2 * kQ)) & ((1u << d) - 1);  // round half up
      if (compress(static_cast<uint16_t>(x), d) != exact) return false;
    }
  }
  return true;
}
static_assert(compress_is_exact());

// ---------------------------------------------------------------------------
// NTT tables: powers of zeta = 17 in Montgomery form, centred.

constexpr int32_t pow_mod(int64_t b, int64_t e) {
  // Square and multiply, with products below q^2. An exponent of q - 2 gives the inverse of b by
  // Fermat's little theorem, which is how 128^-1 is obtained for the inverse NTT.
  int64_t r = 1;
  b %= kQ;
  for (; e > 0; e >>= 1, b = b * b % kQ)
    if (e & 1) r = r * b % kQ;
  return static_cast<int32_t>(r);
}

constexpr int bitrev7(int i) {
  int r = 0;
  // Reverses the low seven bits: 1 becomes 64, and 6 becomes 48.
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

constexpr int16_t to_mont_centred(int64_t v) {
  // Storing v * R lets fqmul(table entry, x) return plain v * x mod q. For v = 1, 65536 mod q is
  // 2285, centred to -1044.
  int64_t m = v * 65536 % kQ;
  if (m > kQ / 2) m -= kQ;
  return static_cast<int16_t>(m);
}

constexpr std::array<int16_t, 128> kZetas = [] {
  std::array<int16_t, 128> z{};
  // Bit-reversed order is the order in which the butterflies need the roots, so ntt walks up from
  // entry 1 and invntt_tomont walks back down from entry 127.
  for (int i = 0; i < 128; ++i) z[i] = to_mont_centred(pow_mod(17, bitrev7(i)));
  return z;
}();

// Moduli of the degree-2 base-case products: zeta^(2*BitRev7(i)+1).
constexpr std::array<int16_t, 128> kGammas = [] {
  std::array<int16_t, 128> g{};
  for (int i = 0; i < 128; ++i) g[i] = to_mont_centred(pow_mod(17, 2 * bitrev7(i) + 1));
  return g;
}();

// R^2 mod q; fqmul with it strips one R and leaves its operand multiplied by R.
constexpr int16_t kMontR2 = static_cast<int16_t>((int64_t{1} << 32) % kQ);  // tomont factor
// 128^-1 * R^2: the inverse NTT's scale, leaving its output multiplied by R.
constexpr int16_t kInvNttScale =
    static_cast<int16_t>(int64_t{kMontR2} * pow_mod(128, kQ - 2) % kQ);

void poly_reduce(Poly& a) {
  for (auto& c : a) c = barrett_reduce(c);
}

void poly_tomont(Poly& a) {
  // Cancels the R^-1 that basemul_acc leaves, for results that stay in the NTT domain and so miss
  // the scaling in invntt_tomont.
  for (auto& c : a) c = fqmul(c, kMontR2);
}

void poly_add(Poly& r, const Poly& a) {
  // Does not reduce, so the sum must fit int16. The largest sum built here is v + e2 + mu in
  // pke_encrypt, below q + 2 + 1665 in magnitude.
  for (int i = 0; i < kN; ++i) r[i] = static_cast<int16_t>(r[i] + a[i]);
}

// Forward NTT, coefficients |a| < q in, centred out.
void ntt(Poly& f) {
  int k = 1;
  // Stops at length 2: q - 1 = 256 * 13, so there are 256th roots of unity but no 512th ones, and
  // the ring splits into 128 quadratic factors rather than 256 linear ones.
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        // t lies in (-q, q), so each of the seven layers adds less than q to the magnitude.
        // Starting below q, values stay under 8q = 26632, which fits int16 and lets reduction wait
        // until the end.
        const int16_t t = fqmul(zeta, f[j + len]);
        f[j + len] = static_cast<int16_t>(f[j] - t);
        f[j] = static_cast<int16_t>(f[j] + t);
      }
    }
  }
  poly_reduce(f);
}

// Inverse NTT, output multiplied by R (undoes the R^-1 of a base-case product).
void invntt_tomont(Poly& f) {
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      // No table of inverses is needed. Since zeta^128 = -1, the inverse of zeta^e is
      // -zeta^(128-e); reading the table backwards supplies zeta^(128-e), and the reversed
      // subtraction below supplies the minus sign.
      const int16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        const int16_t t = f[j];
        // Sums could double at each layer, so they are reduced at once; the difference is brought
        // back under q by fqmul.
        f[j] = barrett_reduce(static_cast<int16_t>(t + f[j + len]));
        f[j + len] = fqmul(zeta, static_cast<int16_t>(f[j + len] - t));
      }
    }
  }
  // One multiplication applies both the 1/128 owed by the seven layers and the factor R.
  for (auto& c : f) c = fqmul(c, kInvNttScale);
}

// r = sum_i a[i] o b[i] in the NTT domain, scaled by R^-1, centred.
void basemul_acc(Poly& r, const PolyVec& a, const PolyVec& b) {
  for (int i = 0; i < kN / 2; ++i) {
    const int16_t gamma = kGammas[i];
    int32_t r0 = 0, r1 = 0;
    for (int v = 0; v < kK; ++v) {
      const int16_t a0 = a[v][2 * i], a1 = a[v][2 * i + 1];
      const int16_t b0 = b[v][2 * i], b1 = b[v][2 * i + 1];
      // Multiplies a0 + a1 X by b0 + b1 X modulo X^2 - gamma, where X^2 turns into gamma. Gamma is
      // in Montgomery form, so the double fqmul still carries a single R^-1, like the other
      // products. Six terms below q sum to less than 19974, so the narrowing to int16 loses
      // nothing.
      r0 += fqmul(fqmul(a1, b1), gamma) + fqmul(a0, b0);
      r1 += fqmul(a0, b1) + fqmul(a1, b0);
    }
    r[2 * i] = barrett_reduce(static_cast<int16_t>(r0));
    r[2 * i + 1] = barrett_reduce(static_cast<int16_t>(r1));
  }
}

// ---------------------------------------------------------------------------
// Byte encodings. Encoders take any representative; decoders of 12-bit
// values reduce mod q.

void encode12(const Poly& a, uint8_t* out) {
  for (int i = 0; i < kN / 2; ++i) {
    // Coefficients may be negative here, and the packing needs the unique value in [0, q). 0x123
    // and 0x456 become the bytes 23 61 45.
    const uint16_t t0 = canonical(a[2 * i]), t1 = canonical(a[2 * i + 1]);
    out[3 * i] = static_cast<uint8_t>(t0);
    out[3 * i + 1] = static_cast<uint8_t>((t0 >> 8) | (t1 << 4));
    out[3 * i + 2] = static_cast<uint8_t>(t1 >> 4);
  }
}

void decode12(const uint8_t* in, Poly& a) {
  for (int i = 0; i < kN / 2; ++i) {
    const uint16_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
    // A 12-bit value of q or more is silently folded, 3330 to 1 for instance;
    // check_encapsulation_key relies on this to notice such input.
    a[2 * i] = reduce_once(static_cast<int16_t>(b0 | ((b1 & 0x0f) << 8)));
    a[2 * i + 1] = reduce_once(static_cast<int16_t>((b1 >> 4) | (b2 << 4)));
  }
}

void encode_vec12(const PolyVec& v, uint8_t* out) {
  for (int i = 0; i < kK; ++i) encode12(v[i], out + i * kPolyBytes);
}

void decode_vec12(const uint8_t* in, PolyVec& v) {
  for (int i = 0; i < kK; ++i) decode12(in + i * kPolyBytes, v[i]);
}

// ByteEncode_du(Compress_du(u)) for the whole vector.
void compress_vec_du(const PolyVec& u, uint8_t* out) {
  for (const Poly& p : u) {
    // Four 10-bit values fill five bytes, low bits first, so 64 groups make 320 bytes. The pointer
    // runs on from one polynomial to the next.
    for (int i = 0; i < kN / 4; ++i) {
      uint32_t t[4];
      for (int j = 0; j < 4; ++j) t[j] = compress(canonical(p[4 * i + j]), kDu);
      out[0] = static_cast<uint8_t>(t[0]);
      out[1] = static_cast<uint8_t>((t[0] >> 8) | (t[1] << 2));
      out[2] = static_cast<uint8_t>((t[1] >> 6) | (t[2] << 4));
      out[3] = static_cast<uint8_t>((t[2] >> 4) | (t[3] << 6));
      out[4] = static_cast<uint8_t>(t[3] >> 2);
      out += 5;
    }
  }
}

void decompress_vec_du(const uint8_t* in, PolyVec& u) {
  for (Poly& p : u) {
    for (int i = 0; i < kN / 4; ++i) {
      const uint32_t b0 = in[0], b1 = in[1], b2 = in[2], b3 = in[3], b4 = in[4];
      // The masks drop the bits of the neighbouring value that share a byte. The decompressed
      // coefficients lie in [0, q), as ntt requires.
      const uint32_t t[4] = {(b0 | (b1 << 8)) & 0x3ff, ((b1 >> 2) | (b2 << 6)) & 0x3ff,
                             ((b2 >> 4) | (b3 << 4)) & 0x3ff, ((b3 >> 6) | (b4 << 2)) & 0x3ff};
      for (int j = 0; j < 4; ++j) p[4 * i + j] = static_cast<int16_t>(decompress(t[j], kDu));
      in += 5;
    }
  }
}

void compress_dv(const Poly& v, uint8_t* out) {
  for (int i = 0; i < kN / 2; ++i) {
    const uint32_t t0 = compress(canonical(v[2 * i]), kDv);
    const uint32_t t1 = compress(canonical(v[2 * i + 1]), kDv);
    // The even coefficient takes the low nibble, and decompress_dv reads it back from there.
    out[i] = static_cast<uint8_t>(t0 | (t1 << 4));
  }
}

void decompress_dv(const uint8_t* in, Poly& v) {
  for (int i = 0; i < kN / 2; ++i) {
    v[2 * i] = static_cast<int16_t>(decompress(in[i] & 0x0f, kDv));
    v[2 * i + 1] = static_cast<int16_t>(decompress(in[i] >> 4, kDv));
  }
}

// Decompress_1(ByteDecode_1(m)): each bit of m becomes 0 or round(q/2).
void poly_from_msg(const uint8_t* m, Poly& p) {
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 8; ++j) {
      // Bit 1 gives a mask of all ones and bit 0 gives zero, so a secret message bit selects 1665
      // or 0 without a branch.
      const auto mask = static_cast<int16_t>(-static_cast<int16_t>((m[i] >> j) & 1));
      p[8 * i + j] = static_cast<int16_t>(mask & ((kQ + 1) / 2));
    }
}

// ByteEncode_1(Compress_1(p)).
void poly_to_msg(const Poly& p, uint8_t* m) {
  for (int i = 0; i < 32; ++i) {
    uint32_t byte = 0;
    // A bit is read as 1 for coefficients 833 to 2496, so noise of up to 831 in either direction
    // around 0 or 1665 still decodes correctly.
    for (int j = 0; j < 8; ++j) byte |= compress(canonical(p[8 * i + j]), 1) << j;
    m[i] = static_cast<uint8_t>(byte);
  }
}

// ---------------------------------------------------------------------------
// Hashes. H, G, J and PRF go through OpenSSL; the SampleNTT XOF is a local
// SHAKE128 because OpenSSL 3.0 cannot squeeze a SHAKE context incrementally.

struct Digests {
  EVP_MD* sha3_256;
  EVP_MD* sha3_512;
  EVP_MD* shake256;
};

const Digests& digests() {
  // Static initialisation runs once even with several threads; if it throws, the next call tries
  // again.
  static const Digests d = [] {
    Digests r{EVP_MD_fetch(nullptr, "SHA3-256", nullptr), EVP_MD_fetch(nullptr, "SHA3-512", nullptr),
              EVP_MD_fetch(nullptr, "SHAKE256", nullptr)};
    if (!r.sha3_256 || !r.sha3_512 || !r.shake256)
      throw vt::RuntimeError("ML-KEM-768 needs SHA3-256, SHA3-512 and SHAKE256 from OpenSSL");
    return r;
  }();
  return d;
}

// Absorbs the parts in order, which equals hashing their concatenation. After a failed step the &&
// chain skips the remaining ones, and the single check at the end throws. A fixed-size digest must
// produce exactly out_len bytes, whereas an extendable one is asked for that many.
void hash(const EVP_MD* md, bool xof, std::initializer_list<Bytes> parts, uint8_t* out, std::size_t out_len) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
  for (Bytes p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  if (xof) {
    ok = ok && EVP_DigestFinalXOF(ctx.get(), out, out_len) == 1;
  } else {
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out, &len) == 1 && len == out_len;
  }
  if (!ok) throw vt::RuntimeError("ML-KEM-768 hash computation failed in OpenSSL");
}

void hash_h(Bytes in, uint8_t out[32]) { hash(digests().sha3_256, false, {in}, out, 32); }

void hash_g(Bytes a, Bytes b, uint8_t out[64]) { hash(digests().sha3_512, false, {a, b}, out, 64); }

void hash_j(Bytes a, Bytes b, uint8_t out[32]) { hash(digests().shake256, true, {a, b}, out, 32); }

// The nonce lets one seed yield many polynomials; repeating a nonce under the same seed would
// repeat the noise.
void prf(const uint8_t seed[32], uint8_t nonce, uint8_t out[kEtaBytes]) {
  hash(digests().shake256, true, {Bytes(seed, 32), Bytes(&nonce, 1)}, out, kEtaBytes);
}

constexpr uint64_t kKeccakRc[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
// Both tables follow the walk in keccak_f1600, not lane order: lane 1 moves to lane 10 rotated by
// 1, then the old lane 10 moves to lane 7 rotated by 3.
constexpr int kKeccakRho[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14,
                                27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kKeccakPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4,
                               15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

// n must be 1 to 63, since n = 0 would shift by 64, which is undefined.
constexpr uint64_t rotl64(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

// Fully unrolled so that the 25 lanes live in registers.
void keccak_f1600(uint64_t state[25]) {
  uint64_t s[25];
  std::memcpy(s, state, sizeof s);
  for (uint64_t rc : kKeccakRc) {
    uint64_t c[5];
#pragma GCC unroll 5
    // Column parities are all taken before any lane changes, because each column is then mixed
    // with the parities of its two neighbours.
    for (int i = 0; i < 5; ++i) c[i] = s[i] ^ s[i + 5] ^ s[i + 10] ^ s[i + 15] ^ s[i + 20];
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) {
      const uint64_t d = c[(i + 4) % 5] ^ rotl64(c[(i + 1) % 5], 1);
#pragma GCC unroll 5
      for (int j = 0; j < 25; j += 5) s[j + i] ^= d;
    }
    // Rotation and lane permutation are done in place: the 24 lanes other than lane 0 form one
    // cycle, and t carries the lane just displaced until its own destination comes up.
    uint64_t t = s[1];
#pragma GCC unroll 24
    for (int i = 0; i < 24; ++i) {
      const int j = kKeccakPi[i];
      const uint64_t next = s[j];
      s[j] = rotl64(t, kKeccakRho[i]);
      t = next;
    }
#pragma GCC unroll 5
    for (int j = 0; j < 25; j += 5) {
#pragma GCC unroll 5
      // The row is copied first because each new lane needs the old values of the next two.
      for (int i = 0; i < 5; ++i) c[i] = s[j + i];
#pragma GCC unroll 5
      for (int i = 0; i < 5; ++i) s[j + i] ^= ~c[(i + 1) % 5] & c[(i + 2) % 5];
    }
    s[0] ^= rc;
  }
  std::memcpy(state, s, sizeof s);
}

// SHAKE128 over a 34-byte input, squeezed one rate block at a time.
class Shake128 {
 public:
  // The 200-byte state less 32 bytes of capacity.
  static constexpr std::size_t kRate = 168;

  explicit Shake128(const uint8_t in[34]) {
    for (int i = 0; i < 34; ++i) xor_byte(i, in[i]);
    // 0x1f holds the SHAKE suffix and the first padding bit, and 0x80 sets the last padding bit.
    // Input and padding fit in one block, so absorbing needs no permutation here.
    xor_byte(34, 0x1f);
    xor_byte(kRate - 1, 0x80);
  }

  void squeeze_block(uint8_t out[kRate]) {
    // Permuting before reading makes the first call finish the absorb and later calls move on to
    // the next block.
    keccak_f1600(s_);
    // Keccak lanes are little-endian by definition, so a direct copy is right only on a
    // little-endian host.
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out, s_, kRate);
    } else {
      for (std::size_t i = 0; i < kRate; ++i) out[i] = static_cast<uint8_t>(s_[i / 8] >> (8 * (i % 8)));
    }
  }

 private:
  void xor_byte(std::size_t i, uint8_t b) { s_[i / 8] ^= static_cast<uint64_t>(b) << (8 * (i % 8)); }
  uint64_t s_[25] = {};
};

// SampleNTT(rho || a || b): rejection sampling of 12-bit values below q.
// rho is public, so the data-dependent loop leaks nothing secret.
void sample_ntt(const uint8_t rho[32], uint8_t a, uint8_t b, Poly& out) {
  uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  seed[32] = a;
  seed[33] = b;
  Shake128 xof(seed);
  uint8_t buf[Shake128::kRate];
  // Every candidate is stored and kept only by advancing j, which avoids an
  // unpredictable branch per candidate; the two spare slots take the overrun.
  int16_t coeffs[kN + 2];
  int j = 0;
  while (j < kN) {
    xof.squeeze_block(buf);
    // 168 is a multiple of 3, so no triple straddles two blocks. A block gives 112 candidates, of
    // which about 3329/4096 pass, roughly 91, so three blocks are usually enough.
    for (std::size_t p = 0; p + 3 <= sizeof buf && j < kN; p += 3) {
      const auto d1 = static_cast<int16_t>(buf[p] | ((buf[p + 1] & 0x0f) << 8));
      const auto d2 = static_cast<int16_t>((buf[p + 1] >> 4) | (buf[p + 2] << 4));
      // A rejected value leaves j unchanged and is overwritten by the next candidate.
      coeffs[j] = d1;
      j += d1 < kQ;
      coeffs[j] = d2;
      j += d2 < kQ;
    }
  }
  std::memcpy(out.data(), coeffs, sizeof(int16_t) * kN);
}

// A[i][j] = SampleNTT(rho || j || i); transposed gives A^T.
void expand_a(const uint8_t rho[32], bool transposed, PolyMat& a) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j)
      sample_ntt(rho, static_cast<uint8_t>(transposed ? i : j), static_cast<uint8_t>(transposed ? j : i), a[i][j]);
}

// SamplePolyCBD_2(PRF(seed, nonce)).
void sample_cbd2(const uint8_t seed[32], uint8_t nonce, Poly& p) {
  uint8_t buf[kEtaBytes];
  Wipe wipe(buf);
  prf(seed, nonce, buf);
  for (int i = 0; i < kN / 8; ++i) {
    const uint32_t t = static_cast<uint32_t>(buf[4 * i]) | (static_cast<uint32_t>(buf[4 * i + 1]) << 8) |
                       (static_cast<uint32_t>(buf[4 * i + 2]) << 16) | (static_cast<uint32_t>(buf[4 * i + 3]) << 24);
    // Each 2-bit field of d is the sum of two adjacent input bits.
    const uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    // Each nibble of d holds x in its low two bits and y in its high two, giving a coefficient
    // from -2 to 2. Input bits 0111 give x = 2, y = 1 and the coefficient 1.
    for (int j = 0; j < 8; ++j) {
      const auto x = static_cast<int16_t>((d >> (4 * j)) & 3);
      const auto y = static_cast<int16_t>((d >> (4 * j + 2)) & 3);
      p[8 * i + j] = static_cast<int16_t>(x - y);
    }
  }
}

// ---------------------------------------------------------------------------
// K-PKE.

// ek_pke (1184 bytes) and dk_pke (1152 bytes) from the 32-byte seed d.
void pke_keygen(const uint8_t d[32], uint8_t* ek, uint8_t* dk) {
  uint8_t rho_sigma[64];
  Wipe wipe_seeds(rho_sigma);
  // Hashing the parameter k after d makes the same seed give unrelated keys under another
  // parameter set.
  const uint8_t k = kK;
  hash_g(Bytes(d, 32), Bytes(&k, 1), rho_sigma);
  const uint8_t* rho = rho_sigma;
  const uint8_t* sigma = rho_sigma + 32;

  PolyMat a;
  expand_a(rho, false, a);

  PolyVec s, e;
  Wipe wipe_noise(s, e);
  // s takes nonces 0 to 2 and e takes 3 to 5; changing this order would change the key pair
  // obtained from a given seed.
  uint8_t nonce = 0;
  for (Poly& p : s) sample_cbd2(sigma, nonce++, p);
  for (Poly& p : e) sample_cbd2(sigma, nonce++, p);
  for (Poly& p : s) ntt(p);
  for (Poly& p : e) ntt(p);

  PolyVec t;
  for (int i = 0; i < kK; ++i) {
    // Computes t = A s + e entirely in the NTT domain; A is sampled there directly. The product
    // must lose its R^-1 before e, which carries no such factor, is added.
    basemul_acc(t[i], a[i], s);
    poly_tomont(t[i]);
    poly_add(t[i], e[i]);
  }
  encode_vec12(t, ek);
  // Only rho is published, since the whole matrix can be rebuilt from it.
  std::memcpy(ek + kPolyVecBytes, rho, 32);
  // s is stored already transformed, so pke_decrypt uses it without another ntt.
  encode_vec12(s, dk);
}

// c (1088 bytes) = K-PKE.Encrypt(ek, m, r); ek's length was checked.
void pke_encrypt(const uint8_t* ek, const uint8_t m[32], const uint8_t r[32], uint8_t* c) {
  PolyVec t;
  decode_vec12(ek, t);
  const uint8_t* rho = ek + kPolyVecBytes;
  PolyMat at;
  expand_a(rho, true, at);

  PolyVec y, e1, u;
  Poly e2, mu, v;
  Wipe wipe(y, e1, u, e2, mu, v);
  // y, e1 and e2 use nonces 0 to 6 in this fixed order. Encryption has to be a pure function of
  // ek, m and r, because decaps repeats it and compares the bytes.
  uint8_t nonce = 0;
  for (Poly& p : y) sample_cbd2(r, nonce++, p);
  for (Poly& p : e1) sample_cbd2(r, nonce++, p);
  sample_cbd2(r, nonce, e2);
  for (Poly& p : y) ntt(p);

  for (int i = 0; i < kK; ++i) {
    // u = A^T y + e1. The inverse transform also cancels the R^-1 of the product, so the noise can
    // be added as it is.
    basemul_acc(u[i], at[i], y);
    invntt_tomont(u[i]);
    poly_add(u[i], e1[i]);
  }
  // v = t y + e2 + mu, where mu carries the message in the high part of each coefficient.
  basemul_acc(v, t, y);
  invntt_tomont(v);
  poly_from_msg(m, mu);
  poly_add(v, e2);
  poly_add(v, mu);

  compress_vec_du(u, c);
  compress_dv(v, c + kPkeCipherU);
}

// m (32 bytes) = K-PKE.Decrypt(dk_pke, c).
void pke_decrypt(const uint8_t* dk_pke, const uint8_t* c, uint8_t m[32]) {
  PolyVec u, s;
  Poly v, w;
  Wipe wipe(u, s, v, w);
  decompress_vec_du(c, u);
  decompress_dv(c + kPkeCipherU, v);
  decode_vec12(dk_pke, s);
  for (Poly& p : u) ntt(p);
  basemul_acc(w, s, u);
  invntt_tomont(w);
  // v - s u leaves mu plus small noise, because the A terms cancel. The difference lies between -q
  // and 2q, which fits int16, and poly_to_msg reduces it.
  for (int i = 0; i < kN; ++i) w[i] = static_cast<int16_t>(v[i] - w[i]);
  poly_to_msg(w, m);
}

// ---------------------------------------------------------------------------
// Input checks.

void check_length(std::string_view what, std::string_view value, std::size_t expected) {
  if (value.size() != expected)
    throw vt::ValueError("ML-KEM-768 " + std::string(what) + " must be " + std::to_string(expected) + " bytes");
}

void check_encapsulation_key(std::string_view ek) {
  check_length("encapsulation key", ek, kPublicKeyBytes);
  PolyVec t;
  uint8_t again[kPolyVecBytes];
  // Decoding folds values of q or more, so encoding again reproduces the input only if every
  // coefficient was reduced. The trailing 32 bytes are rho, where any value is valid, and they are
  // not compared.
  decode_vec12(bytes(ek), t);
  encode_vec12(t, again);
  if (std::memcmp(again, ek.data(), kPolyVecBytes) != 0)
    throw vt::ValueError("ML-KEM-768 encapsulation key has a coefficient that is not reduced modulo q");
}

void check_decapsulation_key(std::string_view dk) {
  check_length("decapsulation key", dk, kSecretKeyBytes);
  uint8_t h[32];
  // Hashes the ek embedded at offset 1152 and compares it with the copy stored at 2336.
  hash_h(Bytes(bytes(dk) + kPolyVecBytes, kPublicKeyBytes), h);
  if (CRYPTO_memcmp(h, bytes(dk) + kPolyVecBytes + kPublicKeyBytes, 32) != 0)
    throw vt::ValueError("ML-KEM-768 decapsulation key is corrupt: its stored hash of the encapsulation key does not match");
}

// Expects an ek whose length was already checked. G(m || H(ek)) yields 64 bytes: the first half is
// the shared secret, the second the encryption randomness, so both depend on the recipient's key.
Encapsulation encaps_unchecked(std::string_view ek, const uint8_t m[32]) {
  uint8_t h[32];
  hash_h(Bytes(bytes(ek), kPublicKeyBytes), h);
  uint8_t kr[64];
  Wipe wipe(kr);
  hash_g(Bytes(m, 32), Bytes(h, 32), kr);

  Encapsulation out;
  out.ciphertext.resize(kCiphertextBytes);
  pke_encrypt(bytes(ek), m, kr + 32, bytes(out.ciphertext));
  out.shared_secret.assign(reinterpret_cast<const char*>(kr), kSharedSecretBytes);
  return out;
}

}  // namespace

// Deterministic in d and z. ek must be complete before it is copied and hashed into dk.
KeyPair keygen_internal(std::string_view d, std::string_view z) {
  check_length("seed d", d, kSeedBytes);
  check_length("seed z", z, kSeedBytes);
  KeyPair kp;
  kp.ek.resize(kPublicKeyBytes);
  kp.dk.resize(kSecretKeyBytes);
  uint8_t* ek = bytes(kp.ek);
  uint8_t* dk = bytes(kp.dk);
  pke_keygen(bytes(d), ek, dk);
  // dk = dk_pke || ek || H(ek) || z
  std::memcpy(dk + kPolyVecBytes, ek, kPublicKeyBytes);
  hash_h(Bytes(ek, kPublicKeyBytes), dk + kPolyVecBytes + kPublicKeyBytes);
  std::memcpy(dk + kPolyVecBytes + kPublicKeyBytes + 32, z.data(), kSeedBytes);
  return kp;
}

KeyPair keygen() {
  // One draw supplies both d and z; z stays in dk and feeds the substitute key that decaps returns
  // for a ciphertext that does not match.
  uint8_t seeds[2 * kSeedBytes];
  Wipe wipe(seeds);
  if (RAND_bytes(seeds, sizeof seeds) != 1)
    throw vt::RuntimeError("ML-KEM-768 could not get random bytes from the OS");
  const auto* chars = reinterpret_cast<const char*>(seeds);
  return keygen_internal(std::string_view(chars, kSeedBytes), std::string_view(chars + kSeedBytes, kSeedBytes));
}

// Takes m from the caller, so the result is reproducible, and checks lengths only; the coefficient
// check is made in encaps.
Encapsulation encaps_internal(std::string_view ek, std::string_view m) {
  check_length("encapsulation key", ek, kPublicKeyBytes);
  check_length("message m", m, kSeedBytes);
  return encaps_unchecked(ek, bytes(m));
}

Encapsulation encaps(std::string_view ek) {
  check_encapsulation_key(ek);
  uint8_t m[kSeedBytes];
  Wipe wipe(m);
  if (RAND_bytes(m, sizeof m) != 1)
    throw vt::RuntimeError("ML-KEM-768 could not get random bytes from the OS");
  return encaps_unchecked(ek, m);
}

// An altered ciphertext of the right length raises no error: the caller gets a key derived from z
// and c, the same on each call, which simply differs from the sender's.
std::string decaps(std::string_view dk, std::string_view c) {
  check_length("ciphertext", c, kCiphertextBytes);
  check_decapsulation_key(dk);
  const uint8_t* dk_pke = bytes(dk);
  const uint8_t* ek_pke = dk_pke + kPolyVecBytes;
  const uint8_t* h = ek_pke + kPublicKeyBytes;
  const uint8_t* z = h + 32;
  const uint8_t* cb = bytes(c);

  uint8_t m[32], kr[64], k_bar[32], c2[kCiphertextBytes];
  Wipe wipe(m, kr, k_bar, c2);
  pke_decrypt(dk_pke, cb, m);
  hash_g(Bytes(m, 32), Bytes(h, 32), kr);
  // Computed for matching ciphertexts too, so the amount of work does not reveal the outcome.
  hash_j(Bytes(z, 32), Bytes(cb, kCiphertextBytes), k_bar);
  pke_encrypt(ek_pke, m, kr + 32, c2);

  // Branch-free: mask is 0xff when the re-encryption differs from c.
  const auto diff = value_barrier(static_cast<uint32_t>(CRYPTO_memcmp(cb, c2, kCiphertextBytes)));
  // x | -x has its top bit set exactly when x is nonzero: a diff of 0 gives mask 0, a diff of 1
  // gives 0xff.
  const auto mask = static_cast<uint8_t>(0u - ((diff | (0u - diff)) >> 31));
  // Mask 0 keeps kr; mask 0xff gives kr ^ kr ^ k_bar, which is k_bar.
  std::string key(kSharedSecretBytes, '\0');
  for (std::size_t i = 0; i < kSharedSecretBytes; ++i)
    key[i] = static_cast<char>(kr[i] ^ (mask & (kr[i] ^ k_bar[i])));
  return key;
}

}  // namespace vt::crypto::mlkem768
