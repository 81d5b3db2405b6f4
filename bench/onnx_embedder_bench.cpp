// The local embedders side by side on the benchmark's own workload: one
// short query, and batches of 300-500-word chunks, through the shipped ONNX
// model and through feature hashing. Needs scripts/fetch_embedder's files.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/embeddings/bench.hpp"
#include "taskloom/vectorstore/hashing_embedder.hpp"
#include "taskloom/vectorstore/onnx_embedder.hpp"

namespace {

namespace embed = vt::taskloom::embed;

// Opens the model on first use and shares it among the ONNX benchmarks. A failure is kept as a
// null pointer, so the message appears once, the ONNX benchmarks skip themselves and the hashing
// ones still run.
std::shared_ptr<const embed::OnnxEmbedder> shipped() {
  static std::shared_ptr<const embed::OnnxEmbedder> e = [] {
    try {
      return embed::OnnxEmbedder::open({});
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "onnx embedder unavailable: %s\n", ex.what());
      return std::shared_ptr<const embed::OnnxEmbedder>();
    }
  }();
  return e;
}

void BM_OnnxQuery(benchmark::State& state) {
  // Fetched before the loop, so loading the model is not timed.
  auto e = shipped();
  if (!e) return state.SkipWithError("run scripts/bootstrap first");
  const auto queries = vt::embeddings::bench::synthetic_queries(32);
  std::size_t i = 0;
  // Goes round the 32 queries, so no single text decides the result.
  for (auto _ : state) benchmark::DoNotOptimize(e->embed_one(queries[i++ % queries.size()]));
}
BENCHMARK(BM_OnnxQuery);

void BM_OnnxChunks(benchmark::State& state) {
  auto e = shipped();
  if (!e) return state.SkipWithError("run scripts/bootstrap first");
  const auto chunks = vt::embeddings::bench::synthetic_chunks(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(e->embed_batch(chunks));
  // Counts chunks rather than batches, so items per second can be compared across batch sizes and
  // with `BM_HashingChunks`.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OnnxChunks)->Arg(1)->Arg(8)->Arg(32);

void BM_HashingQuery(benchmark::State& state) {
  const auto queries = vt::embeddings::bench::synthetic_queries(32);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(embed::embed(queries[i++ % queries.size()]));
}
BENCHMARK(BM_HashingQuery);

void BM_HashingChunks(benchmark::State& state) {
  const auto chunks = vt::embeddings::bench::synthetic_chunks(state.range(0));
  // Hashing takes the chunks one by one, while the ONNX model gets them in a single `embed_batch`
  // call.
  for (auto _ : state)
    for (const auto& c : chunks) benchmark::DoNotOptimize(embed::embed(c));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashingChunks)->Arg(1)->Arg(8)->Arg(32);

}  // namespace

// Expands to a `main` that reads the `--benchmark_` options and runs the benchmarks registered
// above.
BENCHMARK_MAIN();
