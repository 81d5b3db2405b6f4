// The retrieval-evaluation core without Python: metrics on both sides of the
// ideal-DCG table, aggregation, gate texts, the lexical index against a
// scan, and the evidence page's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/embeddings/ablation.hpp"
#include "core/embeddings/eval.hpp"
#include "core/embeddings/grader_corpus.hpp"
#include "vt/errors.hpp"
#include "vt/pyrepr.hpp"

namespace ev = vt::embeddings;

// Equality is exact here, so ideal_dcg must add its terms the way sum_floats does; a plain running
// sum could differ in the last bits. n = 0 is the empty sum, and n = 2 gives 1 + 1/log2(3), about
// 1.631.
TEST(RetrievalEval, IdealDcgMatchesADirectSumOnBothSidesOfTheTable) {
  for (std::size_t n : {0u, 1u, 2u, 10u, 255u, 256u, 257u, 1000u}) {
    std::vector<double> terms;
    for (std::size_t i = 1; i <= n; ++i) terms.push_back(1.0 / std::log2(static_cast<double>(i + 1)));
    EXPECT_EQ(ev::ideal_dcg(n), vt::py::sum_floats(terms)) << n;
  }
  ev::Ids ranking, relevant;
  for (int i = 0; i < 300; ++i) ranking.push_back("r" + std::to_string(i)), relevant.push_back(ranking.back());
  EXPECT_NEAR(ev::ndcg_at_k(ranking, relevant, 300), 1.0, 1e-12);  // plain DCG over a compensated ideal
  // All 300 ids are relevant, so the first 150 recall 150/300 = 0.5 exactly.
  EXPECT_EQ(ev::recall_at_k(ranking, relevant, 150), 0.5);  // past the 64-slot bit mask
}

// The slices are given in reverse of the expected order, so the report has to sort them: the first
// bytes are 0x41 for A, 0x7a for z and 0xc3 for é, and UTF-8 byte order is code point order.
TEST(RetrievalEval, AggregateOrdersSlicesByCodePointAndFlagsStrictlyBelowTheFloor) {
  std::vector<ev::QueryResult> results(3);
  results[0].slice = "\xc3\xa9";  // é after z
  results[1].slice = "z";
  results[2].slice = "A";
  // z sits exactly on the 0.5 floor and passes, while A at 0.4999 fails, which pins the comparison
  // as strict.
  results[1].score.recall_at_10 = 0.5;
  results[2].score.recall_at_10 = 0.4999;
  results[2].exact_identifier = true;
  auto rep = ev::aggregate(results, 0.5);
  ASSERT_EQ(rep.slices.size(), 3u);
  EXPECT_EQ(rep.slices[0].slice, "A");
  EXPECT_EQ(rep.slices[2].slice, "\xc3\xa9");
  EXPECT_TRUE(rep.slices[0].failed);
  EXPECT_FALSE(rep.slices[1].failed);
  EXPECT_EQ(*rep.exact_identifier_recall, 0.4999);
}

TEST(RetrievalEval, GateTexts) {
  ev::GateInputs g;
  // As doubles, 0.81 - 0.80 comes out slightly above 0.01, so the gate fires although both sides
  // print as 0.010. Limits are compared unrounded and only the text is rounded; 0.9499 shown as
  // 0.950 is the same case.
  g.baseline_recall_at_10 = 0.81;
  g.candidate_recall_at_10 = 0.80;
  g.candidate_exact_identifier_recall = 0.9499;
  // The list is printed as Python's repr would: a name holding an apostrophe switches to double
  // quotes.
  g.candidate_failed_slices = {"code", "it's"};
  EXPECT_EQ(ev::release_gate_reasons(g),
            (std::vector<std::string>{"recall@10 regressed 0.010 > 0.010", "exact-identifier recall 0.950 < 0.950",
                                      "failed slices: ['code', \"it's\"]"}));
  ev::AdoptionInputs a;
  a.candidate_recall_at_10 = 0.82;
  a.baseline_recall_at_10 = 0.80;
  a.candidate_mean_latency_ms = 800.4;
  // far yields two reasons, one against the floor and one against its baseline of 0.9. nist has no
  // candidate value and yields none, even with a baseline of 1.0.
  a.slices = {{"far", 0.6, 0.9}, {"nist", std::nullopt, 1.0}};
  EXPECT_EQ(ev::adoption_reasons(a, {}),
            (std::vector<std::string>{"no meaningful gain (\u0394recall=0.020, \u0394ndcg=0.000)",
                                      "identifier slice far below floor (0.600 < 0.700)",
                                      "identifier slice far regressed (0.600 < baseline 0.900)",
                                      "latency 800ms over budget 800ms"}));
}

