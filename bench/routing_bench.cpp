// Routing decisions per second with 50 providers, from one thread and from
// eight: the compliance router (registry scan, air-gap and budget rules,
// audit row), then the spend governor over the cleared providers' cards
// (policy lookup, compliance filter, ratio or budget ranking, ledger read
// and record). The audit row goes either to the durable sealed audit log
// (one fsync per row) or to an in-memory sink that still builds the row's
// JSON, which shows what routing itself costs.
//
// Then, from Python: the spend governor's decision over 50 cards with a
// Python compliance filter, p50 latency from one thread and from eight,
// beside the same decision with no filter (the baseline); the filter runs for
// all candidates under one GIL acquisition.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/audit/sealed_audit_log.hpp"
#include "core/resources/anvara_router.hpp"
#include "core/resources/spend_governor.hpp"
#include "core/resources/vendor_registry.hpp"
#include "vt/json.hpp"
#include "vt/subprocess.hpp"
#include "python_baseline.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vt::resources;

// This count sizes both the registry and the card catalogue. The loops in build give index i the
// same provider key in each, so raising it grows the two together.
constexpr int kProviders = 50;

// The providers cleared for the decision in flight on this thread.
thread_local std::unordered_set<std::string_view> t_cleared;

// Everything one benchmark run shares between its threads. The registry answers both the
// compliance router and the direct eligible query in decide, while the budget router sees only
// cards and learns of clearance through t_cleared. log and dir stay empty in the in-memory
// variant, and teardown uses the empty dir to tell that there is nothing to remove from disk.
struct World {
  std::shared_ptr<VendorRegistry> registry = std::make_shared<VendorRegistry>();
  std::unique_ptr<AnvaraRouter> compliance;
  std::unique_ptr<SpendGovernorRouter> budget;
  std::shared_ptr<vt::audit::SealedAuditLog> log;
  fs::path dir;
  std::atomic<long long> audit_bytes{0};
};

// Set at the end of build and freed by teardown. Both run outside the timed loops, so the
// benchmark threads read the pointer without a lock.
World* g_world = nullptr;

// Profiles and cards must get the same key for the same i, because the compliance filter matches
// them by this string. Indexes 0 to 4 take the external names and the rest are numbered, so 5
// gives "local5".
std::string provider_key(int i) {
  static const char* external[] = {"openai", "anthropic", "gemini", "grok", "bedrock"};
  return i < 5 ? external[i] : "local" + std::to_string(i);
}

