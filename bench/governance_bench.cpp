// Governance adapters, facades, guards, templates and the file memory back
// end. C++ alone: template version ordering. Then the host figures from the
// built package in one interpreter, audit files in RAM (/dev/shm):
// - TLAuditSink.record and TLMemoryHook.check over a direct
//   SealedAuditLog.record, beside the same adapters written in Python over the
//   same log (goal: at most 5 us over the direct record);
// - a facade's invoke over a direct call of the backing method (goal: <= 1 us);
// - a rate-limited tool call beside the Python form (threading.Lock and
//   time.monotonic), and 16 threads on one limiter (exact counts);
// - PatternCatalog.versions over 10k versions beside sorted(key=_semver_key)
//   in Python (goal: >= 10x);
// - FileMemoryBackend.write on a 1 MB scope beside Python json with the same
//   fsync'd rename (goal: >= 2x).
//
//   build/bench/governance_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "python_baseline.hpp"
#include "core/registry/pattern_catalog.hpp"

namespace {

// Times the ordering alone: the versions are added once, before the timed loop, and each iteration
// asks for the sorted result again from the same object.
void BM_VersionOrder(benchmark::State& state) {
  vt::registry::VersionOrder order;
  // The multiplier scatters the middle number, so the versions do not arrive in order: i = 9 gives
  // 2.271.9, because 9 * 7919 = 71271. The three parts repeat together after 7 * 1000 * 13 =
  // 91,000 steps, so all 10,000 strings differ. The host script builds its list with the same
  // formula.
  for (int i = 0; i < state.range(0); ++i)
    order.add(std::to_string(i % 7) + "." + std::to_string((i * 7919) % 1000) + "." + std::to_string(i % 13));
  // DoNotOptimize keeps the compiler from dropping a result that nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(order.sorted());
  // Turns the report into versions per second, since one iteration handles the whole list.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The same count as the `versions` figure of the host script, so the cost in C++ alone can be set
// beside the cost through Python.
BENCHMARK(BM_VersionOrder)->Arg(10000);

// Prints one JSON object whose keys main reads by name, so both ends must change together.
// per_call makes one untimed call, then gives the median of five repeats in microseconds, the call
// of the lambda included. Files go to /dev/shm, where fsync does not wait for a disk, or to the
// default temporary directory if that is absent. Logging is disabled so that it does not enter the
// timings. The assert on the version order comes before the timing, so a wrong order ends the
// script without figures.
const char* kHostScript = R"PY(
import json, os, statistics, sys, tempfile, threading, time
from core.audit.sealed_audit_log import AuditEvent, SealedAuditLog
from core.governance.framework_link import TLAuditSink, TLMemoryHook
from core.governance.stock_guards import rate_limiter, WrapperRefusal
from core.governance.disk_backend import FileMemoryBackend
from core.memory.recall_access_rules import MemoryScope, RecallAccessRules, ScopePermission
from core.registry.engine_fronts import OrvaneFacade
from core.registry.pattern_catalog import PatternCatalog, Template
from taskloom.schema import Tool
import logging
logging.disable(logging.CRITICAL)

def per_call(fn, n, repeats=5):
    fn()
    best = []
    for _ in range(repeats):
        t = time.perf_counter()
        for _ in range(n):
            fn()
        best.append((time.perf_counter() - t) / n)
    return statistics.median(best) * 1e6

ram = "/dev/shm" if os.path.isdir("/dev/shm") else None
out = {}
with tempfile.TemporaryDirectory(dir=ram) as d:
    log = SealedAuditLog(d)
    event = {"org_id": "acme", "actor": "agent-1", "event_type": "tool.call", "tool_name": "search",
             "args": {"q": "status", "limit": 5}}

    class PySink:
        def __init__(self, store, default_tenant="default"):
            self._store, self._default_tenant = store, default_tenant
        def record(self, event):
            p = dict(event)
            tenant = p.pop("org_id", "") or self._default_tenant
            scope = str(p.pop("scope", "agent"))
            actor = p.pop("actor", "") or f"role:{p.pop('role', 'unknown')}"
            action = str(p.pop("event_type", "agent.event"))
            decision = str(p.pop("decision", "recorded"))
            resource = p.pop("tool_name", "") or p.pop("resource", "")
            self._store.record(AuditEvent(tenant=str(tenant), scope=scope, actor=str(actor), action=action,
                                          decision=decision, resource=str(resource), detail=p))

    rules = RecallAccessRules({"curator": {MemoryScope.USER: ScopePermission(read=True, write=True)}})

    class PyHook:
        def __init__(self, policy, audit):
            self._policy, self._audit = policy, audit
        def check(self, *, role, scope, op, key, tenant):
            member = MemoryScope.USER if scope == "episodic" else MemoryScope(scope)
            allowed = self._policy.can(role, member, op)
            self._audit.record(AuditEvent(tenant=tenant, scope=member.value, actor=f"role:{role}",
                                          action=f"memory.{op}", decision="allow" if allowed else "deny",
                                          resource=key))

    n = 2000
    direct = per_call(lambda: log.record(AuditEvent(tenant="acme", scope="agent", actor="agent-1", action="tool.call",
                                                    decision="recorded", resource="search",
                                                    detail={"args": {"q": "status", "limit": 5}})), n)
    sink, pysink = TLAuditSink(log), PySink(log)
    hook, pyhook = TLMemoryHook(rules, log), PyHook(rules, log)
    out["audit"] = {"direct": direct, "sink": per_call(lambda: sink.record(event), n),
                    "py_sink": per_call(lambda: pysink.record(event), n),
                    "hook": per_call(lambda: hook.check(role="curator", scope="episodic", op="read", key="k",
                                                        tenant="acme"), n),
                    "py_hook": per_call(lambda: pyhook.check(role="curator", scope="episodic", op="read", key="k",
                                                             tenant="acme"), n)}

class Backing:
    def get(self, workflow_id):
        return workflow_id
b = Backing()
f = OrvaneFacade(b)
n = 200000
out["facade"] = {"direct": per_call(lambda: b.get("w"), n), "invoke": per_call(lambda: f.invoke("workflow_state", "w"), n),
                 "method": per_call(lambda: f.workflow_state("w"), n)}

def inner(x):
    return x
class PyLimiter:
    def __init__(self, fn, max_calls, window):
        self.fn, self.max, self.window = fn, max_calls, window
        self.lock, self.start, self.count = threading.Lock(), 0.0, 0
    def __call__(self, x):
        now = time.monotonic()
        with self.lock:
            if now - self.start >= self.window:
                self.start, self.count = now, 0
            self.count += 1
            if self.count > self.max:
                raise WrapperRefusal("rate limit exceeded")
        return self.fn(x)
ours = rate_limiter(Tool(name="t", func=inner), max_calls=10**12, window_seconds=1e9).func
py = PyLimiter(inner, 10**12, 1e9)
out["limiter"] = {"ours": per_call(lambda: ours(1), n), "python": per_call(lambda: py(1), n)}
limited = rate_limiter(Tool(name="t", func=inner), max_calls=5000, window_seconds=1e9).func
passed, refused = [0], [0]
lock = threading.Lock()
def worker():
    for _ in range(1000):
        try:
            limited(1)
            with lock: passed[0] += 1
        except WrapperRefusal:
            with lock: refused[0] += 1
threads = [threading.Thread(target=worker) for _ in range(16)]
for t in threads: t.start()
for t in threads: t.join()
out["limiter"]["threads"] = [passed[0], refused[0]]

def py_semver_key(v):
    try:
        return tuple(int(p) for p in v.split("."))
    except ValueError:
        return (0,)
cat = PatternCatalog()
versions = [f"{i % 7}.{(i * 7919) % 1000}.{i % 13}" for i in range(10000)]
for v in versions:
    cat.register(Template("t", v, "sow"))
assert cat.versions("t") == sorted(dict.fromkeys(versions), key=py_semver_key)
out["versions"] = {"ours": per_call(lambda: cat.versions("t"), 50),
                   "python": per_call(lambda: sorted(versions, key=py_semver_key), 50)}

with tempfile.TemporaryDirectory(dir=ram) as d:
    backend = FileMemoryBackend(d)
    doc = {f"k{i}": {"text": "x" * 80, "n": i, "tags": ["a", "b"]} for i in range(9000)}
    for k, v in doc.items():
        pass
    with open(os.path.join(d, "big.json"), "w") as fh:
        json.dump(doc, fh)
    size = os.path.getsize(os.path.join(d, "big.json"))
    def py_write():
        path = os.path.join(d, "pybig.json")
        try:
            with open(path, encoding="utf-8") as fh:
                data = json.load(fh)
        except FileNotFoundError:
            data = dict(doc)
        data["k0"] = {"text": "y", "n": 0}
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as fh:
            fh.write(json.dumps(data))
            fh.flush()
            os.fsync(fh.fileno())
        os.replace(tmp, path)
        dfd = os.open(d, os.O_RDONLY)
        os.fsync(dfd)
        os.close(dfd)
    out["backend"] = {"bytes": size, "ours": per_call(lambda: backend.write("big", "k0", {"text": "y", "n": 0}), 20),
                      "python": per_call(py_write, 20)}
print(json.dumps(out))
)PY";

}  // namespace

