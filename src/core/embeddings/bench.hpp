// The pure parts of the embedder benchmark: the synthetic workload, the
// interpolating percentile, the machine's figures and the laptop-tier note.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vt::embeddings::bench {

inline constexpr double kLaptopP95TargetMs = 500.0;

std::vector<std::string> synthetic_queries(long long n);
std::vector<std::string> synthetic_chunks(long long n);

// Linear interpolation between closest ranks over samples sorted ascending;
// 0.0 for none.
double percentile(const std::vector<double>& sorted_samples, double p);

// Median of samples sorted ascending (mean of the middle two for an even count).
double median(const std::vector<double>& sorted_samples);

// The process's peak resident set in MB (ru_maxrss / 1024, one decimal,
// halves to even); nullopt when getrusage fails.
std::optional<double> default_rss_mb();
double rss_mb_from_kb(long long max_rss_kb);

// Logical processors; 1 when the system does not say.
long long thread_count();

// "meets p95 target" or "EXCEPTION: warm p95 812ms > 500ms".
std::string laptop_note(double warm_p95_ms);

}  // namespace vt::embeddings::bench
