// Connected queries, each beside the same work in plain Python in the same
// run: planning per question (rule and OpenAPI paths), the SQLite executor
// over the database's own time and over Python's sqlite3 on the same query
// (10 and 10,000 rows), and the answer text for 10,000-row results.
//
//   build/bench/linked_inquiry_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/integrations/linked_inquiry/answer.hpp"
#include "core/integrations/linked_inquiry/openapi.hpp"
#include "core/integrations/linked_inquiry/planning.hpp"
#include "core/integrations/linked_inquiry/sqlite_exec.hpp"
#include "python_baseline.hpp"

namespace lk = vt::linked;
using vt::json::Value;

namespace {

// Entry i belongs to kQuestions[i]. The range 0 to 3 of BM_HeuristicPlan and the literal 4 in two
// loops of main rely on both arrays having four entries, so a new pair means changing those as
// well.
const lk::ConnectionFacts kFacts[] = {{"sqlite", {}, {}}, {"unanet", {}, {}}, {"elastic_rest", {}, {"logs-*"}},
                                      {"gitlab_api", {}, {}}};
// Each question is worded to reach a branch of the Python heuristic that returns a plan, not None.
// For example "search projects ABC-123" matches SEARCH with subject "projects" and term "ABC-123",
// which gives the path /projects/search and the body {"projectCode": "ABC-123"}.
const char* const kQuestions[] = {"What are the top tables by row count?", "search projects ABC-123",
                                  "Which services produced the most errors in the last 24 hours?",
                                  "Show my open merge requests"};
// In the Python scoring, the words of three or more characters are show, the, details, thing and
// please. Every operation's text contains "the" and "thing", worth 3 each, and "show" adds 2 for a
// GET. So op0, a POST, scores 6, op1 scores 8, and later GETs only tie with it; the strict
// comparison keeps op1.
const char* const kOpenApiQuestion = "Show me the details of thing 42 please";

std::vector<lk::OpenApiOperation> operations() {
  std::vector<lk::OpenApiOperation> ops;
  // Multiples of three become POST and the rest GET, so 17 of the 50 miss the retrieval bonus. The
  // texts differ only in their number, which makes the scorer read the whole list before it can
  // settle on a winner.
  for (int i = 0; i < 50; ++i)
    ops.push_back({"op" + std::to_string(i), i % 3 ? "GET" : "POST", "/things/" + std::to_string(i) + "/{id}",
                   "Summary of thing " + std::to_string(i), "A longer description of the operation", {"things"}});
  return ops;
}

// The process id and row count in the name let two runs of the program, and the 10 and 10,000 row
// files of one run, exist side by side. Two calls with the same count share a path, so the later
// one replaces the file. The caller deletes it when done.
std::string make_db(int rows) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("vt-lq-bench-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(rows) + ".db")).string();
  // A leftover file would already hold table t; CREATE TABLE would then fail, and sqlite3_exec
  // would stop before reaching BEGIN.
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // BEGIN puts all the inserts into one transaction. Without it each INSERT would commit by
  // itself, which makes filling 10,000 rows far slower.
  sqlite3_exec(db, "CREATE TABLE t (id INTEGER, amount REAL, note TEXT); BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < rows; ++i) {
    // Row 3 becomes the values 3, 4.500000 and 'note 3', so each row holds one integer, one real
    // and one text.
    const std::string sql = "INSERT INTO t VALUES (" + std::to_string(i) + ", " + std::to_string(i * 1.5) +
                            ", 'note " + std::to_string(i) + "')";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  // Must come before the close: closing a connection with an open transaction rolls it back, and
  // the file would have no table.
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return path;
}

// Used by run_executor, run_bare and the Python job alike, so the timings compare one query. Its
// three columns exercise the three typed cases of run_bare.
const char* const kSelect = "SELECT id, amount, note FROM t";

// The rows are destroyed before this returns, so a caller's timing covers opening, reading,
// building the result and freeing it.
void run_executor(const std::string& path) {
  auto rows = lk::sqlite_rows_flat(path, kSelect);
  benchmark::DoNotOptimize(rows);
}

// The database's own time: the same read-only open, then every row stepped
// and every column read by its type (what any reader must do to have the
// value), nothing kept.
void run_bare(const std::string& path) {
  sqlite3* db = nullptr;
  // Opening and preparing happen on every call and count towards the time. The connection never
  // leaves this function, so SQLite's own locking can be switched off.
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, kSelect, -1, &st, nullptr);
  const int n = sqlite3_column_count(st);
  std::size_t sum = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int i = 0; i < n; ++i) {
      // The type is asked before the value is read, and each value is then read in its stored
      // type, so SQLite has no conversion to do that would add to the time.
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER: sum += static_cast<std::size_t>(sqlite3_column_int64(st, i)); break;
        case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(st, i)); break;
        case SQLITE_TEXT:
          // Text first, then its byte count: this order makes the count refer to the UTF-8 form
          // just fetched. The pointer is valid only until the next step, which is enough as
          // nothing is kept.
          benchmark::DoNotOptimize(sqlite3_column_text(st, i));
          sum += static_cast<std::size_t>(sqlite3_column_bytes(st, i));
          break;
        default: break;
      }
    }
  }
  // The statement has to be finalized first, since sqlite3_close refuses to close a connection
  // that still has one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  // Using the sum keeps the integer and length reads from being optimized away.
  benchmark::DoNotOptimize(sum);
}

