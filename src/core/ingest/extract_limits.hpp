// What one extraction may spend, and the way its work is watched: hostile
// documents (form objects that draw each other, image and zip bombs, tables
// that repeat one cell) must not take a worker's time or memory, and Ctrl-C
// must stop them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "vt/errors.hpp"

namespace vt::ingest {

// Settings (environment variables), read when an extraction starts.
// Seconds one PDF page may take (text, tables and images together).
inline constexpr const char* kPageSecondsEnv = "VT_INGEST_PAGE_SECONDS";
inline constexpr double kDefaultPageSeconds = 10.0;
// Operations one pass over a PDF page may run (the text pass and the table
// pass each): drawing calls under MuPDF, content-stream operators under poppler.
inline constexpr const char* kPageOperationsEnv = "VT_INGEST_PAGE_OPERATIONS";
inline constexpr std::int64_t kDefaultPageOperations = 5'000'000;
// Extracted text may be at most this many times the input's size...
inline constexpr const char* kMaxExpansionEnv = "VT_INGEST_MAX_EXPANSION";
inline constexpr double kDefaultMaxExpansion = 200.0;
// ...or this many bytes, whichever is larger (small files, real text).
inline constexpr std::size_t kExpansionFloorBytes = 1u << 20;
// One part of a DOCX package: inflated bytes, and inflated / stored bytes.
inline constexpr const char* kDocxMaxPartEnv = "VT_INGEST_DOCX_MAX_PART_BYTES";
inline constexpr std::uint64_t kDefaultDocxMaxPart = 64ull << 20;
inline constexpr const char* kDocxMaxRatioEnv = "VT_INGEST_DOCX_MAX_RATIO";
inline constexpr double kDefaultDocxMaxRatio = 100.0;

struct Limits {
  double page_seconds = kDefaultPageSeconds;
  std::int64_t page_operations = kDefaultPageOperations;
  double max_expansion = kDefaultMaxExpansion;
  std::uint64_t docx_max_part = kDefaultDocxMaxPart;
  double docx_max_ratio = kDefaultDocxMaxRatio;
  // The settings, each falling back to its default (with a WARNING) when
  // it is not a positive number.
  static Limits from_env();
  // Most bytes of text an input of this size may give.
  std::size_t expansion_limit(std::size_t input_bytes) const;
};

// A document the reader refuses to finish (it would expand past a bound):
// Python's ValueError, with the reason in the message.
class VT_API DocumentRefused : public vt::ValueError {
 public:
  using vt::ValueError::ValueError;
};

// The budget of the page being read, shared by the thread doing the work
// and the thread watching it. The worker opens each page; the watcher calls
// tick() every few milliseconds, which raises the abort flag once the page
// has run past its time or operation budget, or the whole run was cancelled.
class PageBudget {
 public:
  explicit PageBudget(const Limits& limits) : limits_(limits) {}

  // Worker: a new page starts, with a fresh budget.
  void begin_page();
  // Worker: count this many operations of the page.
  void count(std::int64_t ops) { ops_.fetch_add(ops, std::memory_order_relaxed); }
  // Worker: a library's own abort flag for the pass about to run (MuPDF's
  // cookie); null to detach. The watcher raises it while the library runs.
  // A new pass starts with no operations counted; the page's time runs on.
  void attach(int* abort_flag);
  // Anyone: whether the page must stop now (it then keeps what it has).
  bool aborted() const { return abort_.load(std::memory_order_relaxed) != 0; }
  // Worker: checks the budget itself, between steps of a page.
  bool spent();
  // Why the page stopped ("time" or "operations"), once aborted.
  const char* reason() const { return reason_.load(); }

  // Watcher.
  void tick();
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

  const Limits& limits() const { return limits_; }

 private:
  using Clock = std::chrono::steady_clock;
  void stop(const char* why);

  Limits limits_;
  std::mutex mutex_;  // begin_page against tick: a late tick must not stop the next page
  Clock::time_point start_ = Clock::now();
  std::atomic<int> abort_{0};
  std::atomic<std::int64_t> ops_{0};
  int* lib_abort_ = nullptr;
  std::atomic<const char*> reason_{nullptr};
  std::atomic<bool> cancelled_{false};
};

// Runs work on a thread of its own while this thread watches: every 20 ms it
// ticks the budget, and at most every 100 ms it asks the host for an
// interrupt (Ctrl-C). An interrupt cancels the budget, waits for the work to
// stop and is raised here. The work's own result or exception comes back.
void run_watched(PageBudget& budget, const std::function<void()>& work);

// For the host's exit: cancels every extraction under way and waits up to
// `seconds` for their workers to end (a worker left running would read its
// document while the process destroys the libraries under it). Extractions
// started afterwards begin cancelled and return at once.
void stop_all_extractions(double seconds);

}  // namespace vt::ingest
