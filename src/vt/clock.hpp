// Wall-clock time as Python shows it: float epoch seconds and
// datetime.isoformat() text in UTC.
#pragma once

#include <string>

namespace vt::clock {

// Seconds since the epoch, as time.time().
double now_epoch();

// datetime.fromtimestamp(t, timezone.utc).isoformat(): "2026-12-17T18:19:32+00:00",
// with ".ffffff" only when the microseconds (rounded half-even) are non-zero.
// vt::ValueError outside years 1..9999 or for NaN, vt::OverflowError when
// the value does not fit a time_t.
std::string isoformat_utc(double epoch_seconds);

// datetime.now(timezone.utc).isoformat().
std::string now_isoformat_utc();

}  // namespace vt::clock