// Three 10,000-row results of the shapes the answer reads most: SQLite table
// names, an ES|QL listing with a name column, a search cluster's index list.
struct AnswerCase {
  // Shown beside the benchmark's timing; unlike the other three fields it is not sent to Python.
  const char* label;
  // Kind and mode go to fixed_answer_json and to Python's summarize, where they select the branch.
  // Both are plain pointers, so they must refer to strings that outlive the case, such as
  // literals.
  const char* kind;
  const char* mode;
  Value result;
};

std::vector<AnswerCase> answer_cases() {
  Value sqlite_rows = Value::array(), esql_values = Value::array(), indices = Value::array();
  for (int i = 0; i < 10000; ++i) {
    sqlite_rows.push_back(Value{{"name", "table_" + std::to_string(i)}, {"type", "table"}});
    // An ES|QL row is positional: ["index-3", 30] lines up with the columns Name and size declared
    // below, so the order here and there must agree.
    esql_values.push_back(Value::array({"index-" + std::to_string(i), i * 10}));
    // Every seventh index name is empty, starting with entry 0, to exercise the skipping of
    // blanks. Python's answer looks at the first ten entries, drops 0 and 7, and lists eight names
    // from logs-1 to logs-9, while the total still says 10000.
    indices.push_back(Value{{"health", "green"}, {"index", i % 7 ? "logs-" + std::to_string(i) : ""},
                            {"docs.count", std::to_string(i)}});
  }
  std::vector<AnswerCase> out;
  // row_count is written out by hand and has to follow the loop bound above.
  out.push_back({"sqlite tables", "sqlite", "sqlite_sql", Value{{"rows", sqlite_rows}, {"row_count", 10000}}});
  // The capital in "Name" is deliberate input for the matching: Python lowercases the column name
  // before comparing it, finds it at position 0, and so takes the first element of each row.
  out.push_back({"esql names", "elastic_esql", "elastic_esql",
                 Value{{"payload", Value{{"columns", Value::array({Value{{"name", "Name"}, {"type", "keyword"}},
                                                                   Value{{"name", "size"}, {"type", "long"}}})},
                                         {"values", esql_values}}}}});
  out.push_back({"search indices", "elastic_rest", "rest", Value{{"payload", indices}}});
  return out;
}

// The 30,000 entries are built once, on the first call, and then shared by BM_AnswerText, main and
// the Python job. Returning a reference avoids copying them inside a timed loop.
const std::vector<AnswerCase>& cases() {
  static const std::vector<AnswerCase> c = answer_cases();
  return c;
}

// The keys kind, mode and result are the ones the Python script reads from each answer, so a
// rename has to be made on both sides.
Value answer_job_rows() {
  Value out = Value::array();
  for (const auto& c : cases()) out.push_back(Value{{"kind", c.kind}, {"mode", c.mode}, {"result", c.result}});
  return out;
}

// The same rules in plain Python: the heuristic branches the questions take,
// the OpenAPI scoring, sqlite3 into row maps, and the answer sentences of
// the three shapes. Each reports runs per second over the job's seconds.
const char* const kPython = R"PY(
import json, re, sys, time
from dataclasses import dataclass, field
from typing import Any, Optional

