// Offline retrieval evaluation: ranking metrics over id lists, the fixture
// leakage scan, per-run aggregation into slice and run reports, and the
// release and adoption gate texts.
//
// Everything here works on plain C++ copies of ids and numbers, so it runs
// without the GIL. Sums that reach a report go through vt::py::sum_floats
// (Python 3.12's compensated sum()), so the numbers equal the host's.
//
// Where these metrics differ from the usual trec_eval definitions:
//  - rank is list position; scores are never read (no re-sort by score);
//  - a relevant id retrieved twice earns nDCG gain at both positions, while
//    the ideal counts distinct ids, so nDCG can exceed 1;
//  - a judgment with no relevant ids scores 0 and still counts in the means;
//  - the top-5 document hit looks at the documents of the first five items,
//    repeats included.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::embeddings {

using Ids = std::vector<std::string>;

// The four ranking metrics; k counts leading entries (k <= 0 takes none).
double recall_at_k(const Ids& retrieved, const Ids& relevant, std::int64_t k);
double hit_at_k(const Ids& retrieved, const Ids& relevant, std::int64_t k);
double reciprocal_rank(const Ids& retrieved, const Ids& relevant);
double ndcg_at_k(const Ids& retrieved, const Ids& relevant, std::int64_t k);
// Normal-approximation 95% half-width of the mean; 0.0 below two values.
double ci95(const std::vector<double>& values);

// sum(1.0 / log2(i + 1) for i in 1..n) as Python's sum() gives it.
double ideal_dcg(std::size_t n);

// The same four algorithms over any ranking and relevant set, so bindings
// can run them on ids they do not copy. Ranking: size() and operator[];
// Relevant: size() (distinct ids) and slot(id) -> 0..size()-1, or npos when
// the id is not relevant.
namespace metric {

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

template <class Ranking>
std::size_t head(const Ranking& r, std::int64_t k) {
  if (k <= 0) return 0;
  const auto n = static_cast<std::size_t>(r.size());
  return static_cast<std::uint64_t>(k) < n ? static_cast<std::size_t>(k) : n;
}

template <class Ranking, class Relevant>
double recall(const Ranking& r, const Relevant& rel, std::int64_t k) {
  const std::size_t distinct = rel.size();
  if (distinct == 0) return 0.0;
  std::size_t hits = 0;
  const std::size_t n = head(r, k);
  if (distinct <= 64) {
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t s = rel.slot(r[i]);
      if (s != npos && !(seen >> s & 1u)) {
        seen |= std::uint64_t{1} << s;
        ++hits;
      }
    }
  } else {
    std::vector<char> seen(distinct, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t s = rel.slot(r[i]);
      if (s != npos && !seen[s]) {
        seen[s] = 1;
        ++hits;
      }
    }
  }
  return static_cast<double>(hits) / static_cast<double>(distinct);
}

template <class Ranking, class Relevant>
double hit(const Ranking& r, const Relevant& rel, std::int64_t k) {
  if (rel.size() == 0) return 0.0;
  for (std::size_t i = 0, n = head(r, k); i < n; ++i)
    if (rel.slot(r[i]) != npos) return 1.0;
  return 0.0;
}

template <class Ranking, class Relevant>
double reciprocal(const Ranking& r, const Relevant& rel) {
  if (rel.size() == 0) return 0.0;
  for (std::size_t i = 0, n = static_cast<std::size_t>(r.size()); i < n; ++i)
    if (rel.slot(r[i]) != npos) return 1.0 / static_cast<double>(i + 1);
  return 0.0;
}

// Gain 1/log2(rank + 1) for every relevant position, repeats included; a
// plain left-to-right sum, as the host's loop adds.
template <class Ranking, class Relevant>
double ndcg(const Ranking& r, const Relevant& rel, std::int64_t k) {
  if (rel.size() == 0 || k <= 0) return 0.0;
  double dcg = 0.0;
  for (std::size_t i = 0, n = head(r, k); i < n; ++i)
    if (rel.slot(r[i]) != npos) dcg += 1.0 / std::log2(static_cast<double>(i + 2));
  const std::size_t ideal = static_cast<std::uint64_t>(k) < rel.size() ? static_cast<std::size_t>(k) : rel.size();
  const double idcg = ideal_dcg(ideal);
  return idcg > 0 ? dcg / idcg : 0.0;
}

}  // namespace metric

// The scored figures of one query.
struct QueryScore {
  double recall_at_5 = 0, recall_at_10 = 0, mrr = 0, ndcg_at_10 = 0, top3_chunk_hit = 0, top5_document_hit = 0;
};
QueryScore score_query(const Ids& chunk_ids, const Ids& document_ids, const Ids& relevant_chunks,
                       const Ids& relevant_documents);

struct QueryResult {
  std::string query_id, slice;
  QueryScore score;
  double latency_ms = 0;
  bool exact_identifier = false;
};

struct SliceRow {
  std::string slice;
  std::int64_t n = 0;
  double recall_at_10 = 0, mrr = 0, ndcg_at_10 = 0, top3_chunk_hit = 0;
  bool failed = false;
};

struct RunReport {
  std::int64_t n_queries = 0;
  double recall_at_5 = 0, recall_at_10 = 0, mrr = 0, ndcg_at_10 = 0, top3_chunk_hit = 0, top5_document_hit = 0;
  double mean_latency_ms = 0, recall_at_10_ci95 = 0;
  std::vector<SliceRow> slices;  // ascending by name (byte order of UTF-8 = code point order)
  std::optional<double> exact_identifier_recall;
};

// Aggregates the per-query results (input order) of one run; a slice whose
// mean recall@10 is strictly below `floor` is marked failed. Empty input is
// the caller's error to refuse.
RunReport aggregate(const std::vector<QueryResult>& results, double floor);

// The four leakage patterns' source texts, in table order.
const std::vector<std::string>& leakage_patterns();
// The source texts of the patterns found in `text` (UTF-8), in table order.
std::vector<std::string> scan_for_leakage(std::string_view text);

// Release gates over two reports' figures; the reasons in gate order.
struct GateInputs {
  double candidate_recall_at_10 = 0, baseline_recall_at_10 = 0;
  std::optional<double> candidate_exact_identifier_recall;
  std::vector<std::string> candidate_failed_slices;  // in row order
  double max_recall_regression = 0.01, min_exact_identifier_recall = 0.95;
};
std::vector<std::string> release_gate_reasons(const GateInputs& in);

// Adoption gates of one candidate against the baseline.
struct AdoptionGates {
  double min_recall_gain = 0.02, min_ndcg_gain = 0.02, identifier_slice_floor = 0.7,
         max_identifier_regression = 0.0, latency_budget_ms = 800.0;
};
struct AdoptionInputs {
  double candidate_recall_at_10 = 0, baseline_recall_at_10 = 0;
  double candidate_ndcg_at_10 = 0, baseline_ndcg_at_10 = 0;
  double candidate_mean_latency_ms = 0;
  // One entry per identifier slice, in gate order: (slice, candidate recall, baseline recall).
  struct Slice {
    std::string name;
    std::optional<double> candidate, baseline;
  };
  std::vector<Slice> slices;
};
std::vector<std::string> adoption_reasons(const AdoptionInputs& in, const AdoptionGates& gates);

// "%.3f" and "%.0f" as Python's % operator writes them.
std::string fixed3(double x);
std::string fixed0(double x);

}  // namespace vt::embeddings
