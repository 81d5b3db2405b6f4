// Connected queries: planning per question (rule and OpenAPI paths) and the
// SQLite executor's cost over a bare sqlite3 loop on the same query (10 and
// 10,000 rows).
//
//   build/bench/linked_inquiry_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/integrations/linked_inquiry/openapi.hpp"
#include "core/integrations/linked_inquiry/planning.hpp"
#include "core/integrations/linked_inquiry/sqlite_exec.hpp"

namespace lk = vt::linked;

namespace {

void BM_HeuristicPlan(benchmark::State& state) {
  const lk::ConnectionFacts facts[] = {{"sqlite", {}, {}}, {"unanet", {}, {}}, {"elastic_rest", {}, {"logs-*"}},
                                       {"gitlab_api", {}, {}}};
  const char* questions[] = {"What are the top tables by row count?", "search projects ABC-123",
                             "Which services produced the most errors in the last 24 hours?",
                             "Show my open merge requests"};
  const auto i = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto p = lk::heuristic_plan(facts[i], questions[i]);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_HeuristicPlan)->DenseRange(0, 3);

void BM_OpenApiPlan(benchmark::State& state) {
  std::vector<lk::OpenApiOperation> ops;
  for (int i = 0; i < 50; ++i)
    ops.push_back({"op" + std::to_string(i), i % 3 ? "GET" : "POST", "/things/" + std::to_string(i) + "/{id}",
                   "Summary of thing " + std::to_string(i), "A longer description of the operation", {"things"}});
  for (auto _ : state) {
    auto p = lk::openapi_plan(ops, "Show me the details of thing 42 please");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_OpenApiPlan);

std::string make_db(int rows) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("vt-lq-bench-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(rows) + ".db")).string();
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE t (id INTEGER, amount REAL, note TEXT); BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < rows; ++i) {
    const std::string sql = "INSERT INTO t VALUES (" + std::to_string(i) + ", " + std::to_string(i * 1.5) +
                            ", 'note " + std::to_string(i) + "')";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return path;
}

void BM_SqliteExecutor(benchmark::State& state) {
  const std::string path = make_db(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto rows = lk::sqlite_rows_flat(path, "SELECT id, amount, note FROM t");
    benchmark::DoNotOptimize(rows);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_SqliteExecutor)->Arg(10)->Arg(10000);

// The database's own time: the same read-only open, then every row stepped
// and every column read by its type (what any reader must do to have the
// value), nothing kept.
void BM_SqliteBare(benchmark::State& state) {
  const std::string path = make_db(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, amount, note FROM t", -1, &st, nullptr);
    const int n = sqlite3_column_count(st);
    std::size_t sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER: sum += static_cast<std::size_t>(sqlite3_column_int64(st, i)); break;
          case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(st, i)); break;
          case SQLITE_TEXT:
            benchmark::DoNotOptimize(sqlite3_column_text(st, i));
            sum += static_cast<std::size_t>(sqlite3_column_bytes(st, i));
            break;
          default: break;
        }
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    benchmark::DoNotOptimize(sum);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_SqliteBare)->Arg(10)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
