// Cooperative cancellation shared by a run's caller and its workers.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace vt::taskloom {

// Any thread may cancel; any thread may check. Cancelling is one-way and
// the first reason given is kept.
class CancellationToken {
 public:
  CancellationToken() = default;
  CancellationToken(const CancellationToken&) = delete;
  CancellationToken& operator=(const CancellationToken&) = delete;

  void cancel(const std::string& reason = "");
  bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  std::string reason() const;

  // Returns while live; throws OperationCancelled ("Operation cancelled",
  // with ": <reason>" when one was given) once cancelled.
  void check() const;

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mu_;
  std::string reason_;
};

}  // namespace vt::taskloom
