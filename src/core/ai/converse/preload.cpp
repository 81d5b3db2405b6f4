#include "core/ai/converse/preload.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <new>
#include <string>

namespace vt::converse {

bool PreloadJob::done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

bool PreloadJob::wait_for(double seconds) const {
  std::unique_lock<std::mutex> lock(mu_);
  if (done_ || seconds <= 0) return done_;
  cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done_; });
  return done_;
}

void PreloadJob::finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

PreloadPool::PreloadPool(std::size_t max_workers) : max_workers_(max_workers ? max_workers : 1) {}

namespace {
PreloadPool* shared_pool = nullptr;
}  // namespace

PreloadPool& PreloadPool::shared() {
  static PreloadPool* pool = [] {
    shared_pool = new PreloadPool(12);
    // A forked child has none of the parent's workers: without this its
    // jobs would wait for workers that are not there, every source timing out.
    pthread_atfork(nullptr, nullptr, [] { shared_pool->after_fork_in_child(); });
    return shared_pool;
  }();
  return *pool;
}

void PreloadPool::after_fork_in_child() {
  // Only the forking thread is left: a lock another thread held stays held,
  // so the lock and its condition start anew. Jobs queued in the parent are
  // left as they are (their owners are not in this process); nothing here
  // may touch Python before it has recovered from the fork.
  new (&mu_) std::mutex();
  new (&cv_) std::condition_variable();
  auto* left = new decltype(queue_)();
  left->swap(queue_);
  workers_ = 0;
  idle_ = 0;
}

std::size_t PreloadPool::workers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return workers_;
}

std::shared_ptr<PreloadJob> PreloadPool::submit(std::function<void()> job) {
  auto handle = std::make_shared<PreloadJob>();
  bool start = false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A burst of jobs wakes one idle worker; each worker that takes a job
    // wakes the next while jobs are left (run_worker). Quick jobs then run
    // one after another on the first worker instead of each going to a
    // thread of its own, and a slow one still holds up none behind it.
    wake = queue_.empty();
    queue_.emplace_back(std::move(job), handle);
    if (idle_ < queue_.size() && workers_ < max_workers_) {
      ++workers_;
      start = true;
    }
  }
  if (start) {
    std::thread t([this] { run_worker(); });
    t.detach();
  } else if (wake) {
    cv_.notify_one();
  }
  return handle;
}

void PreloadPool::run_worker() {
  std::size_t n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    n = workers_;
  }
  const std::string name = "vt-preload-" + std::to_string(n);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  for (;;) {
    std::pair<std::function<void()>, std::shared_ptr<PreloadJob>> item;
    bool more = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++idle_;
      cv_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      item = std::move(queue_.front());
      queue_.pop_front();
      more = !queue_.empty() && idle_ > 0;
    }
    if (more) cv_.notify_one();
    try {
      item.first();
    } catch (abi::__forced_unwind&) {
      throw;  // the runtime ends this thread (interpreter exit): let it
    } catch (...) {
      // The job records its own failure; nothing may escape a worker.
    }
    item.first = nullptr;
    item.second->finish();
  }
}

namespace kg_window {
namespace {
std::mutex& lock_() {
  static std::mutex mu;
  return mu;
}
double until_ = 0.0;
}  // namespace

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool is_open() {
  std::lock_guard<std::mutex> lock(lock_());
  return now() < until_;
}

bool mark(double ttl_seconds) {
  std::lock_guard<std::mutex> lock(lock_());
  const bool already = now() < until_;
  until_ = now() + ttl_seconds;
  return !already;
}

void reset() {
  std::lock_guard<std::mutex> lock(lock_());
  until_ = 0.0;
}

double deadline() {
  std::lock_guard<std::mutex> lock(lock_());
  return until_;
}

}  // namespace kg_window
}  // namespace vt::converse
