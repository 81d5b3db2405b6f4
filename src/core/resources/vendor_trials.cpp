/*
 * Does the arithmetic and bookkeeping behind the provider bake-off. For each provider the harness
 * averages qualities and latencies, puts the score on the board and then stores the mean latency
 * in the registry. The report is made once, after the last provider.
 */
#include "core/resources/vendor_trials.hpp"

#include <algorithm>
#include <cmath>

#include "vt/errors.hpp"
#include "vt/log.hpp"
#include "vt/pyrepr.hpp"

namespace vt::resources {

namespace {
const vt::log::Logger& logger() {
  static const auto* l = new vt::log::Logger(std::string(kVendorTrialsLogger));
  return *l;
}
}  // namespace

double python_mean(const std::vector<double>& values) {
  // With no tasks, 0 / 0 would give NaN, which the comparison in the ranking could not order.
  if (values.empty()) return 0.0;
  return vt::py::sum_floats(values) / static_cast<double>(values.size());
}

void ScoreBoard::put(ProviderScore score) {
  for (auto& s : scores_)
    if (s.provider_name == score.provider_name) {
      // Assigning in place keeps the name's first position.
      s = std::move(score);
      return;
    }
  scores_.push_back(std::move(score));
}

EvalReport ScoreBoard::report() const {
  // Both lists start in board order and only the second is sorted, so full ties keep that order.
  EvalReport out{scores_, scores_};
  std::stable_sort(out.ranking.begin(), out.ranking.end(), [](const ProviderScore& a, const ProviderScore& b) {
    // Quality 0.9 at 300 ms ranks above 0.8 at 100 ms; latency counts only between exactly equal
    // qualities.
    if (a.mean_quality != b.mean_quality) return a.mean_quality > b.mean_quality;
    return a.mean_latency_ms < b.mean_latency_ms;
  });
  return out;
}

void write_back_latency(VendorRegistry& registry, const std::string& name, double mean_latency_ms) {
  try {
    registry.update_metrics(name, std::nullopt, mean_latency_ms);
  } catch (const vt::KeyError&) {
    logger().debug("eval provider %s not in registry; metrics not stored", name);
  }
}

}  // namespace vt::resources
