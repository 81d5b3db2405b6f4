// The deep agent and the swarm, in one run, with scripted models.
//
//   build/bench/deep_swarm_bench [--benchmark_filter=...]
//
// C++ (Google Benchmark):
//   - event recording under load: one append to the ring under its lock,
//     from 1 to 16 threads;
//   - deep-agent checkpoint list and get with 1,000 checkpoints across 10
//     owners: one owner's list (indexed) against the whole store's.
// Python (a child interpreter; PYTHONPATH must hold build/python):
//   - swarm overhead per run with 7 roles and P = 4 and an instant scripted
//     invoker: planning, pool, merge, verify, checkpoint and provenance,
//     beside the invokers' own time (goal: under 5 ms per run);
//   - deep-agent run and resume overhead: DepthAgent against the
//     orchestrator called directly with the same scripted model;
//   - list_runs / get_checkpoint through DepthAgent with 1,000 checkpoints
//     across 10 owners.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/ai/depth_agent.hpp"
#include "taskloom/agents/deep_agent_store.hpp"
#include "vt/subprocess.hpp"

namespace da = vt::taskloom::deep_agent;

namespace {

std::filesystem::path scratch(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("vt_deep_swarm_bench_" + std::to_string(::getpid())) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

vt::depth::EventRing<std::shared_ptr<int>>& shared_ring() {
  static auto* ring = new vt::depth::EventRing<std::shared_ptr<int>>(500);
  return *ring;
}

void BM_EventRecord(benchmark::State& state) {
  auto event = std::make_shared<int>(1);
  auto& ring = shared_ring();
  for (auto _ : state) benchmark::DoNotOptimize(ring.push(event));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventRecord)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

da::CheckpointStore& thousand_checkpoints() {
  static da::CheckpointStore* store = [] {
    auto* s = new da::CheckpointStore(scratch("ckpt") / "checkpoints.duckdb");
    vt::json::Value state{{"run", {{"status", "completed"}}}, {"todos", vt::json::Value::array()}};
    for (int i = 0; i < 1000; ++i) {
      vt::json::Value md{{"org_id", "org" + std::to_string(i % 10)}, {"user_id", "user"}, {"status", "completed"}};
      s->save_checkpoint("run-" + std::to_string(i), state, md);
    }
    return s;
  }();
  return *store;
}

void BM_CheckpointListOneOwner(benchmark::State& state) {
  auto& store = thousand_checkpoints();
  const da::CheckpointOwner owner{"org3", "user"};
  for (auto _ : state) benchmark::DoNotOptimize(store.list_checkpoint_metadata(owner));
  state.counters["rows"] = static_cast<double>(store.list_checkpoint_metadata(owner).size());
}
BENCHMARK(BM_CheckpointListOneOwner);

void BM_CheckpointListWholeStore(benchmark::State& state) {
  auto& store = thousand_checkpoints();
  for (auto _ : state) benchmark::DoNotOptimize(store.list_checkpoint_metadata());
  state.counters["rows"] = static_cast<double>(store.list_checkpoint_metadata().size());
}
BENCHMARK(BM_CheckpointListWholeStore);

void BM_CheckpointGetOwned(benchmark::State& state) {
  auto& store = thousand_checkpoints();
  const da::CheckpointOwner owner{"org3", "user"};
  for (auto _ : state) benchmark::DoNotOptimize(store.load_checkpoint("run-503", owner));
}
BENCHMARK(BM_CheckpointGetOwned);

constexpr const char* kPython = R"py(
import sys, tempfile, time, statistics
from core.config import VTConfig
from core.ai.flock_agent import ZellSwarmExecutionService
from core.ai.skill_agent import SkillAgent
from core.ai.depth_agent import DepthAgent
import core.kgraph.fact_graph_service as fgs
import taskloom.agents
from taskloom.schema import AIMessage

runs = int(sys.argv[1])
cfg = VTConfig(data_dir=tempfile.mkdtemp())
roles = ["requirements", "architecture", "security_compliance", "contract", "codebase_analysis", "testing", "code_review"]
spent = [0.0]
def invoker(**kw):
    t = time.perf_counter()
    out = {"summary": kw["participant"].role_id, "evidence_refs": ["doc:1"], "confidence": 0.7}
    spent[0] += time.perf_counter() - t
    return out
class Graph:
    def record_swarm_run_provenance(self, **kw):
        return {"swarm_run_ref": "r", "merge_ref": "m", "verification_ref": "v"}
fgs.get_fact_graph_service = lambda c: Graph()
svc = ZellSwarmExecutionService(user_id="u", org_id="o", config=cfg, agent_invoker=invoker,
    skill_agents=[SkillAgent(role_id=r, summary=r, system_prompt="", tool_names=("search",)) for r in roles])
opts = {"max_parallelism": 4}
for _ in range(20): svc.run_task("Review the bid", participant_roles=roles, options=opts)
totals = []
for _ in range(runs):
    spent[0] = 0.0
    t = time.perf_counter(); svc.run_task("Review the bid", participant_roles=roles, options=opts)
    totals.append((time.perf_counter() - t - spent[0]) * 1000)
def phase(f, n=runs):
    xs = []
    for _ in range(n):
        t = time.perf_counter(); f(); xs.append((time.perf_counter() - t) * 1000)
    return statistics.median(xs)
from core.ai.zell_swarm_models import SwarmExecutionMode
plan = svc._build_plan(run_id="swarm-000000000000", objective="Review", mode=SwarmExecutionMode.ANALYSIS, participant_roles=roles, options=opts)
arts = svc._execute_plan(plan, cancel_token=None, events=[], options=opts)
merged = svc.arbiter.merge(artifacts=arts, strategy=plan.merge_strategy)
ver = svc.verifier.verify(mode=plan.mode, artifacts=arts, merged_output=merged)
res = svc.run_task("Review", participant_roles=roles, options=opts)
print("swarm_run_ms %.3f" % statistics.median(totals))
print("plan_ms %.3f" % phase(lambda: svc._build_plan(run_id="swarm-000000000000", objective="Review", mode=plan.mode, participant_roles=roles, options=opts)))
print("pool_ms %.3f" % phase(lambda: svc._execute_plan(plan, cancel_token=None, events=[], options=opts)))
print("merge_ms %.3f" % phase(lambda: svc.arbiter.merge(artifacts=arts, strategy=plan.merge_strategy)))
print("verify_ms %.3f" % phase(lambda: svc.verifier.verify(mode=plan.mode, artifacts=arts, merged_output=merged)))
print("checkpoint_ms %.3f" % phase(lambda: svc.checkpoint_store.save(res.to_dict(), org_id="o", user_id="u")))
print("provenance_ms %.3f" % phase(lambda: svc._persist_provenance(plan=plan, result=res)))

class Scripted:
    def invoke(self, messages):
        return AIMessage(content="step done")
agent = DepthAgent(user_id="u", org_id="o", config=cfg, llm=Scripted())
orch = taskloom.agents.DeepAgentOrchestrator(config=cfg.taskloom, llm=Scripted(), checkpoint_store=agent._checkpoint_store)
conf = agent._runtime_config(thread_id=None)
task = "- one\n- two"
agent_ms = phase(lambda: agent.run_task(task), 200)
direct_ms = phase(lambda: orch.chat([{"role": "user", "content": task}], config=conf, additional=True), 200)
run_id = agent.run_task(task).run_id
resume_ms = phase(lambda: agent.resume_run(run_id, force_completed=True), 200)
direct_resume_ms = phase(lambda: orch.resume_run(run_id, config=conf, force_completed=True), 200)
print("deep_run_ms %.3f direct %.3f" % (agent_ms, direct_ms))
print("deep_resume_ms %.3f direct %.3f" % (resume_ms, direct_resume_ms))

cfg2 = VTConfig(data_dir=tempfile.mkdtemp())
cfg2 = cfg2.model_copy(update={"deep_agent": cfg2.deep_agent.model_copy(update={"checkpoint_retention": 0})})
agents = [DepthAgent(user_id="u", org_id="org%d" % i, config=cfg2, llm=Scripted()) for i in range(10)]
store = agents[0]._checkpoint_store
for i in range(1000):
    store.save_checkpoint("run-%d" % i, {"run": {}}, {"org_id": "org%d" % (i % 10), "user_id": "u"})
print("list_runs_ms %.3f (%d rows) whole_store_ms %.3f" % (phase(agents[3].list_runs, 200), len(agents[3].list_runs()),
      phase(store.list_checkpoint_metadata, 200)))
print("get_checkpoint_ms %.3f" % phase(lambda: agents[3].get_checkpoint("run-503"), 200))
)py";

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  vt::subprocess::Options opts;
  opts.timeout = std::chrono::minutes(5);
  auto r = vt::subprocess::run({VT_PYTHON, "-c", kPython, "200"}, opts);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "python part failed (PYTHONPATH must hold build/python): %s\n", r.err.c_str());
    return 1;
  }
  std::printf("\n== from Python, medians (ms) ==\n%s", r.out.c_str());
  std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                              ("vt_deep_swarm_bench_" + std::to_string(::getpid())));
  return 0;
}
