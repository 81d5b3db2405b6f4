/*
 * Decides whether a guarded call or key is refused, and builds the message and log line for a
 * refusal. The two text tests compare as is, so callers must lower-case first. Time is passed into
 * the rate window, whose lock guards its start and count together.
 */
#include "core/governance/stock_guards.hpp"

#include <chrono>

#include "vt/log.hpp"

namespace vt::governance {

bool holds_mutating_token(std::string_view lowered) {
  for (auto token : kMutatingTokens)
    if (lowered.find(token) != std::string_view::npos) return true;
  return false;
}

bool is_scrubbed_key(std::string_view lowered) {
  for (auto key : kScrubbedKeys)
    if (lowered == key) return true;
  return false;
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool RateWindow::admit(double now) {
  std::lock_guard lock(mu_);
  // The window starts at the call that finds the old one expired, not on a fixed grid. With 5
  // calls per 1.0 s, calls one to five pass, the sixth makes count_ 6 and is refused, and a call
  // exactly 1.0 s after the start opens a new window.
  if (now - window_start_ >= window_) {
    window_start_ = now;
    count_ = 0;
  }
  ++count_;
  return count_ <= max_calls_;
}

std::string readonly_refusal(std::string_view quoted_name) {
  return "read-only guard refused a mutating invocation of " + std::string(quoted_name);
}

std::string rate_refusal(std::string_view quoted_name, long long max_calls, std::string_view window_text) {
  return "rate limit exceeded for " + std::string(quoted_name) + " (" + std::to_string(max_calls) + "/" +
         std::string(window_text) + "s)";
}

namespace {
const vt::log::Logger& guards_log() {
  static const vt::log::Logger log{std::string(kStockGuardsLogger)};
  return log;
}
}  // namespace

void warn_readonly_refused(std::string_view name) {
  guards_log().warning("readonly_guard refused a mutating call to %s", std::string(name));
}

void warn_rate_refused(std::string_view name) {
  guards_log().warning("rate_limiter refused a call to %s", std::string(name));
}

}  // namespace vt::governance
