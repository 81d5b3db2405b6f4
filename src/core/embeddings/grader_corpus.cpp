/*
 * Ranks chunks by how many distinct query tokens each one holds. The constructor turns the entries
 * into postings, a map from token to the positions of the entries that hold it. A search tokenizes
 * the query, adds up the postings its tokens reach and sorts the totals, so chunks that share no
 * token are never touched.
 */
#include "core/embeddings/grader_corpus.hpp"

#include <algorithm>
#include <unordered_set>

#include "vt/pytext.hpp"

namespace vt::embeddings {

namespace {
bool starts_token(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool continues_token(unsigned char c) { return starts_token(c) || c == '.' || c == '-'; }
}  // namespace

std::vector<std::string> lexical_tokens(std::string_view text) {
  // Only ASCII bytes can be part of a token, so a byte scan of the lowered
  // UTF-8 finds exactly the pattern's matches.
  const std::string low = vt::text::lower(text);
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < low.size()) {
    if (!starts_token(static_cast<unsigned char>(low[i]))) {
      ++i;
      continue;
    }
    // Dots and hyphens are kept even at the end: "v1.2-rc." is one token, its last dot included.
    std::size_t j = i + 1;
    while (j < low.size() && continues_token(static_cast<unsigned char>(low[j]))) ++j;
    out.emplace_back(low, i, j - i);
    i = j;
  }
  return out;
}

LexicalIndex::LexicalIndex(std::vector<Entry> entries) {
  ids_.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ids_.push_back(std::move(entries[i].chunk_id));
    std::unordered_set<std::string_view> seen;
    for (const auto& t : entries[i].tokens)
      if (seen.insert(t).second) postings_[t].push_back(i);
    // The id is indexed unchanged while query tokens are lower-case, so "doc-1" can be found by
    // its id and "Doc-1" cannot. An id that is also a content token still counts once.
    if (seen.insert(ids_.back()).second) postings_[ids_.back()].push_back(i);
  }
}

std::vector<LexicalIndex::Hit> LexicalIndex::search(std::string_view query) const {
  std::vector<std::string> tokens = lexical_tokens(query);
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  std::unordered_map<std::size_t, std::size_t> counts;
  for (const auto& t : tokens) {
    auto it = postings_.find(t);
    if (it == postings_.end()) continue;
    for (std::size_t idx : it->second) ++counts[idx];
  }
  std::vector<Hit> hits;
  hits.reserve(counts.size());
  for (const auto& [idx, n] : counts) hits.push_back({idx, n});
  // The map yields hits in no fixed order; the index as last tie-break keeps chunks with equal ids
  // in a stable order.
  std::sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
    if (a.overlap != b.overlap) return a.overlap > b.overlap;
    const int c = ids_[a.index].compare(ids_[b.index]);
    if (c != 0) return c < 0;
    return a.index < b.index;
  });
  return hits;
}

}  // namespace vt::embeddings
