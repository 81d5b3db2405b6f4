// Large embedded vector stores, ours against a baseline in the same run:
//  - opening a 1M x 384 store (open + first search): ours maps the tenant's
//    saved matrix; the baseline is the same store with its rows read from
//    SQLite, as every open did before the matrix was saved. Also the private
//    (anonymous) memory each adds: mapped vectors live in the page cache.
//  - exact search cost per row at 10k..1M rows (k=10, one query at a time):
//    ours against NumPy (the system python3) over the very same float32
//    vectors, mapped from the saved matrix: q @ M.T and argpartition; and
//    how far the dearest size's cost per row is from the cheapest's.
//  - the first search after another connection wrote one row to the tenant
//    (only that row is read), against reading the tenant again;
//  - an HNSW store of 200k text vectors after a restart: open (the connect a
//    host times out), first search, and when the saved graph is in use;
//    the baseline is building the graph, which the open used to wait for.
// Sizes: VT_BENCH_SIZES (default "10000,30000,100000,300000,1000000"),
// VT_BENCH_HNSW_ROWS (default 200000; 0 skips). Run: ./build/bench/vector_scale_bench
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "python_baseline.hpp"
#include "taskloom/vectorstore/hashing_embedder.hpp"
#include "taskloom/vectorstore/sqlite_vector_store.hpp"
#include "vt/digest.hpp"

namespace {

namespace fs = std::filesystem;
namespace vs = vt::taskloom::vectorstore;

// The vectors' ranking alone: these figures are the dense search's.
vs::IndexOptions dense(vs::IndexOptions options = {}) {
  options.search = "dense";
  return options;
}
using Clock = std::chrono::steady_clock;
constexpr std::size_t D = vt::taskloom::embed::kDimension;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double status_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string want = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(want, 0) == 0) return std::stod(line.substr(want.size())) / 1024.0;
  return 0.0;
}

// Texts in topics, so the hashed vectors cluster as real ones do.
struct Corpus {
  std::vector<std::string> words;
  std::vector<std::vector<std::size_t>> topics;
  Corpus() {
    std::mt19937 rng(7);
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < 20000; ++i) {
      std::string w;
      for (std::size_t j = 0, n = 4 + rng() % 6; j < n; ++j) w += letters[rng() % 26];
      words.push_back(w);
    }
    for (int t = 0; t < 2000; ++t) {
      std::vector<std::size_t> topic;
      for (int j = 0; j < 30; ++j) topic.push_back(rng() % words.size());
      topics.push_back(topic);
    }
  }
  std::string text(std::size_t i) const {
    std::mt19937 rng(static_cast<unsigned>(i * 2654435761u));
    const auto& topic = topics[i % topics.size()];
    std::string out;
    for (int j = 0; j < 14; ++j) {
      if (!out.empty()) out += ' ';
      out += words[rng() % 5 < 4 ? topic[rng() % topic.size()] : rng() % words.size()];
    }
    return out;
  }
};

