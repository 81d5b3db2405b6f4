// Brute-force search of the embedded vector store over 100k documents of 384
// dimensions. items_per_second is queries per second by the wall clock (one
// search scans its index on several threads). Memory: rss_mib is the
// process's resident size once the tenant's index is loaded,
// index_load_mib what loading it added, embeddings_mib the float32 vectors
// alone. ColdLoad is a new store object's first search: the tenant's saved
// matrix is mapped (vector_scale_bench compares that with reading the rows).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "taskloom/vectorstore/hashing_embedder.hpp"
#include "taskloom/vectorstore/sqlite_vector_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace vs = vt::taskloom::vectorstore;

// The vectors' ranking alone: these figures are the dense search's.
vs::IndexOptions dense(vs::IndexOptions options = {}) {
  options.search = "dense";
  return options;
}

constexpr std::size_t kDocuments = 100000;
constexpr std::size_t kVocabulary = 5000;

// Synthetic words and texts: deterministic, Zipf-like word frequencies.
std::vector<std::string> vocabulary() {
  std::vector<std::string> words;
  std::mt19937 rng(7);
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  for (std::size_t i = 0; i < kVocabulary; ++i) {
    std::string w;
    std::size_t len = 3 + rng() % 7;
    for (std::size_t j = 0; j < len; ++j) w += letters[rng() % letters.size()];
    words.push_back(w);
  }
  return words;
}

std::string text(const std::vector<std::string>& words, std::mt19937& rng, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // squaring a uniform value skews picks towards the first words
    double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    if (!out.empty()) out += ' ';
    out += words[static_cast<std::size_t>(u * u * (words.size() - 1))];
  }
  return out;
}

double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}

struct Corpus {
  fs::path dir;
  std::vector<std::string> queries;
  std::unique_ptr<vs::SQLiteVectorStore> store;
  double rss_before_load = 0.0;
  double rss_after_load = 0.0;

  Corpus() {
    dir = fs::temp_directory_path() / ("vt_vector_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto words = vocabulary();
    std::mt19937 rng(11);
    {
      vs::SQLiteVectorStore writer(dir / "vectors.db", dense());
      std::vector<vt::taskloom::Document> batch;
      std::vector<vs::OptionalId> ids;
      for (std::size_t i = 0; i < kDocuments; ++i) {
        vt::json::Value md = {{"project_id", i % 10 == 0 ? "P1" : "P2"}};
        batch.push_back(vt::taskloom::Document{text(words, rng, 16), md, "doc-" + std::to_string(i)});
        if (batch.size() == 5000) {
          writer.add_documents(batch, ids, std::string("acme"), false);
          batch.clear();
        }
      }
    }
    for (int i = 0; i < 256; ++i) queries.push_back(text(words, rng, 4));
    store = std::make_unique<vs::SQLiteVectorStore>(dir / "vectors.db", dense());
    rss_before_load = rss_mib();
    store->similarity_search_with_score(queries[0], 1, vt::json::Value::object(), std::string("acme"));
    rss_after_load = rss_mib();
    store->wait_for_background(600);  // the matrix is saved for the next open
  }
  ~Corpus() {
    store.reset();
    fs::remove_all(dir);
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

void report_memory(benchmark::State& state) {
  auto& c = corpus();
  state.counters["rss_mib"] = c.rss_after_load;
  state.counters["index_load_mib"] = c.rss_after_load - c.rss_before_load;
  state.counters["embeddings_mib"] = kDocuments * vt::taskloom::embed::kDimension * sizeof(float) / 1048576.0;
}

void BM_Search100k(benchmark::State& state) {
  auto& c = corpus();
  const int k = static_cast<int>(state.range(0));
  const auto none = vt::json::Value::object();
  std::size_t i = 0;
  for (auto _ : state) {
    auto hits = c.store->similarity_search_with_score(c.queries[i++ % c.queries.size()], k, none, std::string("acme"));
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  report_memory(state);
}
BENCHMARK(BM_Search100k)->Arg(4)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SearchWithFilter100k(benchmark::State& state) {
  auto& c = corpus();
  const vt::json::Value filter = {{"project_id", "P1"}};
  std::size_t i = 0;
  for (auto _ : state) {
    auto hits = c.store->similarity_search_with_score(c.queries[i++ % c.queries.size()], 10, filter,
                                                      std::string("acme"));
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SearchWithFilter100k)->UseRealTime()->Unit(benchmark::kMillisecond);

// Searches from several threads at once share the loaded index.
void BM_SearchThreads100k(benchmark::State& state) {
  auto& c = corpus();
  const auto none = vt::json::Value::object();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 31;
  for (auto _ : state) {
    auto hits = c.store->similarity_search_with_score(c.queries[i++ % c.queries.size()], 10, none, std::string("acme"));
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SearchThreads100k)->Threads(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// A new store object's first search: the tenant's saved matrix is mapped.
void BM_ColdLoad100k(benchmark::State& state) {
  auto& c = corpus();
  for (auto _ : state) {
    vs::SQLiteVectorStore fresh(c.dir / "vectors.db", dense());
    auto hits = fresh.similarity_search_with_score(c.queries[0], 10, vt::json::Value::object(), std::string("acme"));
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_ColdLoad100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EmbedQuery(benchmark::State& state) {
  auto& c = corpus();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(vt::taskloom::embed::embed(c.queries[i++ % c.queries.size()]));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EmbedQuery);

}  // namespace

BENCHMARK_MAIN();
