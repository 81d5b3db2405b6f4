#include "vt/work_pool.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>

namespace vt {

namespace {
constexpr auto kLinger = std::chrono::microseconds(50);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word, std::size_t count) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE,
            static_cast<int>(std::min<std::size_t>(count, INT_MAX)), nullptr, nullptr, 0);
}
}  // namespace

struct WorkPool::Job {
  const std::function<void(std::size_t)>* fn = nullptr;
  std::size_t tasks = 0;
  std::size_t next = 0;  // the next task nobody took; under mu_
  std::size_t done = 0;  // under mu_
  std::exception_ptr error;
  std::condition_variable finished;
};

WorkPool::WorkPool(std::size_t workers, std::string name) : size_(workers), name_(std::move(name)) {}

WorkPool::~WorkPool() {
  if (!threads_.empty() && owner_ != ::getpid()) {
    // A forked child: the workers are not here.
    for (auto& t : threads_) t.detach();
    return;
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_seq_.fetch_add(1, std::memory_order_relaxed);
  }
  futex_wake(wake_seq_, INT_MAX);
  for (auto& t : threads_) t.join();
}

bool WorkPool::start() {
  // A forked child has the handles of its parent's workers but not the
  // threads: it runs its calls on the calling thread.
  if (!threads_.empty()) return owner_ == ::getpid();
  owner_ = ::getpid();
  const std::string name = name_.substr(0, 15);
  for (std::size_t i = 0; i < size_; ++i) {
    threads_.emplace_back([this] { loop(); });
    ::pthread_setname_np(threads_.back().native_handle(), name.c_str());
  }
  return true;
}

void WorkPool::execute(Job& job, std::size_t i) {
  std::exception_ptr error;
  try {
    (*job.fn)(i);
  } catch (...) {
    error = std::current_exception();
  }
  std::lock_guard lock(mu_);
  if (error && !job.error) job.error = error;
  // Notified under the lock: the caller cannot return (and free the job)
  // before this thread has let go of it.
  if (++job.done == job.tasks) job.finished.notify_all();
}

void WorkPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!stopping_ && queue_.empty()) {
      // Read under mu_: a call queued after this bumps the word first, so
      // the wait below returns at once rather than missing it.
      const std::uint32_t seen = wake_seq_.load(std::memory_order_relaxed);
      lock.unlock();
      futex_wait(wake_seq_, seen);
      lock.lock();
    }
    if (queue_.empty()) return;
    Job* job = queue_.front();
    const std::size_t i = job->next++;
    if (job->next == job->tasks) {
      queue_.pop_front();
      queued_.fetch_sub(1, std::memory_order_relaxed);
    }
    lock.unlock();
    execute(*job, i);
    // Calls often come back to back (a host searching in a loop): a worker
    // that just finished looks for the next call a little while before it
    // sleeps, as waking it again costs more than the scan of a small slice.
    const auto until = std::chrono::steady_clock::now() + kLinger;
    while (queued_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until)
      relax();
    lock.lock();
  }
}

void WorkPool::run(std::size_t tasks, const std::function<void(std::size_t)>& fn, std::size_t threads) {
  if (tasks == 0) return;
  if (tasks == 1 || size_ == 0 || threads <= 1) {
    for (std::size_t i = 0; i < tasks; ++i) fn(i);
    return;
  }
  Job job;
  job.fn = &fn;
  job.tasks = tasks;
  bool pooled;
  {
    std::lock_guard lock(mu_);
    pooled = start();
    if (pooled) {
      queue_.push_back(&job);
      queued_.fetch_add(1, std::memory_order_relaxed);
      wake_seq_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (!pooled) {
    for (std::size_t i = 0; i < tasks; ++i) fn(i);
    return;
  }
  // The caller takes a task itself; one worker is woken for each of the
  // rest, all in one system call (waking each on its own made the caller
  // start its share late on a virtual machine, where every wake-up is slow).
  futex_wake(wake_seq_, std::min({tasks - 1, size_, threads - 1}));
  std::unique_lock lock(mu_);
  while (job.next < job.tasks) {
    const std::size_t i = job.next++;
    if (job.next == job.tasks) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
      queued_.fetch_sub(1, std::memory_order_relaxed);
    }
    lock.unlock();
    execute(job, i);
    lock.lock();
  }
  job.finished.wait(lock, [&] { return job.done == job.tasks; });
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace vt
