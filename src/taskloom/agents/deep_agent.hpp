// The deep agent: a durable plan-and-execute orchestrator over the same
// tool-calling loop as the flat orchestrator.
//
// Planning is deliberately simple and deterministic: every list item of the
// request (a line starting with "-", "*", "•" or "1." / "1)") becomes one
// todo; a request without list items is one todo. Each todo then runs as one
// agent run whose context is the workspace files and the results of the
// todos finished before it. A todo that fails is marked failed and the
// others still run; the run is "completed" when every todo is, "failed"
// otherwise, "cancelled" when the cancellation check stopped it.
//
// With `parallel`, up to four todos run at once on worker threads (they
// then do not see each other's results); otherwise they run in order.
//
// After every todo and at the end the run's state is saved as a checkpoint,
// so resume_run() can take it up again in another process. Every event goes
// to the event sink as it happens, on the thread that emits it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "taskloom/agents/agent.hpp"

namespace vt::taskloom {

struct Todo {
  std::string id;       // "todo-1", "todo-2", ... in plan order
  std::string content;
  std::string status = "pending";  // pending, in_progress, completed, failed
  std::string result;
  std::string error;

  vt::json::Value to_json() const;
  static Todo from_json(const vt::json::Value& v);
};

struct DeepAgentEvent {
  std::string event_id;
  std::string run_id;
  // run.started, plan.created, run.resumed, todo.started, tool.call,
  // tool.result, todo.completed, todo.failed, run.completed, run.failed,
  // run.cancelled
  std::string type;
  std::string timestamp;  // isoformat UTC
  vt::json::Value data = vt::json::Value::object();

  vt::json::Value to_json() const;
  static DeepAgentEvent from_json(const vt::json::Value& v);
};

struct DeepAgentRun {
  std::string run_id;
  std::string status = "pending";  // pending, running, completed, failed, cancelled
  std::string request;             // the text the plan was made from
  std::string thread_id;
  // The owner named by the run configuration ("configurable" org_id and
  // user_id); recorded in every checkpoint's metadata.
  std::string org_id, user_id;
  std::vector<Message> messages;   // the conversation the run was asked with
  std::vector<Todo> todos;
  std::string reply;
  std::string created_at, updated_at;
  std::vector<std::string> memory_namespace;
  std::vector<std::string> memory_files;
  std::vector<DeepAgentEvent> events;

  // {"run_id", "status", "request", "thread_id", "todos", "reply",
  //  "created_at", "updated_at"}
  vt::json::Value to_json() const;
};

// A run's files, in memory only; shared by all runs of one orchestrator.
class VT_API Workspace {
 public:
  // Paths are relative, '/'-separated, without "." or ".." parts; ValueError otherwise.
  void write_file(const std::string& path, std::string content);
  std::string read_file(const std::string& path) const;  // KeyError when absent
  bool delete_file(const std::string& path);
  std::vector<std::string> list_files() const;  // sorted
  // {"files": [paths]}, with "snapshot": {path: content} when asked.
  vt::json::Value to_json(bool include_snapshot) const;
  // Writes every file of a snapshot map.
  void restore(const vt::json::Value& snapshot);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
};

// What the orchestrator needs of a checkpoint store.
class VT_API DeepAgentCheckpoints {
 public:
  virtual ~DeepAgentCheckpoints();
  virtual vt::json::Value save(const std::string& run_id, const vt::json::Value& state,
                               const vt::json::Value& metadata) = 0;
  // FileNotFoundError when the store holds no such run.
  virtual vt::json::Value load(const std::string& run_id) = 0;
  virtual vt::json::Value metadata(const std::string& run_id) = 0;
};

// What it needs of a memory store: JSON values under (namespace, key).
class VT_API DeepAgentMemory {
 public:
  virtual ~DeepAgentMemory();
  virtual void put(const std::string& ns, const std::string& key, const vt::json::Value& value) = 0;
};

struct DeepAgentSpec {
  std::shared_ptr<ChatModel> model;
  std::vector<std::shared_ptr<Tool>> tools;
  bool parallel = false;
  std::shared_ptr<DeepAgentCheckpoints> checkpoints;  // may be null: runs are kept in memory only
  std::shared_ptr<DeepAgentMemory> memory;             // may be null
  std::string memory_scope;
  std::string assistant_id = "deep_agent";
  std::function<void(const DeepAgentEvent&)> on_event;
  int max_iterations = 10;  // model calls per todo
};

struct ResumeRequest {
  bool retry_failed = true;
  std::optional<std::vector<std::string>> todo_ids;  // only these todos
  bool force_completed = false;  // mark what is left completed without running it
};

class VT_API DeepAgentOrchestrator {
 public:
  explicit DeepAgentOrchestrator(DeepAgentSpec spec);

  Workspace& workspace() { return workspace_; }
  const DeepAgentSpec& spec() const { return spec_; }

  // Plans the last human message's text and runs the plan. Returns the run.
  std::shared_ptr<const DeepAgentRun> chat(std::vector<Message> messages, const RunnableConfig& config,
                                           const CancelCheck& check_cancel);

  // Loads the run (from the checkpoint store, else from this process's
  // runs; FileNotFoundError when neither has it) and runs what is left.
  std::shared_ptr<const DeepAgentRun> resume_run(const std::string& run_id, const RunnableConfig& config,
                                                 const ResumeRequest& request, const CancelCheck& check_cancel);

  std::shared_ptr<const DeepAgentRun> last_run() const;

  // {"deep_agent": run, "workspace": {"files"}, "memory": {"namespace",
  //  "files"} (when the run has a namespace), "events", "checkpoint": the
  //  stored metadata (when there is a store)}.
  vt::json::Value payload(const DeepAgentRun& run);

  // The todo texts of a request (see the file comment).
  static std::vector<std::string> plan(const std::string& request);

 private:
  class Execution;

  void execute(DeepAgentRun& run, std::vector<std::size_t> selected, const RunnableConfig& config,
               const CancelCheck& check_cancel);
  void finish(DeepAgentRun& run);
  void checkpoint(const DeepAgentRun& run);
  void emit(DeepAgentRun& run, const std::string& type, vt::json::Value data);
  void remember(std::shared_ptr<DeepAgentRun> run);

  DeepAgentSpec spec_;
  Workspace workspace_;
  mutable std::mutex mu_;  // guards runs_, last_run_ and the run being executed
  std::map<std::string, std::shared_ptr<const DeepAgentRun>> runs_;
  std::shared_ptr<const DeepAgentRun> last_run_;
};

}  // namespace vt::taskloom
