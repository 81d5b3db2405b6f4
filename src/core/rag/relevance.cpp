/*
 * Ranks a pool of retrieved texts against a query and renders chosen chunks as a prompt block.
 * fuse scores the texts with BM25, turns those scores and the creation times into ranks, and sums
 * weighted reciprocals of these and the caller's dense ranks. BM25 exists in two forms that must
 * stay in step: bm25_scores works on ready token lists, bm25_of_texts scans raw text without
 * building a string per token. The orderings share one scheme: negate the score, send NaN last,
 * and break remaining ties by input position. The functions keep no state between calls.
 */
#include "core/rag/relevance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "vt/errors.hpp"
#include "vt/pytext.hpp"

namespace vt::rag {

// The dash is written as its three UTF-8 bytes; render_block counts it as one code point against
// max_chars.
const char* const kContextHeader =
    "KNOWLEDGE BASE CONTEXT \xE2\x80\x94 cite each claim inline as [Source: <filename> p.<page>]; if the answer is "
    "not contained below, say you don't have enough information rather than guessing:";

namespace {

// Expects text already lower-cased. Bytes of 0x80 and above fail both ranges whether char is
// signed or not, so an accented letter ends a token: "café" yields "caf".
bool token_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Raises as Python's division would, where C++ would quietly give infinity. With rrf_k = -1 the
// candidate of rank 0 has the denominator -1 + 0 + 1 = 0.
double reciprocal(double denominator) {
  if (denominator == 0.0) throw vt::ZeroDivisionError("float division by zero");
  return 1.0 / denominator;
}

}  // namespace

// Scans for maximal runs, so punctuation splits words: "GPT-4 v2.1" gives "gpt", "4", "v2", "1".
// Repeats are kept, since BM25 counts them.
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
    // Lower-casing has to come before the scan because some non-ASCII characters lower to ASCII
    // letters, such as the Kelvin sign to "k".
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
  // The keys are views into the strings of `docs`, which must stay unchanged until the scores are
  // done.
  std::unordered_map<std::string_view, std::size_t> df;
  for (const auto& doc : docs) {
    total += doc.size();
    // Document frequency counts a term once per document, however often it occurs there, hence the
    // sort and unique before counting.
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
    // Stays positive even for a term found in every document, since n never exceeds n_docs. With 2
    // documents, a term in one gives ln(1 + 1.5/1.5) = 0.693 and a term in both gives ln(1 +
    // 0.5/2.5) = 0.182.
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
      // Term frequency saturates. With k1 = 1.5 and a document of average length, one occurrence
      // multiplies idf by 2.5/2.5 = 1 and two by 5/3.5 = 1.43. A longer document raises the
      // denominator and so lowers the score.
      score += idf[t] * (f[t] * (k1 + 1.0)) / (f[t] + k1 * (1.0 - b + b * dl / avgdl));
    }
    scores[d] = score;
  }
  return scores;
}

// A sort key for ascending order; NaN (which has no order) goes last so
// the sort stays well defined.
static double key(double x) { return std::isnan(x) ? std::numeric_limits<double>::infinity() : x; }

// Positions sorted by a key with the position as the last tie-break: the
// keys are distinct, so a plain sort gives the stable order.
template <class Key>
std::vector<std::size_t> sorted_positions(std::vector<std::pair<Key, std::size_t>>& keyed) {
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::size_t> out(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) out[i] = keyed[i].second;
  return out;
}

// Negated scores make the ascending sort put the best first; equal scores fall back to the lower
// dense rank. `dense_ranks` must have an entry for each score, as it is indexed without a check.
std::vector<std::size_t> order_by_score(const std::vector<double>& scores, const std::vector<double>& dense_ranks) {
  std::vector<std::pair<std::pair<double, double>, std::size_t>> keyed(scores.size());
  for (std::size_t i = 0; i < scores.size(); ++i) keyed[i] = {{key(-scores[i]), key(dense_ranks[i])}, i};
  return sorted_positions(keyed);
}

