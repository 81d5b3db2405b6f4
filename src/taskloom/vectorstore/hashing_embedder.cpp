#include "taskloom/vectorstore/hashing_embedder.hpp"

#include <unicode/uchar.h>

#include <cmath>
#include <cstdint>

#include "vt/json.hpp"

namespace vt::taskloom::embed {

namespace {

// FNV-1a, then a 64-bit finaliser so that close texts spread over the bins.
std::uint64_t feature_hash(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

// Signed hashing: the sign bit keeps collisions from only ever adding up.
void add_feature(Embedding& v, std::string_view feature, float weight) {
  std::uint64_t h = feature_hash(feature);
  float sign = (h >> 63) ? -1.0f : 1.0f;
  v[static_cast<std::size_t>(h % kDimension)] += sign * weight;
}

bool is_word_char(char32_t cp) { return cp == U'_' || u_isalnum(static_cast<UChar32>(cp)); }

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    if (!vt::json::decode_utf8(text, i, cp)) {  // malformed byte: a separator
      ++i;
      cp = U' ';
    }
    if (is_word_char(cp)) {
      vt::json::append_utf8(current, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

Embedding embed(std::string_view text) {
  Embedding v{};
  auto words = tokenize(text);
  for (std::size_t i = 0; i < words.size(); ++i) {
    add_feature(v, words[i], 1.0f);
    if (i + 1 < words.size()) add_feature(v, words[i] + " " + words[i + 1], 0.5f);
  }
  double norm = 0.0;
  for (float x : v) norm += static_cast<double>(x) * x;
  if (norm > 0.0) {
    float scale = static_cast<float>(1.0 / std::sqrt(norm));
    for (float& x : v) x *= scale;
  }
  return v;
}

float dot(const float* a, const float* b) noexcept {
  // Eight independent sums let the compiler keep two vector registers busy.
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < kDimension; i += 8)
    for (std::size_t j = 0; j < 8; ++j) s[j] += a[i + j] * b[i + j];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

}  // namespace vt::taskloom::embed
