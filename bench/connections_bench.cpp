// Connection service: registry listings and lookups at 1,000 and 10,000
// saved connections, query-history appends and listings over 100k lines,
// and request arguments per second. Each figure stands beside the same
// work in plain Python (json over the same files) and through the module
// from Python. The service keeps no index, so every cost stays linear.
//
//   build/bench/connections_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/integrations/link_registry.hpp"
#include "vt/json.hpp"
#include "vt/subprocess.hpp"
#include "python_baseline.hpp"

// POSIX leaves it to the program to declare this; compare_with_python copies the environment from
// it.
extern char** environ;

namespace fs = std::filesystem;
namespace cn = vt::connections;
using cn::Json;

namespace {

// Made on the first call and the same for the rest of the run. The process id in the name keeps
// two runs at the same time apart, and main removes the directory at the end.
fs::path work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("vt-conn-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The tag alone picks the files, so two registries with one tag share their data. svc_for in the
// Python script builds the same names, and a changed suffix here must be changed there too.
cn::ServiceConfig config_for(const std::string& tag) {
  cn::ServiceConfig c;
  c.registry_path = (work_dir() / (tag + "-connections.json")).string();
  c.audit_log_path = (work_dir() / (tag + "-audit.jsonl")).string();
  c.recipe_registry_path = (work_dir() / (tag + "-recipes.json")).string();
  c.query_history_path = (work_dir() / (tag + "-history.jsonl")).string();
  c.secret_backend = "local";
  return c;
}

// The remainders spread the rows so that a listing has to filter and sort. For org-1 and user-1,
// list_plain keeps 80 of the first 1,000: 67 shared in the organization and 20 of the user's own,
// less 7 that are both. The names start with i % 97, so name order differs from file order.
Json connection(int i) {
  Json c = Json::object();
  c["connection_id"] = "conn-" + std::to_string(i);
  c["name"] = "Connection " + std::to_string(i % 97) + " " + std::to_string(i);
  c["system_type"] = "generic_rest";
  c["base_url"] = "https://api.example.com/" + std::to_string(i);
  c["auth_type"] = "none";
  c["default_headers"] = Json{{"X-Team", "ops"}};
  c["default_query_params"] = Json::object();
  c["owner_user_id"] = "user-" + std::to_string(i % 50);
  c["org_id"] = "org-" + std::to_string(i % 5);
  c["sharing_scope"] = i % 3 == 0 ? "org_shared" : "private";
  c["environment"] = "prod";
  c["tags"] = Json::array({"a", "b"});
  c["created_at"] = "2026-01-01T00:00:00.000000+00:00";
  c["updated_at"] = "2026-01-01T00:00:00.000000+00:00";
  return c;
}

// The tag for 1,000 is n1000, which gives the n1000-connections.json that the script opens. The
// secret store is one file for all registries in the run.
std::unique_ptr<cn::LinkRegistry> registry_of(int n) {
  auto cfg = config_for("n" + std::to_string(n));
  auto store = std::make_shared<cn::LocalSecretStore>((work_dir() / "store.json").string());
  auto reg = std::make_unique<cn::LinkRegistry>(cfg, store);
  // The rows are gathered and written in one call, and only if the file is missing, so a second
  // registry with the same count would reuse it.
  if (!fs::exists(cfg.registry_path)) {
    Json all = Json::array();
    for (int i = 0; i < n; ++i) all.push_back(connection(i));
    reg->write_registry(all);
  }
  return reg;
}

// Builds each size once and hands out the same object afterwards. The static map owns the
// registries, so the returned references stay valid while the benchmarks run.
cn::LinkRegistry& registry(int n) {
  static std::map<int, std::unique_ptr<cn::LinkRegistry>> regs;
  auto& r = regs[n];
  if (!r) r = registry_of(n);
  return *r;
}

// With i % 100 as the connection, conn-7 owns 1,000 of the 100,000 lines, and every line is in
// org-1. A listing for conn-7 therefore passes over 99 lines for each one it can use.
Json history_entry(int i) {
  return Json{{"query_run_id", "run-" + std::to_string(i)}, {"connection_id", "conn-" + std::to_string(i % 100)},
              {"connection_name", "C"}, {"question", "How many orders shipped last week?"},
              {"interpreted_intent", "count"}, {"final_answer", "42"}, {"status", i % 10 ? "ok" : "failed"},
              {"user_id", "user-" + std::to_string(i % 50)}, {"org_id", "org-1"}, {"tool_name", "rest"},
              {"method", "GET"}, {"generated_query", "/orders?week=last"},
              {"raw_response_summary", Json{{"rows", 10}}}, {"started_at", "2026-01-01T00:00:00+00:00"},
              {"completed_at", "2026-01-01T00:00:01+00:00"}};
}

// The first call writes 100,000 entries one by one, which takes time, so callers fetch the
// registry before they start their clocks.
cn::LinkRegistry& history_registry() {
  static std::unique_ptr<cn::LinkRegistry> reg = [] {
    auto cfg = config_for("hist");
    auto r = std::make_unique<cn::LinkRegistry>(cfg, std::make_shared<cn::LocalSecretStore>((work_dir() / "store.json").string()));
    if (!fs::exists(cfg.query_history_path))
      for (int i = 0; i < 100000; ++i) r->append_query_history_entry(history_entry(i));
    return r;
  }();
  return *reg;
}

// The registry is fetched ahead of the loop, which keeps building and writing the rows out of the
// listing time.
void BM_ListConnections(benchmark::State& state) {
  auto& reg = registry(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(reg.list_connections(std::string("org-1"), std::string("user-1")));
}
BENCHMARK(BM_ListConnections)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Looks up the last row in the file, the longest way for a search that goes through the rows in
// order.
void BM_GetConnection(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto& reg = registry(n);
  const std::string last = "conn-" + std::to_string(n - 1);
  for (auto _ : state) benchmark::DoNotOptimize(reg.get_connection(last));
}
BENCHMARK(BM_GetConnection)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Has a tag of its own because the file grows with every iteration; appending to the hist file
// would change the 100,000 lines that the listing figures depend on.
void BM_AppendQueryHistory(benchmark::State& state) {
  auto cfg = config_for("append");
  cn::LinkRegistry reg(cfg, std::make_shared<cn::LocalSecretStore>((work_dir() / "store.json").string()));
  const Json e = history_entry(1);
  for (auto _ : state) reg.append_query_history_entry(e);
}
BENCHMARK(BM_AppendQueryHistory)->Unit(benchmark::kMicrosecond);

// Asks for 20 entries out of the 1,000 that belong to conn-7, the same number the plain Python
// version keeps.
void BM_ListQueryHistory100k(benchmark::State& state) {
  auto& reg = history_registry();
  for (auto _ : state)
    benchmark::DoNotOptimize(reg.list_query_history(std::string("conn-7"), std::string("org-1"), std::nullopt, 20));
}
BENCHMARK(BM_ListQueryHistory100k)->Unit(benchmark::kMillisecond);

// The secret is stored under kw before the loop, and local:kw in the connection refers to it.
// connection(1) comes with no authentication, so both fields have to be set for a bearer token to
// be built.
void BM_BuildRequestKwargs(benchmark::State& state) {
  auto& reg = registry(1000);
  reg.secrets().put_secret("kw", Json{{"token", "tok"}});
  Json c = connection(1);
  c["auth_type"] = "bearer_token";
  c["credential_ref"] = "local:kw";
  for (auto _ : state) benchmark::DoNotOptimize(reg.auth_kwargs(c));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildRequestKwargs)->Unit(benchmark::kMicrosecond);

// The same work in plain Python (json, no validation) and through the module.
const char* kPython = R"PY(
import json, sys, time, types, pathlib
d = pathlib.Path(sys.argv[1])
def best(f, rounds):
    t = []
    for _ in range(rounds):
        s = time.perf_counter(); f(); t.append(time.perf_counter() - s)
    return min(t) * 1000
out = {}
def list_plain(path):
    rows = json.loads(path.read_text(encoding="utf-8"))
    keep = [r for r in rows if not (r.get("org_id") not in (None, "org-1")) and (r.get("sharing_scope") == "org_shared" or r.get("owner_user_id") in (None, "user-1"))]
    keep.sort(key=lambda r: (r["name"].lower(), r["created_at"]))
    return keep
def get_plain(path, cid):
    for r in json.loads(path.read_text(encoding="utf-8")):
        if r["connection_id"] == cid:
            return r
from core.integrations import link_registry_service as L
from core.integrations.zell_connection_models import SavedConnection
def svc_for(tag):
    cfg = types.SimpleNamespace(connections_registry_path=d / f"{tag}-connections.json", connections_audit_log_path=d / f"{tag}-audit.jsonl",
        connections_recipe_registry_path=d / f"{tag}-recipes.json", connections_query_history_path=d / f"{tag}-history.jsonl",
        connections_secret_store_path=d / "store.json", connections=types.SimpleNamespace(secret_backend="local", shared_publisher_ids=[]))
    return L.LinkRegistryService(cfg)
for n in (1000, 10000):
    p = d / f"n{n}-connections.json"
    s = svc_for(f"n{n}")
    out[f"list_plain_{n}"] = best(lambda: list_plain(p), 5)
    out[f"list_module_{n}"] = best(lambda: s.list_connections(org_id="org-1", owner_user_id="user-1"), 5)
    out[f"get_plain_{n}"] = best(lambda: get_plain(p, f"conn-{n-1}"), 5)
    out[f"get_module_{n}"] = best(lambda: s.get_connection(f"conn-{n-1}"), 5)
h = d / "hist-history.jsonl"
def hist_plain():
    keep = []
    with open(h, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line: continue
            try: e = json.loads(line)
            except ValueError: continue
            if e.get("connection_id") != "conn-7": continue
            if e.get("org_id") not in (None, "org-1"): continue
            keep.append(e)
    return list(reversed(keep[-20:]))
out["hist_list_plain"] = best(hist_plain, 3)
hs = svc_for("hist")
out["hist_list_module"] = best(lambda: hs.list_query_history(connection_id="conn-7", org_id="org-1"), 3)
entry = json.loads(h.open().readline())
ap = d / "py-append.jsonl"
def append_plain():
    for _ in range(1000):
        with open(ap, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, sort_keys=True) + "\n")
out["append_plain_us"] = best(append_plain, 3)
store = d / "store.json"
def kwargs_plain():
    for _ in range(1000):
        payload = json.loads(store.read_text()).get("kw") or {}
        headers = {"X-Team": "ops"}; params = {}
        if payload.get("token"): headers["Authorization"] = "Bearer " + str(payload["token"])
out["kwargs_plain_us"] = best(kwargs_plain, 3)
c = s.get_connection("conn-1").model_copy(update={"auth_type": "bearer_token", "credential_ref": "local:kw"})
out["kwargs_module_us"] = best(lambda: [s.build_request_kwargs(c) for _ in range(1000)], 3)
print(json.dumps(out))
)PY";

// Returns the fastest round in milliseconds, as best() does in the script, so that a round
// disturbed by other load does not count. At least one round is needed for a real figure.
double ms_of(const std::function<void()>& f, int rounds) {
  double best = 1e18;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Goes up two levels from the running binary through Linux's /proc: build/bench/connections_bench
// gives build, where the python directory is looked up.
fs::path exe_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

// Prepares the files, runs the Python script over them and then times the same work in C++. The
// child has ended by then, so the two sides do not compete for the processor.
void compare_with_python() {
  // The script only reads these files, and a benchmark filter may have skipped the cases that
  // create them, so they are made here if needed.
  for (int n : {1000, 10000}) registry(n);
  history_registry();
  // Must be in the store before the child starts, since its request-argument figures read kw from
  // store.json.
  registry(1000).secrets().put_secret("kw", Json{{"token", "tok"}});
  vt::subprocess::Options opts;
  opts.timeout = std::chrono::minutes(20);
  // Copies the current environment so that the child gets it with one change. The split is at the
  // first equals sign, so A=b=c gives A the value b=c.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Replaces an inherited path, so the module is loaded from the build tree this binary belongs
  // to.
  env["PYTHONPATH"] = (exe_dir() / "python").string();
  opts.env = env;
  auto r = vt::subprocess::run({VT_PYTHON, "-c", kPython, work_dir().string()}, opts);
  // Gives up only the comparison; main still cleans up and returns 0.
  if (r.exit_code != 0) {
    std::fprintf(stderr, "python part failed: %s\n", r.err.c_str());
    return;
  }
  Json py = vt::json::loads(r.out);
  std::printf("\n%-40s %12s %12s %12s %8s\n", "operation", "plain Py ms", "module ms", "C++ ms", "Py/C++");
  for (int n : {1000, 10000}) {
    auto& reg = registry(n);
    // Five rounds with the same organization and user as the script, so each column answers the
    // same question.
    double list_ms = ms_of([&] { reg.list_connections(std::string("org-1"), std::string("user-1")); }, 5);
    double get_ms = ms_of([&] { reg.get_connection("conn-" + std::to_string(n - 1)); }, 5);
    const auto N = std::to_string(n);
    // The last column divides plain Python by C++: 12 ms against 3 ms shows as 4.0x. The recorded
    // result below instead sets the module's time against plain Python.
    std::printf("%-40s %12.2f %12.2f %12.2f %7.1fx\n", ("list_connections, " + N).c_str(),
                py["list_plain_" + N].get<double>(), py["list_module_" + N].get<double>(), list_ms,
                py["list_plain_" + N].get<double>() / list_ms);
    vt::bench::result("list_connections, " + N + ", module against plain Python", py["list_module_" + N].get<double>(),
                      py["list_plain_" + N].get<double>(), "ms");
    std::printf("%-40s %12.2f %12.2f %12.2f %7.1fx\n", ("get_connection, " + N).c_str(),
                py["get_plain_" + N].get<double>(), py["get_module_" + N].get<double>(), get_ms,
                py["get_plain_" + N].get<double>() / get_ms);
    vt::bench::result("get_connection, " + N + ", module against plain Python", py["get_module_" + N].get<double>(),
                      py["get_plain_" + N].get<double>(), "ms");
  }
  auto& hreg = history_registry();
  // Three rounds and a limit of 20, as in the script; nullopt leaves one filter unset.
  double hist_ms = ms_of([&] { hreg.list_query_history(std::string("conn-7"), std::string("org-1"), std::nullopt, 20); }, 3);
  std::printf("%-40s %12.2f %12.2f %12.2f %7.1fx\n", "list_query_history, 100k lines", py["hist_list_plain"].get<double>(),
              py["hist_list_module"].get<double>(), hist_ms, py["hist_list_plain"].get<double>() / hist_ms);
  vt::bench::result("list_query_history, 100k lines, module against plain Python", py["hist_list_module"].get<double>(),
                    py["hist_list_plain"].get<double>(), "ms");
  // Starts with a fresh file, as BM_AppendQueryHistory may already have made its own one large.
  auto cfg = config_for("append2");
  cn::LinkRegistry areg(cfg, std::make_shared<cn::LocalSecretStore>((work_dir() / "store.json").string()));
  const Json e = history_entry(3);
  // Each round does 1,000 appends, so its milliseconds read directly as microseconds per append:
  // 25 ms is 25 us each. The script's append_plain_us is measured the same way and fits the same
  // column.
  double app_ms = ms_of([&] { for (int i = 0; i < 1000; ++i) areg.append_query_history_entry(e); }, 3);
  std::printf("%-40s %12.2f %12s %12.2f %7.1fx\n", "append_query_history x1000", py["append_plain_us"].get<double>(), "-",
              app_ms, py["append_plain_us"].get<double>() / app_ms);
  // The same bearer connection as in the benchmark above; its kw secret was stored at the start of
  // this function.
  Json c = connection(1);
  c["auth_type"] = "bearer_token";
  c["credential_ref"] = "local:kw";
  auto& reg = registry(1000);
  double kw_ms = ms_of([&] { for (int i = 0; i < 1000; ++i) reg.auth_kwargs(c); }, 3);
  // The rate follows from 1,000 calls per round: 5 ms gives 200,000 calls/s. The dash in the row
  // above marks a module figure that the script does not take.
  std::printf("%-40s %12.2f %12.2f %12.2f %7.1fx  (%.0f calls/s)\n", "build_request_kwargs x1000",
              py["kwargs_plain_us"].get<double>(), py["kwargs_module_us"].get<double>(), kw_ms,
              py["kwargs_plain_us"].get<double>() / kw_ms, 1000.0 / (kw_ms / 1000.0));
}

}  // namespace

// Initialize must come first, as it takes the library's own flags out of the arguments. The
// comparison reuses the registries that the benchmarks built, so the directory goes last.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  compare_with_python();
  benchmark::Shutdown();
  // With an error code, a failed removal does not throw and leaves the results and the exit code
  // as they are.
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  return 0;
}
