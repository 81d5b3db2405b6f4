#include "vt/errors.hpp"

#include <atomic>
#include <chrono>

namespace vt {

Error::~Error() = default;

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
}

void poll_interrupt() {
  InterruptPoll poll = interrupt_poll.load();
  if (!poll) return;
  thread_local std::chrono::steady_clock::time_point last{};
  const auto now = std::chrono::steady_clock::now();
  if (now - last < std::chrono::milliseconds(50)) return;
  last = now;
  poll();
}

void set_interrupt_poll(InterruptPoll poll) { interrupt_poll.store(poll); }

}  // namespace vt
