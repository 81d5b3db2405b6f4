/*
 * Reads extraction limits from the environment and enforces the page budget on a worker thread
 * while the calling thread watches. run_watched enters the budget in a process-wide registry, then
 * ticks it until the worker's future is ready. Stopping is cooperative: overspending or cancelling
 * only raises flags that the work has to notice. Where both locks are needed, the registry's is
 * taken before the budget's.
 */
#include "core/ingest/extract_limits.hpp"

#include <pthread.h>

#include <cmath>
#include <condition_variable>
#include <set>
#include <exception>
#include <future>
#include <string>
#include <thread>

#include "core/ingest/page_layout.hpp"
#include "vt/env.hpp"
#include "vt/log.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::ingest {
namespace {

const vt::log::Logger& logger() {
  static const vt::log::Logger l(kLogger);
  return l;
}

double positive_setting(const char* name, double fallback) {
  auto v = vt::env::get(name);
  if (!v) return fallback;
  try {
    // A parse error, zero, a negative, infinity and NaN all end at the warning below; an unset
    // variable takes the fallback silently.
    const double x = vt::text::parse_float(*v);
    if (std::isfinite(x) && x > 0) return x;
  } catch (const std::exception&) {
  }
  logger().warning("%s is not a positive number; using %s", name, vt::py::float_repr(fallback));
  return fallback;
}

struct Registry {
  std::mutex mutex;
  std::condition_variable idle;
  std::set<PageBudget*> active;
  bool stopping = false;
};

// Never destroyed: workers may consult it while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

Limits Limits::from_env() {
  Limits l;
  l.page_seconds = positive_setting(kPageSecondsEnv, kDefaultPageSeconds);
  l.page_operations = static_cast<std::int64_t>(
      std::min(9.0e18, positive_setting(kPageOperationsEnv, static_cast<double>(kDefaultPageOperations))));
  l.max_expansion = positive_setting(kMaxExpansionEnv, kDefaultMaxExpansion);
  l.docx_max_part = static_cast<std::uint64_t>(
      std::min(1.8e19, positive_setting(kDocxMaxPartEnv, static_cast<double>(kDefaultDocxMaxPart))));
  l.docx_max_ratio = positive_setting(kDocxMaxRatioEnv, kDefaultDocxMaxRatio);
  return l;
}

std::size_t Limits::expansion_limit(std::size_t input_bytes) const {
  // With the default ratio of 200, 1,000 bytes give 200,000, so the floor of 1,048,576 wins;
  // 1,000,000 bytes give 200,000,000.
  const double by_ratio = static_cast<double>(input_bytes) * max_expansion;
  if (by_ratio >= 1.8e19) return static_cast<std::size_t>(-1);
  return std::max(kExpansionFloorBytes, static_cast<std::size_t>(by_ratio));
}

void PageBudget::begin_page() {
  std::lock_guard lock(mutex_);
  start_ = Clock::now();
  ops_.store(0);
  reason_.store(nullptr);
  // Cancellation outlasts the page: the flag stays raised, so later pages stop too.
  if (!cancelled_.load()) abort_.store(0);
}

void PageBudget::attach(int* abort_flag) {
  std::lock_guard lock(mutex_);
  // Each pass over the page has the whole operation budget: the text and
  // the table passes draw the same page.
  if (abort_flag) ops_.store(0);
  lib_abort_ = abort_flag;
  // Passes on a stop raised earlier: spent() returns early once aborted and would never raise the
  // new flag.
  if (lib_abort_ && abort_.load()) __atomic_store_n(lib_abort_, 1, __ATOMIC_RELAXED);
}

void PageBudget::stop(const char* why) {
  const char* none = nullptr;
  // Callers hold mutex_. The first reason sticks: a page stopped for time and then cancelled still
  // reports time.
  reason_.compare_exchange_strong(none, why);
  abort_.store(1);
  if (lib_abort_) __atomic_store_n(lib_abort_, 1, __ATOMIC_RELAXED);
}

bool PageBudget::spent() {
  std::lock_guard lock(mutex_);
  if (abort_.load()) return true;
  if (ops_.load() > limits_.page_operations) stop("operations");
  else if (std::chrono::duration<double>(Clock::now() - start_).count() > limits_.page_seconds) stop("time");
  return abort_.load() != 0;
}

void PageBudget::tick() { (void)spent(); }

void PageBudget::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_.store(true);
  stop("interrupt");
}

void run_watched(PageBudget& budget, const std::function<void()>& work) {
  Registry& reg = registry();
  {
    // Inserting and reading stopping under one lock leaves no gap: either stop_all_extractions
    // finds this budget in the set, or the budget is cancelled here.
    std::lock_guard lock(reg.mutex);
    reg.active.insert(&budget);
    if (reg.stopping) budget.cancel();
  }
  struct Leave {
    Registry& reg;
    PageBudget& budget;
    ~Leave() {
      std::lock_guard lock(reg.mutex);
      reg.active.erase(&budget);
      reg.idle.notify_all();
    }
  } leave{reg, budget};
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), "vt-extract");
    try {
      work();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  // Declared after leave, so destroyed before it: the worker is joined before its budget leaves
  // the registry, and an empty registry means no worker is running.
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{worker};
  while (finished.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    budget.tick();
    try {
      vt::poll_interrupt();
    } catch (...) {
      budget.cancel();
      finished.wait();
      throw;
    }
  }
  finished.get();
}

void stop_all_extractions(double seconds) {
  Registry& reg = registry();
  std::unique_lock lock(reg.mutex);
  reg.stopping = true;
  for (PageBudget* b : reg.active) b->cancel();
  // Waiting releases the mutex, which Leave needs to erase its budget. On timeout this returns
  // with workers still running.
  reg.idle.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return reg.active.empty(); });
}

}  // namespace vt::ingest