void build(bool durable) {
  auto* w = new World();
  for (int i = 0; i < kProviders; ++i) {
    ProviderProfile p;
    p.name = "profile-" + std::to_string(i);
    p.provider = provider_key(i);
    // Every profile has U and CUI, the only classifications the workloads ask for, so the region
    // and target sets below are what tell the profiles apart.
    p.classifications_cleared = TextSet(i % 3 == 0 ? std::vector<std::string>{"U", "CUI", "SECRET"}
                                                   : std::vector<std::string>{"U", "CUI"});
    // The 13 multiples of 4 are tagged eu alone and the other 37 carry both US regions. Together
    // with the even and odd targets below, the tags fit the three workloads in decide differently:
    // 37 profiles have us-gov with govcloud, 25 have us with commercial, and 12 have us with
    // airgap (2, 6, up to 46).
    p.residency_regions = TextSet(i % 4 == 0 ? std::vector<std::string>{"eu"} : std::vector<std::string>{"us", "us-gov"});
    p.deployment_targets = TextSet(i % 2 == 0 ? std::vector<std::string>{"govcloud", "airgap", "onprem"}
                                              : std::vector<std::string>{"commercial", "govcloud"});
    // 37 and 50 share no factor, so the 50 costs all differ, from 0.1 to 5.0; i = 1 gives 3.8 and
    // i = 2 gives 2.5. The fixed arithmetic makes the data the same in every run.
    p.unit_cost = 0.1 + (i * 37 % 50) / 10.0;
    p.measured_latency_ms = 20.0 + (i * 13 % 17);
    w->registry->register_profile(std::make_shared<const ProviderProfile>(std::move(p)));
  }
  auto catalog = std::make_shared<ModelCatalog>();
  for (int i = 0; i < kProviders; ++i) {
    ModelCard c;
    c.vendor = "vendor" + std::to_string(i);
    c.model = "model-" + std::to_string(i);
    c.provider = provider_key(i);
    // The Python script repeats these cost and quality formulas, so change both together to keep
    // the 50 cards comparable. For i = 1 they give 0.75, 2.4 and a quality of 57.
    c.input_cost_per_1k = 0.05 + (i * 7 % 23) / 10.0;
    c.output_cost_per_1k = 0.2 + (i * 11 % 29) / 5.0;
    c.quality = 40.0 + (i * 17 % 60);
    c.speed = static_cast<SpeedClass>(i % 3);
    catalog->register_card(std::make_shared<const ModelCard>(std::move(c)));
  }
  // Only "draft" is mapped to this budget policy. "chat" has no entry of its own, and the other
  // policy handed to the config is a default one, so the workloads exercise more than one policy.
  RoutingPolicy budget_policy;
  budget_policy.mode = PolicyMode::Budget;
  budget_policy.monthly_usd = 1e12;  // never exhausted: every decision is admitted and recorded
  budget_policy.quality_weight = 2.0;
  auto config = std::make_shared<RoutingConfig>(
      std::make_shared<const RoutingPolicy>(),
      std::vector<std::pair<std::string, PolicyPtr>>{{"draft", std::make_shared<const RoutingPolicy>(budget_policy)}});
  // One router serves all threads, yet each decision needs its own cleared set. The filter
  // therefore reads the thread-local set, which works only while it is called on the thread that
  // called route, after decide has filled the set.
  w->budget = std::make_unique<SpendGovernorRouter>(catalog, config, std::make_shared<BudgetLedger>(),
                                                    [](const CardPtr& card) {
                                                      return t_cleared.contains(card->factory_provider());
                                                    });
  AuditRecorder recorder;
  if (durable) {
    // The process id keeps simultaneous runs apart, and the removal below clears what an earlier
    // process with the same id may have left, so the log starts in a new folder.
    w->dir = fs::temp_directory_path() / ("vt_routing_bench_" + std::to_string(::getpid()));
    fs::remove_all(w->dir);
    w->log = std::make_shared<vt::audit::SealedAuditLog>(w->dir, std::string("bench chain key"));
    recorder = record_to(w->log);
  } else {
    // The raw pointer is enough here, since the world owns the router that receives this recorder.
    // Eight threads may add at once, so the counter is atomic; relaxed order suffices because no
    // other data depends on it.
    recorder = [w](const vt::audit::AuditEvent& e) {
      w->audit_bytes.fetch_add(static_cast<long long>(vt::json::dumps(e.as_dict()).size()),
                               std::memory_order_relaxed);
    };
  }
  w->compliance = std::make_unique<AnvaraRouter>(w->registry, std::move(recorder), "acme");
  g_world = w;
}

// The folder is removed first because its path lives in the world deleted next.
void teardown(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  if (!g_world->dir.empty()) fs::remove_all(g_world->dir);
  delete g_world;
  g_world = nullptr;
}

// The body shared by all four registrations; the sink was already chosen by the Setup call to
// build. The timer is never paused, so one item covers the compliance route, a second registry
// query, the filling of the cleared set and the budget route.
void decide(benchmark::State& state) {
  const Workload workloads[] = {
      {"CUI", "us-gov", "draft", std::nullopt, std::string("govcloud")},
      {"U", "us", "chat", 3.0, std::string("commercial")},
      {"CUI", "us", "chat", std::nullopt, std::string("airgap")},
  };
  // Parallel to workloads and read with the same index, so an entry added to one needs its partner
  // in the other, and the modulus 3 must follow.
  const std::string capabilities[] = {"draft", "chat", "chat"};
  // Threads start at different workloads: thread 0 at the first, thread 1 at the second, thread 7
  // at 7 % 3 = 1, also the second.
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    const Workload& w = workloads[i % 3];
    ProfilePtr chosen = g_world->compliance->route(w);
    // Cards are admitted when their provider is cleared for this workload.
    auto cleared = g_world->registry->eligible(w.classification, w.residency, w.deployment_target);
    // The set holds views into the profiles' provider strings, not copies. It is emptied before
    // each refill, so no provider cleared for the previous workload can admit a card for this one.
    t_cleared.clear();
    for (const auto& p : cleared) t_cleared.insert(p->provider);
    RoutingDecision d = g_world->budget->route(capabilities[i % 3]);
    benchmark::DoNotOptimize(chosen);
    benchmark::DoNotOptimize(d);
    // Marks the run as failed, so a setup that admits nothing cannot pass for a fast one.
    if (!d.ok()) state.SkipWithError("no card admitted");
    ++i;
  }
  // Each thread reports its own iterations and the library adds them up, so the rate is for all
  // threads together.
  state.SetItemsProcessed(state.iterations());
}

