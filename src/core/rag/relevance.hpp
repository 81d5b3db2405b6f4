// Relevance ranking of a retrieved pool and the knowledge-base block: the
// in-pool BM25, reciprocal-rank fusion of dense, lexical and recency ranks,
// and the rendering of the chosen chunks under the citation header.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::rag {

// Maximal runs of [a-z0-9] after full Unicode lower-casing, in order.
std::vector<std::string> tokenize(std::string_view text);

// Okapi BM25 of each token list (one document each) against the distinct
// tokens of `query_tokens`, over the pool itself: N, document frequencies
// and the average length come from `docs`. idf = ln(1 + (N - n + .5)/(n + .5)).
std::vector<double> bm25_scores(const std::vector<std::string>& query_tokens,
                                const std::vector<std::vector<std::string>>& docs, double k1 = 1.5,
                                double b = 0.75);

struct FusionInput {
  std::string text;
  double dense_rank = 0.0;
  std::optional<double> created_at;  // read only when recency takes part
};

struct FusionResult {
  std::vector<double> scores;      // by input position
  std::vector<std::size_t> order;  // fused order: positions, best first (the first `top` only)
};

// Reciprocal-rank fusion: 1/(rrf_k + dense_rank + 1) + lexical_weight/(rrf_k
// + lexical_rank + 1) [+ recency_weight/(rrf_k + recency_rank + 1) when
// recency_weight > 0 and some candidate is stamped]. Stable orders
// throughout. A zero denominator raises vt::ZeroDivisionError.
FusionResult fuse(std::string_view query, const std::vector<FusionInput>& pool, double rrf_k, double lexical_weight,
                  double recency_weight, std::size_t top = static_cast<std::size_t>(-1));

// Positions sorted by (-score, dense_rank), stable.
std::vector<std::size_t> order_by_score(const std::vector<double>& scores, const std::vector<double>& dense_ranks);

// ---- the knowledge-base block ----

extern const char* const kContextHeader;
inline constexpr std::size_t kSnippetLimit = 800;

// One chunk as the block shows it; every text already in its shown form.
struct BlockChunk {
  std::string score;                 // ".4f"
  std::optional<std::string> source;  // nullopt: "unknown"
  std::optional<std::string> page;    // nullopt: no page part
  bool has_image = false;
  std::optional<std::string> doc_id;  // nullopt: "n/a"
  std::string snippet;                // stripped, not yet cut
};

// The header, then a score line and a snippet line per chunk, joined with
// "\n"; cut to `max_chars` code points (Python slice semantics) plus "..."
// when longer.
std::string render_block(const std::vector<BlockChunk>& chunks, std::ptrdiff_t max_chars);

}  // namespace vt::rag
