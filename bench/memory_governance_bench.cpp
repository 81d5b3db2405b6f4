// Memory governance and project memory, from one thread and from eight:
// - governed reads and writes per second through the access rules and the
//   durable audit log (each access appends and fsyncs one row before the
//   backend is touched: the "audit_rows_per_access" counter shows it is
//   exactly one, nothing cached or batched), on one shared tenant chain and
//   on one chain per thread;
// - project-memory search and discovery over 100k records: linear scans, no
//   index or cache ("records_scanned" per call);
// - compaction and expiry over 100k records: one listing pass plus one store
//   call per removed record ("store_calls" per call).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/audit/sealed_audit_log.hpp"
#include "core/memory/guarded_recall_service.hpp"
#include "core/memory/workspace_recall.hpp"

namespace {

namespace fs = std::filesystem;
namespace mem = vt::memory;

// --- governed memory ---------------------------------------------------------------

struct Governed {
  fs::path dir;
  // Members are destroyed in reverse order, so `svc`, which is handed raw pointers to `log` and
  // `backend`, goes before both. Keep it declared after them.
  std::unique_ptr<vt::audit::SealedAuditLog> log;
  mem::RecallAccessRules rules;
  mem::InMemoryRecallBackend backend;
  std::unique_ptr<mem::GuardedRecallService> svc;
  // Accesses attempted by all threads, refused ones included; the divisor of
  // `audit_rows_per_access`.
  std::atomic<long long> accesses{0};
};
// Built by `governed_setup` and dropped by `governed_teardown`, so each configuration starts with
// an empty log and backend. The worker threads share this one object.
std::unique_ptr<Governed> g_gov;

void governed_setup(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  g_gov = std::make_unique<Governed>();
  // The pid keeps concurrent runs apart. Later configurations in the same process reuse the name,
  // so the directory is cleared first; old rows would otherwise lengthen the chain.
  g_gov->dir = fs::temp_directory_path() / ("vt_governed_bench_" + std::to_string(::getpid()));
  fs::remove_all(g_gov->dir);
  g_gov->log = std::make_unique<vt::audit::SealedAuditLog>(g_gov->dir, std::string("bench chain key"));
  // `curator` is given a grant at User scope alone, the scope that the timed reads and writes use.
  mem::ScopeGrants curator{};
  curator[mem::scope_index(mem::MemoryScope::User)] = mem::Grant::of({true, true});
  mem::GrantTable table;
  // Fifty roles with empty grants, so the table has 51 entries with `curator`. `role7`, used for
  // the refused writes, is one of them.
  for (int i = 0; i < 50; ++i) table.emplace("role" + std::to_string(i), mem::ScopeGrants{});
  table.emplace("curator", curator);
  g_gov->rules = mem::RecallAccessRules(std::move(table));
  // The sink and the backend reference take plain pointers into `*g_gov`. The object lives on the
  // heap and stays put until teardown, so they remain valid for the whole run.
  g_gov->svc = std::make_unique<mem::GuardedRecallService>(g_gov->rules, mem::SealedAuditSink{g_gov->log.get()},
                                                           mem::BackendRef{&g_gov->backend});
}

// Argument 0 sends all threads to the tenant "acme", so they append to one chain; argument 1 gives
// each thread its own, "tenant0" to "tenant7" with eight threads.
std::string tenant_for(const benchmark::State& state) {
  return state.range(0) == 0 ? std::string("acme") : "tenant" + std::to_string(state.thread_index());
}

// Counts the rows of the tenants that `tenant_for` hands out, so the names in the two functions
// must match. With argument 1 and eight threads it adds up eight chains.
long long rows_written(const benchmark::State& state) {
  if (state.range(0) == 0) return static_cast<long long>(g_gov->log->events("acme").size());
  long long rows = 0;
  for (int t = 0; t < state.threads(); ++t) rows += static_cast<long long>(g_gov->log->events("tenant" + std::to_string(t)).size());
  return rows;
}

// Thread 0 brackets the timed loop: the loop's start and end are barriers for
// every thread, so the rows and accesses between the two counts are exactly
// this attempt's.
struct RowCheck {
  long long rows = 0, accesses = 0;
  // Belongs directly before the timed loop: rows or accesses added between the two readings here
  // and the loop would distort the ratio.
  void start(const benchmark::State& state) {
    if (state.thread_index() != 0) return;
    rows = rows_written(state);
    accesses = g_gov->accesses.load();
  }
  // Called by each thread after its loop. Items are reported per thread and summed by the library.
  // The ratio is set by thread 0 alone, because user counters are summed too and eight copies of
  // 1.0 would show as 8.
  void finish(benchmark::State& state, const char* label) {
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(label);
    if (state.thread_index() != 0) return;
    const double made = static_cast<double>(rows_written(state) - rows);
    const double done = static_cast<double>(g_gov->accesses.load() - accesses);
    // 4000 new rows over 4000 accesses give 1.0; a run with no accesses reports 0 instead of
    // dividing by zero.
    state.counters["audit_rows_per_access"] = done > 0 ? made / done : 0.0;
  }
};

void BM_GovernedWrite(benchmark::State& state) {
  const std::string tenant = tenant_for(state);
  // One key per thread, rewritten on each iteration. Threads on the shared tenant therefore
  // contend for its chain without writing the same entry.
  const std::string key = "pref." + std::to_string(state.thread_index());
  vt::json::Value value{{"lang", "fr"}, {"confidence", 0.9}};
  RowCheck check;
  check.start(state);
  for (auto _ : state) {
    g_gov->svc->write("curator", mem::MemoryScope::User, key, value, tenant);
    // Relaxed order is enough for a plain tally: thread 0 reads the total after the barrier at the
    // end of the loop.
    g_gov->accesses.fetch_add(1, std::memory_order_relaxed);
  }
  check.finish(state, state.range(0) == 0 ? "writes, one tenant chain" : "writes, one chain per thread");
}

void BM_GovernedRead(benchmark::State& state) {
  const std::string tenant = tenant_for(state);
  const std::string key = "pref." + std::to_string(state.thread_index());
  // Stored straight into the backend, past the service, so that the reads find a value and the
  // seeding adds no audit row.
  g_gov->backend.write(tenant, "user", key, vt::json::Value("stored"));
  RowCheck check;
  check.start(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(g_gov->svc->read("curator", mem::MemoryScope::User, key, tenant));
    g_gov->accesses.fetch_add(1, std::memory_order_relaxed);
  }
  check.finish(state, state.range(0) == 0 ? "reads, one tenant chain" : "reads, one chain per thread");
}

// Times the refusal path, including the cost of throwing and catching. `MemoryAccessDenied` is the
// expected outcome and is swallowed; an exception of another type would escape. The access is
// counted after the catch, so a refused write has to leave a row for the ratio to stay at 1.
void BM_GovernedDenied(benchmark::State& state) {
  const std::string tenant = tenant_for(state);
  RowCheck check;
  check.start(state);
  for (auto _ : state) {
    try {
      g_gov->svc->write("role7", mem::MemoryScope::Org, "k", vt::json::Value(1), tenant);
    } catch (const mem::MemoryAccessDenied&) {
    }
    g_gov->accesses.fetch_add(1, std::memory_order_relaxed);
  }
  check.finish(state, "refused writes (audited)");
}

void governed_teardown(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  // The path is read from `g_gov`, so the directory is removed before the object is released.
  fs::remove_all(g_gov->dir);
  g_gov.reset();
}

// Registers three runs of a benchmark: one thread on the shared chain, eight threads on the shared
// chain, and eight threads with a chain each. The last two differ only in contention for the
// chain. Real time is used because waiting for fsync costs wall-clock time but hardly any CPU
// time.
#define GOVERNED(fn)                                                                                     \
  BENCHMARK(fn)->Setup(governed_setup)->Teardown(governed_teardown)->Arg(0)->Threads(1)->UseRealTime();     \
  BENCHMARK(fn)->Setup(governed_setup)->Teardown(governed_teardown)->Arg(0)->Threads(8)->UseRealTime();     \
  BENCHMARK(fn)->Setup(governed_setup)->Teardown(governed_teardown)->Arg(1)->Threads(8)->UseRealTime();
GOVERNED(BM_GovernedWrite)
GOVERNED(BM_GovernedRead)
GOVERNED(BM_GovernedDenied)

// --- project memory ------------------------------------------------------------------

constexpr int kRecords = 100000;
// When spread, each project holds 100000 / 10 = 10,000 records.
constexpr int kProjects = 10;

// Counts the calls the service makes of its store.
class CountingStore final : public mem::WorkspaceRecallStore {
 public:
  explicit CountingStore(std::shared_ptr<mem::WorkspaceRecallStore> inner) : inner_(std::move(inner)) {}
  mem::RecordPtr get(const std::string& o, const mem::OptText& p, const std::string& r) override {
    ++calls;
    return inner_->get(o, p, r);
  }
  void put(const std::string& o, const mem::OptText& p, mem::RecordPtr r) override {
    ++calls;
    inner_->put(o, p, std::move(r));
  }
  bool remove(const std::string& o, const mem::OptText& p, const std::string& r) override {
    ++calls;
    return inner_->remove(o, p, r);
  }
  // Besides the call, adds up the records returned, which is what the `records_scanned` counters
  // are computed from.
  std::vector<mem::RecordPtr> list_all(const std::string& o, const mem::OptText& p) override {
    ++calls;
    auto out = inner_->list_all(o, p);
    listed += static_cast<long long>(out.size());
    return out;
  }
  void add_quarantine(const std::string& o, const mem::OptText& p, const vt::json::Value& raw) override {
    ++calls;
    inner_->add_quarantine(o, p, raw);
  }
  std::int64_t quarantine_count(const std::string& o, const mem::OptText& p) override {
    ++calls;
    return inner_->quarantine_count(o, p);
  }
  // Atomic because up to eight benchmark threads go through the one store at the same time.
  std::atomic<long long> calls{0}, listed{0};

