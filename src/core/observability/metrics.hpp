// Dependency metrics: the call vocabulary (systems, outcomes, phases) and a
// Prometheus-style registry of counters, gauges and histograms with labels
// that writes the text exposition format an operator's scraper reads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vt/enum_table.hpp"

namespace vt::obs {

enum class DependencySystem {
  Elastic,
  Opensearch,
  Sqlite,
  GenericRest,
  Postgres,
  Gitlab,
  Salesforce,
  Powerbi,
  Gravik,
  Unanet
};
inline constexpr EnumEntry<DependencySystem> kDependencySystemEntries[] = {
    {DependencySystem::Elastic, "ELASTIC", "elastic"},
    {DependencySystem::Opensearch, "OPENSEARCH", "opensearch"},
    {DependencySystem::Sqlite, "SQLITE", "sqlite"},
    {DependencySystem::GenericRest, "GENERIC_REST", "generic_rest"},
    {DependencySystem::Postgres, "POSTGRES", "postgres"},
    {DependencySystem::Gitlab, "GITLAB", "gitlab"},
    {DependencySystem::Salesforce, "SALESFORCE", "salesforce"},
    {DependencySystem::Powerbi, "POWERBI", "powerbi"},
    {DependencySystem::Gravik, "GRAVIK", "gravik"},
    {DependencySystem::Unanet, "UNANET", "unanet"},
};
inline constexpr EnumTable<DependencySystem> kDependencySystemTable{"DependencySystem", kDependencySystemEntries};
constexpr const EnumTable<DependencySystem>& enum_table(DependencySystem) { return kDependencySystemTable; }

enum class CallOutcome { Success, Error, Timeout, Throttled, AuthFailure };
inline constexpr EnumEntry<CallOutcome> kCallOutcomeEntries[] = {
    {CallOutcome::Success, "SUCCESS", "success"},
    {CallOutcome::Error, "ERROR", "error"},
    {CallOutcome::Timeout, "TIMEOUT", "timeout"},
    {CallOutcome::Throttled, "THROTTLED", "throttled"},
    {CallOutcome::AuthFailure, "AUTH_FAILURE", "auth_failure"},
};
inline constexpr EnumTable<CallOutcome> kCallOutcomeTable{"CallOutcome", kCallOutcomeEntries};
constexpr const EnumTable<CallOutcome>& enum_table(CallOutcome) { return kCallOutcomeTable; }

enum class CallPhase { Connect, Tls, Ttfb, Total };
inline constexpr EnumEntry<CallPhase> kCallPhaseEntries[] = {
    {CallPhase::Connect, "CONNECT", "connect"},
    {CallPhase::Tls, "TLS", "tls"},
    {CallPhase::Ttfb, "TTFB", "ttfb"},
    {CallPhase::Total, "TOTAL", "total"},
};
inline constexpr EnumTable<CallPhase> kCallPhaseTable{"CallPhase", kCallPhaseEntries};
constexpr const EnumTable<CallPhase>& enum_table(CallPhase) { return kCallPhaseTable; }

std::string_view text_of(DependencySystem s);
std::string_view text_of(CallOutcome o);
std::string_view text_of(CallPhase p);

enum class MetricType { Counter, Gauge, Histogram };

// One metric family: a name, help text, label names and one child per
// label-value tuple. Thread-safe; children are never removed.
class Metric {
 public:
  Metric(MetricType type, std::string name, std::string help, std::vector<std::string> label_names,
         std::vector<double> buckets = {});

  MetricType type() const { return type_; }
  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& label_names() const { return label_names_; }

  // Label values in label_names order; ValueError on a count mismatch.
  void inc(const std::vector<std::string>& labels, double amount = 1.0);  // counters: amount >= 0
  void set(const std::vector<std::string>& labels, double value);         // gauges
  void observe(const std::vector<std::string>& labels, double value);     // histograms

  struct Sample {
    std::string name;  // with its suffix (_total, _bucket, _count, _sum)
    std::vector<std::pair<std::string, std::string>> labels;
    double value;
  };
  std::vector<Sample> samples() const;

 private:
  struct Child {
    double value = 0.0;                 // counter or gauge
    std::vector<double> bucket_counts;  // histogram, per bucket (not cumulative)
    double sum = 0.0;
    double count = 0.0;
  };
  Child& child(const std::vector<std::string>& labels);  // mu_ held

  const MetricType type_;
  const std::string name_, help_;
  const std::vector<std::string> label_names_;
  const std::vector<double> buckets_;  // upper bounds, ascending, +Inf last
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, Child> children_;
  std::vector<std::vector<std::string>> order_;  // children in creation order
};

inline const std::vector<double>& default_buckets() {
  static const std::vector<double> b{0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25, 0.5, 0.75, 1.0, 2.5, 5.0, 7.5, 10.0};
  return b;
}

class Registry {
 public:
  // A family registered once; registering a taken name raises ValueError.
  std::shared_ptr<Metric> add(MetricType type, std::string name, std::string help, std::vector<std::string> label_names,
                              std::vector<double> buckets = {});
  std::shared_ptr<Metric> find(std::string_view name) const;

  // The value of one sample (its full name, e.g. x_total or x_bucket), or
  // nullopt when no such sample exists.
  std::optional<double> get_sample_value(std::string_view sample_name,
                                         const std::map<std::string, std::string>& labels) const;

  // The Prometheus text exposition format (version 0.0.4).
  std::string exposition() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Metric>> metrics_;
};

// The process registry with the dependency metrics registered.
Registry& default_registry();

// Records one external call: count by outcome, total duration, and the
// connect, TLS and first-byte phases (an entry for TOTAL is ignored).
void observe_dependency_call(DependencySystem system, std::string_view operation, CallOutcome outcome,
                             double duration_seconds,
                             const std::vector<std::pair<CallPhase, double>>& phase_seconds = {});
void set_external_quota(std::string_view system, std::string_view quota, double used, double limit);
void set_credential_expiry_seconds(std::string_view system, double seconds);
void set_dependency_freshness(std::string_view system, double age_seconds);
// ValueError for an outcome that is not a short lower-case label.
void record_powerbi_refresh(std::string_view outcome, std::optional<double> duration_seconds);

// A remote error text in a form safe to log or show: the values of
// secret-named members (JSON, XML, forms, connection strings; see
// mask_secret_members) and secret-shaped stretches (tokens, keys, passwords,
// credentials in URLs) replaced, control characters flattened, valid UTF-8,
// at most 500 bytes. Never throws.
std::string redact_external_error(std::string_view system, std::string_view text) noexcept;

}  // namespace vt::obs
