#include "vt/clock.hpp"

#include <time.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdio>

#include "vt/errors.hpp"

namespace vt::clock {
namespace {

// Proleptic Gregorian date of a day count from 1970-01-01 (H. Hinnant's
// civil_from_days), valid far beyond the years datetime accepts.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

std::string format(std::int64_t secs, long micros) {
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  if (year < 1 || year > 9999) {
    throw vt::ValueError("year " + std::to_string(year) + " is out of range");
  }
  // Written digit by digit: every audit row stamps its time.
  char buf[40];
  const auto digits = [](char* p, unsigned v, int n) {
    for (int k = n - 1; k >= 0; --k, v /= 10) p[k] = static_cast<char>('0' + v % 10);
  };
  const auto secs_of_day = static_cast<unsigned>(rem);
  digits(buf, static_cast<unsigned>(year), 4);
  buf[4] = '-';
  digits(buf + 5, month, 2);
  buf[7] = '-';
  digits(buf + 8, day, 2);
  buf[10] = 'T';
  digits(buf + 11, secs_of_day / 3600, 2);
  buf[13] = ':';
  digits(buf + 14, secs_of_day / 60 % 60, 2);
  buf[16] = ':';
  digits(buf + 17, secs_of_day % 60, 2);
  std::size_t n = 19;
  if (micros != 0) {
    buf[n] = '.';
    digits(buf + n + 1, static_cast<unsigned>(micros), 6);
    n += 7;
  }
  std::memcpy(buf + n, "+00:00", 6);
  return std::string(buf, n + 6);
}

// Python's half-even rounding of a float to an integral float.
double round_half_even(double x) {
  double r = std::round(x);
  if (std::fabs(x - r) == 0.5) r = 2.0 * std::round(x / 2.0);
  return r;
}

}  // namespace

double now_epoch() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // As time.time(): the nanosecond count converted once, then divided.
  const std::int64_t ns = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return static_cast<double>(ns) / 1e9;
}

std::string isoformat_utc(double t) {
  if (std::isnan(t)) throw vt::ValueError("Invalid value NaN (not a number)");
  // Split first, then round the fraction: rounding t * 1e6 as a whole would
  // lose the microseconds of large timestamps.
  double intpart;
  double frac = std::modf(t, &intpart);
  frac = round_half_even(frac * 1e6);
  if (frac >= 1e6) {
    frac -= 1e6;
    intpart += 1.0;
  } else if (frac < 0) {
    frac += 1e6;
    intpart -= 1.0;
  }
  // 2^63 and its negation are exact doubles; the range is [-2^63, 2^63).
  if (!(intpart >= -9223372036854775808.0 && intpart < 9223372036854775808.0)) {
    throw vt::OverflowError("timestamp out of range for platform time_t");
  }
  return format(static_cast<std::int64_t>(intpart), static_cast<long>(frac));
}

std::string now_isoformat_utc() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // datetime.now() truncates to the microsecond.
  return format(static_cast<std::int64_t>(ts.tv_sec), ts.tv_nsec / 1000);
}

}  // namespace vt::clock
