// Tool generation's costs: the hardening rules over a flattened tree and the
// secret search (C++ alone), then the host figures from the built package:
// scan() of a 10-line tool and of the largest standard-library module beside
// a plain-Python scan (ast.parse, ast.walk, re) and a bare ast.parse, and one
// sandboxed execute() of a trivial tool beside a bare `python3.12 -I -c pass`.
// Goals: scan at least 1.8x the plain-Python scan and at most 1.25x the bare
// parse; execute at most 10 ms over the bare interpreter (15 with bubblewrap).
// The isolated mode imports the socket module for its network block before
// any code runs (several ms of the child's start); the net mode does not.
//
//   build/bench/tool_generation_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "python_baseline.hpp"
#include "core/tool_generation/hardening.hpp"

namespace hd = vt::toolgen::hardening;

namespace {

std::vector<hd::NodeView> synthetic_tree(int n) {
  std::vector<hd::NodeView> out;
  for (int i = 0; i < n; ++i) {
    hd::NodeView v;
    v.line = i + 1;
    switch (i % 4) {
      case 0:
        v.kind = hd::NodeKind::Import;
        v.names = {"json", "collections.abc"};
        break;
      case 1:
        v.kind = hd::NodeKind::Call;
        v.callee = hd::NodeView::Callee::NameDotAttr;
        v.callee_name = "json";
        v.callee_attr = "dumps";
        v.keyword_shell_true = {false, false};
        break;
      case 2:
        v.kind = hd::NodeKind::Call;
        v.callee = hd::NodeView::Callee::Name;
        v.callee_name = "len";
        break;
      default:
        v.kind = hd::NodeKind::Name;
        v.ident = "__name__";
    }
    out.push_back(std::move(v));
  }
  return out;
}

void BM_TreeRules(benchmark::State& state) {
  auto tree = synthetic_tree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<hd::Finding> out;
    hd::check_tree(tree, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TreeRules)->Arg(40)->Arg(4000);

void BM_SecretSearch(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0)))
    text += "def f(input: dict) -> dict:\n    value = input.get('key', 'default')  # a comment\n";
  for (auto _ : state) {
    std::vector<hd::Finding> out;
    hd::check_secrets(text, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(text.size()));
}
BENCHMARK(BM_SecretSearch)->Arg(400)->Arg(800000);

// Times inside one interpreter, so every figure pays the same Python costs.
const char* kHostScript = R"PY(
import ast, json, os, re, statistics, subprocess, sys, sysconfig, time, warnings
from pathlib import Path
warnings.simplefilter("ignore")
sys.path.insert(0, os.path.join(json.load(sys.stdin)["source"], "tests", "core", "tool_generation"))
from scan_reference import reference_scan
from core.tool_generation.codegen.code_hardening import scan
from core.tool_generation.execution import ToolExecutor, sandbox_support

def per_call(fn, arg, seconds=1.0):
    fn(arg)
    samples = []
    deadline = time.perf_counter() + seconds
    while time.perf_counter() < deadline or len(samples) < 5:
        t = time.perf_counter(); fn(arg); samples.append(time.perf_counter() - t)
    return statistics.median(samples) * 1e6

small = "import json\n\ndef fetch(input: dict) -> dict:\n    items = input.get('items', [])\n" \
        "    total = sum(x.get('n', 0) for x in items)\n    if total > 10:\n        return {'big': True}\n" \
        "    names = [str(x) for x in items]\n    return {'total': total, 'names': names}\n\n"
stdlib = Path(sysconfig.get_paths()["stdlib"])
largest = max((p for p in stdlib.rglob("*.py")), key=lambda p: p.stat().st_size)
big = largest.read_text(encoding="utf-8")
out = {"largest_name": largest.name, "largest_bytes": len(big.encode())}
for label, code in (("small", small), ("largest", big)):
    out[label] = {"scan": per_call(scan, code), "reference": per_call(reference_scan, code),
                  "parse": per_call(ast.parse, code)}

code = "def f(input):\n    return input\n"
def bare(_):
    subprocess.run([sys.executable, "-I", "-c", "pass"], env={}, check=True)
out["bare"] = per_call(bare, None, 3.0) / 1000
for key, mode, bw in (("execute", "sandbox_isolated", False), ("execute_net", "sandbox_net", False),
                      ("execute_bwrap", "sandbox_isolated", True)):
    if bw and not sandbox_support()["bwrap"]:
        continue
    ex = ToolExecutor(mode, bwrap=bw)
    out[key] = per_call(lambda _: ex.execute(code, "f", 1), None, 3.0) / 1000
print(json.dumps(out))
)PY";

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  vt::bench::pin_to_one_core();
  const auto figures = vt::bench::python_baseline(kHostScript, {{"source", VT_SOURCE_DIR}}, std::chrono::minutes(10), VT_PYTHON,
                                                  vt::bench::build_package_env());
  if (!figures) return 0;
  const auto& j = *figures;
  std::printf("\nscan, microseconds per call (one core)      ours   plain-Py  ast.parse  speed-up  vs-parse\n");
  for (const char* label : {"small", "largest"}) {
    const auto& f = j[label];
    double ours = f["scan"], ref = f["reference"], parse = f["parse"];
    std::string name = std::string(label) == "small" ? "10-line tool" : j["largest_name"].get<std::string>() + " (" +
                                                                            std::to_string(j["largest_bytes"].get<long>()) + " B)";
    std::printf("  %-40s %9.1f %10.1f %10.1f %8.2fx %8.2fx\n", name.c_str(), ours, ref, parse, ref / ours, ours / parse);
    vt::bench::result("hardening scan, " + std::string(label) + " source, against a plain-Python scan", ours, ref, "us");
  }
  std::printf("\nexecute of a trivial tool, ms per call (median)\n");
  double bare = j["bare"];
  std::printf("  bare python3.12 -I -c pass            %8.2f\n", bare);
  if (j.contains("execute")) vt::bench::result("sandboxed execute, against bare python3.12 -I", j["execute"].get<double>(), bare, "ms");
  if (j.contains("execute"))
    std::printf("  execute, sandbox_isolated              %8.2f  (+%.2f)\n", j["execute"].get<double>(),
                j["execute"].get<double>() - bare);
  if (j.contains("execute_net"))
    std::printf("  execute, sandbox_net (no socket import)%7.2f  (+%.2f)\n", j["execute_net"].get<double>(),
                j["execute_net"].get<double>() - bare);
  if (j.contains("execute_bwrap"))
    std::printf("  execute, isolated + bubblewrap         %8.2f  (+%.2f)\n", j["execute_bwrap"].get<double>(),
                j["execute_bwrap"].get<double>() - bare);
  return 0;
}
