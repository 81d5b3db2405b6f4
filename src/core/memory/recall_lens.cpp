/*
 * Summarises a list of subject-predicate-object facts as a graph: overall counts with the best
 * connected entities, the part of the graph around one entity, and counts per project. The
 * functions keep no state between calls. Entity types come from the prefix before the colon in the
 * entity text. A neighbourhood names its edges by index into the caller's fact list, so it has
 * meaning only together with that list.
 */
#include "core/memory/recall_lens.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace vt::memory::lens {

// Splits at the first colon: "person:ann:x" has the type "person" and the label "ann:x". Text
// without a colon has the type "entity" and is its own label.
std::string entity_type(std::string_view entity) {
  auto colon = entity.find(':');
  return colon == std::string_view::npos ? std::string("entity") : std::string(entity.substr(0, colon));
}

std::string entity_label(std::string_view entity) {
  auto colon = entity.find(':');
  return colon == std::string_view::npos ? std::string(entity) : std::string(entity.substr(colon + 1));
}

namespace {

// Counts keyed by text, remembering first-seen order.
class OrderedCounts {
 public:
  // A new key gets the position it is about to take in items_. The returned reference may dangle
  // after the next insertion, so use it at once.
  std::size_t& operator[](const std::string& key) {
    auto [it, fresh] = index_.try_emplace(key, items_.size());
    if (fresh) items_.emplace_back(key, 0);
    return items_[it->second].second;
  }
  std::vector<std::pair<std::string, std::size_t>>& items() { return items_; }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::pair<std::string, std::size_t>> items_;
};

}  // namespace

Overview graph_overview(const std::vector<FactText>& facts) {
  Overview out;
  // Counts all facts, including those skipped below for an empty subject or object.
  out.fact_count = facts.size();
  OrderedCounts predicates, degrees;
  for (const auto& f : facts) {
    if (f.subject.empty() || f.object.empty()) continue;
    ++predicates[f.predicate];
    ++degrees[f.subject];
    // A fact whose subject and object are the same entity adds 2 to its degree.
    ++degrees[f.object];
  }
  auto& entities = degrees.items();
  out.entity_count = entities.size();
  OrderedCounts types;
  for (const auto& [entity, _] : entities) ++types[entity_type(entity)];
  // The 10 highest degrees; ties keep first-seen order (a stable selection).
  std::vector<std::size_t> order(entities.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const std::size_t top = std::min(kTopEntities, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(top), order.end(),
                    [&](std::size_t a, std::size_t b) {
                      // Degrees 3, 5, 5 give the order 1, 2, 0. Comparing the indexes settles
                      // ties, since partial_sort does not keep equal items in order.
                      if (entities[a].second != entities[b].second) return entities[a].second > entities[b].second;
                      return a < b;
                    });
  for (std::size_t i = 0; i < top; ++i) out.top_entities.push_back(entities[order[i]]);
  out.predicate_counts = std::move(predicates.items());
  out.entity_type_counts = std::move(types.items());
  return out;
}

// Walks outward from center breadth first to choose the nodes, then collects the facts that join
// two chosen nodes.
Neighborhood neighborhood(const std::vector<FactText>& facts, const std::string& center, long long depth,
                          std::size_t max_nodes, std::size_t max_edges) {
  std::unordered_map<std::string, std::vector<const std::string*>> adjacency;
  for (const auto& f : facts) {
    if (f.subject.empty() || f.object.empty()) continue;
    // The pointers refer to strings inside facts, which must stay unchanged during the call.
    adjacency[f.subject].push_back(&f.object);
    adjacency[f.object].push_back(&f.subject);
  }
  Neighborhood out;
  std::unordered_set<std::string> visited;
  // A center found in no usable fact leaves visited empty, so the result has no nodes and no
  // edges.
  if (adjacency.count(center)) {
    visited.insert(center);
    std::deque<std::pair<const std::string*, long long>> queue{{&center, 0}};
    while (!queue.empty()) {
      auto [current, distance] = queue.front();
      queue.pop_front();
      // A depth of 0 or less keeps the center alone.
      if (distance >= depth) continue;
      for (const std::string* next : adjacency[*current]) {
        if (visited.count(*next)) continue;
        // Tested after the check for known nodes, so only a node really left out sets truncated.
        // With max_nodes 2 and neighbours B and C of A, B is taken and C trips the limit.
        if (visited.size() >= max_nodes) {
          out.truncated = true;
          break;
        }
        visited.insert(*next);
        queue.emplace_back(next, distance + 1);
      }
    }
  }
  std::unordered_map<std::string, std::size_t> counter;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const auto& f = facts[i];
    // Also keeps facts between two outer nodes that the walk did not follow. Empty ends were never
    // visited, so those facts drop out here.
    if (!visited.count(f.subject) || !visited.count(f.object)) continue;
    if (out.edges.size() >= max_edges) {
      out.truncated = true;
      break;
    }
    out.edges.push_back(i);
    ++counter[f.subject];
    ++counter[f.object];
  }
  out.nodes.assign(visited.begin(), visited.end());
  std::sort(out.nodes.begin(), out.nodes.end());  // UTF-8 byte order is code point order
  // Parallel to nodes and counted over the returned edges only, so a node whose edges were cut by
  // max_edges can show 0.
  for (const auto& n : out.nodes) out.degree.push_back(counter.count(n) ? counter[n] : 0);
  return out;
}

std::vector<std::pair<std::optional<std::string>, std::size_t>> project_scopes(
    const std::vector<std::optional<std::string>>& projects) {
  std::map<std::optional<std::string>, std::size_t> counts;
  for (const auto& p : projects) ++counts[p];
  std::vector<std::pair<std::optional<std::string>, std::size_t>> out(counts.begin(), counts.end());
  // Highest count first, then named projects by text, with the unnamed one last among equals: b 3,
  // a 2, none 2. The map alone would put the unnamed one first.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
    return a.first < b.first;
  });
  return out;
}

}  // namespace vt::memory::lens