@dataclass
class QueryPlan:
    intent: str
    planner_source: str
    mode: str
    tool_name: str
    method: Optional[str] = None
    path: Optional[str] = None
    query_params: dict = field(default_factory=dict)
    json_body: Optional[Any] = None
    sql: Optional[str] = None
    esql: Optional[str] = None
    operation_name: Optional[str] = None
    notes: list = field(default_factory=list)

SUBJECTS = {"project": ("/projects/search", "projectCode"), "projects": ("/projects/search", "projectCode"),
            "purchase order": ("/purchase-orders/search", "documentNumber"),
            "purchase orders": ("/purchase-orders/search", "documentNumber"),
            "po": ("/purchase-orders/search", "documentNumber"), "pos": ("/purchase-orders/search", "documentNumber")}
SEARCH = re.compile(r"^search\s+(?P<subject>[a-z][a-z -]*?)\s+(?P<term>\S+)\s*$", re.IGNORECASE)
EXPLICIT = re.compile(r"^(?P<path>\S+)\s+(?P<body>\{.*\})\s*$", re.DOTALL)
GAPS = re.compile(r"[\s-]+")

def index_pattern(conn):
    p = conn.get("default_index") or "*"
    for item in p.split(","):
        if not item or any(c in item for c in '\\/?"<>|#'):
            raise ValueError(f"The index pattern '{p}' is not a valid list of index names or patterns.")
    return p

def last_day():
    return {"range": {"@timestamp": {"gte": "now-24h"}}}

def unanet(question):
    raw = question.strip()
    m = SEARCH.match(raw)
    if m:
        typed = m.group("subject").strip()
        subject = GAPS.sub(" ", typed.lower())
        if subject in SUBJECTS:
            path, key = SUBJECTS[subject]
            return QueryPlan(intent=f"Search Unanet {subject} by {key}.", planner_source="heuristic",
                             mode="unanet_search", tool_name="unanet_search", path=path, json_body={key: m.group("term")})
        return QueryPlan(intent="Refuse an unsupported Unanet search subject.", planner_source="heuristic",
                         mode="unanet_unsupported_search", tool_name="unanet_search", notes=[typed])
    m = EXPLICIT.match(raw)
    if m:
        body = m.group("body")
        try:
            parsed = json.loads(body)
        except ValueError:
            parsed = None
        return QueryPlan(intent="Run the provided Unanet search.", planner_source="heuristic", mode="unanet_search",
                         tool_name="unanet_search", path=m.group("path"),
                         json_body=parsed if isinstance(parsed, dict) else None, notes=[body])
    if raw.startswith("/") or "://" in raw:
        return QueryPlan(intent="Read the requested Unanet resource path.", planner_source="heuristic",
                         mode="unanet_get", tool_name="unanet_get", path=raw)
    return QueryPlan(intent="Verify Unanet authentication without reading any data.", planner_source="heuristic",
                     mode="unanet_probe", tool_name="unanet_probe")

def heuristic(conn, question):
    q = question.lower()
    kind = conn["system_type"]
    if kind == "powerbi":
        return QueryPlan(intent="List reachable Power BI workspaces.", planner_source="heuristic",
                         mode="powerbi_workspaces", tool_name="powerbi_workspaces")
    if kind == "unanet":
        return unanet(question)
    if kind == "sqlite":
        if "top tables" in q and "row" in q:
            return QueryPlan(intent="Find the tables with the highest row counts.", planner_source="heuristic",
                             mode="sqlite_table_counts", tool_name="sqlite_query")
        return None
    if kind in ("elastic_rest", "opensearch"):
        if "list" in q and "indice" in q:
            return None
        if "cluster" in q and "health" in q:
            return None
        if "error" in q and "service" in q:
            pattern = index_pattern(conn)
            return QueryPlan(intent="Find top services producing errors in the last 24 hours.",
                             planner_source="heuristic", mode="rest", tool_name="rest_api_tool", method="POST",
                             path=f"/{pattern}/_search",
                             json_body={"size": 0, "query": {"bool": {"filter": [last_day()], "must": [
                                 {"query_string": {"query": "error OR exception OR failed",
                                                   "fields": ["message", "error.message", "event.outcome",
                                                              "log.level"]}}]}},
                                 "aggs": {"top_services": {"terms": {"field": "service.name.keyword", "size": 10}}}})
        return None
    if kind == "gitlab_api":
        if "who am i" in q or "current user" in q or "my user" in q:
            return None
        if "merge request" in q:
            return QueryPlan(intent="List open merge requests visible to the current GitLab user.",
                             planner_source="heuristic", mode="rest", tool_name="gitlab_read_api", method="GET",
                             path="/api/v4/merge_requests",
                             query_params={"state": "opened", "scope": "all", "per_page": 20})
        return None
    return None

