/*
 * Fits vectors of an embedder's own dimension into the fixed width the stores use, and embeds
 * single texts as a batch of one.
 */
#include "taskloom/vectorstore/embedder.hpp"

#include <algorithm>

#include "vt/errors.hpp"

namespace vt::taskloom::embed {

TextEmbedder::~TextEmbedder() = default;

std::vector<float> TextEmbedder::embed_one(std::string_view text) const {
  auto out = embed_batch({std::string(text)});
  return std::move(out.at(0));
}

Embedding embed_with(const TextEmbedder* embedder, std::string_view text) {
  if (!embedder) return embed(text);
  const auto v = embedder->embed_one(text);
  // Refused rather than cut short, since dropping components would change the dot products.
  if (v.size() > kDimension)
    throw vt::ValueError("embedder gives " + std::to_string(v.size()) + "-dimensional vectors; the store holds at most " +
                         std::to_string(kDimension));
  // Value-initialised, so positions the copy does not reach are the zero padding.
  Embedding out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

}  // namespace vt::taskloom::embed
