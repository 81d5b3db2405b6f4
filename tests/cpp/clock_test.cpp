/*
 * Holds the clock functions against the host's Python, which serves as the oracle. Epoch values
 * are written into a generated script, Python prints its answer for each on a line, and the same
 * values go through isoformat_utc for comparison, errors included. The tests of the current time
 * cannot expect a fixed value, so they bracket the reading between two others.
 */
#include "vt/clock.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "python_oracle.hpp"
#include "vt/errors.hpp"

namespace {

// Runs the host Python on a script; its standard output split in lines.
std::vector<std::string> python_lines(const std::string& script) {
  // A missing interpreter records a failure and gives no lines; the callers' size assertions then
  // end the test.
  const auto out = vt_test::run_python_program(VT_PYTHON, script);
  EXPECT_TRUE(out.has_value()) << "no interpreter at " << VT_PYTHON;
  return vt_test::lines_of(out.value_or(""));
}

std::string float_literal(double v) {
  // Python has no literals for NaN and the infinities, so they are built from strings.
  if (std::isnan(v)) return "float('nan')";
  if (std::isinf(v)) return v > 0 ? "float('inf')" : "float('-inf')";
  char buf[40];
  // Seventeen significant digits are enough to read back the same double.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Our answer in the oracle's terms: the text, or "!" + the exception name.
std::string ours(double t) {
  // Only these two exception types are translated; another one escapes and fails the test.
  try {
    return vt::clock::isoformat_utc(t);
  } catch (const vt::ValueError&) {
    return "!ValueError";
  } catch (const vt::OverflowError&) {
    return "!OverflowError";
  }
}

TEST(Clock, IsoformatMatchesPython) {
  // Many values lie at or near half a microsecond, where rounding decides the last digit, or at
  // the edges of years 1 and 9999.
  const std::vector<double> epochs = {
      0.0, -0.0, 1.0, -1.0, -1.5, 0.5, 1e-6, 4e-7, 6e-7, -1e-7, -5e-7, -6e-7,
      1e9 + 0.5e-6, 1e9 + 1.5e-6, 1e9 + 2.5e-6, 1e9 + 3.5e-6, 0.0000005, 0.0000015, 0.0000025,
      1.0000005, 0.9999995, 0.9999994, 86399.9999996, 1700000000.123456, 1234567890.000001,
      1781720372.0, 1781720372.123456, 1781720372.1, 0x1p-20, 951782400.0 /* 2000-02-29 */,
      4102444800.0 /* 2100-01-01 */, -2208988800.0 /* 1900-01-01 */, -62135596800.0 /* 0001-01-01 */,
      -62135596799.9999995, 253402300799.0, 253402300799.5, 253402300799.9999,
      // outside datetime's range
      253402300800.0, -62135596801.0, 1e15, -1e15, 1e20, -1e20,
      std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity()};
  std::string script =
      "from datetime import datetime, timezone\n"
      "for t in [";
  for (double t : epochs) script += float_literal(t) + ", ";
  // Errors are caught inside the loop, so each epoch still prints one line and the output stays
  // aligned by index.
  script +=
      "]:\n"
      "    try:\n"
      "        print(datetime.fromtimestamp(t, timezone.utc).isoformat())\n"
      "    except Exception as e:\n"
      "        print('!' + type(e).__name__)\n";
  const auto expected = python_lines(script);
  ASSERT_EQ(expected.size(), epochs.size());
  for (std::size_t i = 0; i < epochs.size(); ++i) {
    EXPECT_EQ(ours(epochs[i]), expected[i]) << "epoch " << float_literal(epochs[i]);
  }
}

TEST(Clock, NowEpochTracksPythonTime) {
  // Python's reading is taken between two of ours, so it must lie between them as long as the
  // system clock is not set back.
  const double before = vt::clock::now_epoch();
  const auto py = python_lines("import time\nprint(repr(time.time()))\n");
  const double after = vt::clock::now_epoch();
  ASSERT_EQ(py.size(), 1u);
  const double t = std::stod(py[0]);
  EXPECT_LE(before, t);
  EXPECT_LE(t, after);
  EXPECT_GT(before, 1.6e9);  // seconds, not milli- or microseconds
}

TEST(Clock, NowIsoformatIsCurrentUtc) {
  const double before = std::floor(vt::clock::now_epoch());
  const std::string s = vt::clock::now_isoformat_utc();
  const double after = std::floor(vt::clock::now_epoch());
  // The fraction is optional because isoformat leaves it out when the microseconds are zero.
  EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)"))) << s;
  const std::string seconds = s.substr(0, 19);
  // The second may change between the readings, so a match with either side is accepted.
  EXPECT_TRUE(seconds == vt::clock::isoformat_utc(before).substr(0, 19) ||
              seconds == vt::clock::isoformat_utc(after).substr(0, 19))
      << s;
}

}  // namespace
