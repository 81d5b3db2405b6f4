// The live state of running workflows: one JSON document per workflow,
// written through on every change and read from disk on every call.
//
// A state is held as its document map (workflow_id, plan_id, status,
// waves, approvals, updated_ts; values as read). Each mutation is one
// read-change-write cycle under the workflow's lock: a mutex in this
// process and flock(2) on a sidecar "<id>.json.lock" (never on the
// document, which the rename replaces), so threads and processes sharing a
// base directory lose no update. Documents are replaced through a temporary
// file, fsync and rename: a crash leaves the old or the new document.
// Reads take no lock.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "vt/enum_table.hpp"
#include "vt/errors.hpp"
#include "vt/json.hpp"

namespace vt::planning {

enum class TaskStatus { Pending, Running, Completed, Failed };
inline constexpr vt::EnumEntry<TaskStatus> kTaskStatusEntries[] = {
    {TaskStatus::Pending, "PENDING", "pending"},
    {TaskStatus::Running, "RUNNING", "running"},
    {TaskStatus::Completed, "COMPLETED", "completed"},
    {TaskStatus::Failed, "FAILED", "failed"},
};
inline constexpr vt::EnumTable<TaskStatus> kTaskStatusTable{"TaskStatus", kTaskStatusEntries};
constexpr const vt::EnumTable<TaskStatus>& enum_table(TaskStatus) { return kTaskStatusTable; }

// TaskStatus(value): ValueError "'done' is not a valid TaskStatus" otherwise.
TaskStatus task_status_of(const vt::json::Value& value);
bool is_terminal(TaskStatus status);

// A key that is not there. `kind` says whose key it is, so the binding can
// raise KeyError with the caller's own object.
class VT_API MissingKey : public KeyError {
 public:
  enum class Kind { Workflow, Wave, Field };
  MissingKey(Kind kind, std::string key) : KeyError(key), kind_(kind), key_(std::move(key)) {}
  ~MissingKey() override;
  Kind kind() const { return kind_; }
  const std::string& key() const { return key_; }

 private:
  Kind kind_;
  std::string key_;
};

// datetime.now(timezone.utc).isoformat().
std::string now_iso();

// ProcessState.from_dict: the six keys in order; "workflow_id", "plan_id"
// and "status" required (MissingKey Field), the maps default to {},
// updated_ts to now. TypeError for a document that is not an object.
vt::json::Value state_from_dict(vt::json::Value doc);
// _all_complete: every task status terminal (true with no task at all).
bool all_complete(const vt::json::Value& state);
// The document text: json.dumps of the map (one line, ASCII).
std::string document_text(const vt::json::Value& state);

// A workflow as the caller named it: its text (for the document) and the
// file-name bytes of its stem (what Python's open would use).
struct WorkflowName {
  std::string text;
  std::string stem;
};

class FlowStateStore {
 public:
  // Creates the directory and its parents.
  explicit FlowStateStore(std::filesystem::path base_dir);

  const std::filesystem::path& base() const { return base_; }
  // ValueError for a separator, NUL, CR or LF in the stem.
  std::filesystem::path path(const WorkflowName& workflow) const;

  // Every task pending, status "running"; replaces any document.
  vt::json::Value create(const WorkflowName& workflow, const vt::json::Value& plan_id,
                         const std::vector<std::pair<std::string, std::vector<std::string>>>& waves);
  // MissingKey(Workflow) when there is no document.
  vt::json::Value get(const WorkflowName& workflow) const;
  vt::json::Value mark(const WorkflowName& workflow, const std::string& wave_id, const std::string& task_id,
                       TaskStatus status);
  void pause(const WorkflowName& workflow);
  void resume(const WorkflowName& workflow);
  void record_approval(const WorkflowName& workflow, const std::string& gate, const vt::json::Value& approver);
  std::vector<std::pair<std::string, std::string>> resume_pending(const WorkflowName& workflow) const;
  // Stamps updated_ts and writes the document of state["workflow_id"],
  // under that workflow's lock.
  void persist(vt::json::Value& state, const WorkflowName& workflow);

 private:
  template <class Change>
  vt::json::Value update(const WorkflowName& workflow, Change&& change);
  void write(vt::json::Value& state, const std::filesystem::path& doc);

  std::filesystem::path base_;
};

}  // namespace vt::planning
