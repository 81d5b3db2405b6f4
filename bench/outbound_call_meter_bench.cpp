// The instrumented external request against a local keep-alive HTTP server:
// calls per second beside a bare libcurl call on one reused connection and
// the shared client without the meter; the meter's own cost per attempt
// (classification, phases, metric); and from Python in the same run: the
// full call with metric, span and log line, the telemetry step alone, and
// urllib.request as the baseline. Also analyze_bottlenecks on 10k spans
// beside the algorithm in plain Python.
// Run by hand: build/bench/outbound_call_meter_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.hpp"
#include "core/observability/bottlenecks.hpp"
#include "core/observability/outbound_call_meter.hpp"
#include "python_baseline.hpp"
#include "vt/subprocess.hpp"


namespace {

// A tiny HTTP/1.1 server: every request gets a 2-byte 200 on a kept-alive
// connection, one thread per connection.
class KeepAliveServer {
 public:
  // The port starts at 0 and is set nowhere else in the class, so url() means something only after
  // listen_loopback has filled it in.
  KeepAliveServer() {
    fd_ = vt::bench::listen_loopback(port_);
    vt::bench::accept_forever(fd_, &serve);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ok"; }

 private:
  // Static, so it can be handed over as a plain function pointer; the connection descriptor is all
  // the state it gets. It owns that descriptor and closes it on both ways out.
  static void serve(int c) {
    int one = 1;
    // Turns off Nagle's algorithm, so that each small reply leaves at once and no batching delay
    // shows up in the per-call figures.
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Content-Length tells the client where the body ends without the connection being closed,
    // which is what makes reuse possible. X-Request-Id gives the meter a header to harvest.
    static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Request-Id: bench\r\n\r\nok";
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = recv(c, chunk, sizeof chunk, 0);
      // Zero means the peer closed the connection and a negative value is an error; either one
      // ends this connection.
      if (n <= 0) break;
      // A header block may arrive split over several reads, so the bytes collect here until the
      // blank line shows up.
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t end;
      // Answers each complete header block in the buffer, so two requests arriving in one read get
      // two replies. A request is taken to end at its blank line, which suits requests without a
      // body, such as the GETs sent here.
      while ((end = buf.find("\r\n\r\n")) != std::string::npos) {
        buf.erase(0, end + 4);
        // With MSG_NOSIGNAL a peer that has gone away gives an error return; without it SIGPIPE
        // could end the whole benchmark process.
        if (send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) {
          close(c);
          return;
        }
      }
    }
    close(c);
  }
  int fd_ = -1;
  int port_ = 0;
};

KeepAliveServer& server() {
  // The first call starts the server and later calls return the same one. It is never deleted, so
  // it stays up through process exit while connection threads may still be running.
  static auto* s = new KeepAliveServer();
  return *s;
}

// Discards the body. Returning the full byte count tells libcurl that everything was consumed; a
// smaller count would make it abort the transfer with a write error.
size_t sink(char*, size_t size, size_t n, void*) { return size * n; }

void BM_BareLibcurlSameConnection(benchmark::State& state) {
  // One easy handle serves all iterations, because the handle holds the connection cache; a new
  // handle per iteration would time a TCP connect as well.
  CURL* c = curl_easy_init();
  const std::string url = server().url();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &sink);
  // Keeps libcurl from using signals, which suits a process that also runs the server's threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  for (auto _ : state) {
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("transfer failed");
  }
  curl_easy_cleanup(c);
  state.SetItemsProcessed(state.iterations());
}
// Rates come from wall time: most of a call is spent waiting for the server thread, and that wait
// would be missing from this thread's CPU time.
BENCHMARK(BM_BareLibcurlSameConnection)->UseRealTime();

void BM_SharedClientWithoutMeter(benchmark::State& state) {
  vt::ai::HttpRequest req;
  req.url = server().url();
  req.timeout_s = 30.0;
  // The session belongs to the request, which is built once before the loop, so every iteration
  // sends with the same session.
  req.session = std::make_shared<vt::ai::HttpSession>();
  for (auto _ : state) benchmark::DoNotOptimize(vt::ai::send(req));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedClientWithoutMeter)->UseRealTime();

