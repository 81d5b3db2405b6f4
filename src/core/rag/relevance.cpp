#include "core/rag/relevance.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include "vt/errors.hpp"
#include "vt/pytext.hpp"

namespace vt::rag {

const char* const kContextHeader =
    "KNOWLEDGE BASE CONTEXT \xE2\x80\x94 cite each claim inline as [Source: <filename> p.<page>]; if the answer is "
    "not contained below, say you don't have enough information rather than guessing:";

namespace {

bool token_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

double reciprocal(double denominator) {
  if (denominator == 0.0) throw vt::ZeroDivisionError("float division by zero");
  return 1.0 / denominator;
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  // Lower-casing only matters outside ASCII; ASCII text skips ICU.
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered;
  if (ascii) {
    lowered.assign(text);
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  } else {
    lowered = vt::text::lower(text);
  }
  std::size_t i = 0;
  while (i < lowered.size()) {
    if (!token_char(lowered[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < lowered.size() && token_char(lowered[j])) ++j;
    out.emplace_back(lowered, i, j - i);
    i = j;
  }
  return out;
}

std::vector<double> bm25_scores(const std::vector<std::string>& query_tokens,
                                const std::vector<std::vector<std::string>>& docs, double k1, double b) {
  const std::size_t n_docs = docs.size();
  std::vector<double> scores(n_docs, 0.0);
  if (n_docs == 0) return scores;
  std::size_t total = 0;
  std::unordered_map<std::string_view, std::size_t> df;
  for (const auto& doc : docs) {
    total += doc.size();
    std::vector<std::string_view> distinct(doc.begin(), doc.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (auto t : distinct) ++df[t];
  }
  double avgdl = static_cast<double>(total) / static_cast<double>(n_docs);
  if (avgdl == 0.0) avgdl = 1.0;
  // Distinct query terms in first-seen order; only those some document holds.
  std::vector<std::string_view> terms;
  std::vector<double> idf;
  for (const auto& t : query_tokens) {
    if (std::find(terms.begin(), terms.end(), std::string_view(t)) != terms.end()) continue;
    auto it = df.find(t);
    if (it == df.end()) continue;
    terms.push_back(t);
    const double n = static_cast<double>(it->second);
    idf.push_back(std::log(1.0 + (static_cast<double>(n_docs) - n + 0.5) / (n + 0.5)));
  }
  if (terms.empty()) return scores;
  std::vector<double> f(terms.size());
  for (std::size_t d = 0; d < n_docs; ++d) {
    const auto& doc = docs[d];
    if (doc.empty()) continue;
    std::fill(f.begin(), f.end(), 0.0);
    for (const auto& tok : doc)
      for (std::size_t t = 0; t < terms.size(); ++t)
        if (terms[t] == tok) {
          f[t] += 1.0;
          break;
        }
    const double dl = static_cast<double>(doc.size());
    double score = 0.0;
    for (std::size_t t = 0; t < terms.size(); ++t) {
      if (f[t] == 0.0) {
        score += 0.0;
        continue;
      }
      score += idf[t] * (f[t] * (k1 + 1.0)) / (f[t] + k1 * (1.0 - b + b * dl / avgdl));
    }
    scores[d] = score;
  }
  return scores;
}

std::vector<std::size_t> order_by_score(const std::vector<double>& scores, const std::vector<double>& dense_ranks) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (-scores[a] != -scores[b]) return -scores[a] < -scores[b];
    return dense_ranks[a] < dense_ranks[b];
  });
  return order;
}

FusionResult fuse(std::string_view query, const std::vector<FusionInput>& pool, double rrf_k, double lexical_weight,
                  double recency_weight) {
  const std::size_t n = pool.size();
  std::vector<std::vector<std::string>> docs;
  docs.reserve(n);
  for (const auto& c : pool) docs.push_back(tokenize(c.text));
  std::vector<double> bm25 = bm25_scores(tokenize(query), docs);

  std::vector<std::size_t> lexical(n);
  std::iota(lexical.begin(), lexical.end(), 0);
  std::stable_sort(lexical.begin(), lexical.end(), [&](std::size_t a, std::size_t b) { return bm25[a] > bm25[b]; });
  std::vector<std::size_t> lexical_rank(n);
  for (std::size_t place = 0; place < n; ++place) lexical_rank[lexical[place]] = place;

  std::vector<std::size_t> recency_rank;
  if (recency_weight > 0.0 &&
      std::any_of(pool.begin(), pool.end(), [](const FusionInput& c) { return c.created_at.has_value(); })) {
    std::vector<std::size_t> recency(n);
    std::iota(recency.begin(), recency.end(), 0);
    std::stable_sort(recency.begin(), recency.end(), [&](std::size_t a, std::size_t b) {
      const bool ma = !pool[a].created_at, mb = !pool[b].created_at;
      if (ma != mb) return !ma;
      const double sa = -pool[a].created_at.value_or(0.0), sb = -pool[b].created_at.value_or(0.0);
      return sa < sb;
    });
    recency_rank.resize(n);
    for (std::size_t place = 0; place < n; ++place) recency_rank[recency[place]] = place;
  }

  FusionResult out;
  out.scores.resize(n);
  std::vector<double> dense(n);
  for (std::size_t i = 0; i < n; ++i) {
    dense[i] = pool[i].dense_rank;
    double score = reciprocal(rrf_k + pool[i].dense_rank + 1.0) +
                   lexical_weight * reciprocal(rrf_k + static_cast<double>(lexical_rank[i]) + 1.0);
    if (!recency_rank.empty())
      score += recency_weight * reciprocal(rrf_k + static_cast<double>(recency_rank[i]) + 1.0);
    out.scores[i] = score;
  }
  out.order = order_by_score(out.scores, dense);
  return out;
}

std::string render_block(const std::vector<BlockChunk>& chunks, std::ptrdiff_t max_chars) {
  std::string block = kContextHeader;
  for (const auto& c : chunks) {
    block += "\n- score=";
    block += c.score;
    block += " source=";
    block += c.source ? *c.source : std::string("unknown");
    if (c.page) block += " p." + *c.page;
    if (c.has_image) block += " (image)";
    block += " id=";
    block += c.doc_id ? *c.doc_id : std::string("n/a");
    block += "\n  snippet: ";
    if (vt::text::cp_len(c.snippet) > kSnippetLimit)
      block += vt::text::cp_slice(c.snippet, 0, static_cast<std::ptrdiff_t>(kSnippetLimit)) + "...";
    else
      block += c.snippet;
  }
  if (static_cast<std::ptrdiff_t>(vt::text::cp_len(block)) > max_chars)
    return vt::text::cp_slice(block, 0, max_chars) + "...";
  return block;
}

}  // namespace vt::rag
