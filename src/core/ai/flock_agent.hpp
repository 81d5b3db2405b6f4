// The swarm service's own logic, free of Python: the fixed texts of plans
// and prompts, the participant prompt, run ids, the run status and summary,
// and the per-run pool of worker threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vt::swarm {

// The seven default specialist roles, in the order they are offered.
inline constexpr const char* kDefaultRoleOrder[] = {"requirements", "architecture",     "security_compliance",
                                                    "contract",     "codebase_analysis", "testing",
                                                    "code_review"};

inline constexpr const char* kAcceptanceCriteria[] = {"Output includes a concise summary.",
                                                      "Output includes evidence references when available.",
                                                      "Output identifies blocking risks."};

inline constexpr const char* kNoRolesMessage = "Swarm execution requires at least one participant role";
inline constexpr const char* kUnknownRolePrefix = "Unknown swarm participant role: ";
inline constexpr const char* kNoInvokerMessage = "Swarm execution requires an assistant or custom agent_invoker";
inline constexpr const char* kDisabledMessage = "Swarm execution mode is disabled by configuration";

std::string task_id(std::string_view run_id, std::string_view role_id);
std::string task_title(std::string_view role_id);
std::string task_instructions(std::string_view role_id);
std::string participant_id(std::string_view role_id);

// {'project_id': 'p1', 'environment': 'prod'}: the entries as Python's dict
// repr writes str keys and values.
std::string scope_text(const std::vector<std::pair<std::string, std::string>>& entries);

struct PromptParts {
  std::string objective, role_id, summary, tools, scope, title, instructions;
};
// The fifteen pieces joined; `tools` is the joined tool names ("none" when empty).
std::string participant_prompt(const PromptParts& parts);

// "swarm-" and the first 12 hex digits of a random version-4 UUID.
std::string new_run_id();

// "cancelled", "failed", "requires_review" or "completed", first rule that holds.
std::string resolve_status(bool cancelled, bool any_failed, const std::optional<std::string>& verification_status);

// "Swarm <status>: <n> artifact(s) from <roles>; verification=<v>."; the roles
// in artifact order (repeats kept), "no participants" when they join to "";
// "unknown" for a verification map without a status.
std::string summarize(std::string_view status, const std::vector<std::string>& roles,
                      const std::optional<std::string>& verification_status);

// A pool of exactly `workers` threads for one run. Jobs are indexes handed
// to `run`, which must not throw; finished indexes are taken in completion
// order. `run` returns false to stop the run: the jobs still queued are
// dropped at once. The pool never touches Python: `run` takes the GIL itself.
class TaskPool {
 public:
  TaskPool(std::size_t workers, std::function<bool(std::size_t)> run);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void submit(std::size_t job);
  // The next finished job, waiting at most `wait`; nullopt on time-out.
  std::optional<std::size_t> next_done(std::chrono::milliseconds wait);
  // Drops the jobs no worker has started; returns how many.
  std::size_t cancel_queued();
  // Lets the queued jobs run, then joins every worker. Idempotent.
  void shutdown();

 private:
  void work();

  std::function<bool(std::size_t)> run_;
  std::mutex mu_;
  std::condition_variable job_cv_, done_cv_;
  std::deque<std::size_t> queue_, done_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vt::swarm
