// Retrieval figures in one run:
//  - similarity search of the embedded store over N x 384 vectors (N from
//    VT_BENCH_SIZES, default "100000,1000000"): exact scan and HNSW at several
//    search widths; queries per second, median and p99 latency, bytes scanned
//    per second (exact), recall@10 of HNSW against exact, graph build time;
//  - the same exact search in plain Python (standard library) over the same
//    stored vectors, on the first 20,000 rows;
//  - rerank (RRF + BM25 + recency) of 1,000 candidates: our fusion in C++ and
//    through the Python module, against the formulas in plain Python;
//  - add_documents through the vector store service with supersede.
//  - recall@10 of HNSW with the default settings on real text: chunks of the
//    Debian documentation and manual pages on this machine (VT_BENCH_TEXT_CHUNKS,
//    default 60000), whose hashed vectors sit closer together than generated ones.
// Vectors come from the hashing embedder over a generated corpus of topics,
// so they cluster as real embeddings do. Run: ./build/retrieval_bench
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/rag/relevance.hpp"
#include "taskloom/vectorstore/hashing_embedder.hpp"
#include "taskloom/vectorstore/sqlite_vector_store.hpp"
#include "vt/json.hpp"
#include "python_baseline.hpp"
#include "vt/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
namespace vs = vt::taskloom::vectorstore;

// The vectors' ranking alone: these figures are the dense search's.
vs::IndexOptions dense(vs::IndexOptions options = {}) {
  // Options come in by value, so a caller's graph settings pass through and this one field is
  // replaced whatever it held.
  options.search = "dense";
  return options;
}
using Clock = std::chrono::steady_clock;

// 200 splits into 25 full groups of eight for the batched search; a count that isn't a multiple of
// eight would leave the last queries out of that pass. With ten hits a query, one hit moves recall
// by 1/2000 = 0.0005.
constexpr std::size_t kQueries = 200;
constexpr int kTopK = 10;

// The generator is a member that text() and rerank() both advance, so the texts depend on the
// order of calls. Running the parts in another order, or adding a draw, changes the data of what
// follows, though a given order repeats from the fixed seed.
struct Corpus {
  std::vector<std::string> words;
  std::vector<std::vector<std::size_t>> topics;
  std::mt19937 rng{17};

  Corpus() {
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < 20000; ++i) {
      std::string w;
      // 4 + rng() % 6 gives words of four to nine letters. The length is drawn once, before the
      // letters.
      for (std::size_t j = 0, n = 4 + rng() % 6; j < n; ++j) w += letters[rng() % 26];
      words.push_back(w);
    }
    // A topic holds thirty indexes into words, drawn with repeats allowed, so it may have fewer
    // than thirty distinct words.
    for (int t = 0; t < 2000; ++t) {
      std::vector<std::size_t> topic;
      for (int j = 0; j < 30; ++j) topic.push_back(rng() % words.size());
      topics.push_back(topic);
    }
  }

  // Twelve words, most from the document's topic.
  std::string text(std::size_t doc) {
    // Topics repeat every 2,000 documents: documents 14 and 2014 draw from the same thirty words.
    // That sharing is what makes their vectors cluster. The text itself is drawn anew, so two
    // calls with one number give different texts.
    const auto& topic = topics[doc % topics.size()];
    std::string out;
    for (int i = 0; i < 12; ++i) {
      if (!out.empty()) out += ' ';
      // Draws 0 to 7 of ten take a topic word, 8 and 9 any word, so about 80% come from the topic.
      out += (rng() % 10 < 8) ? words[topic[rng() % topic.size()]] : words[rng() % words.size()];
    }
    return out;
  }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Times are per query in milliseconds; qps is derived from their sum, so it describes queries run
// one after another, not in parallel.
struct Timing {
  double median_ms, p99_ms, qps;
};

// Takes a copy because it sorts. The list must not be empty, as the median is read without a
// check. With 200 samples the median is element 100 and p99 is element 198, the second slowest;
// with 25 samples p99 is element 24, the slowest. Two samples of 4 ms and 6 ms give 1000 * 2 / 10
// = 200 qps.
Timing timing(std::vector<double> lat) {
  std::sort(lat.begin(), lat.end());
  double total = 0;
  for (double x : lat) total += x;
  return {lat[lat.size() / 2], lat[std::min(lat.size() - 1, lat.size() * 99 / 100)], 1000.0 * lat.size() / total};
}

