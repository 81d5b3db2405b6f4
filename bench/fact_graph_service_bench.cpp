// The knowledge graph service against the embedded provider it wraps, in one
// run: what the service adds to the provider's own cost (goal: under 5%),
// and beside it the same work as a plain Python loop over the same provider.
//
//   build/bench/fact_graph_service_bench [facts=100000] [seconds-per-figure=2]
//
// 1. upsert_fact with the contradiction check, from 1 and 8 threads: the
//    service, against the provider's own steps done by hand (metadata, the
//    framework's check and resolution, the provider's write).
// 2. search on `facts` facts across 10 tenants: median and p99 of the
//    service and of the provider alone, and the tenant re-check by itself.
// 3. record_swarm_run_provenance with 20 tasks and 20 artifacts, end to end,
//    against the same facts written by hand.
#include <algorithm>
#include <array>
#include <memory>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/kgraph/fact_graph_service.hpp"
#include "taskloom/agents/memory/contradictions.hpp"
#include "taskloom/kgraph/sqlite_kgraph.hpp"
#include "vt/subprocess.hpp"
#include "python_baseline.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vt::kgraph::FactGraphService;
using vt::kgraph::Json;
namespace cd = vt::taskloom::contradictions;
namespace kg = vt::taskloom::kgraph;

// Reads the steady clock, so a change of the system time during a run cannot stretch or shrink a
// measured interval.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Deletes whatever an earlier run left under this name before creating the directory, so each
// database below starts empty. The names are fixed, so one copy of the bench must run at a time,
// and the last run's files stay on disk until the next one. A failure to remove or create throws.
std::filesystem::path fresh_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("vt-kgraph-bench-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Writes per second from `threads` threads for about `seconds`.
template <class Write>
double writes_per_second(int threads, double seconds, Write write) {
  // Shared by the whole pool, and raised after a write returns, so the count holds completed
  // writes. `write` is one object called from all the threads at once, so whatever it captures
  // must stand concurrent use.
  std::atomic<long> done{0};
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      // Each thread counts from 0 in each call of this function, so a later round writes the same
      // (t, i) pairs again. The deadline is looked at before a write, not during it, so a write
      // already begun runs to its end.
      long i = 0;
      while (Clock::now() < deadline) write(t, i++), done.fetch_add(1);
    });
  // The threads hold references to locals of this function, so they must be joined before it
  // returns. The join also lets the late writes finish, which is why the rate divides by the time
  // really taken and not by `seconds`.
  for (auto& th : pool) th.join();
  return done.load() / seconds_since(start);
}

// The provider's own steps for one fact, as the service does them.
std::string by_hand(kg::KGraphProvider& provider, const std::string& s, const std::string& p, const std::string& o,
                    const std::string& tenant, Json md = Json::object()) {
  // The tenant goes in before the check, because the check and the resolution both receive this
  // metadata. `md` is a copy, so the caller can pass the same object again for the next fact.
  md["org_id"] = tenant;
  // The threshold must equal the 0.85 given to the services in main; with another value the two
  // sides would do different work and the overhead would mean nothing.
  auto found = cd::check_and_flag(provider, s, p, o, md, 0.85);
  if (!found.empty()) {
    auto r = cd::resolve_contradiction(found, cd::ConflictPolicy::Supersede, md);
    // When the resolution says not to proceed, nothing is written and the empty string stands in
    // for the fact id.
    if (!r.proceed) return "";
    // The key is added just when something was superseded, so an ordinary fact carries no empty
    // list.
    if (!r.superseded_ids.empty()) md["supersedes_fact_ids"] = r.superseded_ids;
  }
  return provider.upsert_fact(s, p, o, md);
}

// Both values are members of the sorted sample itself; nothing is interpolated between two
// timings.
struct Quantiles {
  double median_ms, p99_ms;
};

template <class F>
Quantiles latency(int n, F f) {
  // `f` receives the index of the call, so each call can use a different query. There is no
  // warm-up, so the first call counts like the rest. `n` must be at least 1, since the quantiles
  // index into the sample.
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t = Clock::now();
    f(i);
    ms.push_back(seconds_since(t) * 1000);
  }
  std::sort(ms.begin(), ms.end());
  // With the 200 calls used below, the median is index 100 and the p99 is index 200 * 99 / 100 =
  // 198, which leaves a single slower sample above it.
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// `n` changes the run id and the artifact ids, while the task ids T0 to T19 and all the texts
// repeat, so runs are the same size. Artifact i belongs to task i. The value -1 gives run "R-1",
// which the timed runs, counting from 0, cannot produce.
vt::kgraph::SwarmRun swarm(int n) {
  vt::kgraph::SwarmRun s;
  s.run_id = "R" + std::to_string(n);
  s.objective = "Ship the billing portal";
  s.status = "completed";
  s.mode = "review";
  for (int i = 0; i < 20; ++i) {
    s.tasks.push_back({{"task_id", "T" + std::to_string(i)}, {"title", "Task " + std::to_string(i)},
                       {"instructions", "Do step " + std::to_string(i)}, {"role_id", "coder"}});
    s.artifacts.push_back({{"artifact_id", s.run_id + "-A" + std::to_string(i)}, {"task_id", "T" + std::to_string(i)},
                           {"role_id", "coder"}, {"summary", "Output " + std::to_string(i)}});
  }
  s.merged_output = {{"status", "merged"}};
  s.verification = {{"status", "passed"}};
  return s;
}

