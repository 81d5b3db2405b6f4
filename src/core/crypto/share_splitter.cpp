/*
 * Does its field arithmetic through logarithm and power tables built at compile time. split makes
 * each secret byte the constant term of its own polynomial, with random higher coefficients, and
 * gives every share one point of it. combine gets the constant terms back by weighting the shares'
 * bytes with factors that depend on the x-coordinates alone. Addition and subtraction in this
 * field are both XOR.
 */
#include "core/crypto/share_splitter.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "vt/digest.hpp"

namespace vt::crypto {

GfZeroDivisionError::~GfZeroDivisionError() = default;

namespace share_splitter {
namespace {

struct Tables {
  std::array<std::uint8_t, 512> exp{};
  std::array<std::uint8_t, 256> log{};
};

constexpr Tables build_tables() {
  Tables t;
  unsigned x = 1;
  for (unsigned i = 0; i < 255; ++i) {
    t.exp[i] = static_cast<std::uint8_t>(x);
    t.log[x] = static_cast<std::uint8_t>(i);
    // The reduction applies when the shift reaches bit 8: 0x80 gives 0x80 ^ 0x100 ^ 0x11B = 0x9B.
    x = (x ^ (x << 1) ^ ((x & 0x80) ? 0x11B : 0)) & 0xFF;  // x * 3
  }
  // Must run upward: entry 510 copies entry 255, which this same loop fills.
  for (unsigned i = 255; i < 512; ++i) t.exp[i] = t.exp[i - 255];
  return t;
}

constexpr Tables kTables = build_tables();

}  // namespace

const std::array<std::uint8_t, 512> kExp = kTables.exp;
const std::array<std::uint8_t, 256> kLog = kTables.log;

std::uint8_t gmul(std::uint8_t a, std::uint8_t b) {
  if (a == 0 || b == 0) return 0;
  // Adding logarithms multiplies: 3 * 3 is exp[1 + 1] = 5. Zero has no logarithm, hence the early
  // return. The largest sum, 254 + 254 = 508, stays inside the table.
  return kTables.exp[kTables.log[a] + kTables.log[b]];
}

std::uint8_t gdiv(std::uint8_t a, std::uint8_t b) {
  if (b == 0) throw GfZeroDivisionError("division by zero in GF(256)");
  if (a == 0) return 0;
  // Adding 255 keeps the index from going negative: 1 / 3 is exp[(0 + 255 - 1) % 255] = exp[254] =
  // 0xF6.
  return kTables.exp[(kTables.log[a] + 255 - kTables.log[b]) % 255];
}

std::uint8_t eval_poly(const std::vector<std::uint8_t>& coeffs, std::uint8_t x) {
  std::uint8_t acc = 0;
  // For {5, 2} at x = 3, acc becomes 2, then 2 * 3 ^ 5 = 3.
  for (auto it = coeffs.rbegin(); it != coeffs.rend(); ++it) acc = gmul(acc, x) ^ *it;
  return acc;
}

std::vector<Share> split(std::string_view secret, std::int64_t n, std::int64_t k) {
  if (!(2 <= k && k <= n && n <= 255)) throw vt::ValueError("require 2 <= k <= n <= 255");
  std::vector<Share> shares;
  shares.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    shares.emplace_back(i + 1, std::string());
    shares.back().second.reserve(secret.size());
  }
  // Coefficients 1..k-1 of every byte (k - 1 independent uniform bytes per
  // secret byte), drawn in batches to spare a CSPRNG call per byte.
  constexpr std::size_t kBatch = 1024;
  const std::size_t draws = static_cast<std::size_t>(k - 1);
  std::vector<std::uint8_t> coeffs(static_cast<std::size_t>(k));
  for (std::size_t start = 0; start < secret.size(); start += kBatch) {
    const std::size_t count = std::min(kBatch, secret.size() - start);
    std::string random = vt::digest::random_bytes(draws * count);
    for (std::size_t p = 0; p < count; ++p) {
      coeffs[0] = static_cast<std::uint8_t>(secret[start + p]);
      // With k = 3, draws is 2, so the byte at p = 1 takes random[2] and random[3]; no random byte
      // serves two coefficients.
      for (std::size_t j = 1; j < coeffs.size(); ++j) coeffs[j] = static_cast<std::uint8_t>(random[p * draws + j - 1]);
      for (std::int64_t i = 0; i < n; ++i)
        shares[static_cast<std::size_t>(i)].second.push_back(
            static_cast<char>(eval_poly(coeffs, static_cast<std::uint8_t>(i + 1))));
    }
    // An ordinary memset of a buffer about to be freed may be optimised away; this call is not.
    OPENSSL_cleanse(random.data(), random.size());
  }
  OPENSSL_cleanse(coeffs.data(), coeffs.size());
  return shares;
}

std::string combine(const std::vector<Share>& shares) {
  if (shares.size() < 2) throw vt::ValueError("need at least 2 shares");
  const std::size_t length = shares.front().second.size();
  for (const Share& s : shares)
    if (s.second.size() != length) throw vt::ValueError("shares differ in length");
  // Larger x values are not field elements; negative ones would index the
  // tables out of bounds.
  for (const Share& s : shares)
    if (s.first < 0 || s.first > 255)
      throw vt::ValueError("share x-coordinate " + std::to_string(s.first) + " is outside 0..255");

  std::string out(length, '\0');
  if (length == 0) return out;

  // The basis value at zero of each share depends only on the x-coordinates,
  // so it is worked out once rather than per byte.
  std::vector<std::uint8_t> basis(shares.size());
  for (std::size_t i = 0; i < shares.size(); ++i) {
    const auto xi = static_cast<std::uint8_t>(shares[i].first);
    std::uint8_t num = 1, den = 1;
    for (std::size_t j = 0; j < shares.size(); ++j) {
      if (j == i) continue;
      const auto xj = static_cast<std::uint8_t>(shares[j].first);
      num = gmul(num, xj);
      // Two equal x-coordinates give a zero factor here, so den ends as 0 and gdiv throws.
      den = gmul(den, xi ^ xj);
    }
    basis[i] = gdiv(num, den);
  }

  // For secret byte 5 and coefficient 2, the shares at x = 1 and 2 are 7 and 1, with weights 2/3
  // and 1/3: (7 * 2 ^ 1) / 3 = 15 / 3 = 5.
  for (std::size_t p = 0; p < length; ++p) {
    std::uint8_t s = 0;
    for (std::size_t i = 0; i < shares.size(); ++i)
      s ^= gmul(static_cast<std::uint8_t>(shares[i].second[p]), basis[i]);
    out[p] = static_cast<char>(s);
  }
  return out;
}

}  // namespace share_splitter
}  // namespace vt::crypto
