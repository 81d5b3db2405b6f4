// Retrieval evaluation figures in one run:
//  - the C++ core alone: scoring one 100-item ranking against 1-50 relevant
//    ids, aggregating 100,000 query results, the lexical index over
//    100,000 generated chunks;
//  - the built modules as a host calls them (retrieval_eval_host.py), beside
//    the plain-Python reference of the same algorithms on the same data:
//    evaluate over 100,000 judgments with a precomputed run of 100 items
//    per query served by a dict lookup (goal 5x), the metric functions
//    called alone (goal 10x), the lexical retriever per query (goal 20x).
// Run: ./build/bench/retrieval_eval_bench  (VT_BENCH_JUDGMENTS / VT_BENCH_CHUNKS
// make the host's data smaller for a quick look)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/embeddings/eval.hpp"
#include "core/embeddings/grader_corpus.hpp"
#include "python_baseline.hpp"
#include "vt/subprocess.hpp"

namespace {

namespace ev = vt::embeddings;

// Input for the scoring benchmark: 1,000 rankings of 100 ids, with 1 to 50 relevant ids for each.
// Ids come from a space of 50,000 and may repeat within a list.
struct Run {
  std::vector<ev::Ids> rankings, relevant;
  Run() {
    std::mt19937 rng(2024);
    for (int q = 0; q < 1000; ++q) {
      ev::Ids ranking;
      for (int i = 0; i < 100; ++i) ranking.push_back("c" + std::to_string(rng() % 50000));
      ev::Ids rel;
      // Odd positions take an id from the ranking itself, even ones any id. Purely random ids
      // would rarely be among the 100 ranked, and scoring would see almost no hits.
      for (std::size_t i = 0, n = 1 + rng() % 50; i < n; ++i)
        rel.push_back(i % 2 ? ranking[rng() % 100] : "c" + std::to_string(rng() % 50000));
      rankings.push_back(std::move(ranking));
      relevant.push_back(std::move(rel));
    }
  }
};

// Built on the first call and kept. The library may call a benchmark function several times while
// it settles the iteration count, and this avoids making the data again.
const Run& run() {
  static const Run r;
  return r;
}

void BM_ScoreQuery(benchmark::State& state) {
  const Run& r = run();
  // The document side is kept tiny and constant, so the time is mainly that of the 100-item
  // ranking.
  const ev::Ids docs(5, "d1"), rel_docs{"d1"};
  std::size_t q = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ev::score_query(r.rankings[q], docs, r.relevant[q], rel_docs));
    // Walks through the rankings in turn, so the figure averages over relevant lists of different
    // lengths.
    q = (q + 1) % r.rankings.size();
  }
}
BENCHMARK(BM_ScoreQuery);

// The results are filled in before the timed loop, so only aggregation is measured. They fall into
// 11 slices, and every seventh one, 14,286 in total, is marked as an exact identifier.
void BM_Aggregate100k(benchmark::State& state) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<ev::QueryResult> results(100000);
  for (std::size_t i = 0; i < results.size(); ++i) {
    auto& x = results[i];
    x.query_id = "q" + std::to_string(i);
    x.slice = "s" + std::to_string(i % 11);
    // Values in braces are evaluated left to right, so the draws land in the same fields on each
    // run. The last two are forced to 0 or 1.
    x.score = {u(rng), u(rng), u(rng), u(rng), u(rng) < 0.5 ? 1.0 : 0.0, u(rng) < 0.5 ? 1.0 : 0.0};
    x.latency_ms = u(rng) * 10;
    x.exact_identifier = i % 7 == 0;
  }
  for (auto _ : state) benchmark::DoNotOptimize(ev::aggregate(results, 0.5));
}
BENCHMARK(BM_Aggregate100k)->Unit(benchmark::kMillisecond);

