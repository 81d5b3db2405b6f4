/*
 * Supplies the benchmark's plain computations, free of Python objects: generated inputs, order
 * statistics, process figures and the note on the latency target. The statistics trust their
 * caller to pass samples in ascending order and do not check it. The process figures come from the
 * operating system, and each has its own answer for a failed call.
 */
#include "core/embeddings/bench.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::embeddings::bench {

std::vector<std::string> synthetic_queries(long long n) {
  std::vector<std::string> out;
  for (long long i = 0; i < n; ++i) out.push_back("what is the status of item " + std::to_string(i) + "?");
  return out;
}

std::vector<std::string> synthetic_chunks(long long n) {
  // Built once, on the first call. Stripping removes the stem's trailing space, so exactly one
  // space stands before the chunk number.
  static const std::string body = [] {
    const std::string stem =
        "The quarterly compliance review examined the data quality signal and reconciled the reported findings "
        "against the approved baseline. ";
    std::string s;
    for (int i = 0; i < 8; ++i) s += stem;
    return text::strip(s);
  }();
  std::vector<std::string> out;
  for (long long i = 0; i < n; ++i) out.push_back(body + " [chunk " + std::to_string(i) + "]");
  return out;
}

double percentile(const std::vector<double>& s, double p) {
  if (s.empty()) return 0.0;
  // For 30 samples and p = 95, k is 29 * 0.95 = 27.55, so the result lies 55% of the way from
  // s[27] to s[28].
  const double k = static_cast<double>(s.size() - 1) * (p / 100.0);
  const auto lo = static_cast<std::size_t>(k);
  // At p = 100 lo is already the last index; the cap keeps hi inside the vector.
  const std::size_t hi = std::min(lo + 1, s.size() - 1);
  const double frac = k - static_cast<double>(lo);
  return s[lo] + (s[hi] - s[lo]) * frac;
}

double median(const std::vector<double>& s) {
  if (s.empty()) throw std::invalid_argument("no median for empty data");
  const std::size_t n = s.size();
  if (n % 2 == 1) return s[n / 2];
  return (s[n / 2 - 1] + s[n / 2]) / 2.0;
}

double rss_mb_from_kb(long long max_rss_kb) {
  // Linux reports ru_maxrss in kilobytes, so one division gives MB.
  return vt::py::round_half_even(static_cast<double>(max_rss_kb) / 1024.0, 1);
}

std::optional<double> default_rss_mb() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
  return rss_mb_from_kb(usage.ru_maxrss);
}

long long thread_count() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

std::string laptop_note(double warm_p95_ms) {
  // The target is inclusive: exactly 500 ms meets it.
  if (warm_p95_ms <= kLaptopP95TargetMs) return "meets p95 target";
  char a[64], b[64];
  std::snprintf(a, sizeof a, "%.0f", warm_p95_ms);
  std::snprintf(b, sizeof b, "%.0f", kLaptopP95TargetMs);
  return std::string("EXCEPTION: warm p95 ") + a + "ms > " + b + "ms";
}

}  // namespace vt::embeddings::bench
