#include "core/privacy/detection/_util.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vt/errors.hpp"
#include "vt/json.hpp"
#include "vt/pyrepr.hpp"

namespace vt::privacy::detection {

namespace {

// The entropy of an ASCII token without allocating: counts in order of
// first occurrence, and p * log2(p) computed once per distinct count (the
// same value each time, so the sum is the one the general path gives).
double ascii_entropy(std::string_view token) {
  std::array<std::int32_t, 128> slot;
  slot.fill(-1);
  std::array<std::uint32_t, 128> counts;
  std::size_t distinct = 0;
  for (const char ch : token) {
    const auto b = static_cast<unsigned char>(ch);
    if (slot[b] < 0) {
      slot[b] = static_cast<std::int32_t>(distinct);
      counts[distinct++] = 0;
    }
    ++counts[static_cast<std::size_t>(slot[b])];
  }
  const double len = static_cast<double>(token.size());
  std::array<double, 128> terms;
  // Most tokens repeat few counts: remember the term of the small ones.
  std::array<double, 64> memo;
  std::array<bool, 64> known{};
  for (std::size_t i = 0; i < distinct; ++i) {
    const std::uint32_t c = counts[i];
    if (c < memo.size() && known[c]) {
      terms[i] = memo[c];
      continue;
    }
    const double p = static_cast<double>(c) / len;
    terms[i] = p * std::log2(p);
    if (c < memo.size()) {
      memo[c] = terms[i];
      known[c] = true;
    }
  }
  return -vt::py::sum_floats(terms.data(), distinct);
}

}  // namespace

double shannon_entropy(std::string_view token) {
  if (token.empty()) return 0.0;
  bool ascii = true;
  for (const char ch : token) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (ascii) return ascii_entropy(token);
  // Counts in order of first occurrence; ASCII through a table.
  std::array<std::int32_t, 128> ascii_slot;
  ascii_slot.fill(-1);
  std::unordered_map<char32_t, std::size_t> other_slot;
  std::vector<std::size_t> counts;
  std::size_t n = 0;
  for (std::size_t i = 0; i < token.size();) {
    const auto b = static_cast<unsigned char>(token[i]);
    char32_t cp = b;
    if (b < 0x80) {
      ++i;
      if (ascii_slot[b] < 0) {
        ascii_slot[b] = static_cast<std::int32_t>(counts.size());
        counts.push_back(0);
      }
      ++counts[static_cast<std::size_t>(ascii_slot[b])];
    } else {
      if (!vt::json::decode_utf8(token, i, cp)) throw vt::ValueError("invalid UTF-8 in token");
      auto [it, fresh] = other_slot.try_emplace(cp, counts.size());
      if (fresh) counts.push_back(0);
      ++counts[it->second];
    }
    ++n;
  }
  std::vector<double> terms;
  terms.reserve(counts.size());
  const double len = static_cast<double>(n);
  for (std::size_t c : counts) {
    const double p = static_cast<double>(c) / len;
    terms.push_back(p * std::log2(p));
  }
  return -vt::py::sum_floats(terms);
}

}  // namespace vt::privacy::detection
