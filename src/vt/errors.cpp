#include "vt/errors.hpp"

#include <atomic>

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

}  // namespace vt
