/*
 * Builds the fixed texts of a swarm run and runs its jobs on worker threads, knowing jobs only as
 * indexes. The text functions are pure and hold no state, so any thread may call them. In the pool
 * one mutex guards both queues and the stop flag: submit feeds a worker through the first queue,
 * and the worker reports through the second, which next_done drains. Shutdown raises the flag,
 * lets the workers empty the first queue and joins them.
 */
#include "core/ai/flock_agent.hpp"

#include "vt/digest.hpp"
#include "vt/pyrepr.hpp"

namespace vt::swarm {

std::string task_id(std::string_view run_id, std::string_view role_id) {
  std::string out(run_id);
  out += ':';
  out += role_id;
  return out;
}

std::string task_title(std::string_view role_id) { return std::string(role_id) + " swarm task"; }

std::string task_instructions(std::string_view role_id) {
  return "Act as the " + std::string(role_id) +
         " specialist. Analyze the objective within your authority and return a structured artifact with summary, "
         "content, evidence_refs, risks, and confidence.";
}

std::string participant_id(std::string_view role_id) { return "participant:" + std::string(role_id); }

std::string scope_text(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "{";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += vt::py::repr_str(entries[i].first);
    out += ": ";
    out += vt::py::repr_str(entries[i].second);
  }
  out += "}";
  return out;
}

std::string participant_prompt(const PromptParts& p) {
  std::string out;
  // 181 is the combined length of the fixed pieces below. It is only a size hint: with empty tools
  // the word "none" adds four characters and the string may grow.
  out.reserve(181 + p.objective.size() + p.role_id.size() + p.summary.size() + p.tools.size() + p.scope.size() +
              p.title.size() + p.instructions.size());
  out += "Swarm objective:\n";
  out += p.objective;
  out += "\n\nAssigned role: ";
  out += p.role_id;
  out += "\nRole summary: ";
  out += p.summary;
  out += "\nAllowed tools: ";
  out += p.tools.empty() ? std::string("none") : p.tools;
  out += "\nProject scope: ";
  out += p.scope;
  out += "\n\nTask: ";
  out += p.title;
  out += "\n";
  out += p.instructions;
  out += "\n\nReturn a structured artifact with summary, content, evidence_refs, risks, and confidence.";
  return out;
}

std::string new_run_id() {
  std::string id = vt::digest::uuid4();
  std::string hex;
  for (char c : id)
    if (c != '-') hex.push_back(c);
  // The version digit of a UUID is its 13th hex digit, so the first 12 are all random and give 48
  // bits.
  return "swarm-" + hex.substr(0, 12);
}

std::string resolve_status(bool cancelled, bool any_failed, const std::optional<std::string>& verification_status) {
  if (cancelled) return "cancelled";
  if (any_failed) return "failed";
  // An empty optional equals neither text, so a run without a verification status falls through to
  // "completed".
  if (verification_status == "failed") return "failed";
  if (verification_status == "requires_review") return "requires_review";
  return "completed";
}

std::string summarize(std::string_view status, const std::vector<std::string>& roles,
                      const std::optional<std::string>& verification_status) {
  std::string joined;
  for (std::size_t i = 0; i < roles.size(); ++i) {
    if (i) joined += ", ";
    joined += roles[i];
  }
  // The count still comes from the number of roles, so a single empty role reads "1 artifact(s)
  // from no participants".
  if (joined.empty()) joined = "no participants";
  return "Swarm " + std::string(status) + ": " + std::to_string(roles.size()) + " artifact(s) from " + joined +
         "; verification=" + verification_status.value_or("unknown") + ".";
}

// ---------------------------------------------------------------- pool

TaskPool::TaskPool(std::size_t workers, std::function<bool(std::size_t)> run) : run_(std::move(run)) {
  threads_.reserve(workers);
  try {
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  } catch (...) {
    // The destructor does not run for a half-built pool, and destroying a joinable thread ends the
    // process, so threads already started are joined first.
    shutdown();
    throw;
  }
}

TaskPool::~TaskPool() { shutdown(); }

void TaskPool::submit(std::size_t job) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(job);
  }
  job_cv_.notify_one();
}

std::optional<std::size_t> TaskPool::next_done(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!done_cv_.wait_for(lock, wait, [&] { return !done_.empty(); })) return std::nullopt;
  std::size_t job = done_.front();
  done_.pop_front();
  return job;
}

std::size_t TaskPool::cancel_queued() {
  std::lock_guard lock(mu_);
  std::size_t n = queue_.size();
  // Dropped jobs never reach the done queue, so a caller counting results must not wait for them.
  queue_.clear();
  return n;
}

void TaskPool::shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  job_cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void TaskPool::work() {
  for (;;) {
    std::size_t job;
    {
      std::unique_lock lock(mu_);
      job_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing is left to run
      job = queue_.front();
      queue_.pop_front();
    }
    // Run without the lock, so jobs overlap and submit is not held up.
    const bool go_on = run_(job);
    {
      std::lock_guard lock(mu_);
      // The queue is emptied under the same lock that publishes this job, so whoever sees the job
      // finished also finds the older queued jobs gone.
      if (!go_on) queue_.clear();
      done_.push_back(job);
    }
    done_cv_.notify_all();
  }
}

}  // namespace vt::swarm
