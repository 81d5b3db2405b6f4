// A text embedder the stores and providers can be given in place of the
// built-in hashing one: it names its runtime and vector space and turns
// texts into L2-normalised vectors of its own dimension.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "taskloom/vectorstore/hashing_embedder.hpp"

namespace vt::taskloom::embed {

class TextEmbedder {
 public:
  virtual ~TextEmbedder();

  // "onnx", ...
  virtual std::string_view runtime() const = 0;
  virtual std::size_t dimension() const = 0;
  // 16 hex digits naming the vector space: equal fingerprints, comparable vectors.
  virtual const std::string& fingerprint() const = 0;
  // One vector of dimension() floats per text, L2-normalised; all zeros for
  // a text with no word the embedder knows. Safe to call from many threads.
  virtual std::vector<std::vector<float>> embed_batch(const std::vector<std::string>& texts) const = 0;

  std::vector<float> embed_one(std::string_view text) const;
};

// The stores' fixed-width vector of `text`: the embedder's vector followed
// by zeros up to kDimension (dot products, and so cosines, are unchanged);
// the hashing embedding when `embedder` is null.
Embedding embed_with(const TextEmbedder* embedder, std::string_view text);

}  // namespace vt::taskloom::embed