// The build tree: bench programs sit in <build>/bench, the package in <build>/python.
fs::path exe_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

// Runs the script with the built package first on the import path and the bench directory after
// it, where the reference module is looked up. A non-zero exit prints the child's stderr and
// returns an empty string, which callers take as "no Python figures" and carry on.
std::string run_python(const std::string& script, const std::vector<std::string>& args, const std::string& input) {
  vt::subprocess::Options opts;
  opts.timeout = std::chrono::minutes(20);
  opts.stdin_data = input;
  std::map<std::string, std::string> env = vt::bench::environment_copy();
  env["PYTHONPATH"] = (exe_dir() / "python").string() + ":" + std::string(VT_SOURCE_DIR) + "/bench";
  opts.env = env;
  // With -c, Python puts the extra arguments at sys.argv[1] onwards, which is where the scripts
  // read them.
  std::vector<std::string> argv{VT_PYTHON, "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = vt::subprocess::run(argv, opts);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "python part failed: %s\n", r.err.c_str());
    return {};
  }
  return r.out;
}

// Stored blobs are read as 32-bit floats and turned into lists before the clock starts, so only
// scoring and picking the best ten are timed. The first five rows serve as queries, and the mean
// milliseconds per query is the only output, so the caller can parse it as one number.
const char* kPythonExact = R"PY(
import array, heapq, sqlite3, sys, time
db, rows = sys.argv[1], int(sys.argv[2])
con = sqlite3.connect(db)
vectors = []
for (blob,) in con.execute("SELECT embedding FROM vectors ORDER BY rowid LIMIT ?", (rows,)):
    vectors.append(array.array("f", blob).tolist())
queries = vectors[:5]
start = time.perf_counter()
for q in queries:
    heapq.nlargest(10, range(len(vectors)), key=lambda i: sum(a * b for a, b in zip(q, vectors[i])))
per_query = (time.perf_counter() - start) / len(queries)
print(per_query * 1000.0)
)PY";

// Takes the job as JSON on stdin and prints one JSON object. The module runs five times as many
// rounds as the formulas (100 against 20), each total divided by its own count. same_order
// compares the two top tens, position by position. For the writes, 1,000 texts become 50 documents
// of 20 chunks (text 45 is doc-2:5); the same ids are then written five more times with updates
// allowed, and that time is averaged.
const char* kPythonRerankAndWrites = R"PY(
import json, sys, time
import rerank_reference as ref
from core.rag.relevance_sorter import RelevanceSorter, RerankCandidate
job = json.load(sys.stdin)
pool = [(c["text"], c["rank"], c["created_at"]) for c in job["pool"]]
query, rounds = job["query"], job["rounds"]
out = {}
start = time.perf_counter()
for _ in range(rounds):
    ref.rrf(query, pool, recency_weight=0.3)
out["python_ms"] = (time.perf_counter() - start) / rounds * 1000
sorter = RelevanceSorter(recency_weight=0.3)
cands = [RerankCandidate(t, r, metadata={"created_at": c}) for t, r, c in pool]
start = time.perf_counter()
for _ in range(rounds * 5):
    sorter.rerank(query, cands, top_k=10)
out["module_ms"] = (time.perf_counter() - start) / (rounds * 5) * 1000
scores, order = ref.rrf(query, pool, recency_weight=0.3)
out["same_order"] = [cands[i] for i in order[:10]] == sorter.rerank(query, cands, top_k=10)

import tempfile
from types import SimpleNamespace
from core.vectorstore.embedding_shelf_service import EmbeddingShelfService
with tempfile.TemporaryDirectory() as d:
    svc = EmbeddingShelfService(SimpleNamespace(paths=SimpleNamespace(state_dir=d),
                                                vector_store=SimpleNamespace(provider="sqlite")))
    texts = [c["text"] for c in job["pool"]]
    ids = [f"doc-{i // 20}:{i % 20}" for i in range(len(texts))]
    start = time.perf_counter()
    svc.add_texts(texts, ids=ids, org_id="acme")
    first = time.perf_counter() - start
    start = time.perf_counter()
    for _ in range(5):
        svc.add_texts(texts, ids=ids, org_id="acme", allow_update=True)
    again = (time.perf_counter() - start) / 5
    out["insert_per_s"] = len(texts) / first
    out["supersede_per_s"] = len(texts) / again