namespace {

// Byte -> its lower-case form when it belongs to a token ([A-Za-z0-9]), else 0.
struct TokenTable {
  // Zero can double as the "not a token" mark because no token byte maps to 0.
  unsigned char map[256] = {};
  TokenTable() {
    for (int c = 'a'; c <= 'z'; ++c) map[c] = static_cast<unsigned char>(c);
    for (int c = 'A'; c <= 'Z'; ++c) map[c] = static_cast<unsigned char>(c - 'A' + 'a');
    for (int c = '0'; c <= '9'; ++c) map[c] = static_cast<unsigned char>(c);
  }
};
const TokenTable kTokens;

// Calls f(run, length) for each [a-z0-9]+ run of the lower-cased text; the
// run is the original bytes (ASCII letters in either case), so f compares
// through kTokens. Non-ASCII text is lower-cased with ICU first.
template <class F>
void for_each_token(std::string_view text, F&& f) {
  // Lives outside the loop because `text` is pointed at it when lower-casing is needed, and the
  // scan below reads through that view.
  std::string lowered;
  for (unsigned char c : text)
    if (c >= 0x80) {
      lowered = vt::text::lower(text);
      text = lowered;
      break;
    }
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (!kTokens.map[p[i]]) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < n && kTokens.map[p[j]]) ++j;
    f(p + i, j - i);
    i = j;
  }
}

// `term` must already be lower-case; the run is folded byte by byte, so the run "BM25" equals the
// term "bm25".
bool token_equals(const unsigned char* run, std::size_t len, const std::string& term) {
  if (len != term.size()) return false;
  for (std::size_t k = 0; k < len; ++k)
    if (kTokens.map[run[k]] != static_cast<unsigned char>(term[k])) return false;
  return true;
}

// BM25 of each text against the query, as bm25_scores over the texts'
// tokens gives it (same terms, same order of summation), counting only the
// query's terms in each text.
std::vector<double> bm25_of_texts(std::string_view query, const std::vector<FusionInput>& pool, double k1 = 1.5,
                                  double b = 0.75) {
  // Works in two passes, since idf and the average length need the whole pool before a text can be
  // scored. Change the formula here and in bm25_scores together.
  const std::size_t n_docs = pool.size();
  std::vector<double> scores(n_docs, 0.0);
  if (n_docs == 0) return scores;
  std::vector<std::string> terms;
  for (auto& t : tokenize(query))
    if (std::find(terms.begin(), terms.end(), t) == terms.end()) terms.push_back(std::move(t));
  const std::size_t nt = terms.size();
  // One row per text and one column per term, so text d's count of term t is at d * nt + t. The
  // stride is kept at 1 or more for a query without tokens.
  std::vector<double> f(n_docs * std::max<std::size_t>(nt, 1), 0.0);
  std::vector<double> length(n_docs, 0.0);
  std::vector<std::size_t> df(nt, 0);
  std::size_t total = 0;
  for (std::size_t d = 0; d < n_docs; ++d) {
    std::size_t len = 0;
    double* fd = f.data() + d * std::max<std::size_t>(nt, 1);
    for_each_token(pool[d].text, [&](const unsigned char* run, std::size_t run_len) {
      ++len;
      for (std::size_t t = 0; t < nt; ++t)
        if (token_equals(run, run_len, terms[t])) {
          fd[t] += 1.0;
          break;
        }
    });
    for (std::size_t t = 0; t < nt; ++t)
      if (fd[t] > 0.0) ++df[t];
    length[d] = static_cast<double>(len);
    total += len;
  }
  double avgdl = static_cast<double>(total) / static_cast<double>(n_docs);
  if (avgdl == 0.0) avgdl = 1.0;
  std::vector<double> idf(nt, 0.0);
  for (std::size_t t = 0; t < nt; ++t) {
    const double n = static_cast<double>(df[t]);
    idf[t] = std::log(1.0 + (static_cast<double>(n_docs) - n + 0.5) / (n + 0.5));
  }
  for (std::size_t d = 0; d < n_docs; ++d) {
    if (length[d] == 0.0) continue;
    const double* fd = f.data() + d * std::max<std::size_t>(nt, 1);
    double score = 0.0;
    for (std::size_t t = 0; t < nt; ++t) {
      // Terms no text holds stay in the list here, whereas bm25_scores drops them up front;
      // skipping them leaves the same sum.
      if (df[t] == 0) continue;
      if (fd[t] == 0.0) {
        score += 0.0;
        continue;
      }
      score += idf[t] * (fd[t] * (k1 + 1.0)) / (fd[t] + k1 * (1.0 - b + b * length[d] / avgdl));
    }
    scores[d] = score;
  }
  return scores;
}

}  // namespace

