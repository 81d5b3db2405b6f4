// The process-wide pieces of the assistant's preloads: a bounded worker pool
// shared by every turn (a hung source holds one worker, never grows the pool;
// every source runs on a fresh thread) and the fact graph's degraded window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pthread.h>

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

// Runs jobs on threads that no job of another batch (one call's sources)
// ever ran on: a thread id, a thread state and whatever a host keys by them
// (caches by threading.get_ident(), attributes of
// threading.current_thread()) never pass from one call to the next. A
// thread's id is the address of its descriptor, which the C library hands
// out again once a thread has ended; so the workers run on stacks of the
// pool's own, placed so that no two workers ever get the same id.
//
// A new thread can take long to be first scheduled (a millisecond on some
// virtual machines), so a few threads that have run nothing yet wait for
// jobs. A thread takes any queued job, then the jobs of that job's batch
// still queued, one after another, and ends when there are none. Each
// batch's first job gets a thread at once; a job still queued a moment
// after the one before it was taken gets a thread of its own, so quick
// jobs run on one warm thread and a slow one holds up none behind it.
class PreloadPool {
 public:
  // At most `max_workers` threads at once, waiting ones included (a hung
  // job holds one, never grows the pool); jobs beyond wait in a queue.
  // Worker threads are named "vt-preload-<n>", n counting every worker the
  // process started. Never destroy a pool: its detached workers use it.
  explicit PreloadPool(std::size_t max_workers, std::size_t spares = 6);
  // Lives for the process: a hung job's thread may never end, so the
  // shared pool is never destroyed.
  static PreloadPool& shared();

  // A batch for the jobs of one call; never 0 (batch 0: a job shares its
  // thread with no other).
  static std::uint64_t new_batch();
  std::shared_ptr<PreloadJob> submit(std::function<void()> job, std::uint64_t batch = 0);
  // Threads of the pool now: running jobs, or waiting for their first.
  std::size_t workers() const;
  std::size_t max_workers() const { return max_workers_; }

  // "vt-preload-<n>" on a worker thread, empty on any other.
  static const std::string& worker_name();
  // On a worker thread, inside a job, once the job's work is done: true
  // when the worker runs another job of its batch right after this one
  // (taken from the queue now), false when this is its last. A job that
  // does not ask leaves it to the worker, which looks once it has ended.
  static bool claim_next();
  // Runs on each new worker before it waits for its first job, so that
  // what a job would first have to make (a thread state, say) is made
  // while no caller waits. Set it once, before the first submit.
  void set_warm_up(std::function<void()> f);

 private:
  struct Queued {
    std::function<void()> run;
    std::shared_ptr<PreloadJob> handle;
    std::uint64_t batch = 0;
    std::chrono::steady_clock::time_point queued_at{};
  };
  // A stack of the pool's. Each use puts the stack's top (where the thread's
  // descriptor goes) one step lower, so every use gives a new id; a slot
  // whose steps are used up is given back to the reserve, never reused.
  struct Slot {
    char* base = nullptr;  // lowest address: the guard page
    std::size_t uses = 0;
  };
  struct Ended {
    pthread_t thread;
    Slot slot;
  };
  struct Launch;
  // Ends the calling worker's service of its batch (mu_ held): a job of the
  // batch submitted from then on gets a thread of its own.
  void stop_serving(std::uint64_t batch);
  // The job claim_next took for the calling worker.
  static Queued& claimed();

  bool take_slot(Slot& out);  // mu_ held
  void give_back(Slot slot);  // mu_ held
  void reap();                // mu_ held: joins workers that have ended
  // mu_ held: starts threads until those waiting or on their way number
  // `wanted`, within the bound.
  void start_workers(std::size_t wanted);
  // mu_ held: with jobs queued, gets a thread going for them: wakes the
  // thread that waited last (`at_once` false: it takes only a job that has
  // been queued for kSpread) or, when none waits and none is on its way,
  // starts one.
  void kick(bool at_once);
  std::size_t threads() const { return running_ + starting_ + parked_.size() + waking_ + helping_; }
  static void* run_worker(void* arg);
  // In a forked child: no worker, an empty queue, a fresh lock.
  void after_fork_in_child();

  const std::size_t max_workers_;
  const std::size_t spares_;
  mutable std::mutex mu_;
  std::condition_variable pause_;  // never notified: a helper's kSpread
  std::deque<Queued> queue_;
  std::size_t running_ = 0;   // threads that have taken a job
  std::size_t starting_ = 0;  // threads started that have not yet run
  struct Parked;
  std::vector<Parked*> parked_;  // threads waiting for their first job, the last to wait last
  std::size_t waking_ = 0;       // woken to take a job at once, not yet back
  std::size_t helping_ = 0;      // woken to take one left queued for kSpread
  std::vector<std::uint64_t> served_;  // the batch of each running thread
  std::vector<Ended> ended_;  // done, not yet joined
  std::vector<Slot> free_;
  char* reserve_next_ = nullptr;  // unused slots of the last reserved region
  char* reserve_end_ = nullptr;
  std::size_t next_number_ = 0;
  std::function<void()> warm_up_;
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
