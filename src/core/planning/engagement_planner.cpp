#include "core/planning/engagement_planner.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "vt/errors.hpp"
#include "vt/pyrepr.hpp"

namespace vt::planning {

namespace {

using Id = std::uint32_t;

// Sorted, distinct.
template <class T>
void sort_unique(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The message's map, in Python's dict repr, entry by entry until the limit.
class StallMessage {
 public:
  StallMessage() : out_(std::string(kStallPrefix) + "{") {}

  // False once the limit is reached: the caller stops producing entries.
  bool add(std::string_view id, const std::vector<std::string_view>& unmet) {
    std::string entry;
    if (entries_) entry += ", ";
    entry += vt::py::repr_str(id);
    entry += ": [";
    for (std::size_t i = 0; i < unmet.size(); ++i) {
      if (i) entry += ", ";
      entry += vt::py::repr_str(unmet[i]);
      if (out_.size() + entry.size() > kStallMessageLimit) return cut();
    }
    entry += "]";
    if (out_.size() + entry.size() + 1 > kStallMessageLimit) return cut();
    out_ += entry;
    ++entries_;
    boundaries_.push_back(out_.size());
    return true;
  }

  std::string finish() {
    if (!cut_) out_ += "}";
    return std::move(out_);
  }

 private:
  bool cut() {
    // Back to the last entry that leaves room for the marker.
    static constexpr std::string_view kMarker = ", ...}";
    std::size_t keep = std::string(kStallPrefix).size() + 1;
    for (auto it = boundaries_.rbegin(); it != boundaries_.rend(); ++it)
      if (*it + kMarker.size() <= kStallMessageLimit) {
        keep = *it;
        break;
      }
    out_.resize(keep);
    out_ += keep == std::string(kStallPrefix).size() + 1 ? std::string_view("...}") : kMarker;
    cut_ = true;
    return false;
  }

  std::string out_;
  std::size_t entries_ = 0;
  std::vector<std::size_t> boundaries_;
  bool cut_ = false;
};

}  // namespace

std::vector<WaveLayout> plan_waves(const std::vector<RepoDependencies>& repositories,
                                   const std::vector<PlanItem>& items) {
  // Repository dependency map: the later repository of an id wins.
  std::unordered_map<std::string_view, const std::vector<std::string>*> repo_deps;
  for (const auto& r : repositories) repo_deps[r.repo_id] = &r.depends_on;

  // Items by id, the later one planned.
  std::unordered_map<std::string_view, Id> index;
  index.reserve(items.size() * 2 + 1);
  std::vector<std::size_t> pos;  // per id: input position of the planned item
  std::vector<Id> uid(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto [it, fresh] = index.emplace(items[i].item_id, static_cast<Id>(pos.size()));
    if (fresh)
      pos.push_back(i);
    else
      pos[it->second] = i;
    uid[i] = it->second;
  }
  const std::size_t n = pos.size();

  // Members of each repository, from every given item (a replaced item's id
  // still names the planned item of that id).
  std::unordered_map<std::string_view, std::vector<Id>> members;
  for (std::size_t i = 0; i < items.size(); ++i) members[items[i].repo_id].push_back(uid[i]);
  for (auto& [repo, ids] : members) sort_unique(ids);

  // Nodes 0..n-1 are items; one node per depended-on repository follows.
  std::unordered_map<std::string_view, Id> repo_node;
  std::vector<std::string_view> repo_of_node;
  struct Edge {
    Id from, to;
  };
  std::vector<Edge> edges;
  // Per item: its own dependencies (sorted, distinct) and its repository nodes.
  std::vector<std::vector<std::string_view>> own(n);
  std::vector<std::vector<Id>> dep_repos(n);
  for (Id v = 0; v < n; ++v) {
    const PlanItem& item = items[pos[v]];
    auto& deps = own[v];
    deps.assign(item.depends_on.begin(), item.depends_on.end());
    sort_unique(deps);
    for (auto d : deps)
      if (auto it = index.find(d); it != index.end()) edges.push_back({it->second, v});
    auto rd = repo_deps.find(item.repo_id);
    if (rd == repo_deps.end()) continue;
    std::vector<std::string_view> wanted(rd->second->begin(), rd->second->end());
    sort_unique(wanted);
    for (auto r : wanted) {
      if (!members.count(r)) continue;  // a repository without items holds nothing back
      auto [it, fresh] = repo_node.emplace(r, static_cast<Id>(n + repo_of_node.size()));
      if (fresh) repo_of_node.push_back(r);
      edges.push_back({it->second, v});
      dep_repos[v].push_back(it->second);
    }
  }
  for (Id k = 0; k < repo_of_node.size(); ++k)
    for (Id m : members[repo_of_node[k]]) edges.push_back({m, static_cast<Id>(n + k)});

  // Longest-path layering with Kahn's algorithm over flat arrays.
  const std::size_t total = n + repo_of_node.size();
  std::vector<std::size_t> off(total + 1, 0);
  std::vector<Id> indegree(total, 0);
  for (const auto& e : edges) {
    ++off[e.from + 1];
    ++indegree[e.to];
  }
  for (std::size_t v = 0; v < total; ++v) off[v + 1] += off[v];
  std::vector<Id> succ(edges.size());
  {
    std::vector<std::size_t> fill(off.begin(), off.end() - 1);
    for (const auto& e : edges) succ[fill[e.from]++] = e.to;
  }
  // An item's level starts at 1, a repository's at 0; an edge into an item
  // adds one wave, an edge into a repository none.
  std::vector<std::size_t> level(total, 0);
  for (std::size_t v = 0; v < n; ++v) level[v] = 1;
  std::vector<Id> queue;
  queue.reserve(total);
  for (Id v = 0; v < total; ++v)
    if (indegree[v] == 0) queue.push_back(v);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const Id v = queue[head];
    for (std::size_t k = off[v]; k < off[v + 1]; ++k) {
      const Id w = succ[k];
      const std::size_t reach = level[v] + (w < n ? 1 : 0);
      if (reach > level[w]) level[w] = reach;
      if (--indegree[w] == 0) queue.push_back(w);
    }
  }