// Takes the work directory and the seconds per figure as arguments, and prints four numbers on one
// line in the order main's sscanf reads them, so both ends must change together. Entities repeat
// after 5000 writes, and since 5000 is a multiple of 10 an entity keeps its tenant: writes 7 and
// 5007 both go to entity-7 under t7, with different values. The re-check loop raises on a rejected
// fact, which makes the script fail instead of printing a figure.
const char* kPythonBaseline = R"PY(
import sys, time, os
from taskloom.kgraph.factory import SQLiteKGraph
from taskloom.agents.memory.contradictions import check_and_flag, resolve_contradiction, ConflictPolicy
from core.tenancy_scope import partition_by_tenant, merge_scoped_metadata
from core.kgraph.fact_graph_service import FactGraphService
import types
d, seconds = sys.argv[1], float(sys.argv[2])
kg = SQLiteKGraph(os.path.join(d, "py.db"))

def upsert(i):
    md = merge_scoped_metadata({}, project_id=None)
    md.setdefault("org_id", "t%d" % (i % 10))
    found = check_and_flag(kg, "entity-%d" % (i % 5000), "entity.status", "v%d" % i, md, threshold=0.85)
    if found:
        r = resolve_contradiction(found, policy=ConflictPolicy.SUPERSEDE, metadata=md, kgraph=kg)
        if not r.proceed:
            return ""
        if r.superseded_ids:
            md["supersedes_fact_ids"] = list(r.superseded_ids)
    return kg.upsert_fact("entity-%d" % (i % 5000), "entity.status", "v%d" % i, md)

n, t = 0, time.perf_counter()
while time.perf_counter() - t < seconds:
    upsert(n); n += 1
py_upsert = n / (time.perf_counter() - t)

svc = FactGraphService(types.SimpleNamespace(data_dir=os.path.join(d, "svc")))
n, t = 0, time.perf_counter()
while time.perf_counter() - t < seconds:
    svc.upsert_fact("entity-%d" % (n % 5000), "entity.status", "v%d" % n, org_id="t%d" % (n % 10)); n += 1
bound_upsert = n / (time.perf_counter() - t)

for i in range(2000):
    kg.upsert_fact("fact-%d" % i, "mentions", "topic %d" % (i % 50), {"org_id": "t%d" % (i % 10)})
results = kg.search("topic 7", org_id="t3", user_id=None, k=50)
n, t = 0, time.perf_counter()
while time.perf_counter() - t < seconds / 2:
    kept, rejected = partition_by_tenant(results, org_id="t3", include_global=True)
    if rejected:
        raise RuntimeError("foreign fact")
    n += 1
py_check_us = (time.perf_counter() - t) / n * 1e6
print(py_upsert, bound_upsert, py_check_us, len(results))
)PY";

}  // namespace

