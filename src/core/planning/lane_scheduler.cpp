// Built with -ffp-contract=off (CMakeLists.txt): a fused multiply-add or a
// reassociation would change the last bit of a slack and with it the
// critical path.
#include "core/planning/lane_scheduler.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <queue>
#include <unordered_set>

namespace vt::planning {

PlanCycleError::~PlanCycleError() = default;

namespace {

// Python's max()/min() over floats: the first element, replaced only by a
// strictly greater (smaller) one, so NaN and -0.0 behave as in CPython.
struct MaxOf {
  bool any = false;
  double value = 0.0;
  void add(double x) {
    if (!any || x > value) value = x;
    any = true;
  }
};
struct MinOf {
  bool any = false;
  double value = 0.0;
  void add(double x) {
    if (!any || x < value) value = x;
    any = true;
  }
};

// Task id -> dense number: open addressing over (hash fragment, number),
// the ids themselves compared in place. Flat, so a lookup costs one probe
// run and one comparison instead of a chain of nodes.
class IdIndex {
 public:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

  explicit IdIndex(std::size_t n) {
    std::size_t cap = 16;
    while (cap < n * 2) cap <<= 1;
    mask_ = cap - 1;
    slots_.assign(cap, Slot{0, kEmpty});
    names_.reserve(n);
  }

  // The id's number; a new one (the next) when it is not there yet.
  std::pair<std::uint32_t, bool> insert(std::string_view key) {
    const std::size_t h = std::hash<std::string_view>{}(key);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.id == kEmpty) {
        s = Slot{tag, static_cast<std::uint32_t>(names_.size())};
        names_.push_back(key);
        return {s.id, true};
      }
      if (s.tag == tag && names_[s.id] == key) return {s.id, false};
    }
  }

  static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
  // Brings the first slot of a hash into the cache ahead of its lookup.
  void prefetch(std::size_t h) const { __builtin_prefetch(&slots_[h & mask_]); }

  std::uint32_t find(std::string_view key) const { return find(key, hash(key)); }
  std::uint32_t find(std::string_view key, std::size_t h) const {
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.id == kEmpty) return kEmpty;
      if (s.tag == tag && names_[s.id] == key) return s.id;
    }
  }

 private:
  struct Slot {
    std::uint32_t tag, id;
  };
  std::vector<Slot> slots_;
  std::vector<std::string_view> names_;
  std::size_t mask_ = 0;
};

}  // namespace

TaskGraph::TaskGraph(const std::vector<PlanTaskData>& tasks) {
  const std::size_t n = tasks.size();
  uid_.resize(n);
  IdIndex index(n);
  first_pos_.reserve(n);
  last_pos_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto [id, fresh] = index.insert(tasks[i].task_id);
    if (fresh) {
      first_pos_.push_back(i);
      last_pos_.push_back(i);
    } else {
      last_pos_[id] = i;
    }
    uid_[i] = id;
  }
  const std::size_t u = first_pos_.size();
  pred_off_.assign(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) pred_off_[i + 1] = pred_off_[i] + tasks[i].predecessors.size();
  pred_ids_.resize(pred_off_[n]);
  indegree_.assign(u, 0);
  std::vector<std::size_t> succ_count(u + 1, 0);
  // Predecessor lookups are random probes into a table larger than the
  // cache at a million tasks: hash a few lookups ahead and prefetch.
  constexpr std::size_t kAhead = 16;
  std::vector<const std::string*> flat(pred_off_[n]);
  for (std::size_t i = 0, k = 0; i < n; ++i)
    for (const auto& p : tasks[i].predecessors) flat[k++] = &p;
  std::size_t hashes[kAhead];
  for (std::size_t k = 0; k < std::min(kAhead, flat.size()); ++k) {
    hashes[k] = IdIndex::hash(*flat[k]);
    index.prefetch(hashes[k]);
  }
  std::size_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t k = pred_off_[i];
    for (const auto& p : tasks[i].predecessors) {
      const std::size_t h = hashes[next % kAhead];
      if (next + kAhead < flat.size()) {
        hashes[next % kAhead] = IdIndex::hash(*flat[next + kAhead]);
        index.prefetch(hashes[next % kAhead]);
      }
      ++next;
      const std::uint32_t id = index.find(p, h);
      if (id == IdIndex::kEmpty)
        throw PlanCycleError("task " + tasks[i].task_id + " references unknown predecessor " + p);
      pred_ids_[k++] = id;
      ++indegree_[uid_[i]];
      ++succ_count[id];
    }
  }
  succ_off_.assign(u + 1, 0);
  for (std::size_t v = 0; v < u; ++v) succ_off_[v + 1] = succ_off_[v] + succ_count[v];
  succ_ids_.resize(succ_off_[u]);
  std::vector<std::size_t> fill(succ_off_.begin(), succ_off_.end() - 1);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = pred_off_[i]; k < pred_off_[i + 1]; ++k) succ_ids_[fill[pred_ids_[k]]++] = uid_[i];
}

