/*
 * Declares the field names, defaults and limits of the swarm's records as schema objects. Each
 * accessor builds its schema on the first call and returns the same object afterwards, so
 * references to it stay valid. Larger records are composed by calling the accessors of smaller
 * ones: a run result contains a plan, which contains participants, tasks and a budget. Building an
 * outer schema therefore builds its parts first, whatever order callers use.
 */
#include "core/ai/swarm_models.hpp"

#include <string>
#include <vector>

namespace vt::swarm {

using vt::model::Field;
using vt::model::Kind;
using vt::model::Schema;

namespace {

// Takes the texts from the enum table, so a mode added there is accepted by the schemas too.
std::vector<std::string> mode_values() {
  std::vector<std::string> out;
  for (const auto& e : kExecutionModeTable.entries) out.emplace_back(e.text);
  return out;
}

// Shared by the plan and the run result so that both take the same modes; the default must be one
// of the table's texts.
Field mode_field() { return Field::choice("mode", mode_values(), "analysis"); }

}  // namespace

// With no values given, a budget allows one parallel task, 300 seconds and no retries.
const Schema& budget_schema() {
  static const Schema schema{"SwarmBudget", {
      Field::integer("max_parallelism", 1).min(1),
      Field::number("timeout_s", 300.0).min(0),
      Field::integer("max_retries", 0).min(0),
  }};
  return schema;
}

// The two ids are marked as having no default; the other fields can be left out.
const Schema& participant_schema() {
  static const Schema schema{"SwarmParticipant", {
      Field::text("participant_id", nullptr).no_default(),
      Field::text("role_id", nullptr).no_default(),
      Field::text("summary", ""),
      Field::list("tool_names", Kind::Str),
      Field::list("approval_actions", Kind::Str),
      Field::text("memory_scope", "per_agent"),
      Field::boolean("required", true),
  }};
  return schema;
}

// Timeout and retries repeat the budget's defaults but are separate fields, set per task.
const Schema& task_schema() {
  static const Schema schema{"SwarmTask", {
      Field::text("task_id", nullptr).no_default(),
      Field::text("title", ""),
      Field::text("instructions", ""),
      Field::text("role_id", nullptr).no_default(),
      Field::list("acceptance_criteria", Kind::Str),
      Field::number("timeout_s", 300.0).min(0),
      Field::integer("max_retries", 0).min(0),
  }};
  return schema;
}

// An omitted mode means "analysis", through the shared field.
const Schema& plan_schema() {
  static const Schema schema{"SwarmPlan", {
      Field::text("run_id", nullptr).no_default(),
      Field::text("objective", ""),
      mode_field(),
      Field::any("scope"),
      Field::records("participants", participant_schema()),
      Field::records("tasks", task_schema()),
      Field::nested("budget", budget_schema()),
      Field::text("merge_strategy", "section_merge"),
  }};
  return schema;
}

const Schema& artifact_schema() {
  static const Schema schema{"SwarmArtifact", {
      Field::text("artifact_id", nullptr).no_default(),
      Field::text("task_id", nullptr).no_default(),
      Field::text("role_id", nullptr).no_default(),
      Field::text("status", "completed"),
      Field::text("summary", ""),
      Field::dict("content"),
      Field::dict("metadata"),
      Field::list("evidence_refs", Kind::Str),
      Field::list("risks", Kind::Str),
      Field::number("confidence", 0.0),
  }};
  return schema;
}

const Schema& vote_schema() {
  static const Schema schema{"SwarmVote", {
      Field::text("voter_role_id", ""),
      Field::text("artifact_id", ""),
      Field::boolean("approve", true),
      Field::boolean("blocking", false),
      Field::text("reason", ""),
  }};
  return schema;
}

// The plan is optional here, unlike the budget inside a plan.
const Schema& run_result_schema() {
  static const Schema schema{"SwarmRunResult", {
      Field::text("run_id", nullptr).no_default(),
      Field::text("status", "completed"),
      mode_field(),
      Field::text("summary", ""),
      Field::records("artifacts", artifact_schema()),
      Field::records("votes", vote_schema()),
      Field::dict("merged_output"),
      Field::dict("verification"),
      Field::list("events", Kind::Dict),
      Field::optional_nested("plan", plan_schema()),
      Field::dict("kg_refs"),
  }};
  return schema;
}

}  // namespace vt::swarm