// The parts run in order and share no database. The re-check time from part 2 is kept until the
// end, where it is printed beside the Python one. An argument that is not a number makes stol or
// stod throw.
int main(int argc, char** argv) {
  const long facts = argc > 1 ? std::stol(argv[1]) : 100000;
  const double seconds = argc > 2 ? std::stod(argv[2]) : 2.0;

  // ---- 1. upsert_fact with the contradiction check ----
  std::printf("== upsert_fact with the contradiction check (SQLite provider) ==\n");
  std::printf("%-10s %14s %14s %9s\n", "threads", "service/s", "by hand/s", "overhead");
  for (int threads : {1, 8}) {
    auto dir = fresh_dir("upsert" + std::to_string(threads));
    // One database for each side: in a shared one, the contradiction check of one side would meet
    // the facts written by the other.
    auto p1 = std::make_shared<kg::SQLiteKGraph>(dir / "service.db");
    auto p2 = std::make_shared<kg::SQLiteKGraph>(dir / "hand.db");
    FactGraphService service({p1, dir.string(), "sqlite", 0.85, {}});
    // The thread number keeps threads off each other's entities. After 5000 writes a thread
    // returns to its own with a new value: thread 2 writes "v3" to entity-2-3 at i = 3 and "v5003"
    // at i = 5003, which gives the contradiction check something to compare.
    auto name = [](int t, long i) { return "entity-" + std::to_string(t) + "-" + std::to_string(i % 5000); };
    // Alternating rounds, best of each: the machine may be shared.
    double svc = 0, hand = 0;
    // Each side gets a third of `seconds` per round. The databases are kept between rounds, so
    // both sides grow and later rounds run on fuller stores.
    for (int round = 0; round < 3; ++round) {
      svc = std::max(svc, writes_per_second(threads, seconds / 3, [&](int t, long i) {
        vt::kgraph::WriteScope scope;
        // Must match the tenant passed to by_hand below; 8 threads give t0 to t7.
        scope.org_id = "t" + std::to_string(t % 10);
        service.upsert_fact(name(t, i), "entity.status", "v" + std::to_string(i), Json::object(), scope);
      }));
      hand = std::max(hand, writes_per_second(threads, seconds / 3, [&](int t, long i) {
        by_hand(*p2, name(t, i), "entity.status", "v" + std::to_string(i), "t" + std::to_string(t % 10));
      }));
    }
    // These are rates, so the extra time per write is the inverse ratio: 950/s for the service
    // against 1000/s by hand gives 1000 / 950 - 1 = 5.3%. A negative value means the service came
    // out faster.
    std::printf("%-10d %14.0f %14.0f %8.1f%%\n", threads, svc, hand, (hand / svc - 1) * 100);
    vt::bench::result("upsert_fact with the contradiction check, " + std::to_string(threads) + " thread(s), against by hand",
                      svc, hand);
  }

  // ---- 2. search on many facts across 10 tenants ----
  auto dir = fresh_dir("search");
  auto provider = std::make_shared<kg::SQLiteKGraph>(dir / "kgraph.db");
  {
    auto t = Clock::now();
    // Loads through the provider directly, without the contradiction check. With the default
    // 100,000 facts each tenant gets 10,000, and because 10 and 7 share no factor, each tenant has
    // facts in all seven projects.
    for (long i = 0; i < facts; ++i) {
      Json md = {{"org_id", "t" + std::to_string(i % 10)}, {"project_id", "P" + std::to_string(i % 7)}};
      provider->upsert_fact("doc-" + std::to_string(i), "mentions", "topic " + std::to_string(i % 500), md);
    }
    std::printf("\n== search on %ld facts across 10 tenants (loaded in %.1f s) ==\n", facts, seconds_since(t));
  }
  FactGraphService service({provider, dir.string(), "sqlite", 0.85, {}});
  const int rounds = 200;
  auto q = [](int i) { return "topic " + std::to_string(i % 500) + " mentions"; };
  // The three series send the same 200 queries, for the same tenant and limit, to the same
  // provider object, so the difference between the rows comes from the layer on top.
  auto alone = latency(rounds, [&](int i) { provider->search(q(i), std::string("t3"), std::nullopt, 20); });
  auto full = latency(rounds, [&](int i) {
    service.search(q(i), std::string("t3"), std::nullopt, 20, vt::tenancy::ProjectScope{});
  });
  auto scoped = latency(rounds, [&](int i) {
    service.search(q(i), std::string("t3"), std::nullopt, 20, vt::tenancy::ProjectScope{"P3", {}, {}, {}});
  });
  const Json sample = provider->search(q(7), std::string("t3"), std::nullopt, 50);
  // Copies made beforehand: the search hands its own result to the check.
  std::vector<Json> copies(20000, sample);
  // The loop stops at the time limit or when the copies run out. Each copy is moved from once and
  // not used again, so no copying is timed.
  long checks = 0;
  const auto t0 = Clock::now();
  while (checks < static_cast<long>(copies.size()) && seconds_since(t0) < seconds / 2) {
    service.verify_tenant(std::move(copies[checks]), std::string("t3"), true, "search");
    ++checks;
  }
  // The time includes one clock reading per check, from the loop condition.
  const double check_us = seconds_since(t0) / checks * 1e6;
  std::printf("%-28s %12s %12s\n", "", "median ms", "p99 ms");
  std::printf("%-28s %12.3f %12.3f\n", "provider.search alone", alone.median_ms, alone.p99_ms);
  std::printf("%-28s %12.3f %12.3f\n", "service.search", full.median_ms, full.p99_ms);
  std::printf("%-28s %12.3f %12.3f\n", "service.search with scope", scoped.median_ms, scoped.p99_ms);
  std::printf("tenant re-check of %zu facts alone: %.2f us (%.3f%% of the provider's median search)\n",
              sample.size(), check_us, check_us / 1000 / alone.median_ms * 100);

  // ---- 3. a swarm run of 20 tasks and 20 artifacts ----
  auto sdir = fresh_dir("swarm");
  auto sp = std::make_shared<kg::SQLiteKGraph>(sdir / "service.db");
  auto hp = std::make_shared<kg::SQLiteKGraph>(sdir / "hand.db");
  FactGraphService recorder({sp, sdir.string(), "sqlite", 0.85, {}});
  vt::kgraph::WriteScope scope;
  scope.org_id = "acme";
  // The same facts by hand: take the sequence the recorder wrote once and
  // replay it through the provider's own steps.
  auto one = std::make_shared<kg::SQLiteKGraph>(sdir / "one.db");
  // Written to a database of its own, so the fetch below finds the facts of this single run and
  // nothing else.
  FactGraphService({one, sdir.string(), "sqlite", 0.85, {}}).record_swarm_run_provenance(swarm(-1), scope);
  // Each fact with the metadata the recorder gave it (the check's flags left out).
  std::vector<std::pair<std::array<std::string, 3>, Json>> facts_of_one;
  for (const auto& f : one->fetch_by_metadata(std::string("acme"), Json::object(), false)) {
    Json md = f["metadata"];
    // by_hand runs the check and sets the tenant itself, so both keys are left for it to fill in.
    // Erasing a key that is absent does nothing.
    md.erase("contradicts_fact_ids");
    md.erase("org_id");
    facts_of_one.push_back({{f["subject"].get<std::string>(), f["predicate"].get<std::string>(),
                             f["object"].get<std::string>()},
                            md});
  }
  // Alternating rounds, best of each.
  double svc_ms = 1e300, hand_ms = 1e300;
  // Neither counter restarts between rounds, so a run id or a tag is not used twice in the same
  // database.
  int runs = 0, hand_runs = 0;
  for (int round = 0; round < 3; ++round) {
    // The `n == 0` test gives at least one run per round even when `seconds` is tiny, so the
    // division by `n` below has a divisor.
    int n = 0;
    auto t1 = Clock::now();
    while (n == 0 || seconds_since(t1) < seconds / 3) recorder.record_swarm_run_provenance(swarm(runs++), scope), ++n;
    svc_ms = std::min(svc_ms, seconds_since(t1) / n * 1000);
    n = 0;
    auto t2 = Clock::now();
    while (n == 0 || seconds_since(t2) < seconds / 3) {
      // The tag makes the subjects new for each replay, as a new run id does for the recorder.
      // Without it, a second replay would run into the facts of the first.
      const std::string tag = "#" + std::to_string(hand_runs++);
      for (const auto& [fact, md] : facts_of_one) by_hand(*hp, fact[0] + tag, fact[1], fact[2], "acme", md);
      ++n;
    }
    hand_ms = std::min(hand_ms, seconds_since(t2) / n * 1000);
  }
  std::printf("\n== record_swarm_run_provenance, 20 tasks + 20 artifacts (%zu facts per run) ==\n",
              facts_of_one.size());
  // These are times and not rates, so the ratio is the other way round from part 1: 10.5 ms
  // against 10 ms is 5%.
  std::printf("service %.2f ms per run, the same facts by hand %.2f ms (overhead %.1f%%)\n", svc_ms, hand_ms,
              (svc_ms / hand_ms - 1) * 100);

  // ---- Python baseline ----
  vt::subprocess::Options opts;
  // Twenty times the figure length plus a minute: the default 2 seconds give 40,000 + 60,000 ms,
  // or 100 seconds. The script's timed loops take two and a half times `seconds`; the rest is room
  // for imports and loading.
  opts.timeout = std::chrono::milliseconds(static_cast<long>(seconds * 20000) + 60000);
  auto pdir = fresh_dir("python");
  auto r = vt::subprocess::run({VT_PYTHON, "-c", kPythonBaseline, pdir.string(), std::to_string(seconds)}, opts);
  double py_upsert = 0, bound_upsert = 0, py_check_us = 0;
  long py_results = 0;
  // A clean exit is not enough: all four numbers must parse too. By this point the C++ figures are
  // already printed, so a failure here loses just the Python part and sets the exit status to 1.
  if (r.exit_code != 0 ||
      std::sscanf(r.out.c_str(), "%lf %lf %lf %ld", &py_upsert, &bound_upsert, &py_check_us, &py_results) != 4) {
    std::fprintf(stderr, "python baseline failed (PYTHONPATH must hold build/python): %s\n", r.err.c_str());
    return 1;
  }
  std::printf("\n== the same work from Python (1 thread) ==\n");
  std::printf("plain Python loop over the provider: %.0f upserts/s; the service from Python: %.0f upserts/s\n",
              py_upsert, bound_upsert);
  // The Python list comes from the script's own 2000 facts, so its length can differ from the C++
  // sample; the count is printed so that the two times can be read against it.
  std::printf("tenant re-check of %ld facts in Python (partition_by_tenant): %.2f us; in the service: %.2f us\n",
              py_results, py_check_us, check_us);
  return 0;
}
