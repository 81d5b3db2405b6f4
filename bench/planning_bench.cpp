// Delivery planning and the deck planner against plain CPython 3.12, in one
// run, one core:
//
//   build/bench/planning_bench [scale=1.0]
//
// Through the Python modules, records in and out, against the same
// algorithm written in Python (a Python child of this build):
//   - schedule and impact_scenario, 100k tasks / 300k edges, vs Kahn with
//     heapq (and the ready list sorted per pick, at 10k, for reference);
//   - plan_execution, 1k items over 200 repositories with repository
//     dependencies, vs the pass-by-pass rescan; then the module at 100k;
//   - check_capacity on 1M tasks; FlowStateStore.mark on a 10k-task
//     workflow (files in RAM: /dev/shm when there is one) vs read, change,
//     json.dumps and an fsynced rename; DeckPlanner.plan with a 1 MB brief
//     vs Python with re.
// In-process C++ (no Python): schedule at 100k and 1M tasks, and the
// refusal of a 100k-task cycle.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "python_baseline.hpp"
#include "core/planning/lane_scheduler.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace pl = vt::planning;

// Uses the steady clock, so a change of the system time during a run cannot distort a figure.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Keeps the fastest run, because interference from the rest of the system only ever adds time. The
// huge starting value makes the first run replace it; with zero runs it would be returned as it
// is. Whatever f creates and destroys is part of the time.
template <class F>
double best_of(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    f();
    best = std::min(best, seconds_since(t));
  }
  return best;
}

// Task i waits on up to three of the thousand tasks before it.
std::vector<pl::PlanTaskData> make_tasks(std::size_t n, bool cycle) {
  // The fixed seed gives the same graph on every run. The raw engine output is reduced with the
  // remainder operator instead of a standard distribution, because the standard fixes the engine's
  // sequence but leaves the distributions' results to each library.
  std::mt19937_64 rng(7);
  std::vector<pl::PlanTaskData> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].task_id = "t" + std::to_string(i);
    // Durations run from 0.5 to 5.375 days in steps of an eighth. Such values are exact in binary,
    // so adding them up along a path brings in no rounding error at these sizes.
    out[i].duration_days = 0.5 + static_cast<double>(rng() % 40) / 8.0;
    if (cycle) {
      // Each task waits on the one before it and task 0 waits on the last, closing a single ring
      // through all tasks; with n = 4, task 0 gets (0 + 4 - 1) % 4 = 3. Adding n first keeps the
      // unsigned subtraction from wrapping at i = 0. No task is free to start, so no order exists
      // even for a part of the graph.
      out[i].predecessors.push_back("t" + std::to_string((i + n - 1) % n));
      continue;
    }
    // Task 0 gets no predecessor. Without the i > 0 test the remainder below would divide by zero,
    // since i - lo would be 0.
    for (int k = 0; k < 3 && i > 0; ++k) {
      // Predecessors come from the window just before the task: i = 2500 picks from 1500 to 2499,
      // and i = 5 from 0 to 4. They always have a smaller index, which is what keeps this graph
      // free of cycles. The three picks are independent, so a task may name the same predecessor
      // twice, and the scheduler has to cope with the duplicate edge.
      const std::size_t lo = i > 1000 ? i - 1000 : 0;
      out[i].predecessors.push_back("t" + std::to_string(lo + rng() % (i - lo)));
    }
  }
  return out;
}

// Reads the scale as JSON from stdin and prints one JSON object, with times in seconds under the
// keys main looks up. Both Python schedulers pick the ready task that comes first in the input:
// the heap holds input positions, the other variant sorts by them. A duplicate edge is counted
// once per mention both when the in-degree is raised and when it is lowered, so it cancels out.
// Plan waves and deck slides are compared with the Python result before they are timed; a mismatch
// ends the child without figures.
const char* kPython = R"PY(
import heapq, json, os, random, re, sys, tempfile, time
from core.planning.lane_scheduler import PlanTask, schedule, impact_scenario, check_capacity
from core.planning.engagement_planner import EngagementPlanner, RepositoryTopology, WorkItem
from core.planning.flow_state_store import FlowStateStore, TaskStatus
from core.presentation.deck_planner import DeckPlanner
from core.presentation.models import PresentationRequest, PresentationDeckType

