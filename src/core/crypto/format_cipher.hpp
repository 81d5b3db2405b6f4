// Format-preserving sealing of digit strings: FF3-1 in radix 10 keeps a
// value's length and digits; everything FF3-1 cannot take goes through the
// deterministic cipher under its own context. The sealed payload names the
// path taken, so opening needs nothing but the payload.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/crypto/deterministic.hpp"
#include "vt/crypto/ff3_1.hpp"

namespace vt::crypto {

class FormatCipher {
 public:
  // Digit-string lengths sent to FF3-1: at least 10^6 values, and each half
  // within the 96 bits of a block (2 * floor(log10(2^96)) = 56).
  static constexpr std::size_t kFf3Min = 6;
  static constexpr std::size_t kFf3Max = 56;
  static constexpr std::string_view kFallbackContext = "vt-pp/format_cipher";

  // Never fails on the FF3-1 side: a key or tweak the engine refuses leaves
  // the cipher in fallback mode (format_preserving() false).
  FormatCipher(std::string_view key, std::string_view tweak, std::shared_ptr<const DeterministicCipher> det);

  bool format_preserving() const { return ff3_.has_value(); }

  // True when `value` goes through FF3-1: an engine is present and the value
  // is 6 to 56 ASCII digits. Other Unicode digits take the fallback, which
  // returns every value exactly as given.
  bool ff3_ok(std::string_view value) const;

  // {"mode": "ff3" | "det", "ct": <text>}, keys in that order.
  nlohmann::ordered_json encrypt(std::string_view value) const;
  // The same fields appended to the map `out`, in the same order.
  void encrypt_into(std::string_view value, nlohmann::ordered_json& out) const;
  // The payload's entries: whether "mode" is "ff3" (else "det"), and "ct".
  std::pair<bool, std::string> encrypt_parts(std::string_view value) const;

  // Reads only "mode" and "ct". "mode" exactly "ff3" opens with FF3-1 (no
  // engine: vt::RuntimeError); anything else opens with the fallback.
  // Missing "ct": vt::KeyError("ct"). A payload that is not a map, or a "ct"
  // that is not text: vt::TypeError. Cipher errors propagate.
  std::string decrypt(const nlohmann::ordered_json& payload) const;

 private:
  std::shared_ptr<const DeterministicCipher> det_;
  std::optional<Ff3Cipher> ff3_;
};

// The radix-10 FF3-1 engine for a key and tweak, or nullopt when it refuses them.
std::optional<Ff3Cipher> make_ff3_cipher(std::string_view key, std::string_view tweak);

}  // namespace vt::crypto