print(json.dumps(out))
)PY";

// For one size: write the rows, take the exact answers, then measure the graph against them. The
// stores live in nested scopes, so the writer is closed before the exact store opens, and the
// exact store is closed before its saved index is removed.
void search_sizes(Corpus& corpus, const fs::path& dir, const std::vector<std::size_t>& sizes) {
  for (std::size_t n : sizes) {
    const fs::path db = dir / ("vectors_" + std::to_string(n) + ".db");
    std::vector<std::string> texts;
    {
      vs::SQLiteVectorStore writer(db, dense());
      auto start = Clock::now();
      // Batches of 10,000 keep only that many documents in memory at once; the min() below cuts
      // the last one short. A size of 25,000 is written as 10,000, 10,000 and 5,000.
      for (std::size_t at = 0; at < n; at += 10000) {
        std::vector<vt::taskloom::Document> batch;
        std::vector<vs::OptionalId> ids;
        for (std::size_t i = at; i < std::min(n, at + 10000); ++i) {
          batch.push_back(vt::taskloom::Document{corpus.text(i), vt::json::Value::object(), std::nullopt});
          ids.push_back("d" + std::to_string(i));
          // Keeps every 97th text for the queries, up to 10,000. For 100,000 rows that gives 1,031
          // texts, spread over the whole table rather than taken from its start.
          if (texts.size() < kQueries * 50 && i % 97 == 0) texts.push_back(batch.back().page_content);
        }
        writer.add_documents(batch, ids, std::string("acme"), false);
      }
      // The interval runs from after the store was opened to the last batch, and making the texts
      // falls inside it.
      std::printf("\n== %zu x %zu vectors ==\nwrite (embed + SQLite): %.0f docs/s\n", n, vt::taskloom::embed::kDimension,
                  n / (ms(Clock::now() - start) / 1000.0));
    }
    // Queries: stored texts with a word dropped (near, not identical, to a row).
    std::vector<std::string> queries;
    for (std::size_t i = 0; i < kQueries; ++i) {
      // A stride of 37 spreads the queries over the sample. With 1,031 texts the 200 picks are all
      // different, since 37 and 1,031 share no factor; a small sample wraps round and repeats.
      std::string t = texts[(i * 37) % texts.size()];
      // Cuts up to and including the first space: "abcd efgh ijkl" becomes "efgh ijkl". Without a
      // space, npos + 1 wraps to 0 and the whole text stays.
      queries.push_back(t.substr(t.find(' ') + 1));
    }
    // Ids of the exact top ten by query number. Recall below is counted against these sets, so the
    // exact block has to run first and the order of queries must not change.
    std::vector<std::set<std::string>> truth(kQueries);
    double exact_median = 0;
    {
      vs::SQLiteVectorStore exact(db, dense());
      auto start = Clock::now();
      // The first search is timed by itself, which keeps its one-time loading cost out of the
      // latencies below.
      exact.similarity_search_with_score(queries[0], kTopK, {}, std::string("acme"));
      const double open_ms = ms(Clock::now() - start);
      std::printf("exact: open + load %.0f ms\n", open_ms);
      vt::bench::result("exact index open + load, " + std::to_string(n) + " rows", open_ms, std::nullopt, "ms");
      std::vector<double> lat;
      for (std::size_t q = 0; q < kQueries; ++q) {
        auto t0 = Clock::now();
        auto hits = exact.similarity_search_with_score(queries[q], kTopK, {}, std::string("acme"));
        // The clock stops before the ids are copied into truth, so that bookkeeping isn't counted
        // as search time.
        lat.push_back(ms(Clock::now() - t0));
        for (auto& h : hits) truth[q].insert(*h.document.id);
      }
      Timing t = timing(lat);
      exact_median = t.median_ms;
      // Bytes of float data one full scan reads: 100,000 rows of 384 floats are 153.6 MB, so a
      // median of 10 ms shows as 15.4 GB/s.
      const double bytes = static_cast<double>(n) * vt::taskloom::embed::kDimension * sizeof(float);
      std::printf("%-22s %10s %10s %10s %10s %12s\n", "search", "qps", "median ms", "p99 ms", "recall@10", "GB/s scan");
      std::printf("%-22s %10.1f %10.2f %10.2f %10s %12.1f\n", "exact", t.qps, t.median_ms, t.p99_ms, "1.000",
                  bytes / (t.median_ms / 1000.0) / 1e9);
      // Milliseconds to nanoseconds, spread over the rows: 5 ms for 100,000 rows is 50 ns a row.
      // Per row, runs of different sizes can be compared.
      vt::bench::result("exact search per row, " + std::to_string(n) + " rows", t.median_ms * 1e6 / n, std::nullopt, "ns");
      // Eight queries per pass over the rows.
      std::vector<double> batch_lat;
      for (std::size_t q = 0; q + 8 <= kQueries; q += 8) {
        std::vector<std::string> group(queries.begin() + q, queries.begin() + q + 8);
        auto t0 = Clock::now();
        exact.similarity_search_many(group, kTopK, {}, std::string("acme"));
        // A pass is divided by its eight queries, so these rows line up with the single searches:
        // a pass of 16 ms counts as 2 ms a query.
        batch_lat.push_back(ms(Clock::now() - t0) / 8);
      }
      Timing b = timing(batch_lat);
      // The byte count is still that of one scan per query, so the GB/s here is an effective rate:
      // eight queries share one pass, and the figure can exceed what is really read from memory.
      std::printf("%-22s %10.1f %10.2f %10.2f %10s %12.1f\n", "exact, 8 per pass", b.qps, b.median_ms, b.p99_ms,
                  "1.000", bytes / (b.median_ms / 1000.0) / 1e9);
    }
    {
      std::error_code ec;
      // Left in place, the saved matrix would be picked up and the open and build times would no
      // longer be those of a first start. The error code form keeps a failed removal from
      // throwing.
      fs::remove_all(db.string() + ".index", ec);  // the exact store above saved the matrix
      auto start = Clock::now();
      vs::SQLiteVectorStore graph(db, dense({"hnsw", 16, 200, 64, 0}));
      const double open_ms = ms(Clock::now() - start);
      // The graph is built in the background; searches are exact until then.
      graph.similarity_search_with_score(queries[0], kTopK, {}, std::string("acme"));
      // Recall means something only once the graph answers. Without this wait the searches below
      // could still be exact ones and score a perfect recall.
      graph.wait_for_background(3600);
      // Counted from before the open, so it includes the open and the first search as well as the
      // build. 20 s for 100,000 vectors prints as 200 us per vector.
      const double build_ms = ms(Clock::now() - start);
      std::printf("hnsw: open %.1f ms; open + background build %.1f s (%.1f us per vector, %u threads, M=16, "
                  "ef_construction=200)\n",
                  open_ms, build_ms / 1000.0, build_ms * 1000.0 / n,
                  std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
      {
        // A restart: the saved graph and matrix are taken, nothing is built.
        auto t0 = Clock::now();
        // Opened while the first store is still alive, on the same database. The three times
        // printed share the start t0, so they are cumulative, not separate steps. The build and
        // load counters show which path was taken.
        vs::SQLiteVectorStore again(db, dense({"hnsw", 16, 200, 64, 0}));
        const double reopen_ms = ms(Clock::now() - t0);
        again.similarity_search_with_score(queries[0], kTopK, {}, std::string("acme"));
        const double first_ms = ms(Clock::now() - t0);
        again.wait_for_background(3600);
        std::printf("hnsw restart: open %.1f ms, first (exact) search %.1f ms, graph loaded after %.2f s "
                    "(builds %zu, loads %zu)\n",
                    reopen_ms, first_ms, ms(Clock::now() - t0) / 1000.0, again.graph_builds(), again.graph_loads());
      }
      // The width is changed on the one built graph, so the rows of the table differ in search
      // effort alone. A wider search should find more of the true neighbours and take longer.
      for (std::size_t ef : {16, 32, 64, 128, 256}) {
        graph.set_search_width(ef);
        std::vector<double> lat;
        std::size_t found = 0;
        for (std::size_t q = 0; q < kQueries; ++q) {
          auto t0 = Clock::now();
          auto hits = graph.similarity_search_with_score(queries[q], kTopK, {}, std::string("acme"));
          lat.push_back(ms(Clock::now() - t0));
          // Counts hits that are also in the exact top ten; their order doesn't matter. 1,900
          // found over 200 queries of ten is a recall of 0.950.
          for (auto& h : hits) found += truth[q].count(*h.document.id);
        }
        Timing t = timing(lat);
        char label[64];
        std::snprintf(label, sizeof label, "hnsw ef=%zu", ef);
        std::printf("%-22s %10.1f %10.3f %10.3f %10.3f %9.0fx exact\n", label, t.qps, t.median_ms, t.p99_ms,
                    static_cast<double>(found) / (kQueries * kTopK), exact_median / t.median_ms);
      }
    }
    // Plain Python is slow enough that it is measured for the first size only. It has to run
    // before the database is removed at the end of the loop.
    if (n == sizes.front()) {
      std::string out = run_python(kPythonExact, {db.string(), "20000"}, "");
      if (!out.empty()) {
        const double py_ms = std::stod(out);
        // The two sides scan different numbers of rows, so they are compared by rows per second.
        // Python's rate takes 20,000 as its row count, so the first size must hold at least that
        // many. 2,000 ms per query gives 10,000 rows/s.
        const double ours_rows_per_s = n / (exact_median / 1000.0), py_rows_per_s = 20000 / (py_ms / 1000.0);
        std::printf("plain Python exact search, 20,000 rows: %.0f ms per query = %.0f rows/s; ours %.0f rows/s "
                    "(%.0fx)\n",
                    py_ms, py_rows_per_s, ours_rows_per_s, ours_rows_per_s / py_rows_per_s);
        vt::bench::result("exact search rows/s, against plain Python", ours_rows_per_s, py_rows_per_s);
      }
    }
    // Removes the database file itself; the index saved beside it stays until main removes the
    // whole directory.
    fs::remove(db);
  }
}

// The same candidates, query and timestamps go to the C++ fusion and, as JSON, to the Python
// script, so the timings and the top ten can be compared.
void rerank(Corpus& corpus) {
  std::printf("\n== rerank of 1,000 candidates (RRF + BM25 + recency) ==\n");
  std::vector<vt::rag::FusionInput> pool;
  vt::json::Value job = {{"pool", vt::json::Value::array()}, {"query", ""}, {"rounds", 20}};
  for (std::size_t i = 0; i < 1000; ++i) {
    // Steps of seven give the 1,000 candidates 1,000 different topics, as 7 and 2,000 share no
    // factor.
    std::string text = corpus.text(i * 7);
    // Timestamps are spread over 1,000,000 seconds, about eleven and a half days, so that recency
    // has differences to weigh.
    double stamp = 1.7e9 + static_cast<double>(corpus.rng() % 1000000);
    pool.push_back({text, static_cast<double>(i), stamp});
    job["pool"].push_back({{"text", text}, {"rank", i}, {"created_at", stamp}});
  }
  // Topic 14 is that of candidate 2 (2 * 7), so the query words are likely to match some of the
  // pool.
  std::string query = corpus.text(14);
  // The inner find gives the first space and the outer one the second, so the first two words
  // remain: "ab cd ef" becomes "ab cd".
  query = query.substr(0, query.find(' ', query.find(' ') + 1));
  job["query"] = query;
  const int rounds = 200;
  auto start = Clock::now();
  // The 0.3 and the 10 must stay equal to recency_weight and top_k in the Python script, or the
  // two sides would do different work. DoNotOptimize keeps the compiler from dropping the unused
  // result.
  for (int r = 0; r < rounds; ++r) benchmark::DoNotOptimize(vt::rag::fuse(query, pool, 60, 1.0, 0.3, 10));
  const double ours_ms = ms(Clock::now() - start) / rounds;
  std::string out = run_python(kPythonRerankAndWrites, {}, vt::json::dumps(job));
  if (out.empty()) {
    std::printf("C++ fusion: %.3f ms per rerank (Python part unavailable)\n", ours_ms);
    return;
  }
  auto py = vt::json::loads(out);
  const double python_ms = py["python_ms"].get<double>(), module_ms = py["module_ms"].get<double>();
  std::printf("%-34s %10.3f ms\n", "plain Python (the formulas)", python_ms);
  std::printf("%-34s %10.3f ms  %6.1fx\n", "core.rag.relevance_sorter (host)", module_ms, python_ms / module_ms);
  std::printf("%-34s %10.3f ms  %6.1fx\n", "C++ fusion alone", ours_ms, python_ms / ours_ms);
  std::printf("same top 10 as the formulas: %s\n", py["same_order"].get<bool>() ? "yes" : "NO");
  std::printf("\n== add_documents through the service (1,000 chunks, embedded store) ==\n");
  std::printf("first ingest %.0f chunks/s; re-ingest with supersede %.0f chunks/s\n",
              py["insert_per_s"].get<double>(), py["supersede_per_s"].get<double>());
}

// Sixty-word chunks of the plain-text documentation and the manual pages
// (troff requests dropped), each text once.
std::vector<std::string> real_text_chunks(std::size_t limit) {
  std::vector<fs::path> plain, manuals;
  std::error_code ec;
  for (const char* root : {"/usr/share/doc", "/usr/share/common-licenses"})
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // These files are read as they are, so compressed ones are refused even if the name fits:
      // README.Debian is taken, README.gz is not.
      if (it->is_regular_file(ec) && (name == "copyright" || name.starts_with("README") || name.ends_with(".txt")) &&
          !name.ends_with(".gz"))
        plain.push_back(it->path());
    }
  for (auto it = fs::recursive_directory_iterator("/usr/share/man", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec) && it->path().extension() == ".gz") manuals.push_back(it->path());
  std::sort(plain.begin(), plain.end());
  std::sort(manuals.begin(), manuals.end());
  std::vector<std::string> chunks;
  std::set<std::string> seen;
  // Cuts at whitespace into runs of 60 words without overlap: 130 words give chunks of 60, 60 and
  // 10. A chunk of 80 bytes or less is dropped, as is one already seen, so licence texts repeated
  // across packages don't fill the store with identical vectors.
  auto take = [&](const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    for (std::size_t i = 0; i < words.size() && chunks.size() < limit; i += 60) {
      std::string c;
      for (std::size_t j = i; j < std::min(words.size(), i + 60); ++j) c += (c.empty() ? "" : " ") + words[j];
      if (c.size() > 80 && seen.insert(c).second) chunks.push_back(c);
    }
  };
  for (const auto& f : plain) {
    // take() stops at the limit too; leaving here saves reading the remaining files.
    if (chunks.size() >= limit) break;
    std::ifstream in(f, std::ios::binary);
    take(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  for (const auto& f : manuals) {
    if (chunks.size() >= limit) break;
    gzFile gz = gzopen(f.c_str(), "rb");
    if (!gz) continue;
    std::string raw;
    char buf[65536];
    // gzread returns 0 at the end and a negative number on error. Both end the loop, and what was
    // read up to then is still used.
    for (int got; (got = gzread(gz, buf, sizeof buf)) > 0;) raw.append(buf, got);
    gzclose(gz);
    std::string text;
    // Lines that start with a dot or an apostrophe are troff requests, such as ".SH NAME". Escapes
    // inside the remaining lines stay in the text.
    std::istringstream lines(raw);
    for (std::string line; std::getline(lines, line);)
      if (!line.starts_with('.') && !line.starts_with('\'')) text += line + '\n';
    take(text);
  }
  return chunks;
}

void text_recall(const fs::path& dir) {
  const char* env = std::getenv("VT_BENCH_TEXT_CHUNKS");
  const std::size_t limit = env ? std::stoul(env) : 60000;
  std::vector<std::string> chunks = real_text_chunks(limit);
  std::printf("\n== HNSW recall@10 on real text: %zu chunks of this machine's documentation ==\n", chunks.size());
  // Also reached when the limit itself is set below 1,000. Past this point there is at least one
  // chunk, which the modulo that picks the queries needs.
  if (chunks.size() < 1000) {
    std::printf("too little text here to measure\n");
    return;
  }
  const fs::path db = dir / "text.db";
  {
    vs::SQLiteVectorStore writer(db, dense());
    for (std::size_t at = 0; at < chunks.size(); at += 10000) {
      std::vector<vt::taskloom::Document> batch;
      std::vector<vs::OptionalId> ids;
      for (std::size_t i = at; i < std::min(chunks.size(), at + 10000); ++i) {
        batch.push_back(vt::taskloom::Document{chunks[i], vt::json::Value::object(), std::nullopt});
        ids.push_back("c" + std::to_string(i));
      }
      writer.add_documents(batch, ids, std::string("acme"), false);
    }
  }
  // Queries: twelve-word windows of stored chunks, as a user quotes a passage.
  std::mt19937 rng(5);
  std::vector<std::string> queries;
  for (std::size_t q = 0; q < kQueries; ++q) {
    std::istringstream in(chunks[rng() % chunks.size()]);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    // Picks where the window starts: 0 to 47 in a 60-word chunk. A chunk of twelve words or fewer
    // is used whole from word 0, which also avoids a modulo by zero.
    const std::size_t from = words.size() > 12 ? rng() % (words.size() - 12) : 0;
    std::string t;
    for (std::size_t j = from; j < std::min(words.size(), from + 12); ++j) t += (t.empty() ? "" : " ") + words[j];
    queries.push_back(t);
  }
  // Only the index kind is given, so the other settings are the ones users get by default. The
  // object is kept because its ef_search is measured below.
  const vs::IndexOptions defaults = dense({"hnsw"});
  vs::SQLiteVectorStore graph(db, defaults);
  graph.similarity_search_with_score(queries[0], kTopK, {}, std::string("acme"));
  // Must finish before the widths are compared; until then ordinary searches are exact and would
  // hide the graph's recall.
  graph.wait_for_background(3600);  // the graph is built in the background
  std::vector<std::set<std::string>> truth(kQueries);
  std::vector<double> exact_lat;
  for (std::size_t q = 0; q < kQueries; ++q) {
    auto t0 = Clock::now();
    // The graph is ready by now, so the truth has to come from the explicit exact search; an
    // ordinary search would compare the graph with itself.
    for (auto& h : graph.exact_search(queries[q], kTopK, {}, std::string("acme"))) truth[q].insert(*h.document.id);
    exact_lat.push_back(ms(Clock::now() - t0));
  }
  std::printf("exact: median %.2f ms\n", timing(exact_lat).median_ms);
  std::printf("%-34s %10s %10s\n", "hnsw (M, ef_construction default)", "median ms", "recall@10");
  // The default width is added last and may equal one of the fixed ones; it is then measured
  // twice, and both rows carry the "(default)" mark.
  for (std::size_t ef : {std::size_t{64}, std::size_t{128}, std::size_t{256}, defaults.ef_search}) {
    graph.set_search_width(ef);
    std::vector<double> lat;
    std::size_t found = 0;
    for (std::size_t q = 0; q < kQueries; ++q) {
      auto t0 = Clock::now();
      auto hits = graph.similarity_search_with_score(queries[q], kTopK, {}, std::string("acme"));
      lat.push_back(ms(Clock::now() - t0));
      for (auto& h : hits) found += truth[q].count(*h.document.id);
    }
    char label[64];
    std::snprintf(label, sizeof label, "ef=%zu%s", ef, ef == defaults.ef_search ? " (default)" : "");
    std::printf("%-34s %10.3f %10.3f\n", label, timing(lat).median_ms, static_cast<double>(found) / (kQueries * kTopK));
  }
  fs::remove(db);
}

}  // namespace

// Results are printed as the parts run. The generated corpus is shared between rerank and
// search_sizes, so swapping those two calls would change the texts both of them see.
int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while the large sizes run
  std::vector<std::size_t> sizes;
  std::stringstream spec(std::getenv("VT_BENCH_SIZES") ? std::getenv("VT_BENCH_SIZES") : "100000,1000000");
  // Items without a digit are skipped, so "100000,,x" gives one size. Sizes must be written out in
  // full: stoul stops at the first non-digit and would read "1e6" as 1.
  for (std::string item; std::getline(spec, item, ',');)
    if (item.find_first_of("0123456789") != std::string::npos) sizes.push_back(std::stoul(item));
  // The process id keeps runs at the same time from sharing databases.
  fs::path dir = fs::temp_directory_path() / ("vt_retrieval_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Corpus corpus;
  rerank(corpus);
  text_recall(dir);
  search_sizes(corpus, dir, sizes);
  fs::remove_all(dir);
  return 0;
}