std::vector<std::size_t> TaskGraph::order() const {
  const std::size_t n = uid_.size();
  std::vector<std::uint32_t> indegree = indegree_;
  // Every entry of the ready list is an id; the list is ordered by the id's
  // first input position, so the heap holds those positions.
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  for (std::size_t i = 0; i < n; ++i)
    if (indegree[uid_[i]] == 0) ready.push(first_pos_[uid_[i]]);
  std::vector<std::size_t> out;
  out.reserve(n);
  while (!ready.empty()) {
    const std::size_t pos = ready.top();
    ready.pop();
    const std::uint32_t id = uid_[pos];
    out.push_back(last_pos_[id]);
    for (auto s = succ_begin(id); s != succ_end(id); ++s)
      if (--indegree[*s] == 0) ready.push(first_pos_[*s]);
  }
  if (out.size() != n) throw PlanCycleError("internal dependencies contain a cycle");
  return out;
}

std::vector<std::string> topological_order(const std::vector<PlanTaskData>& tasks) {
  TaskGraph graph(tasks);
  std::vector<std::string> out;
  for (std::size_t pos : graph.order()) out.push_back(tasks[pos].task_id);
  return out;
}

ScheduleData schedule(const std::vector<PlanTaskData>& tasks, const std::vector<std::string>& resolved) {
  const std::unordered_set<std::string_view> done(resolved.begin(), resolved.end());
  TaskGraph graph(tasks);
  const std::vector<std::size_t> order = graph.order();
  const std::size_t u = graph.distinct();

  // One record per id: a pass touches a node's four dates in one cache line.
  struct Dates {
    double es, ef, ls, lf;
  };
  std::vector<Dates> d(u);
  // Forward pass, in order: the largest finish among the predecessors.
  MaxOf finish;
  for (std::size_t pos : order) {
    const std::uint32_t id = graph.id_of(pos);
    MaxOf start;
    for (auto p = graph.preds_begin(pos); p != graph.preds_end(pos); ++p) start.add(d[*p].ef);
    d[id].es = start.any ? start.value : 0.0;
    d[id].ef = d[id].es + tasks[pos].duration_days;
  }
  // max(ef.values()): the dict holds each id once, at its first place in the order.
  {
    std::vector<char> seen(u, 0);
    for (std::size_t pos : order) {
      const std::uint32_t id = graph.id_of(pos);
      if (seen[id]) continue;
      seen[id] = 1;
      finish.add(d[id].ef);
    }
  }
  const double project_finish = finish.any ? finish.value : 0.0;

  // Backward pass, in reverse order: the smallest start among the successors.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const std::uint32_t id = graph.id_of(*it);
    MinOf late;
    for (auto s = graph.succ_begin(id); s != graph.succ_end(id); ++s) late.add(d[*s].ls);
    d[id].lf = late.any ? late.value : project_finish;
    d[id].ls = d[id].lf - tasks[*it].duration_days;
  }

  ScheduleData out;
  out.project_finish = project_finish;
  std::vector<std::size_t> slot(u, SIZE_MAX);
  std::vector<char> critical(u, 0);
  out.tasks.reserve(u);
  for (std::size_t pos : order) {
    const std::uint32_t id = graph.id_of(pos);
    const PlanTaskData& t = tasks[pos];
    const double total = d[id].ls - d[id].es;
    MinOf next;
    for (auto s = graph.succ_begin(id); s != graph.succ_end(id); ++s) next.add(d[*s].es);
    const double free = (next.any ? next.value : project_finish) - d[id].ef;
    bool waiting = false;
    for (const auto& m : t.external_waits)
      if (!done.count(m)) {
        waiting = true;
        break;
      }
    const bool on_path = std::fabs(total) < 1e-9;
    ScheduledTaskData rec{pos,   d[id].es, d[id].ef, d[id].ls, d[id].lf, total, free, on_path,
                          d[id].es == 0.0 && !waiting,
                          waiting};
    critical[id] = on_path;
    if (slot[id] == SIZE_MAX) {
      slot[id] = out.tasks.size();
      out.tasks.push_back(rec);
    } else {
      out.tasks[slot[id]] = rec;
    }
  }
  for (std::size_t pos : order)
    if (critical[graph.id_of(pos)]) out.critical_path.push_back(pos);
  return out;
}