scale = float(json.load(sys.stdin)["scale"])
out = {}

def best(fn, runs=3):
    b = 1e300
    for _ in range(runs):
        t = time.perf_counter(); fn(); b = min(b, time.perf_counter() - t)
    return b

def tasks(n):
    rng = random.Random(7)
    ts = []
    for i in range(n):
        preds = []
        if i:
            lo = max(0, i - 1000)
            preds = [f"t{lo + rng.randrange(i - lo)}" for _ in range(3)]
        ts.append(PlanTask(f"t{i}", 0.5 + rng.randrange(40) / 8, resource_pool=f"pool{i % 50}",
                           demand=(i % 7) / 2, predecessors=tuple(preds)))
    return ts

def py_schedule(tasks, resolved=None, sort_per_pick=False):
    resolved = set(resolved or ())
    ids = [t.task_id for t in tasks]
    by_id = {t.task_id: t for t in tasks}
    pos = {}
    for i, tid in enumerate(ids):
        pos.setdefault(tid, i)
    indeg = {tid: 0 for tid in ids}
    succ = {tid: [] for tid in ids}
    for t in tasks:
        for p in t.predecessors:
            if p not in by_id:
                raise RuntimeError(f"task {t.task_id} references unknown predecessor {p}")
            indeg[t.task_id] += 1
            succ[p].append(t.task_id)
    order = []
    if sort_per_pick:
        ready = [tid for tid in ids if indeg[tid] == 0]
        while ready:
            ready.sort(key=lambda x: pos[x])
            n = ready.pop(0)
            order.append(n)
            for s in succ[n]:
                indeg[s] -= 1
                if indeg[s] == 0:
                    ready.append(s)
    else:
        heap = [pos[tid] for tid in ids if indeg[tid] == 0]
        heapq.heapify(heap)
        while heap:
            n = ids[heapq.heappop(heap)]
            order.append(n)
            for s in succ[n]:
                indeg[s] -= 1
                if indeg[s] == 0:
                    heapq.heappush(heap, pos[s])
    if len(order) != len(ids):
        raise RuntimeError("internal dependencies contain a cycle")
    es, ef = {}, {}
    for tid in order:
        t = by_id[tid]
        es[tid] = max((ef[p] for p in t.predecessors), default=0.0)
        ef[tid] = es[tid] + t.duration_days
    finish = max(ef.values(), default=0.0)
    lf, ls = {}, {}
    for tid in reversed(order):
        lf[tid] = min((ls[s] for s in succ[tid]), default=finish)
        ls[tid] = lf[tid] - by_id[tid].duration_days
    result = {}
    for tid in order:
        t = by_id[tid]
        total = ls[tid] - es[tid]
        free = min((es[s] for s in succ[tid]), default=finish) - ef[tid]
        waiting = any(m not in resolved for m in t.external_waits)
        result[tid] = (tid, es[tid], ef[tid], ls[tid], lf[tid], total, free, abs(total) < 1e-9,
                       es[tid] == 0.0 and not waiting, waiting)
    return result, finish, [tid for tid in order if result[tid][7]]

def py_scenario(tasks, delays):
    base = py_schedule(tasks)
    adjusted = [PlanTask(t.task_id, t.duration_days + delays.get(t.task_id, 0.0), t.resource_pool, t.demand,
                         t.predecessors, t.external_waits) for t in tasks]
    scen = py_schedule(adjusted)
    return base[1], scen[1], scen[1] - base[1], base[2] != scen[2]

def py_capacity(tasks, caps, wip):
    demand, counts = {}, {}
    for t in tasks:
        if t.resource_pool is None:
            continue
        demand[t.resource_pool] = demand.get(t.resource_pool, 0.0) + t.demand
        counts[t.resource_pool] = counts.get(t.resource_pool, 0) + 1
    out = []
    for pool in sorted(demand):
        cap = caps.get(pool, 0.0)
        if demand[pool] > cap:
            out.append((pool, demand[pool], cap))
        elif wip is not None and counts[pool] > wip:
            out.append((pool, float(counts[pool]), float(wip)))
    return out