void BM_RoutingDecision_MemoryAudit(benchmark::State& state) {
  decide(state);
  state.SetLabel("decisions/s, audit row built in memory");
}
BENCHMARK(BM_RoutingDecision_MemoryAudit)
    ->Setup([](const benchmark::State& s) { if (s.thread_index() == 0) build(false); })
    ->Teardown(teardown)->Threads(1)->UseRealTime();
BENCHMARK(BM_RoutingDecision_MemoryAudit)
    ->Setup([](const benchmark::State& s) { if (s.thread_index() == 0) build(false); })
    ->Teardown(teardown)->Threads(8)->UseRealTime();

void BM_RoutingDecision_DurableAudit(benchmark::State& state) {
  decide(state);
  state.SetLabel("decisions/s, audit row fsynced to the sealed log");
}
// Waiting for fsync uses hardly any CPU time, so the rate has to be taken from the wall clock.
BENCHMARK(BM_RoutingDecision_DurableAudit)
    ->Setup([](const benchmark::State& s) { if (s.thread_index() == 0) build(true); })
    ->Teardown(teardown)->Threads(1)->UseRealTime();
BENCHMARK(BM_RoutingDecision_DurableAudit)
    ->Setup([](const benchmark::State& s) { if (s.thread_index() == 0) build(true); })
    ->Teardown(teardown)->Threads(8)->UseRealTime();

// Each thread collects its samples in its own list and takes the lock only after its last call,
// which keeps the merge out of the timings. The filter clears 33 of the 50 cards. Each output line
// holds the thread count and two medians in microseconds, in the order python_figures reads them.
constexpr const char* kPythonScript = R"PY(
import statistics, threading, time
from core.resources.spend_governor import ModelCard, ModelCatalog, SpendGovernorRouter
cards = [ModelCard(f"vendor{i}", f"model-{i}", 0.05 + (i * 7 % 23) / 10, 0.2 + (i * 11 % 29) / 5,
                   quality=40 + (i * 17 % 60), provider=f"p{i}") for i in range(50)]
cleared = {f"p{i}" for i in range(50) if i % 3}
def p50(router, threads, calls=2000):
    lat = []
    lock = threading.Lock()
    def work():
        mine = []
        for _ in range(calls):
            t = time.perf_counter()
            router.select("chat")
            mine.append(time.perf_counter() - t)
        with lock:
            lat.extend(mine)
    ts = [threading.Thread(target=work) for _ in range(threads)]
    for t in ts: t.start()
    for t in ts: t.join()
    return statistics.median(lat) * 1e6
plain = SpendGovernorRouter(ModelCatalog(cards))
filtered = SpendGovernorRouter(ModelCatalog(cards), compliance_filter=lambda card: card.factory_provider in cleared)
for threads in (1, 8):
    print(threads, p50(plain, threads), p50(filtered, threads))
)PY";

void python_figures() {
  // The binary is expected in a folder directly below the build root, so going up twice from
  // build/bench/routing_bench gives build, with the Python package under build/python.
  const auto build = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
  vt::subprocess::Options opts;
  opts.env = {{"PYTHONPATH", (build / "python").string()}};
  opts.timeout = std::chrono::milliseconds(300000);
  const auto r = vt::subprocess::run({VT_PYTHON, "-c", kPythonScript}, opts);
  // A failed child costs only the Python figures: the C++ results are already printed and the exit
  // code stays 0.
  if (r.exit_code != 0) {
    std::fprintf(stderr, "python figures failed: %s\n", r.err.c_str());
    return;
  }
  std::printf("\n%-58s %14s %16s\n", "spend governor from Python, 50 cards", "no filter p50", "Python filter p50");
  std::istringstream lines(r.out);
  int threads;
  double plain, filtered;
  while (lines >> threads >> plain >> filtered) {
    std::printf("%-58s %11.1f us %13.1f us\n", (std::to_string(threads) + " thread(s)").c_str(), plain, filtered);
    vt::bench::result("spend governor p50 from " + std::to_string(threads) + " Python thread(s), Python filter against none",
                      filtered, plain, "us");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  python_figures();
  return 0;
}
