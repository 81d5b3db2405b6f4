// Swarm checkpoints per second on one core: save (write, then prune a folder
// of 100 files) and list_runs over 100 files, beside the same work in plain
// Python (json.dumps(indent=2, sort_keys=True), write_text, glob, stat,
// json.loads) measured in the same run by the host interpreter as a child
// process pinned to the same core.
// Run by hand: build/bench/swarm_checkpoint_bench [seconds-per-figure]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/ai/flock_checkpoint.hpp"
#include "python_baseline.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Tied to the limit of 100 that appears as a literal in the Python prune and in the store's
// constructor call. With more files than that, pruning would start to delete and the listing check
// in main would no longer fit.
constexpr int kFiles = 100;

// The warm-up passes every index once, so for save all 100 files exist before timing starts. The
// loop runs op at least once and divides by the time really spent, not by the time asked for: at
// 0.3 s per call and a 1 s target it makes 4 calls in 1.2 s and returns 3.33.
double per_second(double seconds, const std::function<void(int)>& op) {
  for (int i = 0; i < kFiles; ++i) op(i);  // warm-up
  long done = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    op(static_cast<int>(done % kFiles));
    ++done;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return static_cast<double>(done) / elapsed;
}

// A swarm run result of three artifacts, as the service saves it.
vt::json::Value payload(int i) {
  vt::json::Value p = vt::json::Value::object();
  // The index makes each run id distinct, and so each file name: i = 7 gives "swarm-100000000007".
  p["run_id"] = "swarm-" + std::to_string(100000000000 + i);
  p["status"] = "completed";
  p["mode"] = "analysis";
  p["summary"] = "Swarm run completed with 3 artifacts; verification=passed";
  p["artifacts"] = vt::json::Value::array();
  for (const char* role : {"requirements", "architecture", "testing"}) {
    p["artifacts"].push_back({{"artifact_id", std::string(role) + ":artifact"},
                              {"role_id", role},
                              {"status", "completed"},
                              {"summary", "Résumé of the findings"},
                              {"content", {{"text", std::string(400, 'x')}}},
                              {"evidence_refs", {"doc:1", "doc:2"}},
                              {"risks", vt::json::Value::array()},
                              {"confidence", 0.75}});
  }
  // The events copy the run id out of p, so it has to be set before this loop.
  p["events"] = vt::json::Value::array();
  for (int e = 0; e < 8; ++e)
    p["events"].push_back({{"event_type", "swarm.task.completed"},
                           {"timestamp", "2026-12-17T22:00:00.123456+00:00"},
                           {"payload", {{"run_id", p["run_id"]}, {"n", e}}}});
  p["merged_output"] = {{"status", "merged"}, {"sections", vt::json::Value::object()}};
  p["verification"] = {{"status", "passed"}, {"mode", "analysis"}, {"artifact_count", 3}};
  return p;
}

// Takes its job as JSON on stdin and prints one object with the two rates. rate follows the same
// scheme as per_second: one pass over the payloads, then calls until the time is up. save is
// measured first because list_runs needs the folder it fills. With 100 distinct ids the prune
// finds nothing to delete, so its cost is the glob, the stat calls and the sort.
constexpr const char* kPythonScript = R"PY(
import glob, json, os, sys, time
job = json.load(sys.stdin)
seconds, payloads, root = job["seconds"], job["payloads"], job["dir"]
cdir = os.path.join(root, "checkpoints")
os.makedirs(cdir, exist_ok=True)

def save(p):
    data = dict(p); data["updated_at"] = time.time()
    text = json.dumps(data, indent=2, sort_keys=True)
    with open(os.path.join(cdir, p["run_id"] + ".json"), "w", encoding="utf-8") as f:
        f.write(text)
    files = sorted(glob.glob(os.path.join(cdir, "*.json")), key=os.path.getmtime, reverse=True)
    for old in files[100:]:
        os.remove(old)

def list_runs():
    rows = []
    for path in glob.glob(os.path.join(cdir, "*.json")):
        with open(path, encoding="utf-8") as f:
            d = json.loads(f.read())
        rows.append({"run_id": str(d.get("run_id") or ""), "status": str(d.get("status") or ""),
                     "mode": str(d.get("mode") or ""), "summary": str(d.get("summary") or ""),
                     "updated_at": float(d.get("updated_at") or os.path.getmtime(path))})
    rows.sort(key=lambda r: r["updated_at"], reverse=True)
    return rows

def rate(op):
    for i in range(len(payloads)): op(i)
    done, start = 0, time.perf_counter()
    while True:
        op(done % len(payloads)); done += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds: return done / elapsed

out = {"save": rate(lambda i: save(payloads[i])), "list_runs": rate(lambda i: list_runs())}
print(json.dumps(out))
)PY";

constexpr int kLabel = 36;

}  // namespace

int main(int argc, char** argv) {
  // An argument that is not a number becomes 0, and each figure then rests on a single timed call
  // after the warm-up.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  // Done before the child starts, since a child process inherits the CPU affinity on Linux.
  vt::bench::pin_to_one_core();
  const fs::path root = fs::temp_directory_path() / ("vt_swarm_ckpt_bench_" + std::to_string(::getpid()));
  fs::remove_all(root);

  nlohmann::json payloads = nlohmann::json::array();
  std::vector<vt::json::Value> ours_payloads;
  for (int i = 0; i < kFiles; ++i) {
    ours_payloads.push_back(payload(i));
    // The store takes vt::json values while the Python job is built with nlohmann::json. Passing
    // the text through dump and parse gives both sides the same content.
    payloads.push_back(nlohmann::json::parse(ours_payloads.back().dump()));
  }
  // The child finishes before our own timing begins, so the two never compete for the core. The
  // time limit leaves room for both figures and their warm-ups: 1 s per figure gives 68 s.
  const auto python = vt::bench::python_baseline(
      kPythonScript, {{"seconds", seconds}, {"payloads", payloads}, {"dir", (root / "python").string()}},
      std::chrono::milliseconds(static_cast<long>(seconds * 1000 * 8 + 60000)));

  // Each side has its own folder under root, so neither lists or prunes the other's files.
  vt::swarm::CheckpointStore store(root / "ours", 100);
  const vt::swarm::Owner owner{"acme", "user-1"};
  std::vector<std::string> ids;
  // The ids are extracted beforehand to keep that lookup out of the timed save.
  for (const auto& p : ours_payloads) ids.push_back(p["run_id"].get<std::string>());
  // Must come before the listing below, which reads the 100 files written here under the same
  // owner.
  const double saves = per_second(seconds, [&](int i) { store.save(ours_payloads[i], ids[i], owner); });
  // Keeps the size of the last listing, so that a store returning too few or too many runs is
  // reported instead of just looking fast or slow. The figures are printed either way.
  std::size_t listed = 0;
  const double lists = per_second(seconds, [&](int) { listed = store.list_runs(owner).size(); });
  if (listed != kFiles) std::fprintf(stderr, "unexpected listing size %zu\n", listed);

  // If the child failed or left out a key, the row gets an empty baseline and our own figure is
  // still printed.
  auto py = [&](const char* key) -> std::optional<double> {
    if (!python || !python->contains(key)) return std::nullopt;
    return (*python)[key].get<double>();
  };
  std::printf("swarm checkpoints, operations per second, one core (%.1f s per figure), %d files\n", seconds, kFiles);
  vt::bench::header(kLabel);
  vt::bench::row(kLabel, "save (write + prune)", saves, py("save"));
  vt::bench::row(kLabel, "list_runs", lists, py("list_runs"));
  fs::remove_all(root);
  return 0;
}