// Does the metric part of the telemetry only, with no span and no log line; those are measured
// from Python.
struct MetricHooks : vt::obs::MeterHooks {
  bool reused = true;
  void emit(const vt::obs::Attempt& a) override {
    vt::obs::observe_dependency_call(a.system, a.operation, a.outcome, a.duration_seconds, a.phases);
    // The converted value is not used further, so it is pinned here to keep the cost of the
    // conversion in the measurement.
    benchmark::DoNotOptimize(vt::obs::duration_ms(a.duration_seconds));
  }
};

void BM_InstrumentedRequest(benchmark::State& state) {
  MetricHooks hooks;
  auto session = std::make_shared<vt::ai::HttpSession>();
  std::size_t opened = 0;
  for (auto _ : state) {
    // The call is moved into instrumented_request, so each iteration needs a new one, and building
    // it is part of the timed work. The session is a shared pointer copied in from outside the
    // loop and so carries over.
    vt::obs::MeterCall call;
    call.system = vt::obs::DependencySystem::GenericRest;
    call.operation = "bench";
    call.request.url = server().url();
    call.request.timeout_s = 30.0;
    call.session = session;
    auto r = vt::obs::instrumented_request(std::move(call), hooks);
    // Counts responses that did not come over a reused connection. With keep-alive working this
    // stays near 1 however many iterations run; a count close to the iteration count means reuse
    // has broken.
    if (!r.connection_reused) ++opened;
  }
  state.counters["connections_opened"] = static_cast<double>(opened);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InstrumentedRequest)->UseRealTime();