// Runs the C++ benchmark first and the host script after it. The script runs whatever
// --benchmark_filter selects, since the filter reaches Google Benchmark alone.
int main(int argc, char** argv) {
  // Takes the --benchmark_ flags out of argv; other arguments stay there and are not looked at.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Comes after the C++ benchmark, which therefore runs without it, and before the script, whose
  // figures are printed as taken on one core.
  vt::bench::pin_to_one_core();
  const auto figures = vt::bench::python_baseline(kHostScript, nlohmann::json::object(), std::chrono::minutes(10), VT_PYTHON,
                                                  vt::bench::build_package_env());
  // Without figures the program still ends with status 0, so a machine that cannot run the script
  // keeps its C++ result. A caller cannot tell from the status that the second half was left out.
  if (!figures) return 0;
  const auto& j = *figures;
  const auto& a = j["audit"];
  // The base for both adapters. The direct call builds an event with the same tenant, actor,
  // action, resource and detail as the Python sink derives from its dictionary, so what a sink
  // costs above this is the mapping of the fields.
  const double direct = a["direct"];
  std::printf("\naudit adapters, us per event (one core, files in RAM)   ours   over-direct   Python adapter\n");
  std::printf("  SealedAuditLog.record, direct             %9.2f\n", direct);
  // The middle column is the difference from the direct record, the one the 5 us goal applies to:
  // 23.5 against 20.0 prints +3.50. The format prints the sign, so a result below the base shows
  // as negative. The get<double>() calls are needed because printf cannot convert a JSON value by
  // itself.
  std::printf("  TLAuditSink.record                        %9.2f   %+9.2f   %9.2f\n", a["sink"].get<double>(),
              a["sink"].get<double>() - direct, a["py_sink"].get<double>());
  // Our figure goes first and the one it is held against second, here and in the other result
  // calls; swapping them would turn the comparison round.
  vt::bench::result("TLAuditSink.record, against SealedAuditLog.record direct", a["sink"].get<double>(), direct, "us");
  // The hook is measured on a different event from the sink. In its Python form it first asks the
  // rules whether the role may act, then records an event with no detail, while the direct record
  // carries one. The difference therefore mixes the cost of the rule check with the saving of a
  // smaller event.
  std::printf("  TLMemoryHook.check                        %9.2f   %+9.2f   %9.2f\n", a["hook"].get<double>(),
              a["hook"].get<double>() - direct, a["py_hook"].get<double>());
  vt::bench::result("TLMemoryHook.check, against SealedAuditLog.record direct", a["hook"].get<double>(), direct, "us");
  // The backing method just returns its argument, so nearly all of each figure is the cost of
  // calling. The lambda around each call is in all three and cancels out in the differences.
  const auto& f = j["facade"];
  // `invoke` is given the method name as a string, while the named method is looked up as an
  // attribute; both are shown as the extra over the direct call.
  std::printf("\nfacade, us per call: direct %.3f  invoke %.3f (+%.3f)  named method %.3f (+%.3f)\n",
              f["direct"].get<double>(), f["invoke"].get<double>(),
              f["invoke"].get<double>() - f["direct"].get<double>(), f["method"].get<double>(),
              f["method"].get<double>() - f["direct"].get<double>());
  vt::bench::result("facade invoke, against the direct call", f["invoke"].get<double>(), f["direct"].get<double>(), "us");
  // For the timed calls the limit is 10**12 in a window of 1e9 seconds, so no call is refused and
  // the figure is the price of passing the limiter. The refusals come from a second limiter, used
  // by the threads.
  const auto& l = j["limiter"];
  // The ratio is Python over ours, so above 1 means ours is faster. The threads make 16 * 1000 =
  // 16,000 calls against a limit of 5000 in a window that does not run out, so an exact limiter
  // shows 5000 passed and 11,000 refused. The counts are printed and not tested here, so a reader
  // has to compare them.
  std::printf("rate-limited call, us: ours %.3f  Python form %.3f  (%.2fx); 16 threads x 1000 at 5000: %lld "
              "passed, %lld refused\n",
              l["ours"].get<double>(), l["python"].get<double>(), l["python"].get<double>() / l["ours"].get<double>(),
              l["threads"][0].get<long long>(), l["threads"][1].get<long long>());
  vt::bench::result("rate-limited call, against the Python form", l["ours"].get<double>(), l["python"].get<double>(), "us");
  // The Python side sorts the list in its registration order on each call and computes the key for
  // each version again. It has been asserted equal to our result, so both times are for the same
  // output.
  const auto& v = j["versions"];
  std::printf("PatternCatalog.versions over 10k, us: ours %.0f  sorted(key=...) %.0f  (%.1fx)\n",
              v["ours"].get<double>(), v["python"].get<double>(), v["python"].get<double>() / v["ours"].get<double>());
  vt::bench::result("PatternCatalog.versions over 10k, against sorted(key=...)", v["ours"].get<double>(),
                    v["python"].get<double>(), "us");
  // Both sides replace one key, k0, in a file holding 9000 entries, so the cost is that of
  // handling the whole file and not the one value. The Python form finds no file on its first call
  // and starts from the document in memory; that is the untimed call of per_call, so the timed
  // ones all read, change and write the file back.
  const auto& b = j["backend"];
  // The byte count is the size of the file before the first write. The new k0 is shorter than the
  // old one, so the file written later is slightly smaller.
  std::printf("FileMemoryBackend.write on a %lld-byte scope, us: ours %.0f  Python json %.0f  (%.1fx)\n",
              b["bytes"].get<long long>(), b["ours"].get<double>(), b["python"].get<double>(),
              b["python"].get<double>() / b["ours"].get<double>());
  // The Python form syncs the temporary file before the rename and the directory after it, so its
  // time includes two syncs per write.
  vt::bench::result("FileMemoryBackend.write, against Python json", b["ours"].get<double>(), b["python"].get<double>(), "us");
  return 0;
}
