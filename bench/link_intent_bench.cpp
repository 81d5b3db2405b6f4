// The connection-intent heuristic per request, beside the same fourteen
// patterns run by Python's re on the same requests.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/integrations/link_intent.hpp"
#include "python_baseline.hpp"

namespace {

// Built on the first call and handed out by reference afterwards, so the registered benchmark, the
// one-second loop in main and the Python job all read the same six strings.
const std::vector<std::string>& requests() {
  static const std::vector<std::string> r{
      "Remember a sqlite connection to /data/sales.db named sales_db with tags finance, reporting",
      "Add elasticsearch at https://10.0.0.5:9200 with index logs-* in environment prod, shared with org",
      "Connect elastic ESQL at https://es.corp.example/cluster username alice password hunter2",
      "Remember the API at https://api.example.com/v2/items/ with bearer token abc.def-123",
      "Use https://svc.example/api with api key K3Y and header name X-Api-Key",
      "make me a connection to the thing we discussed yesterday, the one with the reports"};
  return r;
}

// The same patterns and the same order of searches, in Python's re.
const char* const kPython = R"PY(
import json, re, sys, time
job = json.load(sys.stdin)
I = re.IGNORECASE
P = [re.compile(p, I) for p in [
 r"https?://[^\s'\"<>]+", r"(?P<path>(?:/|~\/)[^\s'\"<>]+\.(?:sqlite|db))",
 r"\b(?:called|named|name it|save it as)\s+(?P<name>[A-Za-z0-9_.-]+)",
 r"\b(?P<username>[A-Za-z0-9_.@-]+)\s+as\s+username\b",
 r"(?:username\s*(?:is|=|:|as)?\s*|use\s+)(?P<username>[A-Za-z0-9_.@-]+)(?:\s+as\s+username)?",
 r"\b(?P<password>[^\s,;]+)\s+as\s+password\b", r"password\s*(?:is|=|:|as)?\s*(?P<password>[^\s,;]+)",
 r"(?:bearer\s+token|token)\s*(?:is|=|:|as)?\s*(?P<token>[^\s,;]+)",
 r"(?:api[_\s-]?key)\s*(?:is|=|:|as)?\s*(?P<api_key>[^\s,;]+)",
 r"(?:api[_\s-]?key\s+name|header\s+name)\s*(?:is|=|:|as)?\s*(?P<api_key_name>[A-Za-z0-9_.-]+)",
 r"(?:default\s+index|index)\s*(?:is|=|:|as)?\s*(?P<index>[A-Za-z0-9*._-]+)",
 r"\benvironment\s*(?:is|=|:|as)?\s*(?P<env>dev|staging|prod|production|test)\b",
 r"\b(?:share(?:d)?\s+with\s+org|org[-\s]?shared|shared)\b",
 r"\btags?\s*(?:are|=|:|as)?\s*(?P<tags>[A-Za-z0-9_,\s-]+)"]]
SPLIT = re.compile(r"[, ]+")
def one(t):
    t.lower()
    out = [p.search(t) for p in P]
    if out[13]:
        [x.strip().strip(",") for x in SPLIT.split(out[13].group("tags") or "")][:10]
    return out
n = 0
end = time.perf_counter() + job["seconds"]
while time.perf_counter() < end:
    for t in job["requests"]:
        one(t)
    n += len(job["requests"])
print(json.dumps({"per_second": n / job["seconds"]}))
)PY";

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Pinning comes before registration and before either timing loop, so both C++ measurements run
  // under it.
  vt::bench::pin_to_one_core();
  // Registered by call rather than by macro, so this has to stand between Initialize and
  // RunSpecifiedBenchmarks to be picked up by the run.
  benchmark::RegisterBenchmark("intent_heuristic/request", [](benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
      // The index wraps over the six requests: iteration 0 takes the first, iteration 5 the last,
      // iteration 6 the first again. The reported time is therefore an average over the mix, not
      // the cost of one phrasing.
      const auto& t = requests()[i++ % requests().size()];
      auto e = vt::link_intent::extract(t);
      // The results are otherwise unused; without these sinks the optimizer could drop the calls
      // being timed.
      benchmark::DoNotOptimize(vt::link_intent::kind_of(e));
      benchmark::DoNotOptimize(vt::link_intent::auth_of(e));
    }
    // One iteration handles one request, so the iteration count as a rate reads directly as
    // requests per second.
    state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  })->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks();

  // The comparison row: one second of each on the same core.
  std::size_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  // The clock is checked once per pass over the six requests, so n is a multiple of six and the
  // last pass may end after the second is up.
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1))
    for (const auto& t : requests()) {
      auto e = vt::link_intent::extract(t);
      benchmark::DoNotOptimize(vt::link_intent::kind_of(e));
      ++n;
    }
  // Divides by the time really spent, not by 1.0, because of that overrun: 600,000 requests in 1.2
  // s count as 500,000 per second.
  const double ours = static_cast<double>(n) /
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  nlohmann::json job{{"seconds", 1.0}, {"requests", requests()}};
  auto py = vt::bench::python_baseline(kPython, job, std::chrono::milliseconds(30000));
  std::optional<double> theirs;
  // With no baseline result, theirs stays empty and the row is still printed with our figure.
  if (py) theirs = (*py)["per_second"].get<double>();
  vt::bench::header(28);
  vt::bench::row(28, "intent requests/s", ours, theirs);
  benchmark::Shutdown();
}