// The meter's own work on one attempt with the HTTP exchange taken out:
// classification, request id, phase map and the dependency metric.
void BM_MeterOverheadPerAttempt(benchmark::State& state) {
  // Built once outside the loop, so that creating the response does not count as the meter's work.
  // Its headers match those the local server sends.
  vt::ai::HttpResponse resp;
  resp.status = 200;
  resp.header_list = {{"Content-Length", "2"}, {"X-Request-Id", "bench"}};
  const auto& ids = vt::obs::default_request_id_headers();
  for (auto _ : state) {
    // The two clock reads, here and for the Total phase, are part of the measured cost. The other
    // durations are fixed numbers.
    const double t0 = vt::obs::perf_counter();
    vt::obs::Phases phases{{vt::obs::CallPhase::Ttfb, 0.0001},
                           {vt::obs::CallPhase::Total, vt::obs::perf_counter() - t0}};
    auto outcome = vt::obs::classify_status(resp.status);
    auto id = vt::obs::harvest_request_id(resp, ids);
    vt::obs::observe_dependency_call(vt::obs::DependencySystem::GenericRest, "bench", outcome, 0.0002, phases);
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(state.iterations());
}
// Nothing here waits on another thread, so the default CPU time is the right measure.
BENCHMARK(BM_MeterOverheadPerAttempt);

// Builds 1,000 traces of one root and nine children each, which makes the 10,000 spans.
vt::json::Value ten_thousand_spans() {
  vt::json::Value traces = vt::json::Value::array();
  unsigned seed = 7;
  // A linear congruential generator: the full value is stored back as the next state and only the
  // result is cut to 0..999. Unsigned overflow wraps by definition, so with 32-bit unsigned the
  // input is the same on every run; seed 7 yields 764 first, making the first root 2764 ms long.
  auto rnd = [&seed] { return (seed = seed * 1103515245u + 12345u) % 1000u; };
  const char* systems[] = {"crm", "erp", "search"};
  for (int t = 0; t < 1000; ++t) {
    vt::json::Value root{{"name", t % 2 ? "bid_review" : "intake"}, {"duration_ms", 2000.0 + rnd()}};
    vt::json::Value kids = vt::json::Value::array();
    // Cycling by 3 and by 2 gives all six system and operation pairs in the first six children;
    // the last three repeat the first three pairs.
    for (int k = 0; k < 9; ++k)
      kids.push_back({{"duration_ms", 1.0 + rnd()},
                      {"attributes", {{"system", systems[k % 3]}, {"operation", k % 2 ? "query" : "read"}}}});
    root["children"] = std::move(kids);
    traces.push_back({{"root", std::move(root)}});
  }
  return traces;
}

void BM_AnalyzeBottlenecks10kSpans(benchmark::State& state) {
  const vt::json::Value traces = ten_thousand_spans();
  // Limits are in seconds while the spans carry milliseconds. The search system has no limit, so
  // the case of a system missing from the map is covered too.
  const vt::json::Value sla{{"crm", 0.5}, {"erp", 0.2}};
  for (auto _ : state) benchmark::DoNotOptimize(vt::obs::analyze_bottlenecks(traces, sla, vt::json::Value()));
  // Scales by the spans per iteration, so the reported rate is spans per second.
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_AnalyzeBottlenecks10kSpans)->Unit(benchmark::kMillisecond);

// Takes the server URL and the bare request time in microseconds as arguments. rate() warms up
// with 50 calls, then counts in blocks of 100 so that reading the clock adds little. Overhead is
// the time per call minus the bare time: 5,000 calls/s is 200 us, and with a bare time of 150 us
// that leaves 50 us.
const char* kPythonSide = R"PY(
import json, sys, time, urllib.request, logging, random
url = sys.argv[1]
logging.basicConfig(level=logging.INFO, stream=open("/dev/null", "w"))
from core.observability import outbound_call_meter as ocm, run_step_context as rsc
from core.observability.metrics import DependencySystem as DS, CallOutcome, CallPhase
from core.observability.bottlenecks import analyze_bottlenecks
from taskloom.tracing import TraceContext

def rate(fn, seconds=2.0):
    for _ in range(50): fn()
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        for _ in range(100): fn()
        n += 100
    return n / (time.perf_counter() - start)

out = {}
opener = urllib.request.build_opener()
out["urllib_request_calls_per_s (new connection each call)"] = rate(lambda: opener.open(url).read())
session = ocm.Session()
out["instrumented_request_calls_per_s (metric + log, no trace)"] = rate(lambda: ocm.instrumented_request(DS.GENERIC_REST, "bench", "GET", url, session=session))
# The attempt over the bare request (libcurl on one reused connection, timed
# by the parent just before): with the log line written, with INFO enabled
# but the only handler at WARNING, and with INFO not enabled.
bare_us = float(sys.argv[2])
def over_bare(label):
    out[f"attempt_over_bare_request_us ({label})"] = 1e6 / rate(lambda: ocm.instrumented_request(DS.GENERIC_REST, "bench", "GET", url, session=session)) - bare_us
over_bare("metric + log line written, no trace")
root = logging.getLogger()
root.handlers[0].setLevel(logging.WARNING)
over_bare("metric, INFO enabled but no handler takes it, no trace")
root.setLevel(logging.WARNING)
over_bare("metric, INFO not enabled, no trace")
root.setLevel(logging.INFO)
root.handlers[0].setLevel(logging.NOTSET)
trace = TraceContext("bench")
with trace.span("root", "workflow"), rsc.workflow_scope(workflow="bench", step="s"):
    out["instrumented_request_calls_per_s (metric + span + log)"] = rate(lambda: ocm.instrumented_request(DS.GENERIC_REST, "bench", "GET", url, session=session), 1.0)
    phases = {CallPhase.TTFB: 0.0001, CallPhase.TOTAL: 0.0002}
    emit_rate = rate(lambda: ocm._emit(DS.GENERIC_REST, "bench", CallOutcome.SUCCESS, 0.0002, phases, retried=False, status_code=200, error=None), 1.0)
    out["telemetry_us_per_attempt (metric + span + log line)"] = 1e6 / emit_rate
r = ocm.instrumented_request(DS.GENERIC_REST, "bench", "GET", url, session=session)
out["second_call_connect_phase_present"] = CallPhase.CONNECT in r.phase_seconds

rng = random.Random(7)
traces = [{"root": {"name": rng.choice(["a", "b"]), "duration_ms": rng.uniform(1000, 3000),
           "children": [{"duration_ms": rng.uniform(1, 900), "attributes": {"system": rng.choice(["crm", "erp", "search"]), "operation": rng.choice(["query", "read"])}} for _ in range(9)]}}
          for _ in range(1000)]
def plain(traces, sla):
    wall, agg = {}, {}
    def walk(s):
        yield s
        for c in s.get("children") or []:
            yield from walk(c)
    for t in traces:
        root = t["root"] if "root" in t else t
        if not root: continue
        wf = (root.get("attributes") or {}).get("workflow") or root.get("name") or "unknown"
        wall[wf] = wall.get(wf, 0.0) + float(root.get("duration_ms") or 0)
        it = walk(root); next(it)
        for s in it:
            d = float(s.get("duration_ms") or 0)
            if d <= 0: continue
            a = s.get("attributes") or {}
            step = a.get("step") or f"{a['system']}:{a['operation']}"
            agg.setdefault((wf, step), {"system": a.get("system"), "d": []})["d"].append(d)
    res = []
    for (wf, step), e in agg.items():
        ds = sorted(e["d"]); total = sum(ds); w = wall[wf] or total; share = total / w
        p = ds[round((len(ds) - 1) * 0.95)] / 1000.0
        reasons = [r for r, ok in (("sla_exceeded", e["system"] in sla and p > sla[e["system"]]), ("dominates_wall_time", share > 0.5)) if ok]
        res.append({"workflow": wf, "step": step, "share": round(share, 3), "p95_seconds": round(p, 3), "reasons": reasons})
    res.sort(key=lambda f: (not f["reasons"], -f["share"]))
    return res
sla = {"crm": 0.5, "erp": 0.2}
def best(fn, n=5):
    times = []
    for _ in range(n):
        t = time.perf_counter(); fn(); times.append(time.perf_counter() - t)
    return min(times) * 1000
out["analyze_bottlenecks_10k_spans_ms (from Python, conversion included)"] = best(lambda: analyze_bottlenecks(traces, sla_seconds_by_system=sla))
out["plain_python_10k_spans_ms"] = best(lambda: plain(traces, sla))
for k, v in out.items():
    print(f"  {k}: {v:.1f}" if isinstance(v, float) else f"  {k}: {v}")
import os; p = os.environ.get("VT_BENCH_ROWS"); p and open(p, "a").write("instrumented_request from Python\t%.9g\t-\tus\n" % (1e6 / out["instrumented_request_calls_per_s (metric + log, no trace)"]))
)PY";

