/*
 * Keeps the process-wide interrupt hooks and each thread's stack of cancellation scopes, and polls
 * both. The hooks are atomics that start null, which means no host. A wait calls poll_interrupt,
 * which runs the host's poll first and then the innermost scope's check; either may end the wait
 * by throwing.
 */
#include "vt/errors.hpp"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <thread>

namespace vt {

Error::~Error() = default;

namespace {
std::string host_error_text(const std::string& type_name, const std::string& message) {
  return message.empty() ? type_name : type_name + ": " + message;
}
}  // namespace

// The base is initialised first, so the text is built before the two strings are moved from.
HostError::HostError(std::string type_name, std::string message, bool interrupt, std::shared_ptr<void> original)
    : Error(host_error_text(type_name, message)),
      type_name_(std::move(type_name)),
      message_(std::move(message)),
      interrupt_(interrupt),
      original_(std::move(original)) {}

HostError::~HostError() = default;

namespace {
std::atomic<InterruptTest> interrupt_test{nullptr};
}

bool is_interrupt(const std::exception& e) {
  InterruptTest test = interrupt_test.load();
  return test && test(e);
}

void set_interrupt_test(InterruptTest test) { interrupt_test.store(test); }

namespace {
std::atomic<InterruptPoll> interrupt_poll{nullptr};
thread_local CancelScope* current_cancel_scope = nullptr;
thread_local const std::function<void()>* current_cancel_check = nullptr;
}  // namespace

void poll_interrupt() {
  InterruptPoll poll = interrupt_poll.load();
  if (!poll && !current_cancel_check) return;
  thread_local std::chrono::steady_clock::time_point last{};
  const auto now = std::chrono::steady_clock::now();
  if (now - last < std::chrono::milliseconds(50)) return;
  // Stamped before the calls, so a check that throws still starts a new 50 ms window for this
  // thread.
  last = now;
  if (poll) poll();
  if (current_cancel_check && *current_cancel_check) (*current_cancel_check)();
}

CancelScope::CancelScope(std::function<void()> check) : check_(std::move(check)), outer_(current_cancel_scope) {
  current_cancel_scope = this;
  current_cancel_check = &check_;
}

// Scopes must end in reverse order on the thread that opened them, as this puts back the outer
// scope saved at construction.
CancelScope::~CancelScope() {
  current_cancel_scope = outer_;
  current_cancel_check = outer_ ? &outer_->check_ : nullptr;
}

void set_interrupt_poll(InterruptPoll poll) { interrupt_poll.store(poll); }

void sleep_interruptibly(double seconds) {
  using Clock = std::chrono::steady_clock;
  // Negated so that NaN returns here as well as zero and negative values.
  if (!(seconds > 0)) return;
  // A wait beyond the clock's range (1e300, inf from a peer) would overflow the
  // deadline into the past and turn the wait into a busy loop: a century is forever here.
  seconds = std::min(seconds, 100.0 * 365 * 86400);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    poll_interrupt();
    // With 250 ms left the slices are about 100, 100 and 50 ms, with a poll before each.
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100)));
  }
}

}  // namespace vt
