// Document memory throughput with 10k documents, from one thread and from
// eight: saves (the service's rules, then the framework's durable record
// write) and full listings (every record read and parsed on each call).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "core/memory/paper_recall_service.hpp"
#include "taskloom/agents/memory/document_memory.hpp"

namespace {

namespace fs = std::filesystem;
namespace pr = vt::memory::paper_recall;
namespace docs = vt::taskloom::documents;

// Divides evenly by 8, so the eight-thread save run does 1,250 iterations per thread and still
// stores 10,000 documents.
constexpr int kDocuments = 10000;

// The process id keeps concurrent runs apart, while repeated calls within one process give the
// same path, which lets set-up and teardown name the same directory.
fs::path bench_root(const char* what) {
  return fs::temp_directory_path() / ("vt_docmem_bench_" + std::string(what) + "_" + std::to_string(::getpid()));
}

std::string document_text(int n) {
  std::string text = "Quarterly report " + std::to_string(n) + "\n";
  for (int i = 0; i < 40; ++i) text += "Line " + std::to_string(i) + " of the findings for document " + std::to_string(n) + ".\n";
  return text;
}

// --- save: each run stores kDocuments new documents in total across its threads.
std::unique_ptr<docs::DocumentMemory> g_save_memory;
std::unique_ptr<pr::DocumentShelf> g_save_shelf;
std::atomic<int> g_next{0};

// Each run starts from an empty directory, so records stored by the one-thread run do not weigh on
// the eight-thread run.
void save_setup(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  fs::remove_all(bench_root("save"));
  fs::create_directories(bench_root("save"));
  g_save_shelf = std::make_unique<pr::DocumentShelf>(bench_root("save"), "acme");
  g_save_memory = std::make_unique<docs::DocumentMemory>(bench_root("save"), "acme");
  // Numbering restarts at 0, so each run saves the same set of texts.
  g_next = 0;
}

void save_teardown(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  // Both objects working on the directory are released before it is deleted.
  g_save_memory.reset();
  g_save_shelf.reset();
  fs::remove_all(bench_root("save"));
}

void BM_Save(benchmark::State& state) {
  vt::json::Value metadata = {{"title", "report"}, {"source", "upload"}};
  for (auto _ : state) {
    // The shared counter gives each iteration its own number, so no two threads save the same
    // text.
    int n = g_next.fetch_add(1);
    auto type = pr::normalise_content_type(" Text ");
    auto stamped = pr::stamp_tenant(metadata, g_save_shelf->org_id());
    benchmark::DoNotOptimize(g_save_memory->save_document(document_text(n), *type, stamped));
  }
  // Each thread reports its own count and the library adds them up: 8 times 1,250 gives 10,000.
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("documents saved/s (fsync per record)");
}
BENCHMARK(BM_Save)->Setup(save_setup)->Teardown(save_teardown)->Threads(1)->Iterations(kDocuments)->UseRealTime();
BENCHMARK(BM_Save)->Setup(save_setup)->Teardown(save_teardown)->Threads(8)->Iterations(kDocuments / 8)->UseRealTime();

// --- list: 10k stored records, listed whole on every call.
pr::DocumentShelf& listed_shelf() {
  // The initialiser of a local static runs once and other threads wait for it, so the eight-thread
  // run shares one filled store. The shelf is never deleted; its directory is removed by g_cleanup
  // at exit.
  static pr::DocumentShelf* shelf = [] {
    fs::remove_all(bench_root("list"));
    docs::DocumentMemory memory(bench_root("list"), "acme");
    for (int n = 0; n < kDocuments; ++n)
      memory.save_document(document_text(n), "text", pr::stamp_tenant({{"title", "report"}}, "acme"));
    return new pr::DocumentShelf(bench_root("list"), "acme");
  }();
  return *shelf;
}

void BM_List(benchmark::State& state) {
  // Fetched before the loop, so filling the store is not part of the timing.
  auto& shelf = listed_shelf();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto summaries = shelf.list();
    rows += summaries.size();
    if (summaries.size() != kDocuments) state.SkipWithError("listing is short");
  }
  state.SetItemsProcessed(static_cast<int64_t>(rows));
  state.SetLabel("records summarised/s (10k per listing)");
}
BENCHMARK(BM_List)->Threads(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List)->Threads(8)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

struct Cleanup {
  // Runs after main returns. If no listing ran, the directory does not exist and the call does
  // nothing.
  ~Cleanup() { fs::remove_all(bench_root("list")); }
} g_cleanup;

}  // namespace

BENCHMARK_MAIN();
