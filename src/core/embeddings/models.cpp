/*
 * Derives a short fingerprint that identifies a vector space, and makes feature-hashing vectors of
 * a requested length.
 */
#include "core/embeddings/models.hpp"

#include <cmath>

#include "taskloom/vectorstore/hashing_embedder.hpp"
#include "vt/digest.hpp"

namespace vt::embeddings {

std::string vector_space_fingerprint(std::string_view provider, std::string_view model, std::string_view runtime,
                                     long long dimension, std::string_view quantization) {
  std::string key;
  for (auto part : {provider, model, runtime}) {
    key += part;
    // The separator keeps neighbouring fields apart: without it "ab" + "c" and "a" + "bc" would
    // hash alike. Changing it, or the field order, changes the fingerprints.
    key += '\x1f';
  }
  key += std::to_string(dimension);
  key += '\x1f';
  key += quantization;
  return vt::digest::sha256_hex(key).substr(0, 16);
}

std::vector<float> hashing_embed(std::string_view text, std::size_t dimension) {
  namespace embed = vt::taskloom::embed;
  const auto e = embed::embed(text);
  if (dimension == 0) dimension = embed::kDimension;
  std::vector<float> out(dimension, 0.0f);
  const std::size_t n = std::min(dimension, embed::kDimension);
  for (std::size_t i = 0; i < n; ++i) out[i] = e[i];
  // Only a cut can shorten the vector; added zeros leave its norm as it was. A kept part of (0.6,
  // 0) has a squared norm of 0.36 and becomes (1, 0), while an all-zero part stays zero instead of
  // being divided by zero.
  if (dimension < embed::kDimension) {
    double norm = 0;
    for (float x : out) norm += static_cast<double>(x) * x;
    if (norm > 0)
      for (float& x : out) x = static_cast<float>(x / std::sqrt(norm));
  }
  return out;
}

}  // namespace vt::embeddings
