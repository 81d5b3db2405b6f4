/*
 * Scores ranked id lists against relevant ids, averages the scores into slice and run reports, and
 * words the reasons why a run fails its gates. The public metrics and score_query wrap the
 * relevant ids in a RelevantSet and hand it to the metric templates, which see only its size and
 * slot numbers. aggregate then turns per-query scores into the figures that a caller can copy into
 * the gate inputs. Both gate functions return texts, and an empty list means that nothing failed.
 * The leakage scan stands apart and shares no data with the scoring.
 */
#include "core/embeddings/eval.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <unordered_map>

#include "vt/json.hpp"
#include "vt/pyrepr.hpp"
#include "vt/re.hpp"

namespace vt::embeddings {

namespace {

// The distinct relevant ids, each with its slot for "already counted": a
// flat open-addressing table over views of the caller's strings.
class RelevantSet {
 public:
  // Entries hold views into relevant, so the caller's strings must outlive this set and stay
  // unchanged.
  explicit RelevantSet(const Ids& relevant) {
    // The capacity is a power of two, so that h & mask_ can replace a modulo, and at least twice
    // the id count, so that probing always reaches an unused entry and ends. Five ids need 10
    // places and get 16.
    std::size_t cap = 8;
    while (cap < relevant.size() * 2) cap <<= 1;
    table_.assign(cap, Entry{});
    mask_ = cap - 1;
    for (const auto& id : relevant) {
      const std::size_t h = std::hash<std::string_view>{}(id);
      // Linear probing stops at the same id or at a free entry. A duplicate finds itself and is
      // not added, so slots run without gaps from 0 in first-seen order: "a", "b", "a" gives slots
      // 0 and 1 and size 2.
      std::size_t at = h & mask_;
      while (table_[at].used && !(table_[at].hash == h && table_[at].id == id)) at = (at + 1) & mask_;
      if (!table_[at].used) table_[at] = Entry{h, id, size_++, true};
    }
  }
  std::size_t size() const { return size_; }
  // The slot of id, or metric::npos when it is not relevant.
  std::size_t slot(const std::string& id) const {
    if (size_ == 0) return metric::npos;
    // Must be the same hash and probe order as in the constructor, or stored ids would not be
    // found.
    const std::size_t h = std::hash<std::string_view>{}(id);
    for (std::size_t at = h & mask_; table_[at].used; at = (at + 1) & mask_)
      if (table_[at].hash == h && table_[at].id == id) return table_[at].slot;
    return metric::npos;
  }