n = int(100_000 * scale)
big = tasks(n)
out["schedule_module"] = best(lambda: schedule(big))
out["schedule_heapq"] = best(lambda: py_schedule(big), runs=2)
small = tasks(int(10_000 * scale))
out["schedule_module_10k"] = best(lambda: schedule(small))
out["schedule_sorted_10k"] = best(lambda: py_schedule(small, sort_per_pick=True), runs=1)
delays = {f"t{i}": 1.5 for i in range(0, n, 97)}
out["scenario_module"] = best(lambda: impact_scenario(big, delays=delays))
out["scenario_heapq"] = best(lambda: py_scenario(big, delays), runs=1)

million = [PlanTask(f"t{i}", resource_pool=(f"pool{i % 50}" if i % 5 else None), demand=(i % 7) / 2)
           for i in range(int(1_000_000 * scale))]
caps = {f"pool{k}": 1000.0 * k for k in range(50)}
out["capacity_module"] = best(lambda: check_capacity(million, caps, wip_limit=15000))
out["capacity_python"] = best(lambda: py_capacity(million, caps, 15000))
del million

def plan_inputs(items, repos=200, per_layer=20):
    rs = []
    for r in range(repos):
        layer = r // per_layer
        deps = [f"r{(layer - 1) * per_layer + (r * 7 + k) % per_layer}" for k in range(2)] if layer else []
        rs.append(RepositoryTopology(f"r{r}", depends_on=deps))
    rng = random.Random(3)
    ws = []
    for i in range(items):
        repo = i % repos
        ws.append(WorkItem(f"w{i}", "t", f"r{repo}", depends_on=(["outside"] if i % 11 == 0 else [])))
    rng.shuffle(ws)
    return rs, ws

def py_plan(plan_id, repositories, work_items):
    repo_deps = {}
    for r in repositories:
        repo_deps[r.repo_id] = set(r.depends_on)
    items = {w.item_id: w for w in work_items}
    remaining, completed, waves, number = set(items), set(), [], 1
    while remaining:
        ready, blocked = [], {}
        for iid in sorted(remaining):
            item = items[iid]
            deps = set(item.depends_on)
            for r in repo_deps.get(item.repo_id, ()):
                deps.update(w.item_id for w in work_items if w.repo_id == r)
            unmet = sorted(d for d in deps if d in remaining and d not in completed)
            if unmet:
                blocked[iid] = unmet
            else:
                ready.append(item)
        if not ready:
            raise ValueError("stall")
        waves.append((f"{plan_id}:wave-{number}", ready))
        for w in ready:
            completed.add(w.item_id)
            remaining.discard(w.item_id)
        number += 1
    return waves

planner = EngagementPlanner(config=object())
r1, w1 = plan_inputs(1000)
p_mod = planner.plan_execution(plan_id="P", project_id="p", repositories=r1, work_items=w1)
p_py = py_plan("P", r1, w1)
assert [[i.item_id for i in w.work_items] for w in p_mod.waves] == [[i.item_id for i in w] for _, w in p_py]
out["plan_waves_1k"] = len(p_mod.waves)
out["plan_module_1k"] = best(lambda: planner.plan_execution(plan_id="P", project_id="p", repositories=r1,
                                                             work_items=w1))
out["plan_python_1k"] = best(lambda: py_plan("P", r1, w1), runs=1)
r2, w2 = plan_inputs(int(100_000 * scale))
out["plan_module_100k"] = best(lambda: planner.plan_execution(plan_id="P", project_id="p", repositories=r2,
                                                               work_items=w2))