  std::vector<char> placed(total, 0);
  for (Id v : queue) placed[v] = 1;
  std::vector<Id> remaining;
  for (Id v = 0; v < n; ++v)
    if (!placed[v]) remaining.push_back(v);

  if (!remaining.empty()) {
    // Every item that can be planned is planned first; the pass after the
    // last wave finds nothing ready, and the stall names what is left.
    auto by_id = [&](Id a, Id b) { return items[pos[a]].item_id < items[pos[b]].item_id; };
    std::sort(remaining.begin(), remaining.end(), by_id);
    std::unordered_map<Id, std::vector<std::string_view>> left_in_repo;  // repository node -> remaining ids
    for (Id k = 0; k < repo_of_node.size(); ++k) {
      std::vector<std::string_view> ids;
      for (Id m : members[repo_of_node[k]])
        if (!placed[m]) ids.push_back(items[pos[m]].item_id);
      std::sort(ids.begin(), ids.end());
      left_in_repo.emplace(static_cast<Id>(n + k), std::move(ids));
    }
    StallMessage message;
    for (Id v : remaining) {
      std::vector<std::string_view> unmet;
      for (auto d : own[v])
        if (auto it = index.find(d); it != index.end() && !placed[it->second]) unmet.push_back(d);
      for (Id r : dep_repos[v]) {
        const auto& ids = left_in_repo[r];
        unmet.insert(unmet.end(), ids.begin(), ids.end());
      }
      sort_unique(unmet);
      if (!message.add(items[pos[v]].item_id, unmet)) break;
    }
    throw vt::ValueError(message.finish());
  }

  std::size_t waves = 0;
  for (Id v = 0; v < n; ++v) waves = std::max(waves, level[v]);
  std::vector<WaveLayout> out(waves);
  for (Id v = 0; v < n; ++v) out[level[v] - 1].items.push_back(pos[v]);
  for (auto& wave : out) {
    std::sort(wave.items.begin(), wave.items.end(),
              [&](std::size_t a, std::size_t b) { return items[a].item_id < items[b].item_id; });
    for (std::size_t p : wave.items) {
      wave.repo_ids.push_back(items[p].repo_id);
      for (const auto& d : items[p].depends_on)
        if (!index.count(d)) wave.blocked_by.push_back(d);
    }
    sort_unique(wave.repo_ids);
    sort_unique(wave.blocked_by);
  }
  return out;
}

}  // namespace vt::planning