// With rrf_k = 60 and lexical_weight = 1, a candidate of dense rank 0 and lexical rank 2 scores
// 1/61 + 1/63 = 0.0323. Ranks, not raw scores, are added, so the scales of BM25 and the dense
// search need no matching.
FusionResult fuse(std::string_view query, const std::vector<FusionInput>& pool, double rrf_k, double lexical_weight,
                  double recency_weight, std::size_t top) {
  const std::size_t n = pool.size();
  std::vector<double> bm25 = bm25_of_texts(query, pool);
  // Most of a pool usually scores 0: only the others need sorting; the
  // zeros follow in input order.
  std::vector<std::pair<double, std::size_t>> lex_keys;
  std::vector<std::size_t> zeros;
  for (std::size_t i = 0; i < n; ++i) {
    if (bm25[i] == 0.0) zeros.push_back(i);
    else lex_keys.emplace_back(key(-bm25[i]), i);
  }
  // Appending the zeros gives the same order as a full sort, because with the default k1 and b a
  // BM25 score is never negative.
  std::vector<std::size_t> lexical = sorted_positions(lex_keys);
  lexical.insert(lexical.end(), zeros.begin(), zeros.end());
  std::vector<std::size_t> lexical_rank(n);
  // Inverts the order into ranks: the order [2, 0, 1] gives position 2 rank 0, position 0 rank 1
  // and position 1 rank 2.
  for (std::size_t place = 0; place < n; ++place) lexical_rank[lexical[place]] = place;

  // Left empty when recency takes no part; the scoring loop uses that as its test.
  std::vector<std::size_t> recency_rank;
  if (recency_weight > 0.0 &&
      std::any_of(pool.begin(), pool.end(), [](const FusionInput& c) { return c.created_at.has_value(); })) {
    std::vector<std::pair<std::pair<bool, double>, std::size_t>> keys(n);
    // False sorts before true, so stamped candidates come first, newest leading, and unstamped
    // ones follow in input order. Stamps {none, 100, 200} give the order 2, 1, 0. Unstamped
    // candidates still get a rank and thus a small recency share.
    for (std::size_t i = 0; i < n; ++i) keys[i] = {{!pool[i].created_at, key(-pool[i].created_at.value_or(0.0))}, i};
    std::vector<std::size_t> recency = sorted_positions(keys);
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
  // Only the first `top` places of the fused order are wanted.
  std::vector<std::pair<std::pair<double, double>, std::size_t>> keyed(n);
  for (std::size_t i = 0; i < n; ++i) keyed[i] = {{key(-out.scores[i]), key(dense[i])}, i};
  // The default `top` is the largest size_t, so the minimum turns it into the whole pool. `scores`
  // still covers all positions; only `order` is shortened.
  const std::size_t cut = std::min(top, n);
  std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(cut), keyed.end());
  out.order.resize(cut);
  for (std::size_t i = 0; i < cut; ++i) out.order[i] = keyed[i].second;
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
    // Measured in code points, so the cut cannot split a multi-byte character. A snippet of 801
    // becomes its first 800 plus "...", while one of exactly 800 stays whole.
    if (vt::text::cp_len(c.snippet) > kSnippetLimit)
      block += vt::text::cp_slice(c.snippet, 0, static_cast<std::ptrdiff_t>(kSnippetLimit)) + "...";
    else
      block += c.snippet;
  }
  // The limit covers the header too and may fall inside a chunk. The dots come on top, so a cut
  // block can be max_chars + 3 long.
  if (static_cast<std::ptrdiff_t>(vt::text::cp_len(block)) > max_chars)
    return vt::text::cp_slice(block, 0, max_chars) + "...";
  return block;
}

}  // namespace vt::rag
