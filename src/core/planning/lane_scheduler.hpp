// The workstream scheduler: a stable topological order, the critical-path
// forward and backward passes, the capacity check and delay scenarios.
//
// Pure computation over plain values; nothing here touches Python, so the
// binding runs it with the GIL released. Every day value is produced by the
// same double operations, in the same order, as the reference Python
// (this file is built with -ffp-contract=off), so results are bit for bit
// those of CPython.
//
// Tasks are addressed by input position. Ids are expected to be unique; a
// repeated id behaves as the reference does with its id-keyed tables (the
// later task's fields win, each input occurrence still takes part in the
// order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vt/errors.hpp"

namespace vt::planning {

struct PlanTaskData {
  std::string task_id;
  double duration_days = 1.0;
  std::optional<std::string> resource_pool;
  double demand = 0.0;
  std::vector<std::string> predecessors;
  std::vector<std::string> external_waits;
};

// The scheduler's one error type (RuntimeError in Python).
class VT_API PlanCycleError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  ~PlanCycleError() override;
};

struct ScheduledTaskData {
  std::size_t task;  // input position of the task whose fields were used
  double earliest_start, earliest_finish, latest_start, latest_finish, total_slack, free_slack;
  bool on_critical_path, is_ready, waiting_on_external;
};

struct ScheduleData {
  // One entry per distinct id, in the order the ids first appear in the
  // topological order (dict insertion order).
  std::vector<ScheduledTaskData> tasks;
  double project_finish = 0.0;
  // Input positions of the critical entries of the order (a repeated id
  // appears once per occurrence, as the reference's list does).
  std::vector<std::size_t> critical_path;
};

struct CapacityViolationData {
  std::string resource_pool;
  double demand, capacity;
};

struct ScenarioData {
  double baseline_finish, scenario_finish, delta_days;
  bool critical_path_changed;
  std::vector<std::string> baseline_critical, scenario_critical;
};

// Ids resolved to dense numbers once, so the passes work on flat arrays.
class TaskGraph {
 public:
  // Raises PlanCycleError for the first unknown predecessor (task order,
  // then list order).
  explicit TaskGraph(const std::vector<PlanTaskData>& tasks);

  // Kahn's algorithm, ready set as a min-heap of first input positions.
  // Returns input positions; PlanCycleError on a cycle.
  std::vector<std::size_t> order() const;

  std::size_t distinct() const { return first_pos_.size(); }
  std::uint32_t id_of(std::size_t pos) const { return uid_[pos]; }
  // The task whose fields an id stands for (the last one given).
  std::size_t last_pos(std::uint32_t id) const { return last_pos_[id]; }
  std::size_t first_pos(std::uint32_t id) const { return first_pos_[id]; }

  // Predecessor ids of an input position, in list order.
  const std::uint32_t* preds_begin(std::size_t pos) const { return pred_ids_.data() + pred_off_[pos]; }
  const std::uint32_t* preds_end(std::size_t pos) const { return pred_ids_.data() + pred_off_[pos + 1]; }
  // Successor ids of an id, appended in task order.
  const std::uint32_t* succ_begin(std::uint32_t id) const { return succ_ids_.data() + succ_off_[id]; }
  const std::uint32_t* succ_end(std::uint32_t id) const { return succ_ids_.data() + succ_off_[id + 1]; }

 private:
  std::vector<std::uint32_t> uid_;
  std::vector<std::size_t> first_pos_, last_pos_;
  std::vector<std::size_t> pred_off_;
  std::vector<std::uint32_t> pred_ids_;
  std::vector<std::size_t> succ_off_;
  std::vector<std::uint32_t> succ_ids_;
  std::vector<std::uint32_t> indegree_;
};

// Task ids of the stable order.
std::vector<std::string> topological_order(const std::vector<PlanTaskData>& tasks);

// `resolved`: ids of the milestones that have happened.
ScheduleData schedule(const std::vector<PlanTaskData>& tasks, const std::vector<std::string>& resolved);

// One pool's load: the sum of its tasks' demands (in task order, from 0.0)
// and their number.
struct PoolLoad {
  std::string name;
  double demand = 0.0;
  std::int64_t count = 0;
};

// The violations of summed loads, by pool name (code point order).
std::vector<CapacityViolationData> capacity_violations(std::vector<PoolLoad> loads,
                                                       const std::vector<std::pair<std::string, double>>& pool_capacity,
                                                       std::optional<double> wip_limit);

std::vector<CapacityViolationData> check_capacity(const std::vector<PlanTaskData>& tasks,
                                                  const std::vector<std::pair<std::string, double>>& pool_capacity,
                                                  std::optional<double> wip_limit);

// `delays`: task id to added days (the last entry of an id wins).
ScenarioData impact_scenario(const std::vector<PlanTaskData>& tasks,
                             const std::vector<std::pair<std::string, double>>& delays,
                             const std::vector<std::string>& resolved);

}  // namespace vt::planning