TOKEN = re.compile(r"[a-z0-9_]+")

def openapi(ops, question):
    if not ops:
        return None
    lowered = question.lower()
    tokens = {t for t in TOKEN.findall(lowered) if len(t) >= 3}
    retrieval = any(w in lowered for w in ("list", "show", "get", "fetch", "what"))
    best, best_score = None, -1
    for op in ops:
        hay = " ".join([op["operation_id"], op["method"], op["path"], op["summary"], op["description"],
                        " ".join(op["tags"])]).lower()
        score = sum(3 for t in tokens if t in hay)
        if op["method"] == "GET" and retrieval:
            score += 2
        if op["operation_id"].lower() in lowered:
            score += 5
        if score > best_score:
            best, best_score = op, score
    if best_score <= 0 or best is None:
        return None
    return QueryPlan(intent=f"Call the OpenAPI operation {best['operation_id']}.", planner_source="openapi",
                     mode="rest", tool_name="rest_api_tool", method=best["method"].upper(), path=best["path"],
                     operation_name=best["operation_id"],
                     notes=[best["summary"] or best["description"] or f"{best['method']} {best['path']}"])

def sqlite_rows(path, sql):
    import sqlite3
    c = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        cur = c.execute(sql)
        names = [d[0] for d in cur.description]
        return [dict(zip(names, r)) for r in cur.fetchall()]
    finally:
        c.close()

def summarize(kind, mode, result):
    if kind == "sqlite":
        rows = result.get("rows") or []
        if mode == "sqlite_table_counts":
            return None
        if rows and "name" in rows[0]:
            return f"Found {len(rows)} tables: " + ", ".join(str(r["name"]) for r in rows[:10]) + "."
        if rows:
            return f"Returned {len(rows)} rows from the SQLite database."
        return "The SQLite query returned no rows."
    if kind in ("elastic_rest", "opensearch"):
        body = result.get("payload")
        if isinstance(body, list) and body and "index" in body[0]:
            names = [str(e.get("index")) for e in body[:10] if e.get("index")]
            label = " OpenSearch indices" if kind == "opensearch" else " indices"
            return f"Found {len(body)}{label}. The first results are: " + ", ".join(names) + "."
        return None
    if kind == "elastic_esql":
        body = result.get("payload")
        if not isinstance(body, dict):
            return None
        names = [c.get("name") for c in (body.get("columns") or []) if c.get("name")]
        values = body.get("values") or []
        if not names:
            return None
        if "count" in names and ("service.name" in names or "service.name.keyword" in names):
            return None
        if "count" in names and "event.category" in names:
            return None
        for i, n in enumerate(names):
            if n.lower() == "name":
                return f"Found {len(values)} indices. The first results are: " + ", ".join(
                    str(r[i]) for r in values[:10]) + "."
        return f"The ESQL query returned {len(values)} row(s) with columns: " + ", ".join(map(str, names[:10])) + "."
    return None

def rate(fn, seconds):
    n = 0
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        n += fn()
    return n / seconds

def median_time(fn, trials):
    times = []
    for _ in range(trials):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return sorted(times)[len(times) // 2]

job = json.load(sys.stdin)
out = {}
qs = job["questions"]
def heuristic_round():
    for c, q in qs:
        heuristic(c, q)
    return len(qs)
out["heuristic_per_second"] = rate(heuristic_round, job["seconds"])
out["openapi_per_second"] = rate(lambda: (openapi(job["operations"], job["openapi_question"]), 1)[1], job["seconds"])
for n, path in job["databases"].items():
    out["sqlite_seconds_" + n] = median_time(lambda: sqlite_rows(path, job["select"]), job["trials"])
answers = job["answers"]
out["answers_per_second"] = rate(lambda: sum(1 for a in answers if summarize(a["kind"], a["mode"], a["result"])),
                                 job["seconds"])
print(json.dumps(out))
)PY";