 private:
  std::shared_ptr<mem::WorkspaceRecallStore> inner_;
};

const char* kWords[] = {"roadmap", "budget", "release", "incident", "architecture", "Quarterly", "migration",
                        "contract", "review", "customer", "latency", "rollback"};

// The text of record `i`. The leading number makes each text unique, so the only repeats that
// compaction can find are those added on purpose.
std::string content_for(int i) {
  std::string c = "Note ";
  c += std::to_string(i);
  c += ": ";
  for (int w = 0; w < 8; ++w) {
    // Steps of 3 through 12 words come round after four, so a record holds four different words,
    // each twice. For i = 0 the indexes are 0, 3, 6, 9 and again: roadmap, incident, migration,
    // customer.
    c += kWords[(i * 7 + w * 3) % 12];
    c += ' ';
  }
  // Of the 100,000 records, 101 get this marker: numbers 0, 997, 1994 and so on up to 99700.
  if (i % 997 == 0) c += "needle-ÉTÉ ";  // rare, non-ASCII
  return c;
}

struct Project {
  // Also held by `svc`; kept here so that the benchmarks can read and reset the counters and add
  // records directly.
  std::shared_ptr<CountingStore> store;
  std::unique_ptr<mem::WorkspaceRecallService> svc;
  mem::Authorization auth;
};
std::unique_ptr<Project> g_proj;

// 100k records: one project holds all of them (search), or ten hold 10k each (discover).
void project_setup(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  g_proj = std::make_unique<Project>();
  g_proj->store = std::make_shared<CountingStore>(std::make_shared<mem::InMemoryWorkspaceRecallStore>());
  g_proj->svc = std::make_unique<mem::WorkspaceRecallService>(g_proj->store);
  g_proj->auth = mem::Authorization{"acme", {}, true, false};
  // Argument 1 deals the records out in turn, so R17 lands in P7; argument 0 puts them all in P0,
  // the project that search, compaction and expiry work on.
  const bool spread = state.range(0) == 1;
  for (int p = 0; p < kProjects; ++p) g_proj->auth.granted_project_ids.insert("P" + std::to_string(p));
  for (int i = 0; i < kRecords; ++i) {
    auto r = std::make_shared<mem::WorkspaceRecallRecord>();
    r->record_id = "R" + std::to_string(i);
    r->org_id = "acme";
    r->project_id = spread ? "P" + std::to_string(i % kProjects) : std::string("P0");
    r->content = content_for(i);
    r->retain_until = mem::Timestamp{4102444800000000, 0};  // 2100-01-01
    g_proj->svc->write(g_proj->auth, r);
  }
  // Another tenant's records share the store and are never listed.
  for (int i = 0; i < 1000; ++i) {
    auto r = std::make_shared<mem::WorkspaceRecallRecord>();
    r->record_id = "G" + std::to_string(i);
    // Same project id as acme's P0, so the org id is what tells the two sets apart. They are put
    // directly into the store because `auth` is for acme.
    r->org_id = "globex";
    r->project_id = std::string("P0");
    r->content = content_for(i);
    g_proj->store->put("globex", r->project_id, r);
  }
  // The writes above went through the counting store as well; without this reset they would be
  // part of the benchmark's figures.
  g_proj->store->calls = 0;
  g_proj->store->listed = 0;
}

void project_teardown(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  g_proj.reset();
}

void BM_ProjectSearch(benchmark::State& state) {
  // A rare non-ASCII marker, two frequent words and a phrase with no match, the first two in a
  // different case from the stored text. The queries take turns, and each thread starts with the
  // first.
  const char* queries[] = {"NEEDLE-été", "quarterly ROADMAP", "no such words"};
  int q = 0;
  for (auto _ : state) benchmark::DoNotOptimize(g_proj->svc->search(g_proj->auth, std::string("P0"), queries[q++ % 3]));
  state.SetItemsProcessed(state.iterations());
  // Records listed per store call. Each thread computes it from the shared totals, so kAvgThreads
  // divides the sum by the number of threads again. One listing of P0 per search gives 100,000.
  state.counters["records_scanned"] = benchmark::Counter(
      static_cast<double>(g_proj->store->listed.load()) / static_cast<double>(g_proj->store->calls.load() ? g_proj->store->calls.load() : 1),
      benchmark::Counter::kAvgThreads);
  state.SetLabel("searches of one 100k-record project");
}
BENCHMARK(BM_ProjectSearch)->Setup(project_setup)->Teardown(project_teardown)->Arg(0)->Threads(1)->UseRealTime();
BENCHMARK(BM_ProjectSearch)->Setup(project_setup)->Teardown(project_teardown)->Arg(0)->Threads(8)->UseRealTime();

void BM_ProjectDiscover(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(g_proj->svc->discover(g_proj->auth, "incident latency"));
  state.SetItemsProcessed(state.iterations());
  // The divisor is store calls, not discoveries: ten listings of 10,000 records each would show as
  // 10,000.
  state.counters["records_scanned"] = benchmark::Counter(
      static_cast<double>(g_proj->store->listed.load()) / static_cast<double>(g_proj->store->calls.load() ? g_proj->store->calls.load() : 1),
      benchmark::Counter::kAvgThreads);
  state.SetLabel("discoveries over 10 projects, 100k records");
}
BENCHMARK(BM_ProjectDiscover)->Setup(project_setup)->Teardown(project_teardown)->Arg(1)->Threads(1)->UseRealTime();
BENCHMARK(BM_ProjectDiscover)->Setup(project_setup)->Teardown(project_teardown)->Arg(1)->Threads(8)->UseRealTime();

// One compaction pass over 100k records of which 1000 repeat an earlier
// content; the repeats are put back (untimed) before each pass.
void BM_ProjectCompact(benchmark::State& state) {
  long long calls = 0, removed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 1000; ++i) {
      auto r = std::make_shared<mem::WorkspaceRecallRecord>();
      r->record_id = "dup" + std::to_string(i);
      r->org_id = "acme";
      r->project_id = std::string("P0");
      // Texts of records 0, 50, 100 up to 49950, all present already under their R ids, so each of
      // these is a true repeat under a new id.
      r->content = content_for(i * 50);
      g_proj->store->put("acme", r->project_id, r);
    }
    // Reset after the 1000 puts, so `calls` covers the compaction alone. One listing and one
    // removal per repeat make 1001.
    g_proj->store->calls = 0;
    state.ResumeTiming();
    removed += g_proj->svc->compact(g_proj->auth, std::string("P0"));
    calls += g_proj->store->calls.load();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  // The totals run over all passes; kAvgIterations turns them into figures per pass.
  state.counters["removed"] = benchmark::Counter(static_cast<double>(removed), benchmark::Counter::kAvgIterations);
  state.counters["store_calls"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
  state.SetLabel("records examined/s; 1 listing + 1 delete per removed record");
}
// One thread only: the body adds repeats and resets the shared call counter, which parallel passes
// would do to each other.
BENCHMARK(BM_ProjectCompact)->Setup(project_setup)->Teardown(project_teardown)->Arg(0)->Threads(1)->UseRealTime();

void BM_ProjectExpire(benchmark::State& state) {
  long long calls = 0;
  const mem::Timestamp now = mem::Timestamp::now_utc();  // before every deadline: each record is compared, none expires
  for (auto _ : state) {
    // Reset before and read after each pass, so `calls` adds up what `expire` asks of the store.
    // Since nothing expires, no records need putting back between passes.
    g_proj->store->calls = 0;
    benchmark::DoNotOptimize(g_proj->svc->expire(g_proj->auth, std::string("P0"), now));
    calls += g_proj->store->calls.load();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["store_calls"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
  state.SetLabel("records examined/s; one listing pass");
}
BENCHMARK(BM_ProjectExpire)->Setup(project_setup)->Teardown(project_teardown)->Arg(0)->Threads(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
