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
  std::size_t i = 0;
  for (auto _ : state) {
    auto p = lk::heuristic_plan(facts[i % 4], questions[i % 4]);
    benchmark::DoNotOptimize(p);
    ++i;
  }
}
BENCHMARK(BM_HeuristicPlan);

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
    auto rows = lk::sqlite_rows(path, "SELECT id, amount, note FROM t");
    benchmark::DoNotOptimize(rows);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_SqliteExecutor)->Arg(10)->Arg(10000);

// The database's own time: open read-only, step through every row, read each column.
void BM_SqliteBare(benchmark::State& state) {
  const std::string path = make_db(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, amount, note FROM t", -1, &st, nullptr);
    long long sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      sum += sqlite3_column_int64(st, 0);
      benchmark::DoNotOptimize(sqlite3_column_double(st, 1));
      benchmark::DoNotOptimize(sqlite3_column_text(st, 2));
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
