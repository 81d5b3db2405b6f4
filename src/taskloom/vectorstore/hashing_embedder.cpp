#include "taskloom/vectorstore/hashing_embedder.hpp"

#include <unicode/uchar.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cmath>
#include <cstdint>
#include <cstring>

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

void scan_words(std::string_view text, const std::function<bool(std::string&)>& take) {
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
      if (!take(current)) return;
      current.clear();
    }
  }
  if (!current.empty()) take(current);
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  scan_words(text, [&](std::string& word) {
    out.push_back(std::move(word));
    return true;
  });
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
  // Four independent vector sums (GCC vector extensions: SSE on any x86-64,
  // wider where the target allows), so the adds do not wait on each other.
  typedef float v4 __attribute__((vector_size(16)));
  v4 s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
  for (std::size_t i = 0; i < kDimension; i += 16) {
    v4 a0, a1, a2, a3, b0, b1, b2, b3;
    std::memcpy(&a0, a + i, sizeof(v4));
    std::memcpy(&a1, a + i + 4, sizeof(v4));
    std::memcpy(&a2, a + i + 8, sizeof(v4));
    std::memcpy(&a3, a + i + 12, sizeof(v4));
    std::memcpy(&b0, b + i, sizeof(v4));
    std::memcpy(&b1, b + i + 4, sizeof(v4));
    std::memcpy(&b2, b + i + 8, sizeof(v4));
    std::memcpy(&b3, b + i + 12, sizeof(v4));
    s0 += a0 * b0;
    s1 += a1 * b1;
    s2 += a2 * b2;
    s3 += a3 * b3;
  }
  v4 s = (s0 + s1) + (s2 + s3);
  return (s[0] + s[1]) + (s[2] + s[3]);
}

namespace {

#if defined(__x86_64__)
// The same sums as dot() in the same order: the lanes of `lo` are dot()'s
// s0 and s1, those of `hi` its s2 and s3, each a multiply then an add
// (AVX2 without FMA: a fused multiply-add would round once and change the
// scores). One row after another: interleaving several rows measured
// slower, as the rows then stream from memory side by side.
__attribute__((target("avx2"))) void dot_rows_avx2(const float* q, const float* rows, std::size_t n,
                                                   float* out) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const float* r = rows + i * kDimension;
    __m256 lo = _mm256_setzero_ps(), hi = lo;
    for (std::size_t j = 0; j < kDimension; j += 16) {
      lo = _mm256_add_ps(lo, _mm256_mul_ps(_mm256_loadu_ps(q + j), _mm256_loadu_ps(r + j)));
      hi = _mm256_add_ps(hi, _mm256_mul_ps(_mm256_loadu_ps(q + j + 8), _mm256_loadu_ps(r + j + 8)));
    }
    // (s0 + s1) + (s2 + s3), then (s[0] + s[1]) + (s[2] + s[3]), as dot() adds them.
    const __m128 s01 = _mm_add_ps(_mm256_castps256_ps128(lo), _mm256_extractf128_ps(lo, 1));
    const __m128 s23 = _mm_add_ps(_mm256_castps256_ps128(hi), _mm256_extractf128_ps(hi, 1));
    float s[4];
    _mm_storeu_ps(s, _mm_add_ps(s01, s23));
    out[i] = (s[0] + s[1]) + (s[2] + s[3]);
  }
}

bool has_avx2() {
  static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return yes;
}
#endif

}  // namespace

void dot_rows(const float* q, const float* rows, std::size_t n, float* out) noexcept {
#if defined(__x86_64__)
  if (has_avx2()) return dot_rows_avx2(q, rows, n, out);
#endif
  for (std::size_t i = 0; i < n; ++i) out[i] = dot(q, rows + i * kDimension);
}

}  // namespace vt::taskloom::embed
