// The graph views of memory insight, computed from a tenant's fact snapshot
// (never from an unscoped traversal): the overview's counts and best
// connected entities, the bounded breadth-first neighbourhood of an entity,
// and the project scopes with their fact counts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::memory::lens {

inline constexpr std::size_t kMaxNodes = 150;
inline constexpr std::size_t kMaxEdges = 400;
inline constexpr std::size_t kTopEntities = 10;

// One fact's normalised text fields (empty when missing).
struct FactText {
  std::string subject, predicate, object;
};

// "type:id" -> "type"; text without a colon -> "entity".
std::string entity_type(std::string_view entity);
// "type:id" -> "id" (everything after the first colon); else the text itself.
std::string entity_label(std::string_view entity);

struct Overview {
  std::size_t fact_count = 0;
  std::size_t entity_count = 0;
  std::vector<std::pair<std::string, std::size_t>> predicate_counts;    // first-seen order
  std::vector<std::pair<std::string, std::size_t>> entity_type_counts;  // first-seen order
  std::vector<std::pair<std::string, std::size_t>> top_entities;        // (entity, degree), best first
};
Overview graph_overview(const std::vector<FactText>& facts);

struct Neighborhood {
  std::vector<std::string> nodes;  // ascending code point order
  std::vector<std::size_t> degree; // per node
  std::vector<std::size_t> edges;  // indexes into the facts, in fact order
  bool truncated = false;
};
// depth already clamped to 1..4.
Neighborhood neighborhood(const std::vector<FactText>& facts, const std::string& center, long long depth,
                          std::size_t max_nodes = kMaxNodes, std::size_t max_edges = kMaxEdges);

// Groups by project (nullopt: no project): count descending, text groups
// before the no-project group, then text ascending by code point.
std::vector<std::pair<std::optional<std::string>, std::size_t>> project_scopes(
    const std::vector<std::optional<std::string>>& projects);

}  // namespace vt::memory::lens
