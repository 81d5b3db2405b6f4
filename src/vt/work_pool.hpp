// A small fixed pool of worker threads for splitting one call's work, such as
// a scan, over cores without starting threads for every call.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vt/errors.hpp"

namespace vt {

class VT_API WorkPool {
 public:
  // Up to `workers` threads named `name` (at most 15 bytes show), started on
  // the first run() that has work for them.
  WorkPool(std::size_t workers, std::string name);
  // Joins the workers; no run() may still be in progress.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Calls fn(i) once for every i in [0, tasks) and returns when all are done.
  // In a child forked after the workers started, all on the calling thread.
  // The calling thread takes tasks too, so a call finishes even when every
  // worker is busy with other calls. The first exception thrown by fn is
  // rethrown here once all tasks ended. At most `threads` threads (the
  // caller's included) are woken for the call; more tasks than threads
  // let the threads that get a core take the share of those that do not.
  void run(std::size_t tasks, const std::function<void(std::size_t)>& fn, std::size_t threads = SIZE_MAX);

  std::size_t workers() const { return size_; }

 private:
  struct Job;
  bool start();  // under mu_; false in a forked child
  void loop();
  void execute(Job& job, std::size_t i);

  const std::size_t size_;
  const std::string name_;
  std::mutex mu_;
  // Idle workers sleep on this word (a futex): a call bumps it under mu_ and
  // wakes just the helpers it wants with one system call.
  std::atomic<std::uint32_t> wake_seq_{0};
  std::deque<Job*> queue_;         // jobs with tasks nobody took yet
  std::atomic<std::size_t> queued_{0};  // queue_.size(), read without mu_
  std::vector<std::thread> threads_;
  pid_t owner_ = 0;                // the process that started threads_
  bool stopping_ = false;
};

}  // namespace vt