// Microseconds per bare libcurl request on one reused connection.
double bare_request_us() {
  CURL* c = curl_easy_init();
  const std::string url = server().url();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &sink);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The first call opens the connection and the rest warm it up, so the timed loop starts on a
  // connection that is already in use.
  for (int i = 0; i < 50; ++i) curl_easy_perform(c);
  const auto start = std::chrono::steady_clock::now();
  int n = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
    curl_easy_perform(c);
    ++n;
  }
  // The clock is read again after the loop, so the last call, which may run past the second, is
  // counted in full. For example, 12,500 calls in one second give 80 us.
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
  curl_easy_cleanup(c);
  return us;
}

void run_python_side() {
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  // Goes up two levels from the executable: build/bench/outbound_call_meter_bench leads to
  // build/python. Moving the binary to another depth breaks the imports.
  std::string pkg = (exe.parent_path().parent_path() / "python").string();
  std::map<std::string, std::string> env = vt::bench::environment_copy();
  // Replaces any inherited PYTHONPATH. The build's own package directory comes first, so its
  // modules win over others of the same name.
  env["PYTHONPATH"] = pkg + ":" + pkg + "/../testmods:/usr/lib/python3/dist-packages";
  vt::subprocess::Options opts;
  opts.env = env;
  opts.timeout = std::chrono::milliseconds(300000);
  // Measured right before the child starts, since the child subtracts it from its own timings and
  // both should see the machine in a similar state.
  const double bare_us = bare_request_us();
  // The server's threads live in this process and keep answering the child while this call waits
  // for it to finish.
  auto r = vt::subprocess::run({VT_PYTHON, "-c", kPythonSide, server().url(), std::to_string(bare_us)}, opts);
  std::printf("\nPython side (%s), same server, same run (bare request %.1f us):\n%s%s\n", VT_PYTHON, bare_us,
              r.out.c_str(),
              r.exit_code ? r.err.c_str() : "");
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the server threads start and before any easy handle exists, because global
  // initialisation is not thread-safe in every libcurl version.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Starts the server now, so its start-up does not fall into the first benchmark that asks for
  // the URL.
  server();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the C++ benchmarks have finished, so the two sides do not compete for the
  // processor.
  run_python_side();
  return 0;
}
