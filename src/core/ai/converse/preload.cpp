#include "core/ai/converse/preload.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

namespace {

PreloadPool* shared_pool = nullptr;

// Where worker stacks go. A slot is a guard page, the stack and a margin of
// `kSteps` pages below the top; use k of a slot puts the top k pages down.
struct StackGeometry {
  std::size_t page = 4096;
  std::size_t stack = 8u << 20;  // what the C library gives a thread by default
  std::size_t step = 4096;       // beyond the alignment of the thread's TLS block
  std::size_t slot = 0;
  static constexpr std::size_t kSteps = 256;
  static constexpr std::size_t kSlotsPerReserve = 64;

  StackGeometry() {
    const long p = sysconf(_SC_PAGESIZE);
    if (p > 0) page = static_cast<std::size_t>(p);
    step = page;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
      std::size_t size = 0;
      if (pthread_attr_getstacksize(&attr, &size) == 0 && size) stack = size;
      pthread_attr_destroy(&attr);
    }
    stack = std::clamp<std::size_t>(stack, 2u << 20, 64u << 20);
    stack = (stack + page - 1) / page * page;
    slot = page + stack + kSteps * step;
  }
};

const StackGeometry& geometry() {
  static const StackGeometry g;
  return g;
}

thread_local std::string current_worker_name;

// What a worker's running job said of the next (claim_next).
enum class Claim { kUnasked, kClaimed, kLast };
struct WorkerState {
  PreloadPool* pool = nullptr;
  std::uint64_t batch = 0;
  bool serving = false;  // the batch counts this thread (served_)
  Claim claim = Claim::kUnasked;
};
thread_local WorkerState worker;

// How long a woken thread leaves queued jobs to the thread that took the
// job before them.
constexpr auto kSpread = std::chrono::milliseconds(1);

}  // namespace

struct PreloadPool::Launch {
  PreloadPool* pool;
  Slot slot;
  std::size_t number;
};

PreloadPool::PreloadPool(std::size_t max_workers, std::size_t spares)
    : max_workers_(max_workers ? max_workers : 1), spares_(spares) {}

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

const std::string& PreloadPool::worker_name() { return current_worker_name; }

void PreloadPool::stop_serving(std::uint64_t batch) {
  if (!worker.serving) return;
  worker.serving = false;
  const auto it = std::find(served_.begin(), served_.end(), batch);
  if (it != served_.end()) served_.erase(it);  // gone when a fork made this a child's only thread
}

void PreloadPool::after_fork_in_child() {
  // Only the forking thread is left: a lock another thread held stays held,
  // so the lock starts anew, and lists another thread may have been changing
  // are left behind (with the slots in them: address space only). Jobs
  // queued in the parent are left as they are (their owners are not in this
  // process); nothing here may touch Python before it has recovered from
  // the fork.
  new (&mu_) std::mutex();
  new (&pause_) std::condition_variable();
  new (&parked_) decltype(parked_)();
  new (&queue_) decltype(queue_)();
  new (&ended_) decltype(ended_)();
  new (&free_) decltype(free_)();
  new (&served_) decltype(served_)();
  reserve_next_ = reserve_end_ = nullptr;
  running_ = starting_ = waking_ = helping_ = 0;
}

std::size_t PreloadPool::workers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads();
}

bool PreloadPool::take_slot(Slot& out) {
  if (!free_.empty()) {
    out = free_.back();
    free_.pop_back();
    return true;
  }
  const StackGeometry& g = geometry();
  if (reserve_next_ == reserve_end_) {
    // Reserved, not committed: pages are taken as a stack touches them.
    const std::size_t size = g.slot * StackGeometry::kSlotsPerReserve;
    void* region = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) return false;
    reserve_next_ = static_cast<char*>(region);
    reserve_end_ = reserve_next_ + size;
  }
  char* base = reserve_next_;
  if (mprotect(base + g.page, g.slot - g.page, PROT_READ | PROT_WRITE) != 0) return false;
  reserve_next_ += g.slot;
  out = Slot{base, 0};
  return true;
}

