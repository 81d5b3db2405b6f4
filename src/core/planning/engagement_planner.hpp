// Wave planning of a multi-repository delivery plan.
//
// Waves are the layers of the dependency graph: an item's wave is one more
// than the latest wave of anything it waits for (its own dependencies that
// name items of the plan, and every item of each repository its repository
// depends on). Each depended-on repository is one node of the graph, so a
// repository dependency costs edges per item, not per pair of items, and
// the whole plan is linear in items + edges.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vt::planning {

struct RepoDependencies {
  std::string repo_id;
  std::vector<std::string> depends_on;
};

struct PlanItem {
  std::string item_id;
  std::string repo_id;
  std::vector<std::string> depends_on;
};

struct WaveLayout {
  std::vector<std::size_t> items;  // input positions, ascending item_id
  std::vector<std::string> repo_ids;
  std::vector<std::string> blocked_by;
};

inline constexpr const char* kStallPrefix =
    "Cannot build execution waves due to cyclic or unresolved dependencies: ";
// The stall message stops at an entry boundary, with ", ...}", beyond this size.
inline constexpr std::size_t kStallMessageLimit = std::size_t{1} << 20;

// The waves in order. Repeated item ids: the later item is planned;
// repeated repository ids: the later dependency list applies. Raises
// vt::ValueError with the stall message when some items wait on a cycle.
std::vector<WaveLayout> plan_waves(const std::vector<RepoDependencies>& repositories,
                                   const std::vector<PlanItem>& items);

}  // namespace vt::planning
