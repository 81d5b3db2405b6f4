// The local embedder of the embedded stores: deterministic feature hashing
// of lower-cased word unigrams and bigrams into 384 dimensions, L2-normalised.
// No model and no network: texts that share words score high, texts that
// share none score near 0. Cosine similarity of two embeddings is their dot
// product.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::taskloom::embed {

inline constexpr std::size_t kDimension = 384;
static_assert(kDimension % 16 == 0, "dot() works in blocks of 16");
using Embedding = std::array<float, kDimension>;

// Words: maximal runs of Unicode letters and digits (and "_"), lower-cased.
std::vector<std::string> tokenize(std::string_view text);

// The same words handed to `take` one at a time, in order; the scan stops
// as soon as `take` returns false, so the rest of the text is not read.
void scan_words(std::string_view text, const std::function<bool(std::string&)>& take);

// The embedding of `text`; all zeros when it has no word.
Embedding embed(std::string_view text);

// Dot product of two vectors of kDimension floats.
float dot(const float* a, const float* b) noexcept;

// out[i] = dot(q, rows + i * kDimension) for i < n, bit for bit (with AVX2
// where the CPU has it).
void dot_rows(const float* q, const float* rows, std::size_t n, float* out) noexcept;

}  // namespace vt::taskloom::embed