base = "/dev/shm" if os.path.isdir("/dev/shm") else None
with tempfile.TemporaryDirectory(dir=base) as d:
    store = FlowStateStore(d)
    store.create("wf", "plan", {"0": [f"task-{i}" for i in range(10_000)]})
    state = [0]
    def mark():
        state[0] += 1
        store.mark("wf", "0", f"task-{state[0] % 10_000}", TaskStatus.RUNNING)
    out["mark_module"] = best(lambda: [mark() for _ in range(20)]) / 20
    path = os.path.join(d, "wf.json")
    def py_mark():
        state[0] += 1
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        doc["waves"]["0"][f"task-{state[0] % 10_000}"] = "failed"
        if doc["status"] == "running" and all(s == "completed" for w in doc["waves"].values() for s in w.values()):
            doc["status"] = "completed"
        doc["updated_ts"] = "2026-01-01T00:00:00+00:00"
        fd, tmp = tempfile.mkstemp(dir=d)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(json.dumps(doc))
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
        dfd = os.open(d, os.O_RDONLY)
        os.fsync(dfd)
        os.close(dfd)
    out["mark_python"] = best(lambda: [py_mark() for _ in range(20)]) / 20

INSTRUCTION_RE = re.compile(
    r"^\s*(?:(?:generate|create|make|build|produce|write)\b.*\b(?:slide|page|presentation|deck)\b"
    r"|(?:\d+)\s*(?:slide|page|sheet)s?|(?:target(?:ing)?|for)\s+(?:a\s+)?(?:mixed|technical|executive)\s+audience)",
    re.IGNORECASE)
TARGET_RE = re.compile(r"(\d+)\s*(?:slide|page|sheet)s?", re.IGNORECASE)
FILLERS = ["Additional detail to be provided by the project team.",
           "Further analysis is recommended for this area.",
           "This topic will be expanded in subsequent reviews.", "Stakeholder input is requested for this section.",
           "Content pending final review and approval.", "Data collection in progress for this topic.",
           "Cross-team coordination needed for this item.", "To be refined based on implementation findings."]
TITLES = [("Delivery Summary", "Current implementation and execution status"),
          ("Completed Work", "Achievements in this delivery cycle"), ("Risks And Open Work", "Items requiring attention"),
          ("Quality And Verification", "Test coverage and quality gates"),
          ("Dependencies And Blockers", "External and internal blockers"),
          ("Team And Capacity", "Resource allocation and constraints"),
          ("Metrics And Trends", "Delivery velocity and trend indicators"),
          ("Next Actions", "Immediate priorities for the next cycle")]
from core.presentation.models import SlideSpec
def py_deck(req):
    """The delivery-status outline, as the reference planner builds it."""
    bullets = [b.strip() for b in req.bullets if b.strip()]
    if req.content_brief and req.content_brief.strip():
        for line in req.content_brief.splitlines():
            line = line.strip("-*\u2022 \t")
            if line and not INSTRUCTION_RE.match(line):
                bullets.append(line)
    bullets = list(dict.fromkeys(bullets))
    meta = req.metadata.get("target_slides")
    m = TARGET_RE.search(req.content_brief)
    target = max(3, int(m.group(1))) if m else None
    slots = max(target - 2, 1) if target else None
    if slots:
        padded = list(bullets)
        while len(padded) < slots:
            padded.append(FILLERS[len(padded) % 8])
        groups = [[] for _ in range(slots)]
        for i, b in enumerate(padded):
            groups[i % slots].append(b)
        groups = [g for g in groups if g]
    else:
        groups = [bullets[i:i + 6] for i in range(0, len(bullets), 6)]
    slides = [SlideSpec(slide_type="title", title=req.title, subtitle="Delivery Status",
                        notes=["deck_type=delivery_status", "audience=mixed"])]
    for k, g in enumerate(groups, 1):
        title, sub = TITLES[k - 1] if k <= 8 else (f"Status ({k})", "")
        slides.append(SlideSpec(slide_type="bullet_list", title=title, subtitle=sub, bullets=g))
    slides.append(SlideSpec(slide_type="closing", title="Next Steps", subtitle="Questions & Discussion",
                            bullets=["Review the generated deck for audience fit and content density.",
                                     "Regenerate with revised scope, theme, or source material if needed."]))
    return slides

