// Voice profile store: replaying a 100k-line log of 10k profiles, and listing
// one tenant's profiles newest first, each beside the same work in Python
// (json.loads of every line into a dict; a filter and sort over dicts).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "python_baseline.hpp"
#include "core/voice/voiceprints.hpp"
#include "vt/fileio.hpp"
#include "vt/log.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Later lines replace earlier ones with the same profile_id, so the dict ends with one record per
// profile. Replay is the best of 3 passes and listing the best of 20, the same counts as in main.
const char* kPython = R"PY(
import json, sys, time
job = json.load(sys.stdin)
path = job["path"]
best_replay = best_list = 1e9
for _ in range(3):
    t = time.perf_counter()
    profiles = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line:
                rec = json.loads(line)
                profiles[rec["profile_id"]] = rec
    best_replay = min(best_replay, time.perf_counter() - t)
values = list(profiles.values())
for _ in range(20):
    t = time.perf_counter()
    out = [p for p in values if p["org_id"] == "org3" and p["owner_user_id"] == "u3"]
    out.sort(key=lambda p: (p.get("created_at") or "", p["profile_id"]), reverse=True)
    best_list = min(best_list, time.perf_counter() - t)
print(json.dumps({"replay_ms": best_replay * 1e3, "list_us": best_list * 1e6, "n": len(profiles)}))
)PY";

// Keeps fractions of a millisecond, which the listing figure needs when it is multiplied by 1000
// to get microseconds.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main() {
  vt::bench::pin_to_one_core();
  // Log records are dropped so that messages do not mix with the printed results.
  vt::log::set_sink([](const vt::log::Record&) {});
  // The process id keeps simultaneous runs out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("voiceprint_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path log = dir / "profiles.jsonl";
  {
    std::string text;
    vt::voice::VoiceprintStore seed(dir / "seed.jsonl");
    // One create and nine samples make ten log lines per profile, 100k in all. User and org both
    // use i % 10, so org3 with u3 matches i = 3, 13, 23 and so on: 1000 profiles.
    for (int i = 0; i < 10000; ++i) {
      auto p = seed.create("u" + std::to_string(i % 10), "org" + std::to_string(i % 10), "Voice " + std::to_string(i),
                           true, "xtts_local");
      std::string id = (*p)["profile_id"].get<std::string>();
      for (int k = 0; k < 9; ++k) {
        vt::json::Value sample = {{"sample_id", "s_" + std::to_string(k)},
                                  {"prompt_id", "p1"},
                                  {"filename", "org/" + id + "/s.wav"},
                                  {"content_type", "audio/wav"},
                                  {"byte_size", 1000}};
        seed.add_sample(id, sample);
      }
    }
    fs::rename(dir / "seed.jsonl", log);
  }
  double replay = 1e18;
  std::size_t n = 0;
  for (int i = 0; i < 3; ++i) {
    auto t = Clock::now();
    vt::voice::VoiceprintStore store(log);
    // The clock is read before list() is called, so counting the profiles is not part of the
    // replay time.
    replay = std::min(replay, ms_since(t));
    n = store.list(std::nullopt, std::nullopt).size();
  }
  // One store serves all 20 listings, which keeps the replay out of their timing.
  vt::voice::VoiceprintStore store(log);
  double list_us = 1e18;
  std::size_t hits = 0;
  for (int i = 0; i < 20; ++i) {
    auto t = Clock::now();
    auto out = store.list(std::string("org3"), std::string("u3"));
    list_us = std::min(list_us, ms_since(t) * 1000.0);
    hits = out.size();
  }
  // The child reads the same log file, so it must finish before the directory is removed.
  auto py = vt::bench::python_baseline(kPython, {{"path", log.string()}}, std::chrono::minutes(5));
  std::printf("%zu profiles, 100k lines; listing keeps %zu\n", n, hits);
  vt::bench::header(34);
  // Rows are rates (higher is better): replays per minute, listings per second.
  vt::bench::row(34, "replay 100k lines (per minute)", 60000.0 / replay,
                 py ? std::optional<double>(60000.0 / (*py)["replay_ms"].get<double>()) : std::nullopt);
  // Turning times into rates makes larger better: 250 us per listing becomes 4000 per second.
  vt::bench::row(34, "list one tenant of 10k (per s)", 1e6 / list_us,
                 py ? std::optional<double>(1e6 / (*py)["list_us"].get<double>()) : std::nullopt);
  fs::remove_all(dir);
  return 0;
}
