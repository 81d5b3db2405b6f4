// The stock construction wrappers' rules: the read-only token test, the
// argument scrubber's key test and the fixed-window rate limiter.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace vt::governance {

inline constexpr std::string_view kStockGuardsLogger = "core.governance.stock_guards";
inline constexpr std::string_view kMutatingTokens[] = {"insert", "update", "delete", "drop",
                                                       "write",  "create", "alter"};
inline constexpr std::string_view kScrubbedKeys[] = {"password", "secret", "token", "api_key", "credential"};

// Whether already lower-cased text holds a mutating token anywhere.
bool holds_mutating_token(std::string_view lowered);
// Whether an already lower-cased key is one of the scrubbed names.
bool is_scrubbed_key(std::string_view lowered);

// The monotonic clock in seconds, as time.monotonic().
double monotonic_seconds();

// One wrapped tool's window: every attempt counts, refused ones included.
class RateWindow {
 public:
  RateWindow(long long max_calls, double window_seconds) : max_calls_(max_calls), window_(window_seconds) {}
  // Whether a call read at `now` may go ahead.
  bool admit(double now);
  long long max_calls() const { return max_calls_; }
  double window_seconds() const { return window_; }

 private:
  std::mutex mu_;
  long long max_calls_;
  double window_;
  double window_start_ = 0.0;
  long long count_ = 0;
};

// Refusal texts; `quoted_name` is the tool name as a quoted literal and
// `window_text` the window as Python shows the number it was given.
std::string readonly_refusal(std::string_view quoted_name);
std::string rate_refusal(std::string_view quoted_name, long long max_calls, std::string_view window_text);
void warn_readonly_refused(std::string_view name);
void warn_rate_refused(std::string_view name);

}  // namespace vt::governance