 private:
  // Keeping the full hash lets a probe pass over most other ids without comparing strings.
  struct Entry {
    std::size_t hash = 0;
    std::string_view id;
    std::size_t slot = 0;
    bool used = false;
  };
  std::vector<Entry> table_;
  std::size_t mask_ = 0, size_ = 0;
};

// Needs at least one value, since an empty vector would divide zero by zero. The callers here
// check for that first.
double mean(const std::vector<double>& values) {
  return vt::py::sum_floats(values) / static_cast<double>(values.size());
}

}  // namespace

// The temporary set lives until the call ends. It is rebuilt on each call, so score_query, which
// needs several metrics for one query, builds its own once.
double recall_at_k(const Ids& retrieved, const Ids& relevant, std::int64_t k) {
  return metric::recall(retrieved, RelevantSet(relevant), k);
}
double hit_at_k(const Ids& retrieved, const Ids& relevant, std::int64_t k) {
  return metric::hit(retrieved, RelevantSet(relevant), k);
}
double reciprocal_rank(const Ids& retrieved, const Ids& relevant) {
  return metric::reciprocal(retrieved, RelevantSet(relevant));
}
double ndcg_at_k(const Ids& retrieved, const Ids& relevant, std::int64_t k) {
  return metric::ndcg(retrieved, RelevantSet(relevant), k);
}

double ideal_dcg(std::size_t n) {
  // The sums for small counts are made once; every count gives the value
  // Python's sum() gives for it.
  static const std::vector<double>* table = [] {
    auto* t = new std::vector<double>;
    std::vector<double> terms;
    // The sum is stored before term i is added, so entry n holds the sum of the first n terms and
    // entry 0 is 0. Entry 3, for example, is 1 + 0.631 + 0.5, about 2.131.
    for (std::size_t i = 0; i <= 256; ++i) {
      t->push_back(vt::py::sum_floats(terms));
      terms.push_back(1.0 / std::log2(static_cast<double>(i + 2)));
    }
    return t;
  }();
  // The table covers counts 0 to 256; larger ones are summed afresh on each call with the same
  // terms.
  if (n < table->size()) return (*table)[n];
  std::vector<double> terms;
  terms.reserve(n);
  for (std::size_t i = 1; i <= n; ++i) terms.push_back(1.0 / std::log2(static_cast<double>(i + 1)));
  return vt::py::sum_floats(terms);
}

// Uses the sample variance, divided by n - 1, which is why one value is not enough. For 0 and 1
// the mean is 0.5, the variance 0.5 and the result 1.96 * sqrt(0.5 / 2) = 0.98.
double ci95(const std::vector<double>& values) {
  const std::size_t n = values.size();
  if (n < 2) return 0.0;
  const double m = mean(values);
  std::vector<double> squares;
  squares.reserve(n);
  for (double v : values) squares.push_back(std::pow(v - m, 2.0));  // (v - m) ** 2
  const double var = vt::py::sum_floats(squares) / static_cast<double>(n - 1);
  return 1.96 * std::sqrt(var / static_cast<double>(n));
}

QueryScore score_query(const Ids& chunk_ids, const Ids& document_ids, const Ids& relevant_chunks,
                       const Ids& relevant_documents) {
  // One set serves all five chunk metrics; the document hit is measured against a separate set.
  const RelevantSet chunks(relevant_chunks);
  QueryScore s;
  s.recall_at_5 = metric::recall(chunk_ids, chunks, 5);
  s.recall_at_10 = metric::recall(chunk_ids, chunks, 10);
  s.mrr = metric::reciprocal(chunk_ids, chunks);
  s.ndcg_at_10 = metric::ndcg(chunk_ids, chunks, 10);
  s.top3_chunk_hit = metric::hit(chunk_ids, chunks, 3);
  s.top5_document_hit = metric::hit(document_ids, RelevantSet(relevant_documents), 5);
  return s;
}

// Without results the report keeps its zeros, has no slices and leaves the exact-identifier recall
// unset, so no mean is taken over nothing.
RunReport aggregate(const std::vector<QueryResult>& results, double floor) {
  RunReport out;
  const std::size_t n = results.size();
  out.n_queries = static_cast<std::int64_t>(n);
  if (n == 0) return out;

  // Groups keep input order inside; std::map orders names by byte, which
  // for UTF-8 is code point order.
  std::map<std::string, std::vector<const QueryResult*>> groups;
  // The groups point into results, which must not change while they are in use.
  for (const auto& r : results) groups[r.slice].push_back(&r);
  for (const auto& [name, group] : groups) {
    std::vector<double> r10, mrr, ndcg10, top3;
    for (const QueryResult* r : group) {
      r10.push_back(r->score.recall_at_10);
      mrr.push_back(r->score.mrr);
      ndcg10.push_back(r->score.ndcg_at_10);
      top3.push_back(r->score.top3_chunk_hit);
    }
    SliceRow row;
    row.slice = name;
    row.n = static_cast<std::int64_t>(group.size());
    row.recall_at_10 = mean(r10);
    row.mrr = mean(mrr);
    row.ndcg_at_10 = mean(ndcg10);
    row.top3_chunk_hit = mean(top3);
    // The comparison is strict: recalls 1.0 and 0.0 average 0.5, which still passes a floor of
    // 0.5.
    row.failed = row.recall_at_10 < floor;
    out.slices.push_back(std::move(row));
  }

  // This group follows the query's own flag and cuts across slices. With no flagged query the
  // value stays unset rather than 0, which would read as a total failure.
  std::vector<double> exact;
  for (const auto& r : results)
    if (r.exact_identifier) exact.push_back(r.score.recall_at_10);
  if (!exact.empty()) out.exact_identifier_recall = mean(exact);

  // Run figures average over queries, not over slice rows. Three queries at 1.0 in one slice and
  // one at 0.0 in another give 0.75, not 0.5.
  std::vector<double> r5, r10, mrr, ndcg10, top3, top5d, latency;
  for (auto* v : {&r5, &r10, &mrr, &ndcg10, &top3, &top5d, &latency}) v->reserve(n);
  for (const auto& r : results) {
    r5.push_back(r.score.recall_at_5);
    r10.push_back(r.score.recall_at_10);
    mrr.push_back(r.score.mrr);
    ndcg10.push_back(r.score.ndcg_at_10);
    top3.push_back(r.score.top3_chunk_hit);
    top5d.push_back(r.score.top5_document_hit);
    latency.push_back(r.latency_ms);
  }
  out.recall_at_10_ci95 = ci95(r10);
  out.recall_at_5 = mean(r5);
  out.recall_at_10 = mean(r10);
  out.mrr = mean(mrr);
  out.ndcg_at_10 = mean(ndcg10);
  out.top3_chunk_hit = mean(top3);
  out.top5_document_hit = mean(top5d);
  out.mean_latency_ms = mean(latency);
  return out;
}

const std::vector<std::string>& leakage_patterns() {
  static const auto* texts = new std::vector<std::string>{
      R"((?i)\bSSN\b|\b\d{3}-\d{2}-\d{4}\b)",
      R"((?i)(password|secret|token|api[_-]?key)\s*[:=])",
      R"(://[^:@/\s]+:[^@/\s]+@)",
      R"(\b[A-Za-z0-9]{40,}\b)",
  };
  return *texts;
}

std::vector<std::string> scan_for_leakage(std::string_view text) {
  // Compiled once, in the order of leakage_patterns, so index i names the same pattern in both
  // lists.
  static const auto* compiled = [] {
    auto* v = new std::vector<vt::re::Pattern>;
    for (const auto& p : leakage_patterns()) v->emplace_back(p);
    return v;
  }();
  // Collects the pattern texts, not the matched text, so the result repeats nothing from the
  // scanned input.
  std::vector<std::string> hits;
  for (std::size_t i = 0; i < compiled->size(); ++i)
    if ((*compiled)[i].search(text)) hits.push_back(leakage_patterns()[i]);
  return hits;
}

// Rounding is for display only, while the gates compare full values. A recall of 0.6996 under a
// floor of 0.7 is thus reported as "0.700 < 0.700".
std::string fixed3(double x) { return vt::py::percent_format("%.3f", {vt::json::Value(x)}); }
std::string fixed0(double x) { return vt::py::percent_format("%.0f", {vt::json::Value(x)}); }

std::vector<std::string> release_gate_reasons(const GateInputs& in) {
  std::vector<std::string> reasons;
  // Positive when the candidate is worse. A fall from 0.80 to 0.75 against a limit of 0.01 reads
  // "recall@10 regressed 0.050 > 0.010".
  const double regression = in.baseline_recall_at_10 - in.candidate_recall_at_10;
  if (regression > in.max_recall_regression)
    reasons.push_back("recall@10 regressed " + fixed3(regression) + " > " + fixed3(in.max_recall_regression));
  // A run without exact-identifier queries has no value here and skips this gate.
  if (in.candidate_exact_identifier_recall && *in.candidate_exact_identifier_recall < in.min_exact_identifier_recall)
    reasons.push_back("exact-identifier recall " + fixed3(*in.candidate_exact_identifier_recall) + " < " +
                      fixed3(in.min_exact_identifier_recall));
  if (!in.candidate_failed_slices.empty()) {
    // Put into a JSON array so that repr writes the names as a Python list, such as ['far',
    // 'nist'].
    vt::json::Value names = vt::json::Value::array();
    for (const auto& s : in.candidate_failed_slices) names.push_back(s);
    reasons.push_back("failed slices: " + vt::py::repr(names));
  }
  return reasons;
}

// Runs every gate without stopping at the first failure, so the caller sees all the reasons
// together.
std::vector<std::string> adoption_reasons(const AdoptionInputs& in, const AdoptionGates& g) {
  std::vector<std::string> reasons;
  const double recall_gain = in.candidate_recall_at_10 - in.baseline_recall_at_10;
  const double ndcg_gain = in.candidate_ndcg_at_10 - in.baseline_ndcg_at_10;
  // A gain in either metric is enough. With both minimums at 0.02, recall up 0.01 and nDCG up 0.05
  // passes.
  if (recall_gain < g.min_recall_gain && ndcg_gain < g.min_ndcg_gain)
    reasons.push_back("no meaningful gain (\u0394recall=" + fixed3(recall_gain) + ", \u0394ndcg=" + fixed3(ndcg_gain) +
                      ")");
  for (const auto& s : in.slices) {
    if (!s.candidate) continue;
    const double cand = *s.candidate;
    // The floor and regression tests are independent, so one slice can give two reasons: 0.6
    // against a baseline of 0.8 and a floor of 0.7 fails both.
    if (cand < g.identifier_slice_floor)
      reasons.push_back("identifier slice " + s.name + " below floor (" + fixed3(cand) + " < " +
                        fixed3(g.identifier_slice_floor) + ")");
    // With the default limit of 0.0 any drop counts, while an equal recall passes.
    if (s.baseline && *s.baseline - cand > g.max_identifier_regression)
      reasons.push_back("identifier slice " + s.name + " regressed (" + fixed3(cand) + " < baseline " +
                        fixed3(*s.baseline) + ")");
  }
  // An absolute limit on the candidate alone; the baseline's latency plays no part, and a mean
  // equal to the budget passes.
  if (in.candidate_mean_latency_ms > g.latency_budget_ms)
    reasons.push_back("latency " + fixed0(in.candidate_mean_latency_ms) + "ms over budget " +
                      fixed0(g.latency_budget_ms) + "ms");
  return reasons;
}

}  // namespace vt::embeddings