// 100,000 chunks of 30 words over a vocabulary of 20,000 make a word occur about 150 times, so a
// query of eight words touches roughly 1,200 occurrences. Building the index stays outside the
// timed loop.
void BM_LexicalSearch100k(benchmark::State& state) {
  std::mt19937 rng(11);
  std::vector<std::string> words;
  for (int i = 0; i < 20000; ++i) words.push_back("w" + std::to_string(i));
  std::vector<ev::LexicalIndex::Entry> entries;
  for (int i = 0; i < 100000; ++i) {
    std::string text;
    for (int j = 0; j < 30; ++j) text += words[rng() % words.size()] + " ";
    entries.push_back({"k" + std::to_string(i), ev::lexical_tokens(text)});
  }
  const ev::LexicalIndex index(std::move(entries));
  std::vector<std::string> queries;
  for (int q = 0; q < 100; ++q) {
    std::string text;
    for (int j = 0; j < 8; ++j) text += words[rng() % words.size()] + " ";
    queries.push_back(text);
  }
  std::size_t q = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(index.search(queries[q]));
    q = (q + 1) % queries.size();
  }
}
BENCHMARK(BM_LexicalSearch100k)->Unit(benchmark::kMicrosecond);

// Runs the Python host script as a child process and prints its figures. A failed run is reported
// on stderr and leaves the exit status of the program at 0.
void host_figures() {
  vt::subprocess::Options opts;
  opts.timeout = std::chrono::milliseconds(1800000);
  opts.env = vt::bench::environment_copy();
  (*opts.env)["PYTHONPATH"] = std::string(VT_SOURCE_DIR) + "/build/python";
  // Replaces the default path rather than adding to it, so it has to name everything the script
  // imports.
  if (const char* pp = std::getenv("VT_BENCH_PYTHONPATH")) (*opts.env)["PYTHONPATH"] = pp;
  const char* judgments = std::getenv("VT_BENCH_JUDGMENTS");
  const char* chunks = std::getenv("VT_BENCH_CHUNKS");
  auto r = vt::subprocess::run({VT_PYTHON, std::string(VT_SOURCE_DIR) + "/bench/retrieval_eval_host.py",
                                judgments ? judgments : "100000", chunks ? chunks : "100000"},
                               opts);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "host figures failed: %s\n", r.err.c_str());
    return;
  }
  // Parsing starts at the last opening brace, which skips anything printed earlier. The script's
  // result must therefore be a flat object; a nested one would be cut in the middle.
  auto j = nlohmann::json::parse(r.out.substr(r.out.rfind('{')));
  // Total seconds to microseconds per unit: 2 s over 100,000 judgments is 20 us.
  auto per = [&](const char* key, double n) { return j[key].get<double>() / n * 1e6; };
  // The divisors are the counts the script reports, not the ones asked for.
  const double nq = j["judgments"].get<double>(), calls = j["metric_calls"].get<double>(),
               lq = j["lexical_queries"].get<double>();
  std::printf("\nmodules from Python vs the plain-Python reference (microseconds, lower is better)\n");
  std::printf("%-44s %12s %12s %8s %6s\n", "", "ours", "reference", "ratio", "goal");
  // The ratio is reference over ours, so 20 us against 100 us shows as 5.0x. The goal is printed
  // beside it and not enforced.
  auto line = [](const char* what, double ours, double ref, double goal) {
    std::printf("%-44s %12.2f %12.2f %7.1fx %5.0fx\n", what, ours, ref, ref / ours, goal);
    vt::bench::result(what, ours, ref, "us");
  };
  line("evaluate, per judgment (100 items)", per("evaluate_ours", nq), per("evaluate_ref", nq), 5);
  line("metric function call, alone", per("metrics_ours", calls), per("metrics_ref", calls), 10);
  line("lexical retriever, per query", per("lexical_ours", lq), per("lexical_ref", lq), 20);
  std::printf("(%.0f judgments; lexical index over %s chunks built in %.2f s, reference %.2f s)\n", nq,
              chunks ? chunks : "100000", j["lexical_build_ours"].get<double>(),
              j["lexical_build_ref"].get<double>());
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first so that the benchmarks below run after pinning.
  vt::bench::pin_to_one_core();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  host_figures();
  return 0;
}
