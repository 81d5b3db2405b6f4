// The assistant's cost per turn, beyond the model and the preload sources.
// C++ figures for the text work of every turn and every streamed delta, then
// the host figures (blocking turn, stream, 16 concurrent conversations) from
// converse_hub_host.py on the built package. Goal: under 1 ms per turn.
//
//   build/bench/converse_hub_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "core/ai/converse/text.hpp"
#include "vt/subprocess.hpp"

namespace cv = vt::converse;

namespace {

std::string reply_4k() {
  std::string s;
  while (s.size() < 4096) s += "The proposal meets the staffing requirement; see section 3. ";
  return s + "\nto=functions.search {\"q\": \"risks\"}\n";
}

void BM_StripHarmony(benchmark::State& state) {
  const std::string r = reply_4k();
  for (auto _ : state) benchmark::DoNotOptimize(cv::strip_harmony_leakage(r));
}
BENCHMARK(BM_StripHarmony);

void BM_SplitSafeDelta(benchmark::State& state) {
  const std::string pending = "a piece of the answer that ends in a fragment <SECRET_0a1b";
  for (auto _ : state) benchmark::DoNotOptimize(cv::split_safe_stream_text(pending));
}
BENCHMARK(BM_SplitSafeDelta);

void BM_TruncateForPromptLog(benchmark::State& state) {
  const std::string r = reply_4k();
  for (auto _ : state) benchmark::DoNotOptimize(cv::truncate(r));
}
BENCHMARK(BM_TruncateForPromptLog);

void BM_LiteralEcho(benchmark::State& state) {
  const std::string echo = "[{'subject': 'Acme', 'predicate': 'holds', 'object': 'contract 12', 'score': 0.5}] ";
  for (auto _ : state) benchmark::DoNotOptimize(cv::parse_literal(echo));
}
BENCHMARK(BM_LiteralEcho);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vt::subprocess::Options opts;
  opts.timeout = std::chrono::milliseconds(600000);
  opts.env = std::map<std::string, std::string>();
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) (*opts.env)[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  (*opts.env)["PYTHONPATH"] = std::string(VT_SOURCE_DIR) + "/build/python";
  if (const char* pp = std::getenv("VT_BENCH_PYTHONPATH")) (*opts.env)["PYTHONPATH"] = pp;
  auto r = vt::subprocess::run({VT_PYTHON, std::string(VT_SOURCE_DIR) + "/bench/converse_hub_host.py", "300"}, opts);
  std::printf("%s", r.out.c_str());
  if (r.exit_code != 0) {
    std::fprintf(stderr, "host figures failed: %s\n", r.err.c_str());
    return 1;
  }
  return 0;
}
