/*
 * Implements a one-way cancel flag that check() polls and turns into an exception, with a mutex
 * guarding the reason text.
 */
#include "taskloom/utils/cancellation.hpp"

#include "taskloom/utils/exceptions.hpp"

namespace vt::taskloom {

void CancellationToken::cancel(const std::string& reason) {
  std::lock_guard lock(mu_);
  if (cancelled_.load(std::memory_order_relaxed)) return;
  reason_ = reason;
  // Stored after reason_, so a check() that sees the flag also finds the reason.
  cancelled_.store(true, std::memory_order_release);
}

std::string CancellationToken::reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

void CancellationToken::check() const {
  if (!is_cancelled()) return;
  std::string why = reason();
  throw OperationCancelled(why.empty() ? "Operation cancelled" : "Operation cancelled: " + why);
}

}  // namespace vt::taskloom