void BM_HeuristicPlan(benchmark::State& state) {
  // One argument picks both the facts and the question, which keeps each pair together.
  const auto i = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto p = lk::heuristic_plan(kFacts[i], kQuestions[i]);
    benchmark::DoNotOptimize(p);
  }
}
// DenseRange includes both ends, so this gives four separate timings, one per pair.
BENCHMARK(BM_HeuristicPlan)->DenseRange(0, 3);

// The catalogue is prepared once, as it is cached with the operations.
void BM_OpenApiPlan(benchmark::State& state) {
  // Built ahead of the loop, so only plan() is timed and not the preparation of the 50 operations.
  const lk::OpenApiIndex index(operations());
  for (auto _ : state) {
    auto p = index.plan(kOpenApiQuestion);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_OpenApiPlan);

void BM_SqliteExecutor(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count. Each
  // call creates its own database outside the timed loop and removes it after, so no file setup
  // enters the result.
  const std::string path = make_db(static_cast<int>(state.range(0)));
  for (auto _ : state) run_executor(path);
  std::filesystem::remove(path);
}
BENCHMARK(BM_SqliteExecutor)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The floor for BM_SqliteExecutor: same file contents, same query and same row counts, so the gap
// between the two is what the executor adds.
void BM_SqliteBare(benchmark::State& state) {
  const std::string path = make_db(static_cast<int>(state.range(0)));
  for (auto _ : state) run_bare(path);
  std::filesystem::remove(path);
}
BENCHMARK(BM_SqliteBare)->Arg(10)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_AnswerText(benchmark::State& state) {
  // cases() is called before the loop, so building the inputs on first use is not timed.
  const auto& c = cases()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    auto a = lk::fixed_answer_json(c.kind, c.mode, std::nullopt, c.result);
    benchmark::DoNotOptimize(a);
  }
  state.SetLabel(c.label);
}
// The bounds are the positions in answer_cases(); a fourth case there would need 3 as the upper
// end here.
BENCHMARK(BM_AnswerText)->DenseRange(0, 2);

// Calls fn until a second has passed and adds up what it returns, so fn must return the number of
// items it handled, not the number of calls. The last call may overrun the second, hence the
// division by the measured time.
template <class Fn>
double per_second(Fn&& fn) {
  std::size_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) n += fn();
  return static_cast<double>(n) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times a single call on the monotonic clock, so a change of the system time cannot distort a
