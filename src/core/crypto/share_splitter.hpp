// Shamir threshold secret sharing over GF(2^8), one byte of the secret at a
// time: any k of the n shares rebuild the secret, fewer reveal nothing.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vt/errors.hpp"

namespace vt::crypto {

// Division by the zero element of the field.
class VT_API GfZeroDivisionError : public vt::ZeroDivisionError {
 public:
  using vt::ZeroDivisionError::ZeroDivisionError;
  ~GfZeroDivisionError() override;
};

namespace share_splitter {

// (x-coordinate, share bytes as long as the secret).
using Share = std::pair<std::int64_t, std::string>;

// The AES field: reduction polynomial 0x11B, generator 3. kExp[i] = 3^(i mod
// 255) over 512 entries, so a sum of two logarithms indexes it directly;
// kLog[v] is the exponent of v (kLog[0] unused).
extern const std::array<std::uint8_t, 512> kExp;
extern const std::array<std::uint8_t, 256> kLog;

std::uint8_t gmul(std::uint8_t a, std::uint8_t b);
// b == 0 (0/0 included): GfZeroDivisionError "division by zero in GF(256)".
std::uint8_t gdiv(std::uint8_t a, std::uint8_t b);
// Horner's rule, coefficients lowest degree first; empty list gives 0.
std::uint8_t eval_poly(const std::vector<std::uint8_t>& coeffs, std::uint8_t x);

// n shares with x = 1..n in order. Unless 2 <= k <= n <= 255:
// vt::ValueError "require 2 <= k <= n <= 255". Coefficients come fresh from
// the CSPRNG for every byte.
std::vector<Share> split(std::string_view secret, std::int64_t n, std::int64_t k);

// Lagrange interpolation at 0 over every share given. Fewer than two:
// vt::ValueError "need at least 2 shares"; unequal lengths: vt::ValueError
// "shares differ in length"; an x outside 0..255: vt::ValueError; a repeated
// x: GfZeroDivisionError. Too few shares of a split give a wrong result
// without error: that cannot be detected.
std::string combine(const std::vector<Share>& shares);

}  // namespace share_splitter
}  // namespace vt::crypto
