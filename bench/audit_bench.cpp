// Durable audit appends per second (each row written and fsynced before its
// caller is answered), from one thread and from eight threads on one tenant;
// the eight-thread row is the goal of group commit: at least 5x the one.
// The store lives under the temporary directory: TMPDIR=/dev/shm measures
// tmpfs, where an fsync costs nothing and only the hand-offs remain.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/audit/sealed_audit_log.hpp"

namespace {

namespace fs = std::filesystem;

// One store per run, shared by the run's threads; thread 0 makes and removes it.
std::unique_ptr<vt::audit::SealedAuditLog> g_log;
fs::path g_dir;

void setup(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  g_dir = fs::temp_directory_path() / ("vt_audit_bench_" + std::to_string(::getpid()));
  fs::remove_all(g_dir);
  g_log = std::make_unique<vt::audit::SealedAuditLog>(g_dir, std::string("bench chain key"));
}

void teardown(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  g_log.reset();
  fs::remove_all(g_dir);
}

void BM_DurableAppend(benchmark::State& state) {
  vt::audit::AuditEvent event{.tenant = "acme", .scope = "thread", .actor = "role:analyst",
                              .action = "memory.write", .decision = "allow", .resource = "fact:42"};
  event.detail["thread"] = state.thread_index();
  event.detail["reason"] = "policy allows writes to the thread scope";
  for (auto _ : state) {
    if (!g_log->try_append(event.tenant, event.as_dict())) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("durable appends/s (8 threads share fsyncs)");
}
BENCHMARK(BM_DurableAppend)->Setup(setup)->Teardown(teardown)->Threads(1)->UseRealTime();
BENCHMARK(BM_DurableAppend)->Setup(setup)->Teardown(teardown)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