words = ["platform", "delivery", "risk", "the", "and", "Generate", "deck", "for", "audience", "review"]
rng = random.Random(5)
lines = []
size = 0
while size < 1_000_000:
    line = rng.choice(["- ", "* ", "\u2022 ", ""]) + " ".join(rng.choice(words) for _ in range(rng.randint(3, 14)))
    lines.append(line)
    size += len(line) + 1
req = PresentationRequest(title="Big brief", deck_type=PresentationDeckType.DELIVERY_STATUS,
                          content_brief="\n".join(lines) + "\nPlease cover it in 12 slides")
planner = DeckPlanner()
assert [x.as_dict() for x in planner.plan(req)] == [x.as_dict() for x in py_deck(req)]
out["deck_module"] = best(lambda: planner.plan(req))
out["deck_python"] = best(lambda: py_deck(req))
print(json.dumps(out))
)PY";

}  // namespace

int main(int argc, char** argv) {
  // The factor multiplies the task counts, so 0.1 turns the 100k graph into 10k tasks. The 1k
  // plan, the 10k-task workflow and the 1 MB brief do not change with it. Text that is not a
  // number makes std::stod throw.
  const double scale = argc > 1 ? std::stod(argv[1]) : 1.0;
  // Done before anything is built or timed, so that all the in-process figures are taken under the
  // same restriction.
  vt::bench::pin_to_one_core();

  // In-process C++: linear growth and the cost of a refused cycle.
  const auto t100k = make_tasks(static_cast<std::size_t>(100000 * scale), false);
  // All three graphs are built here, outside the timed lambdas, so making the id strings is not
  // charged to the scheduler.
  const auto t1m = make_tasks(static_cast<std::size_t>(1000000 * scale), false);
  // Same number of tasks as the first graph but one edge per task where that one has up to three,
  // so the refusal works on a smaller graph than the schedule it is compared with.
  const auto cycle = make_tasks(static_cast<std::size_t>(100000 * scale), true);
  // The returned schedule is a temporary that dies inside the lambda, so the time covers freeing
  // the result as well as computing it.
  const double s100k = best_of(3, [&] { pl::schedule(t100k, {}); });
  const double s1m = best_of(2, [&] { pl::schedule(t1m, {}); });
  // The exception is caught inside the timed lambda, so the figure includes throwing and
  // unwinding, and best_of sees a normal return and can go on to the next run. Only the cycle
  // error is expected; another exception type would pass through and end the program.
  const double c100k = best_of(3, [&] {
    try {
      pl::schedule(cycle, {});
    } catch (const pl::PlanCycleError&) {
    }
  });
  std::printf("C++ core, no Python\n");
  std::printf("  schedule 100k tasks / 300k edges   %8.1f ms\n", s100k * 1e3);
  // Ten times the tasks and edges should take about ten times as long if the scheduler is linear,
  // and the goal of 12 leaves some room above that. For example, 50 ms and 550 ms print as 11.0x.
  std::printf("  schedule 1M tasks / 3M edges        %8.1f ms  (%.1fx the 100k time; goal <= 12x)\n", s1m * 1e3,
              s1m / s100k);
  // Compares the refusal with a full schedule of the same number of tasks: a value under 1 means
  // that finding the cycle costs less than planning a valid graph.
  std::printf("  refuse a 100k-task cycle            %8.1f ms  (%.2fx the 100k schedule; goal <= 1x)\n", c100k * 1e3,
              c100k / s100k);
  // Output to a file or pipe is buffered, so without the flush these lines could stay invisible
  // for as long as the Python child runs.
  std::fflush(stdout);

  // The scale goes to the script under the key it reads at its start, so both sides shrink or grow
  // together. The time limit is generous because the pure Python versions also run in the child
  // and take most of its time.
  const auto figures = vt::bench::python_baseline(kPython, {{"scale", scale}}, std::chrono::minutes(30), VT_PYTHON,
                                                  vt::bench::build_package_env());
  // Without the child's figures there is nothing to compare, so the program ends with a failure
  // code; the C++ lines have already been printed by then.
  if (!figures) return 1;
  const auto& f = *figures;
  // The script reports seconds and the table shows milliseconds. The key has to match one the
  // script stores in its out dictionary, so a renamed entry must be changed in both places.
  auto ms = [&](const char* key) { return f[key].get<double>() * 1e3; };
  // Prints one comparison row and also passes the pair to the shared result function. The speed-up
  // is the Python time divided by the module time, so above 1 the module is faster: 40 ms against
  // 320 ms gives 8.0x. The goal is only printed as text; nothing tests the ratio against it.
  auto line = [&](const char* what, const char* ours, const char* theirs, const char* goal) {
    std::printf("  %-58s %9.2f ms %9.2f ms %7.1fx  (%s)\n", what, ms(ours), ms(theirs), ms(theirs) / ms(ours), goal);
    vt::bench::result(what, ms(ours), ms(theirs), "ms");
  };
  std::printf("\nThrough the Python modules, records in and out    module     Python   speed-up\n");
  line("schedule, 100k tasks / 300k edges vs heapq", "schedule_module", "schedule_heapq", "goal >= 5x");
  // Sorting the whole ready list for every pick gets costly as the list grows, hence the smaller
  // graph. The module is timed again on that same graph, so both columns describe equal work.
  line("schedule, 10k tasks vs ready list sorted per pick", "schedule_module_10k", "schedule_sorted_10k", "reference");
  // The Python side plans twice, once as given and once with the delays added, and then compares
  // finish times and critical paths. At full scale every 97th task is delayed by 1.5 days, which
  // makes 1,031 delayed tasks.
  line("impact_scenario, 100k tasks vs heapq", "scenario_module", "scenario_heapq", "goal >= 5x");
  // Every fifth task has no pool and is skipped, which leaves 40 pools of 20,000 tasks at full
  // scale. Demand averages 1.5 per task, about 30,000 per pool, against a capacity of 1,000 times
  // the pool number. Pools up to 29 are therefore reported for demand, and those from 31 on, which
  // have enough capacity, for exceeding the limit of 15,000 tasks. Both branches are exercised.
  line("check_capacity, 1M tasks", "capacity_module", "capacity_python", "goal >= 5x");
  // Printed directly because this row also shows the number of waves. The 200 repositories form
  // ten layers of 20, each depending on the layer before it, so the items come out in ten waves.
  // The dependency named "outside" is not among the items and holds nothing back in the Python
  // version.
  std::printf("  %-58s %9.2f ms %9.2f ms %7.1fx  (goal >= 50x; %d waves)\n",
              "plan_execution, 1k items / 200 repositories vs rescan", ms("plan_module_1k"), ms("plan_python_1k"),
              ms("plan_python_1k") / ms("plan_module_1k"), f["plan_waves_1k"].get<int>());
  // There is no Python column at this size: the rescan walks all items again for each waiting
  // item's repository dependencies, in every wave. A ratio near 100 means the module's time grows
  // in line with the number of items.
  std::printf("  %-58s %9.2f ms  (%.1fx the 1k time for 100x the items)\n", "plan_execution, 100k items",
              ms("plan_module_100k"), ms("plan_module_100k") / ms("plan_module_1k"));
  // The times are per mark: each run does 20 marks and the script divides by 20. The Python
  // version syncs both the file and its directory around the rename, so it pays for durability as
  // well as for the JSON work.
  line("FlowStateStore.mark, 10k-task workflow, files in RAM", "mark_module", "mark_python", "goal >= 3x");
  // The brief ends by asking for 12 slides, and that is the only number in it. Taking off the
  // title and closing slides leaves ten groups, and the Python version deals the bullets out to
  // them in turn.
  line("DeckPlanner.plan, 1 MB brief vs Python re", "deck_module", "deck_python", "goal >= 5x");
  // The exit code says only that the measurements were made; a missed goal does not change it.
  return 0;
}
