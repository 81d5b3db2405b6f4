// The delivery store and environment hydration against plain Python in one
// run. Store figures (memory and file): a put/get/update wave cycle,
// list_waves of 1,000 waves (records decoded), append_requirements of 10,000
// records (records encoded), allocate_plan_id (100 per scope), and two processes racing
// update_wave on one file; the reference runs the same SQL through sqlite3
// and json. Hydration: 1,000 TOML keys into the environment beside tomllib +
// str() + os.environ. The Python child also times the modules as a host
// calls them (core.planning.engagement_store, core.aws.env_hydrator).
//
//   build/bench/engagement_store_bench [seconds-per-figure]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/aws/env_hydrator.hpp"
#include "core/config/toml.hpp"
#include "core/planning/engagement_store.hpp"
#include "python_baseline.hpp"
#include "vt/env.hpp"
#include "vt/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace pl = vt::planning;

// Runs op at least once, even for zero seconds, and looks at the clock only between calls, so a
// slow op overruns the deadline. Dividing by the time really spent keeps the rate right: with an
// op of 0.4 s and a budget of 1 s, three calls take 1.2 s and give 2.5 per second.
template <class F>
double per_second(F&& op, double seconds) {
  long n = 0;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  do {
    op();
    ++n;
  } while (Clock::now() < deadline);
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// Sorted keys match the sort_keys=True of the Python reference, so both sides do the same kind of
// encoding work.
std::string dump(const vt::json::Value& v) {
  vt::json::DumpOptions o;
  o.sort_keys = true;
  return vt::json::dumps(v, o);
}

// Must stay equal to doc() in the Python child, or the two sides would encode records of different
// size. The owner's name holds a non-ASCII letter, so encoding and decoding also meet a character
// outside plain ASCII.
vt::json::Value wave_doc(int i, const std::string& status) {
  return vt::json::Value{{"wave_id", "w" + std::to_string(i)}, {"plan_id", "plan-1"}, {"project_id", "p"},
                         {"status", status}, {"tasks", {"build", "test", "ship"}}, {"owner", "Zoë"}};
}

// Operations per second for each figure. One append operation is a whole batch of 10,000 records,
// and one list operation reads 1,000 waves.
struct Figures {
  double cycle = 0, list = 0, append = 0, alloc = 0;
};

// Takes all four figures for one kind of store; main passes no path for the memory figures and a
// file path for the file figures. The wave cycle has a store of its own, so the many rows it
// leaves behind are gone before the other three are measured.
Figures store_figures(const std::optional<std::string>& path, double seconds) {
  Figures f;
  // Collects a value from the decoded records and allocated ids, so the compiler cannot drop that
  // work as unused.
  long sink = 0;
  {
    pl::EngagementStore s(path);
    int i = 0;
    f.cycle = per_second(
        [&] {
          // A new number on each call gives each cycle a wave id not used before, so put_wave is
          // always an insert and the table grows while the figure is taken.
          const int k = i++;
          s.put_wave("o", "p", "w" + std::to_string(k), "plan-1", "ready", dump(wave_doc(k, "ready")), 1.0);
          auto row = s.get_wave("o", "p", "w" + std::to_string(k));
          sink += vt::json::loads(row->record).size();
          // Passes on the version just read. Nobody else writes to this store, so the
          // compare-and-set finds the version it expects.
          s.update_wave("o", "p", "w" + std::to_string(k), dump(wave_doc(k, "running")), "running", row->version, 2.0);
        },
        seconds);
    s.close();
  }
  // The store is closed first, then its file is deleted, so the next block opens a new database at
  // the same path.
  if (path) std::filesystem::remove(*path);
  {
    pl::EngagementStore s(path);
    // The 1,000 waves are stored before the clock starts, under a project of their own, so
    // list_waves returns exactly these.
    for (int i = 0; i < 1000; ++i)
      s.put_wave("o", "list", "w" + std::to_string(i), "plan-1", "ready", dump(wave_doc(i, "ready")), 1.0);
    // Decoding each record belongs to the operation, because the Python list_waves also returns
    // parsed records.
    f.list = per_second(
        [&] {
          for (const auto& row : s.list_waves("o", "list", std::string("plan-1")))
            sink += vt::json::loads(row.record).size();
        },
        seconds);
    // The records are built once, outside the timing; turning them into text happens inside it, as
    // in the reference, which calls json.dumps during its append.
    std::vector<vt::json::Value> records;
    for (int i = 0; i < 10000; ++i)
      records.push_back(vt::json::Value{{"id", i}, {"text", "Requirement number " + std::to_string(i)}, {"tags", {"a", "b"}}});
    f.append = per_second(
        [&] {
          std::vector<std::string> texts;
          texts.reserve(records.size());
          for (const auto& r : records) texts.push_back(dump(r));
          s.append_intake(pl::IntakeLog::Requirements, "o", "append", texts, 1.0);
        },
        seconds);
    // A new scope every 100 plans: each allocation scans its scope's numbers.
    int n = 0;
    // The integer division changes the scope every 100 calls: calls 0 to 99 use "alloc0" and calls
    // 100 to 199 use "alloc1". Without it the scan would lengthen with each call, and the rate
    // would depend on how long the benchmark runs.
    f.alloc = per_second(
        [&] { sink += static_cast<long>(s.allocate_plan_id("o", "alloc" + std::to_string(n++ / 100), 1.0).size()); },
        seconds);
    s.close();
  }
  if (path) std::filesystem::remove(*path);
  // Makes the value of sink matter to the program's output, which is what keeps the work feeding
  // it alive. At worst it prints one blank.
  if (sink == 42) std::printf(" ");
  return f;
}

// Two processes racing compare-and-set updates of one wave for `seconds`:
// committed updates per second, both together.
double race(const std::string& path, double seconds) {
  {
    // This store lives only in the inner block, so it is destroyed before the fork. Each child
    // opens its own, and no open database is carried across the fork.
    pl::EngagementStore s(path);
    s.put_wave("o", "p", "w", "plan-1", "ready", dump(wave_doc(0, "ready")), 1.0);
  }
  // One pipe per child carries its number of wins back, since the processes share no memory after
  // the fork.
  int fds[2][2];
  pid_t pids[2];
  for (int c = 0; c < 2; ++c) {
    if (pipe(fds[c]) != 0) return 0;
    pids[c] = fork();
    if (pids[c] == 0) {
      pl::EngagementStore s(path);
      long won = 0;
      // The deadline is set after the child has opened its store, so opening does not eat into its
      // racing time.
      const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
      while (Clock::now() < deadline) {
        auto row = s.get_wave("o", "p", "w");
        // The update commits only if the version is still the one read a moment ago. If the other
        // process got in between, the result is false, nothing is counted and the loop reads the
        // wave again.
        if (s.update_wave("o", "p", "w", dump(wave_doc(c, "running")), "running", row->version, 2.0)) ++won;
      }
      (void)!write(fds[c][1], &won, sizeof won);
      // Leaves without running exit handlers or flushing stdio buffers copied from the parent,
      // which would otherwise print the parent's pending output a second time.
      _exit(0);
    }
  }
  long total = 0;
  // The read blocks until the child has written its count, so results are collected before the
  // child is reaped. A count is only a few bytes and fits in the pipe, so the second child can
  // finish while the first is still being waited for.
  for (int c = 0; c < 2; ++c) {
    long won = 0;
    (void)!read(fds[c][0], &won, sizeof won);
    total += won;
    waitpid(pids[c], nullptr, 0);
  }
  std::filesystem::remove(path);
  // Divides by the requested time, not by a measured one: 300 and 200 wins in 2 seconds give 250
  // per second.
  return total / seconds;
}

// Makes 50 sections of 20 keys with 200 values each of string, integer, float, boolean and array.
// For example, section 3, key 7 has n = 67, and 67 % 5 = 2, so the line is "key7 = 67.5"; the
// Python reference stores it as SECTION3_KEY7.
std::string toml_of_1000_keys() {
  std::string doc;
  for (int t = 0; t < 50; ++t) {
    doc += "[section" + std::to_string(t) + "]\n";
    for (int k = 0; k < 20; ++k) {
      const int n = t * 20 + k;
      switch (n % 5) {
        case 0: doc += "key" + std::to_string(k) + " = \"value " + std::to_string(n) + "\"\n"; break;
        case 1: doc += "key" + std::to_string(k) + " = " + std::to_string(n) + "\n"; break;
        case 2: doc += "key" + std::to_string(k) + " = " + std::to_string(n) + ".5\n"; break;
        case 3: doc += "key" + std::to_string(k) + " = true\n"; break;
        default: doc += "key" + std::to_string(k) + " = [1, \"two\", 3.0]\n"; break;
      }
    }
  }
  return doc;
}

// Ref runs the SQL directly and Mod calls the real module; both offer the same methods, so
// figures() and race() work with either. Result keys are label, kind and figure joined by
// underscores, such as "ref_memory_cycle", and main looks them up by these names. In a race a
// version conflict raises an exception, which counts as a lost round. The table definitions and
// records have to follow the C++ side for the ratios to mean anything.
const char* kPython = R"PY(
import json, multiprocessing, os, sqlite3, sys, time, tomllib
job = json.load(sys.stdin)
secs, tmp = job["seconds"], job["tmp"]

def rate(fn):
    n, t0 = 0, time.perf_counter()
    while True:
        fn(); n += 1
        if time.perf_counter() - t0 >= secs:
            return n / (time.perf_counter() - t0)

SCHEMA = ["CREATE TABLE IF NOT EXISTS delivery_waves (org_id TEXT NOT NULL, project_id TEXT NOT NULL, wave_id TEXT NOT NULL, plan_id TEXT NOT NULL, status TEXT NOT NULL, version INTEGER NOT NULL, record TEXT NOT NULL, created_at REAL NOT NULL, updated_at REAL NOT NULL, PRIMARY KEY (org_id, project_id, wave_id))",
          "CREATE INDEX IF NOT EXISTS idx_delivery_waves_plan ON delivery_waves (org_id, project_id, plan_id)",
          "CREATE TABLE IF NOT EXISTS delivery_requirements (id INTEGER PRIMARY KEY AUTOINCREMENT, org_id TEXT NOT NULL, project_id TEXT NOT NULL, record TEXT NOT NULL, created_at REAL NOT NULL)",
          "CREATE TABLE IF NOT EXISTS delivery_plans (org_id TEXT NOT NULL, project_id TEXT NOT NULL, plan_id TEXT NOT NULL, seq INTEGER NOT NULL, record TEXT NOT NULL, created_at REAL NOT NULL, updated_at REAL NOT NULL, PRIMARY KEY (org_id, project_id, plan_id))"]

class Ref:
    """The store's SQL through sqlite3 and json, one RLock, BEGIN IMMEDIATE."""
    def __init__(self, path):
        import threading
        self.c = sqlite3.connect(path, timeout=30.0, check_same_thread=False, isolation_level=None)
        self.c.row_factory = sqlite3.Row
        self.lock = threading.RLock()
        if path != ":memory:":
            self.c.execute("PRAGMA journal_mode=WAL")
        self.c.execute("PRAGMA busy_timeout=30000")
        for s in SCHEMA:
            self.c.execute(s)
    def write(self, fn):
        with self.lock:
            self.c.execute("BEGIN IMMEDIATE")
            try:
                r = fn(self.c)
            except BaseException:
                self.c.execute("ROLLBACK"); raise
            self.c.execute("COMMIT")
            return r
    def put_wave(self, org, project, rec):
        doc = dict(rec); now = time.time()
        self.write(lambda c: c.execute("INSERT INTO delivery_waves (org_id, project_id, wave_id, plan_id, status, version, record, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 1, ?, ?, ?)",
                                       (org, project, doc["wave_id"], doc["plan_id"], doc["status"], json.dumps(doc, sort_keys=True, default=str), now, now)))
    def get_wave(self, org, project, wid):
        with self.lock:
            row = self.c.execute("SELECT record, status, version FROM delivery_waves WHERE org_id = ? AND project_id = ? AND wave_id = ?", (org, project, wid)).fetchone()
        w = json.loads(row["record"]); w["version"] = int(row["version"]); w["status"] = str(row["status"]); return w
    def update_wave(self, org, project, wid, rec, expected):
        doc = dict(rec); doc.pop("version", None); now = time.time()
        def body(c):
            cur = c.execute("UPDATE delivery_waves SET record = ?, status = ?, version = ?, updated_at = ? WHERE org_id = ? AND project_id = ? AND wave_id = ? AND version = ?",
                            (json.dumps(doc, sort_keys=True, default=str), doc["status"], expected + 1, now, org, project, wid, expected))
            if cur.rowcount != 1:
                raise KeyError("conflict")
        self.write(body)
    def list_waves(self, org, project, plan):
        with self.lock:
            rows = self.c.execute("SELECT record, status, version FROM delivery_waves WHERE org_id = ? AND project_id = ? AND plan_id = ? ORDER BY wave_id", (org, project, plan)).fetchall()
        return [json.loads(r["record"]) for r in rows]
    def append(self, org, project, records):
        now = time.time()
        self.write(lambda c: c.executemany("INSERT INTO delivery_requirements (org_id, project_id, record, created_at) VALUES (?, ?, ?, ?)",
                                           [(org, project, json.dumps(dict(r), sort_keys=True, default=str), now) for r in records]))
    def allocate(self, org, project):
        now = time.time()
        def body(c):
            seq = c.execute("SELECT COALESCE(MAX(seq), 0) AS seq FROM delivery_plans WHERE org_id = ? AND project_id = ?", (org, project)).fetchone()["seq"] + 1
            pid = "plan-%d" % seq
            c.execute("INSERT INTO delivery_plans (org_id, project_id, plan_id, seq, record, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                      (org, project, pid, seq, json.dumps({"plan_id": pid, "project_id": project, "status": "planning"}, sort_keys=True), now, now))
            return pid
        return self.write(body)

class Mod:
    """The module as a host calls it."""
    def __init__(self, path):
        from core.planning import engagement_store as es
        self.s = es.EngagementStore(path)
    def put_wave(self, org, project, rec): self.s.put_wave(org, project, rec)
    def get_wave(self, org, project, wid): return self.s.get_wave(org, project, wid)
    def update_wave(self, org, project, wid, rec, expected): self.s.update_wave(org, project, wid, rec, expected_version=expected)
    def list_waves(self, org, project, plan): return self.s.list_waves(org, project, plan)
    def append(self, org, project, records): self.s.append_requirements(org, project, records)
    def allocate(self, org, project): return self.s.allocate_plan_id(org, project)

def doc(i, status):
    return {"wave_id": "w%d" % i, "plan_id": "plan-1", "project_id": "p", "status": status, "tasks": ["build", "test", "ship"], "owner": "Zoë"}

def figures(cls, path):
    out = {}
    s = cls(path); i = [0]
    def cycle():
        k = i[0]; i[0] += 1
        s.put_wave("o", "p", doc(k, "ready"))
        w = s.get_wave("o", "p", "w%d" % k)
        s.update_wave("o", "p", "w%d" % k, doc(k, "running"), w["version"])
    out["cycle"] = rate(cycle)
    for k in range(1000):
        s.put_wave("o", "list", doc(k, "ready"))
    out["list"] = rate(lambda: s.list_waves("o", "list", "plan-1"))
    recs = [{"id": k, "text": "Requirement number %d" % k, "tags": ["a", "b"]} for k in range(10000)]
    out["append"] = rate(lambda: s.append("o", "append", recs))
    n = [0]
    def alloc():
        s.allocate("o", "alloc%d" % (n[0] // 100)); n[0] += 1
    out["alloc"] = rate(alloc)
    return out

def fresh(name):
    p = os.path.join(tmp, name)
    for suffix in ("", "-wal", "-shm"):
        try: os.remove(p + suffix)
        except FileNotFoundError: pass
    return p

def racer(cls, path, q):
    s = cls(path); won = 0; t0 = time.perf_counter()
    while time.perf_counter() - t0 < secs:
        w = s.get_wave("o", "p", "w")
        try:
            s.update_wave("o", "p", "w", dict(w, status="running"), w["version"]); won += 1
        except Exception:
            pass
    q.put(won)

def race(cls, name):
    path = fresh(name)
    cls(path).put_wave("o", "p", doc(0, "ready") | {"wave_id": "w"})
    q = multiprocessing.Queue()
    ps = [multiprocessing.Process(target=racer, args=(cls, path, q)) for _ in range(2)]
    for p in ps: p.start()
    total = q.get() + q.get()
    for p in ps: p.join()
    return total / secs

def hydrate_ref(text):
    doc = tomllib.loads(text); applied = {}
    def flat(prefix, obj):
        for k, v in obj.items():
            j = prefix + k
            if isinstance(v, dict):
                flat(j + "_", v); continue
            name = j.upper(); val = v if isinstance(v, str) else str(v)
            os.environ[name] = val; applied[name] = val
    flat("", doc)
    return applied

out = {}
for label, cls in (("ref", Ref), ("mod", Mod)):
    for kind, path in (("memory", ":memory:"), ("file", None)):
        for k, v in figures(cls, path or fresh(label + ".db")).items():
            out["%s_%s_%s" % (label, kind, k)] = v
    out[label + "_race"] = race(cls, label + "-race.db")
toml_path = os.path.join(tmp, "hydrate.toml")
with open(toml_path, "w") as f:
    f.write(job["toml"])
out["ref_hydrate"] = rate(lambda: hydrate_ref(open(toml_path, "rb").read().decode()))
from core.aws import env_hydrator
out["mod_hydrate"] = rate(lambda: env_hydrator.load_env_from_toml(toml_path, overwrite=True))
print(json.dumps(out))
)PY";

}  // namespace

int main(int argc, char** argv) {
  // The optional argument sets the time spent on each figure, not on the whole run. std::stod
  // throws if the text does not start with a number.
  const double seconds = argc > 1 ? std::stod(argv[1]) : 1.0;
  vt::bench::pin_to_one_core();
  // The process id keeps simultaneous runs from sharing databases. The Python child works in the
  // same directory under other file names.
  const std::string tmp = (std::filesystem::temp_directory_path() / ("vt-store-bench-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(tmp);

  const Figures memory = store_figures(std::nullopt, seconds);
  const Figures file = store_figures(tmp + "/cpp.db", seconds);
  const double raced = race(tmp + "/cpp-race.db", seconds);

  const std::string toml = toml_of_1000_keys();
  // One operation is the full path of parsing, flattening and setting 1,000 variables. The text is
  // already in memory here, while the Python side reads it from a file on each call. The variables
  // stay set in this process afterwards.
  const double hydrate = per_second(
      [&] {
        for (const auto& [name, value] : vt::aws_env::flatten(vt::config::parse_toml(toml, "bench.toml")))
          vt::env::set(name, value);
      },
      seconds);

  // The TOML text travels with the job, so both sides parse the same document and the generator
  // exists only once.
  nlohmann::json job = {{"seconds", seconds}, {"tmp", tmp}, {"toml", toml}};
  // The limit of 15 minutes covers the whole child. It takes 20 timed figures: four for each of
  // two classes on two kinds of store, two races and two hydrations. At about 45 seconds per
  // figure these alone would use up the limit.
  auto py = vt::bench::python_baseline(kPython, job, std::chrono::milliseconds(900000));
  // Gives no value when the child produced no result or lacks the key, so the tables can still be
  // printed without a reference.
  auto get = [&](const std::string& k) -> std::optional<double> {
    if (!py || !py->contains(k)) return std::nullopt;
    return (*py)[k].get<double>();
  };
  std::printf("operations per second (one core); ratio = ours / Python's sqlite3 + json reference\n");
  vt::bench::header(52);
  // The key holds only the kind and the figure. The prefix "ref_" or "mod_" is added at lookup, so
  // one list of rows serves both tables.
  struct Row {
    const char* label;
    const char* key;
    double ours;
  };
  const Row rows[] = {
      {"memory: put/get/update wave cycle", "memory_cycle", memory.cycle},
      {"memory: list_waves of 1,000", "memory_list", memory.list},
      {"memory: append_requirements of 10,000", "memory_append", memory.append},
      {"memory: allocate_plan_id", "memory_alloc", memory.alloc},
      {"file: put/get/update wave cycle", "file_cycle", file.cycle},
      {"file: list_waves of 1,000", "file_list", file.list},
      {"file: append_requirements of 10,000", "file_append", file.append},
      {"file: allocate_plan_id", "file_alloc", file.alloc},
  };
  // Our C++ rate beside the reference for the same operation on the same kind of store.
  for (const auto& r : rows) vt::bench::row(52, r.label, r.ours, get(std::string("ref_") + r.key));
  vt::bench::row(52, "file: two processes racing update_wave (wins/s)", raced, get("ref_race"));
  vt::bench::row(52, "hydrate 1,000 TOML keys (C environment)", hydrate, get("ref_hydrate"));
  std::printf("\nthe modules as a host calls them, beside the same reference\n");
  vt::bench::section("module from Python");
  vt::bench::header(52);
  // Here the first column also comes from the Python child: the module's rate as called from
  // Python. A missing figure appears as 0, because this column needs a number.
  for (const auto& r : rows) vt::bench::row(52, r.label, get(std::string("mod_") + r.key).value_or(0), get(std::string("ref_") + r.key));
  vt::bench::row(52, "file: two processes racing update_wave (wins/s)", get("mod_race").value_or(0), get("ref_race"));
  vt::bench::row(52, "hydrate 1,000 TOML keys (os.environ)", get("mod_hydrate").value_or(0), get("ref_hydrate"));
  // Done last, since the child keeps its databases and its TOML file in this directory.
  std::filesystem::remove_all(tmp);
  return 0;
}