std::vector<CapacityViolationData> capacity_violations(std::vector<PoolLoad> loads,
                                                       const std::vector<std::pair<std::string, double>>& pool_capacity,
                                                       std::optional<double> wip_limit) {
  std::unordered_map<std::string_view, double> capacity;
  for (const auto& [pool, cap] : pool_capacity) capacity[pool] = cap;
  // UTF-8 byte order is code point order.
  std::sort(loads.begin(), loads.end(), [](const PoolLoad& a, const PoolLoad& b) { return a.name < b.name; });
  std::vector<CapacityViolationData> out;
  for (const auto& load : loads) {
    auto c = capacity.find(load.name);
    const double cap = c == capacity.end() ? 0.0 : c->second;
    if (load.demand > cap) {
      out.push_back({load.name, load.demand, cap});
    } else if (wip_limit && static_cast<double>(load.count) > *wip_limit) {
      out.push_back({load.name, static_cast<double>(load.count), *wip_limit});
    }
  }
  return out;
}

std::vector<CapacityViolationData> check_capacity(const std::vector<PlanTaskData>& tasks,
                                                  const std::vector<std::pair<std::string, double>>& pool_capacity,
                                                  std::optional<double> wip_limit) {
  std::unordered_map<std::string_view, std::size_t> index;
  std::vector<PoolLoad> loads;
  for (const auto& t : tasks) {
    if (!t.resource_pool) continue;
    auto [it, fresh] = index.emplace(*t.resource_pool, loads.size());
    if (fresh) loads.push_back({*t.resource_pool, 0.0, 0});
    PoolLoad& l = loads[it->second];
    l.demand = l.demand + t.demand;
    l.count += 1;
  }
  return capacity_violations(std::move(loads), pool_capacity, wip_limit);
}

ScenarioData impact_scenario(const std::vector<PlanTaskData>& tasks,
                             const std::vector<std::pair<std::string, double>>& delays,
                             const std::vector<std::string>& resolved) {
  const ScheduleData baseline = schedule(tasks, resolved);
  std::unordered_map<std::string_view, double> delay;
  for (const auto& [id, days] : delays) delay[id] = days;
  std::vector<PlanTaskData> adjusted = tasks;
  for (auto& t : adjusted) {
    auto d = delay.find(t.task_id);
    t.duration_days = t.duration_days + (d == delay.end() ? 0.0 : d->second);
  }
  const ScheduleData scenario = schedule(adjusted, resolved);
  ScenarioData out;
  out.baseline_finish = baseline.project_finish;
  out.scenario_finish = scenario.project_finish;
  out.delta_days = scenario.project_finish - baseline.project_finish;
  for (std::size_t pos : baseline.critical_path) out.baseline_critical.push_back(tasks[pos].task_id);
  for (std::size_t pos : scenario.critical_path) out.scenario_critical.push_back(adjusted[pos].task_id);
  out.critical_path_changed = out.baseline_critical != out.scenario_critical;
  return out;
}

}  // namespace vt::planning