// sample.
double seconds_of(const std::function<void()>& fn) {
  const auto t = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vt::bench::pin_to_one_core();
  // Runs whatever the command-line filter selects; the comparison rows below are produced in
  // either case.
  benchmark::RunSpecifiedBenchmarks();

  // The comparison rows, on the same core: planning and answers per second
  // for one second each; SQLite as the median of many alternating runs, so
  // load from other processes falls on neither side alone.
  const auto ops = operations();
  // The same ops vector feeds this index and the Python job, so both sides choose among identical
  // operations. As in BM_OpenApiPlan, the preparation stays outside the timing.
  const lk::OpenApiIndex index(ops);
  // One call plans all four questions and returns 4, so the rate is in plans: 100,000 rounds per
  // second are reported as 400,000. Python's heuristic_round counts the same way.
  const double heuristic = per_second([] {
    for (std::size_t i = 0; i < 4; ++i) benchmark::DoNotOptimize(lk::heuristic_plan(kFacts[i], kQuestions[i]));
    return 4;
  });
  const double openapi = per_second([&] {
    benchmark::DoNotOptimize(index.plan(kOpenApiQuestion));
    return 1;
  });
  const double answers = per_second([] {
    std::size_t n = 0;
    // Counts only the cases that yield an answer, as the Python sum does. A shape that stopped
    // being recognized would lower the rate instead of passing as fast work.
    for (const auto& c : cases()) n += lk::fixed_answer_json(c.kind, c.mode, std::nullopt, c.result) ? 1 : 0;
    return n;
  });
  // Both files are needed until the Python run has ended, since the script opens them by path.
  const std::string db10 = make_db(10), db10k = make_db(10000);
  // The short query gets ten times the trials because a single run of it is more easily disturbed.
  // Both counts are odd, so the median is a true middle sample: position 400 of 801 and 40 of 81.
  struct Sql {
    const char* label;
    std::string path;
    int trials;
    double executor = 0, bare = 0;
  } sql[] = {{"10", db10, 801}, {"10000", db10k, 81}};
  // Takes its vector by value because nth_element reorders it, and needs at least one sample. Only
  // the middle element has to end up in place, so no full sort is done.
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  for (auto& s : sql) {
    std::vector<double> executor, bare;
    // Each trial times the executor and then the bare read, so a slow spell on the machine touches
    // neighbouring samples of both.
    for (int t = 0; t < s.trials; ++t) {
      executor.push_back(seconds_of([&] { run_executor(s.path); }));
      bare.push_back(seconds_of([&] { run_bare(s.path); }));
    }
    s.executor = median(executor);
    s.bare = median(bare);
  }

  // The trials value applies to Python's sqlite3 timing only; its median is element 20 of the 41
  // sorted times. The seconds value is how long each of its rate loops runs.
  nlohmann::json job{{"seconds", 1.0}, {"trials", 41}, {"select", kSelect}, {"openapi_question", kOpenApiQuestion}};
  for (std::size_t i = 0; i < 4; ++i) {
    nlohmann::json facts{{"system_type", kFacts[i].system_type}};
    // Added only when set; for a missing key the script falls back to the pattern "*".
    if (kFacts[i].default_index) facts["default_index"] = *kFacts[i].default_index;
    // The first element is an object, not a string, so the braces make a two-element array, which
    // the script unpacks as connection and question.
    job["questions"].push_back({facts, kQuestions[i]});
  }
  for (const auto& op : ops)
    job["operations"].push_back({{"operation_id", op.operation_id}, {"method", op.method}, {"path", op.path},
                                 {"summary", op.summary}, {"description", op.description}, {"tags", op.tags}});
  // These keys come back inside the result names, as sqlite_seconds_10 and sqlite_seconds_10000.
  // The labels in sql[] must match them for the lookup in the rows below to succeed.
  job["databases"] = {{"10", db10}, {"10000", db10k}};
  // The cases are held in the program's own JSON type, so they pass through text to become
  // nlohmann values.
  job["answers"] = nlohmann::json::parse(answer_job_rows().dump());
  auto py = vt::bench::python_baseline(kPython, job, std::chrono::milliseconds(120000));
  std::filesystem::remove(db10);
  std::filesystem::remove(db10k);
  // Gives an empty value when the baseline did not run or lacks the key, so the C++ figures can be
  // printed without a Python one.
  auto theirs = [&](const char* key) -> std::optional<double> {
    if (!py || !py->contains(key)) return std::nullopt;
    return (*py)[key].get<double>();
  };
  // Python reports seconds per query while the row shows queries per second: 0.0005 s becomes
  // 2000. A missing or zero time gives no value rather than a division by zero.
  auto inverse = [](std::optional<double> s) -> std::optional<double> {
    return s && *s > 0 ? std::optional<double>(1.0 / *s) : std::nullopt;
  };
  vt::bench::header(34);
  vt::bench::row(34, "heuristic plans/s (4 questions)", heuristic, theirs("heuristic_per_second"));
  vt::bench::row(34, "OpenAPI plans/s (50 operations)", openapi, theirs("openapi_per_second"));
  vt::bench::row(34, "answers/s (10,000-row results)", answers, theirs("answers_per_second"));
  for (const auto& s : sql) {
    const std::string label = std::string("SQLite queries/s, ") + s.label + " rows";
    vt::bench::row(34, label.c_str(), 1.0 / s.executor, inverse(theirs((std::string("sqlite_seconds_") + s.label).c_str())));
  }
  // The percentage is the executor's extra over the bare read: medians of 120 us and 100 us print
  // as +20.0%.
  for (const auto& s : sql)
    std::printf("SQLite executor over the database's own time, %s rows: %.1f us vs %.1f us (+%.1f%%)\n", s.label,
                s.executor * 1e6, s.bare * 1e6, (s.executor / s.bare - 1.0) * 100.0);
  benchmark::Shutdown();
}
