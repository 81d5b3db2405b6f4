// The swarm's records (plans, tasks, artifacts, votes, run results) as
// validated-model schemas, and the execution-mode vocabulary. The Python
// classes are made from these schemas by core.ai.zell_swarm_models.
#pragma once

#include "vt/enum_table.hpp"
#include "vt/model.hpp"

namespace vt::swarm {

enum class ExecutionMode { Analysis, Review, Implementation };
inline constexpr vt::EnumEntry<ExecutionMode> kExecutionModeEntries[] = {
    {ExecutionMode::Analysis, "ANALYSIS", "analysis"},
    {ExecutionMode::Review, "REVIEW", "review"},
    {ExecutionMode::Implementation, "IMPLEMENTATION", "implementation"}};
inline constexpr vt::EnumTable<ExecutionMode> kExecutionModeTable{"SwarmExecutionMode", kExecutionModeEntries};
constexpr const vt::EnumTable<ExecutionMode>& enum_table(ExecutionMode) { return kExecutionModeTable; }

const vt::model::Schema& budget_schema();
const vt::model::Schema& participant_schema();
const vt::model::Schema& task_schema();
const vt::model::Schema& plan_schema();
const vt::model::Schema& artifact_schema();
const vt::model::Schema& vote_schema();
const vt::model::Schema& run_result_schema();

}  // namespace vt::swarm