void fill(vs::SQLiteVectorStore& store, const Corpus& corpus, const std::string& tenant, std::size_t n) {
  for (std::size_t at = 0; at < n; at += 10000) {
    std::vector<vt::taskloom::Document> batch;
    std::vector<vs::OptionalId> ids;
    for (std::size_t i = at; i < std::min(n, at + 10000); ++i) {
      batch.push_back(vt::taskloom::Document{corpus.text(i), vt::json::Value::object(), std::nullopt});
      ids.push_back(tenant + "-" + std::to_string(i));
    }
    store.add_documents(batch, ids, tenant, false);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

std::vector<std::size_t> sizes_from_env(const char* name, const char* fallback) {
  const char* s = std::getenv(name);
  std::stringstream in(s ? s : fallback);
  std::vector<std::size_t> out;
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) out.push_back(std::stoul(part));
  return out;
}

const char* kNumpyScan = R"PY(
import json, sys, time
import numpy as np
job = json.load(sys.stdin)
m = np.memmap(job["path"], dtype=np.float32, mode="r", offset=job["offset"], shape=(job["n"], job["dim"]))
m = np.asarray(m)
qs = np.array(job["queries"], dtype=np.float32)
m @ qs[0]
times = []
for q in qs:
    t0 = time.perf_counter()
    s = m @ q
    top = np.argpartition(-s, 10)[:10]
    top = top[np.argsort(-s[top])]
    times.append((time.perf_counter() - t0) * 1e3)
times.sort()
print(json.dumps({"median_ms": times[len(times) // 2]}))
)PY";

fs::path matrix_of(const fs::path& db, const std::string& tenant) {
  return fs::path(db.string() + ".index") / (vt::digest::sha256_hex(tenant).substr(0, 40) + ".matrix");
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("vt_vector_scale_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path db = dir / "vectors.db";
  Corpus corpus;
  const auto sizes = sizes_from_env("VT_BENCH_SIZES", "10000,30000,100000,300000,1000000");
  std::vector<std::string> queries;
  for (std::size_t i = 0; i < 50; ++i) {
    std::string t = corpus.text(i * 7919 + 3);
    queries.push_back(t.substr(t.find(' ') + 1));
  }
  {
    auto t0 = Clock::now();
    vs::SQLiteVectorStore writer(db, dense());
    for (std::size_t n : sizes) fill(writer, corpus, "t" + std::to_string(n), n);
    std::printf("wrote %zu tenants in %.1f s\n", sizes.size(), ms(Clock::now() - t0) / 1000.0);
  }
  const std::size_t biggest = sizes.back();
  const std::string big = "t" + std::to_string(biggest);

  // Open: rows read from SQLite (the baseline), then the saved matrix mapped.
  double rows_ms, rows_anon, mapped_ms, mapped_anon, mapped_rss;
  {
    const double anon0 = status_mib("RssAnon");
    auto t0 = Clock::now();
    vs::SQLiteVectorStore store(db, dense());
    store.similarity_search_with_score(queries[0], 10, {}, big);
    rows_ms = ms(Clock::now() - t0);
    rows_anon = status_mib("RssAnon") - anon0;
    store.wait_for_background(3600);  // saves the matrix
  }
  for (std::size_t n : sizes) {  // every tenant's matrix, for the scans below
    vs::SQLiteVectorStore store(db, dense());
    store.similarity_search_with_score(queries[0], 10, {}, "t" + std::to_string(n));
    store.wait_for_background(3600);
  }
  {
    const double anon0 = status_mib("RssAnon"), rss0 = status_mib("VmRSS");
    auto t0 = Clock::now();
    vs::SQLiteVectorStore store(db, dense());
    store.similarity_search_with_score(queries[0], 10, {}, big);
    mapped_ms = ms(Clock::now() - t0);
    mapped_anon = status_mib("RssAnon") - anon0;
    mapped_rss = status_mib("VmRSS") - rss0;
  }
  std::printf("\n== opening %zu x %zu vectors (open + first search) ==\n", biggest, D);
  std::printf("%-44s %12s %12s %10s\n", "", "ours", "baseline", "ratio");
  std::printf("%-44s %12.1f %12.1f %9.1fx\n", "open, ms (mapped matrix / rows from SQLite)", mapped_ms, rows_ms,
              rows_ms / mapped_ms);
  std::printf("%-44s %12.1f %12.1f %9.1fx\n", "private memory added, MiB", mapped_anon, rows_anon,
              rows_anon / std::max(1.0, mapped_anon));
  std::printf("(resident size added with the mapped matrix: %.0f MiB, shared with the page cache)\n", mapped_rss);
  vt::bench::result("store open + first search after a restart, " + std::to_string(biggest) + " rows", mapped_ms,
                    rows_ms, "ms");

  // Exact search per row.
  std::printf("\n== exact search, k=10, ns per row (lower is better) ==\n");
  std::printf("%-44s %12s %12s %10s\n", "", "ours", "numpy", "ratio");
  vs::SQLiteVectorStore store(db, dense());
  std::vector<double> per_row;
  for (std::size_t n : sizes) {
    const std::string tenant = "t" + std::to_string(n);
    store.similarity_search_with_score(queries[0], 10, {}, tenant);
    std::vector<double> lat;
    for (int rep = 0; rep < 3; ++rep)
      for (const auto& q : queries) {
        auto t0 = Clock::now();
        store.similarity_search_with_score(q, 10, {}, tenant);
        lat.push_back(ms(Clock::now() - t0));
      }
    const double ours_ns = median(lat) * 1e6 / static_cast<double>(n);
    per_row.push_back(ours_ns);
    nlohmann::json job;
    job["path"] = matrix_of(db, tenant).string();
    job["offset"] = (4096 + n * 8 + 63) / 64 * 64;
    job["n"] = n;
    job["dim"] = D;
    job["queries"] = nlohmann::json::array();
    for (const auto& q : queries) {
      auto e = vt::taskloom::embed::embed(q);
      job["queries"].push_back(std::vector<float>(e.begin(), e.end()));
    }
    std::optional<double> py_ns;
    if (auto r = vt::bench::python_baseline(kNumpyScan, job, std::chrono::minutes(10), "/usr/bin/python3"))
      py_ns = (*r)["median_ms"].get<double>() * 1e6 / static_cast<double>(n);
    char label[64];
    std::snprintf(label, sizeof label, "%zu rows (%.2f ms per query)", n, median(lat));
    vt::bench::result("exact search per row, " + std::to_string(n) + " rows", ours_ns, py_ns, "ns");
    if (py_ns)
      std::printf("%-44s %12.3f %12.3f %9.1fx\n", label, ours_ns, *py_ns, *py_ns / ours_ns);
    else
      std::printf("%-44s %12.3f %12s %10s\n", label, ours_ns, "-", "-");
  }
  // A flat cost per row: the worst size against the best.
  std::printf("(per row, the dearest size against the cheapest: %.2fx)\n",
              *std::max_element(per_row.begin(), per_row.end()) / *std::min_element(per_row.begin(), per_row.end()));

  // Another connection (as another process would) writes one row to the
  // tenant: the next search reads that row only. Baseline: reading the
  // tenant again, as every search after a foreign write did before.
  {
    const std::size_t n = sizes.size() > 2 ? sizes[2] : sizes.back();
    const std::string tenant = "t" + std::to_string(n);
    store.similarity_search_with_score(queries[0], 10, {}, tenant);
    std::vector<double> after_write, reload;
    for (int rep = 0; rep < 5; ++rep) {
      {
        vs::SQLiteVectorStore other(db, dense());
        other.add_documents({vt::taskloom::Document{corpus.text(rep), vt::json::Value::object(),
                                                    "extra-" + std::to_string(rep)}},
                            {}, tenant, false);
      }
      auto t0 = Clock::now();
      store.similarity_search_with_score(queries[rep], 10, {}, tenant);
      after_write.push_back(ms(Clock::now() - t0));
      std::error_code ec;
      fs::rename(matrix_of(db, tenant), matrix_of(db, tenant).string() + ".off", ec);
      vs::SQLiteVectorStore fresh(db, dense());
      t0 = Clock::now();
      fresh.similarity_search_with_score(queries[rep], 10, {}, tenant);
      reload.push_back(ms(Clock::now() - t0));
      fs::rename(matrix_of(db, tenant).string() + ".off", matrix_of(db, tenant), ec);
    }
    std::printf("\n== the first search after another process wrote one row, %zu rows ==\n", n);
    std::printf("%-44s %12s %12s %10s\n", "", "ours", "reload", "ratio");
    std::printf("%-44s %12.2f %12.2f %9.1fx\n", "search, ms", median(after_write), median(reload),
                median(reload) / median(after_write));
  }

  // HNSW: a store of text vectors after a restart.
  const auto hnsw_rows = sizes_from_env("VT_BENCH_HNSW_ROWS", "200000");
  if (!hnsw_rows.empty() && hnsw_rows[0] > 0) {
    const std::size_t n = hnsw_rows[0];
    const fs::path hdb = dir / "hnsw.db";
    {
      vs::SQLiteVectorStore writer(hdb, dense());
      fill(writer, corpus, "acme", n);
    }
    const vs::IndexOptions options = dense({"hnsw"});
    double build_ms;
    {
      auto t0 = Clock::now();
      vs::SQLiteVectorStore first(hdb, options);
      first.similarity_search_with_score(queries[0], 10, {}, std::string("acme"));
      first.wait_for_background(3600);
      build_ms = ms(Clock::now() - t0);
    }
    auto t0 = Clock::now();
    vs::SQLiteVectorStore again(hdb, options);
    again.verify_connectivity(std::string("acme"));
    const double open_ms = ms(Clock::now() - t0);
    again.similarity_search_with_score(queries[0], 10, {}, std::string("acme"));
    const double first_ms = ms(Clock::now() - t0);
    again.wait_for_background(3600);
    const double ready_ms = ms(Clock::now() - t0);
    std::printf("\n== HNSW, %zu text vectors, after a restart ==\n", n);
    std::printf("%-44s %12s %12s %10s\n", "", "ours", "build", "ratio");
    std::printf("%-44s %12.1f %12.1f %9.1fx\n", "open (the connect window), ms", open_ms, build_ms,
                build_ms / open_ms);
    std::printf("%-44s %12.1f %12.1f %9.1fx\n", "open + first search (exact), ms", first_ms, build_ms,
                build_ms / first_ms);
    std::printf("%-44s %12.1f %12.1f %9.1fx\n", "until the saved graph serves, ms", ready_ms, build_ms,
                build_ms / ready_ms);
    std::printf("(graph builds at restart: %zu, graphs loaded: %zu, ready: %s)\n", again.graph_builds(),
                again.graph_loads(), again.graph_ready(std::string("acme")) ? "yes" : "no");
  }
  fs::remove_all(dir);
  return 0;
}