void PreloadPool::give_back(Slot slot) {
  const StackGeometry& g = geometry();
  if (++slot.uses < StackGeometry::kSteps) {
    free_.push_back(slot);
    return;
  }
  // Every id this slot can give has been given: its pages go back, its
  // addresses stay reserved so that no later thread gets one of those ids.
  mmap(slot.base, g.slot, PROT_NONE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
}

void PreloadPool::reap() {
  for (std::size_t i = 0; i < ended_.size();) {
    if (pthread_tryjoin_np(ended_[i].thread, nullptr) == 0) {
      give_back(ended_[i].slot);
      ended_[i] = ended_.back();
      ended_.pop_back();
    } else {
      ++i;
    }
  }
}

void PreloadPool::start_workers(std::size_t wanted) {
  const StackGeometry& g = geometry();
  while (parked_.size() + waking_ + helping_ + starting_ < wanted && threads() < max_workers_) {
    Slot slot;
    if (!take_slot(slot)) return;  // the jobs wait for a worker to end
    auto* launch = new Launch{this, slot, next_number_};
    pthread_attr_t attr;
    bool started = false;
    if (pthread_attr_init(&attr) == 0) {
      const std::size_t size = g.stack + (StackGeometry::kSteps - slot.uses) * g.step;
      pthread_t thread;
      started = pthread_attr_setstack(&attr, slot.base + g.page, size) == 0 &&
                pthread_create(&thread, &attr, &PreloadPool::run_worker, launch) == 0;
      pthread_attr_destroy(&attr);
    }
    if (!started) {
      delete launch;
      free_.push_back(slot);  // no thread ran on it: its next id is still unused
      return;
    }
    ++next_number_;
    ++starting_;
  }
}

struct PreloadPool::Parked {
  std::condition_variable cv;
  enum { kAsleep, kGo, kHelp } wake = kAsleep;
};

void PreloadPool::kick(bool at_once) {
  if (queue_.empty()) return;
  if (!at_once && helping_ > 0) return;  // one is on its way
  if (!parked_.empty()) {
    // The thread that waited last: the likeliest to wake at once. Notified
    // under the lock: its Parked lives on its stack.
    Parked* p = parked_.back();
    parked_.pop_back();
    p->wake = at_once ? Parked::kGo : Parked::kHelp;
    ++(at_once ? waking_ : helping_);
    p->cv.notify_one();
    return;
  }
  if (starting_ == 0) start_workers(parked_.size() + waking_ + helping_ + 1);
}

std::uint64_t PreloadPool::new_batch() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

std::shared_ptr<PreloadJob> PreloadPool::submit(std::function<void()> job, std::uint64_t batch) {
  auto handle = std::make_shared<PreloadJob>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    reap();
    // A job whose batch has a thread, or a job queued, waits for that
    // thread a moment; any other gets one at once. Waiting threads are made
    // after jobs end, off the caller's way.
    const bool has_thread =
        batch && (std::find(served_.begin(), served_.end(), batch) != served_.end() ||
                  std::any_of(queue_.begin(), queue_.end(), [batch](const Queued& q) { return q.batch == batch; }));
    queue_.push_back({std::move(job), handle, batch, std::chrono::steady_clock::now()});
    kick(!has_thread);
  }
  return handle;
}

void* PreloadPool::run_worker(void* arg) {
  std::unique_ptr<Launch> launch(static_cast<Launch*>(arg));
  PreloadPool& pool = *launch->pool;
  current_worker_name = "vt-preload-" + std::to_string(launch->number);
  pthread_setname_np(pthread_self(), current_worker_name.substr(0, 15).c_str());
  std::unique_lock<std::mutex> lock(pool.mu_);
  if (pool.warm_up_) {
    std::function<void()> warm_up = pool.warm_up_;
    lock.unlock();
    try {
      warm_up();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
    lock.lock();
  }
  --pool.starting_;
  // A thread that has just started takes a queued job at once; else it
  // waits to be woken.
  while (pool.queue_.empty()) {
    Parked me;
    pool.parked_.push_back(&me);
    me.cv.wait(lock, [&me] { return me.wake != Parked::kAsleep; });
    if (me.wake == Parked::kGo) {
      --pool.waking_;
      continue;
    }
    // Woken to help: only with a job the thread before it has left queued
    // for kSpread; none such left, back to waiting.
    for (;;) {
      if (pool.queue_.empty()) break;
      const auto due = pool.queue_.front().queued_at + kSpread;
      if (std::chrono::steady_clock::now() >= due) break;
      pool.pause_.wait_until(lock, due);
    }
    --pool.helping_;
  }
  ++pool.running_;
  Queued item = std::move(pool.queue_.front());
  pool.queue_.pop_front();
  worker = WorkerState{&pool, item.batch, item.batch != 0, Claim::kUnasked};
  if (worker.serving) pool.served_.push_back(item.batch);
  for (;;) {
    pool.kick(false);
    lock.unlock();
    worker.claim = Claim::kUnasked;
    try {
      item.run();
    } catch (abi::__forced_unwind&) {
      throw;  // the runtime ends this thread (interpreter exit): let it
    } catch (...) {
      // The job records its own failure; nothing may escape a worker.
    }
    item.run = nullptr;
    item.handle->finish();
    item = Queued{};
    lock.lock();
    if (worker.claim == Claim::kClaimed) {
      item = std::move(claimed());
      continue;
    }
    if (worker.claim == Claim::kLast || !worker.batch) break;
    auto next = std::find_if(pool.queue_.begin(), pool.queue_.end(),
                             [](const Queued& q) { return q.batch == worker.batch; });
    if (next == pool.queue_.end()) break;
    item = std::move(*next);
    pool.queue_.erase(next);
  }
  pool.stop_serving(worker.batch);
  if (pool.running_) --pool.running_;  // zero when a fork made this a child's only thread
  pool.reap();
  pool.ended_.push_back({pthread_self(), launch->slot});
  pool.kick(true);
  // Waiting threads for the next calls, made here, off the callers' way.
  pool.start_workers(pool.queue_.size() + pool.spares_);
  lock.unlock();
  return nullptr;
}

void PreloadPool::set_warm_up(std::function<void()> f) {
  std::lock_guard<std::mutex> lock(mu_);
  warm_up_ = std::move(f);
}

PreloadPool::Queued& PreloadPool::claimed() {
  thread_local Queued job;
  return job;
}

bool PreloadPool::claim_next() {
  PreloadPool* pool = worker.pool;
  if (!pool) return false;
  std::lock_guard<std::mutex> lock(pool->mu_);
  auto next = worker.batch ? std::find_if(pool->queue_.begin(), pool->queue_.end(),
                                          [](const Queued& q) { return q.batch == worker.batch; })
                           : pool->queue_.end();
  if (next == pool->queue_.end()) {
    worker.claim = Claim::kLast;
    pool->stop_serving(worker.batch);
    return false;
  }
  claimed() = std::move(*next);
  pool->queue_.erase(next);
  worker.claim = Claim::kClaimed;
  return true;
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
