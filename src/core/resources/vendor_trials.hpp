// The provider bake-off: every task of a suite against every named provider,
// scored, ranked by quality then latency, with each provider's mean latency
// written back into the registry (where the compliance router uses it to
// break cost ties).
//
// The provider call and the scoring are injected; the harness makes no call
// of its own and reads no field of a task. It runs on the caller's thread,
// one provider after another and one task after another.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/resources/vendor_registry.hpp"

namespace vt::resources {

inline constexpr std::string_view kVendorTrialsLogger = "core.resources.vendor_trials";

struct EvalTask {
  std::string task_id;
  std::string prompt;
  std::string reference;
  bool operator==(const EvalTask&) const = default;
};

struct ProviderScore {
  std::string provider_name;
  double mean_quality = 0.0;
  double mean_latency_ms = 0.0;
  long long runs = 0;
  bool operator==(const ProviderScore&) const = default;
};

struct EvalReport {
  // In the order the names first occur in the request.
  std::vector<ProviderScore> by_provider;
  // Best first.
  std::vector<ProviderScore> ranking;
};

// CPython's sum() of floats (compensated), divided by the count; 0.0 for none.
double python_mean(const std::vector<double>& values);

// Builds the report: scores stored by name (a repeated name replaces its
// score in its first position), ranked by mean quality descending, then mean
// latency ascending, stably.
class ScoreBoard {
 public:
  void put(ProviderScore score);
  EvalReport report() const;

 private:
  std::vector<ProviderScore> scores_;
};

// Writes a provider's mean latency into the registry; a name the registry
// does not hold is logged at DEBUG and skipped. Other errors propagate.
void write_back_latency(VendorRegistry& registry, const std::string& name, double mean_latency_ms);

// Task: whatever the runner and scorer take; Output: what the runner returns.
template <class Task, class Output = std::string>
class BasicTrialsHarness {
 public:
  using Runner = std::function<Output(const std::string& provider_name, const Task& task)>;
  using Scorer = std::function<double(const Task& task, const Output& output)>;

  BasicTrialsHarness(std::shared_ptr<VendorRegistry> registry, Runner runner, Scorer scorer)
      : registry_(std::move(registry)), runner_(std::move(runner)), scorer_(std::move(scorer)) {}

  // Errors of the runner or scorer end the suite; latencies already written
  // back for earlier providers stay.
  EvalReport run_suite(const std::vector<std::string>& provider_names, const std::vector<Task>& tasks) const {
    ScoreBoard board;
    for (const auto& name : provider_names) {
      std::vector<double> qualities, latencies;
      for (const auto& task : tasks) {
        auto start = std::chrono::steady_clock::now();
        Output output = runner_(name, task);
        auto stop = std::chrono::steady_clock::now();
        latencies.push_back(std::chrono::duration<double>(stop - start).count() * 1000.0);
        qualities.push_back(scorer_(task, output));
      }
      ProviderScore score{name, python_mean(qualities), python_mean(latencies), static_cast<long long>(tasks.size())};
      double latency = score.mean_latency_ms;
      board.put(std::move(score));
      write_back_latency(*registry_, name, latency);
    }
    return board.report();
  }

  const std::shared_ptr<VendorRegistry>& registry() const { return registry_; }

 private:
  std::shared_ptr<VendorRegistry> registry_;
  Runner runner_;
  Scorer scorer_;
};

using VendorTrialsHarness = BasicTrialsHarness<EvalTask>;

}  // namespace vt::resources
