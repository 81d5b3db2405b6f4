// The process-wide pieces of the assistant's preloads: a bounded worker pool
// shared by every turn (a hung source holds one worker, never grows the pool)
// and the fact graph's degraded window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vt::converse {

// One submitted job: done once it has run (or failed; the job itself records
// its result).
class PreloadJob {
 public:
  bool done() const;
  // Waits at most `seconds` (<= 0: no wait); true when the job has run.
  bool wait_for(double seconds) const;

 private:
  friend class PreloadPool;
  void finish();
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
};

class PreloadPool {
 public:
  // Worker threads are named "vt-preload-<n>" and start on demand, up to
  // `max_workers`; jobs beyond that wait in a queue.
  // Never destroy a pool: its detached workers keep using it.
  explicit PreloadPool(std::size_t max_workers);
  // Lives for the process: workers are never joined (a hung source may never
  // return), so the shared pool is never destroyed.
  static PreloadPool& shared();

  std::shared_ptr<PreloadJob> submit(std::function<void()> job);
  std::size_t workers() const;
  std::size_t max_workers() const { return max_workers_; }

 private:
  void run_worker();
  // In a forked child: no worker, an empty queue, a fresh lock.
  void after_fork_in_child();
  const std::size_t max_workers_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::function<void()>, std::shared_ptr<PreloadJob>>> queue_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
};

// The fact graph's degraded window: a deadline on the monotonic clock,
// shared by the process, read and written under one lock.
namespace kg_window {
double now();
bool is_open();
// Sets the deadline to now + ttl; true when the window was closed before
// (the caller warns then).
bool mark(double ttl_seconds);
void reset();
double deadline();
}  // namespace kg_window

}  // namespace vt::converse