TEST(RetrievalEval, LexicalIndexEqualsAScan) {
  std::mt19937 rng(3);
  const std::vector<std::string> words = {"a", "b.", "c-d", "E", "52.204-21", "x", "y"};
  for (int round = 0; round < 200; ++round) {
    std::vector<ev::LexicalIndex::Entry> entries;
    std::vector<std::pair<std::string, std::set<std::string>>> scan;
    for (int i = 0, n = static_cast<int>(rng() % 30); i < n; ++i) {
      std::string text;
      for (int w = 0, m = static_cast<int>(rng() % 6); w < m; ++w) text += words[rng() % words.size()] + " ";
      // Only eleven ids exist, so duplicates are common and the last tie-break gets used. The id x
      // is also a query word, which exercises matching on the id.
      std::string id = (rng() % 3 == 0) ? "x" : "c" + std::to_string(rng() % 10);
      auto toks = ev::lexical_tokens(text);
      std::set<std::string> set(toks.begin(), toks.end());
      // The id counts as a token of its entry, and the set makes a token found in both id and text
      // count once.
      set.insert(id);
      scan.push_back({id, set});
      entries.push_back({id, toks});
    }
    const ev::LexicalIndex index(std::move(entries));
    std::string query = words[rng() % words.size()] + " " + words[rng() % words.size()] + " x";
    auto qt = ev::lexical_tokens(query);
    std::set<std::string> q(qt.begin(), qt.end());
    std::vector<std::tuple<std::size_t, std::string, std::size_t>> want;  // (-overlap via sort), id, index
    for (std::size_t i = 0; i < scan.size(); ++i) {
      std::size_t overlap = 0;
      for (const auto& t : q) overlap += scan[i].second.count(t);
      if (overlap) want.emplace_back(overlap, scan[i].first, i);
    }
    // Higher overlap comes first, then the smaller id. want was filled in entry order, so the
    // stable sort leaves entries with equal overlap and id in that order, and the index must
    // return them the same way.
    std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
      if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
      return std::get<1>(a) < std::get<1>(b);
    });
    auto got = index.search(query);
    // This has to stop the test on a mismatch, because the loop below indexes want by positions in
    // got.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].index, std::get<2>(want[i]));
      EXPECT_EQ(got[i].overlap, std::get<0>(want[i]));
    }
  }
}

TEST(RetrievalEval, PageRefusesMissingKeysAndNonTextReasons) {
  vt::json::Value d = vt::json::Value::object();
  EXPECT_THROW(ev::render_ablation_markdown(d), vt::KeyError);
  d = vt::json::Value::parse(R"({"scenario": "s", "latency_budget_ms": 800.0, "instance_class": "ziz-lab",
    "production_ready": false, "decision": {"adopt": false, "variant": "v", "fallback": "f", "reasons": [1]},
    "variants": [], "identifier_gates": [], "latency": {"candidate_ms": 1.0, "budget_ms": 2.0,
    "within_budget": true}})");
  EXPECT_THROW(ev::render_ablation_markdown(d), vt::TypeError);
  // Replacing the numeric reason is the only change, so the page now rendering shows that the
  // number alone caused the TypeError.
  d["decision"]["reasons"] = vt::json::Value::array();
  const std::string page = ev::render_ablation_markdown(d);
  EXPECT_NE(page.find("Latency: candidate 1.0 ms vs budget 2.0 ms \u2014 within budget: True\n"), std::string::npos);
  EXPECT_EQ(page.back(), '\n');
  d.erase("latency");
  EXPECT_THROW(ev::render_ablation_markdown(d), vt::KeyError);
}
