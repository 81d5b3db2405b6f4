/*
 * Keeps metrics in memory, renders them as Prometheus text, and prepares remote error text for
 * display. A Registry owns named Metrics, and a Metric holds one child for each combination of
 * label values used so far. The recording functions near the end feed a fixed set of metrics,
 * registered in the default registry on first use. Each Metric has its own mutex; readers copy the
 * registry's list under its lock and release it before they collect samples, so a slow scrape does
 * not block registration.
 */
#include "core/observability/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/observability/redaction.hpp"
#include "core/utils/sanitize.hpp"
#include "vt/errors.hpp"
#include "vt/http.hpp"
#include "vt/pyrepr.hpp"

namespace vt::obs {

// The lookup result is dereferenced at once, so each enumerator needs a row in its table; the same
// holds for the two overloads below.
std::string_view text_of(DependencySystem s) { return table_of<DependencySystem>().find(s)->text; }
std::string_view text_of(CallOutcome o) { return table_of<CallOutcome>().find(o)->text; }
std::string_view text_of(CallPhase p) { return table_of<CallPhase>().find(p)->text; }

namespace {

// A digit may appear anywhere but first: "a1" passes and "1a" does not. Colons are accepted here
// and ruled out separately for label names.
bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Sample values as prometheus_client writes them: Python's float repr, with
// +Inf, -Inf and NaN spelled the exposition's way.
std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return vt::py::float_repr(v);
}

// Works on one input character at a time, so a backslash it adds is not escaped again. A raw quote
// or line break would end the label value or the sample line early.
std::string escape_label(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Help text stands unquoted on its line, so quote marks are left as they are, unlike in
// escape_label.
std::string escape_help(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

}  // namespace

Metric::Metric(MetricType type, std::string name, std::string help, std::vector<std::string> label_names,
               std::vector<double> buckets)
    : type_(type), name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)), buckets_([&] {
        // Only histograms have buckets; for the other types the argument is dropped and the list
        // stays empty.
        if (type != MetricType::Histogram) return std::vector<double>{};
        std::vector<double> b = buckets.empty() ? default_buckets() : buckets;
        // observe stops at the first bound that fits, which is right only for ascending bounds.
        if (!std::is_sorted(b.begin(), b.end())) throw vt::ValueError("Buckets not in sorted order");
        // Bounds {1, 5} become {1, 5, +Inf}, so any value except NaN finds a bucket. A list that
        // already ends in infinity is kept as it is.
        if (b.empty() || !std::isinf(b.back())) b.push_back(std::numeric_limits<double>::infinity());
        return b;
      }()) {
  if (!valid_name(name_)) throw vt::ValueError("Invalid metric name: " + name_);
  // Labels follow stricter rules than metric names: no colon and no leading "__". A histogram may
  // not declare "le", because samples() adds that label itself.
  for (const auto& l : label_names_)
    if (!valid_name(l) || l.find(':') != std::string::npos || l.rfind("__", 0) == 0 ||
        (type == MetricType::Histogram && l == "le"))
      throw vt::ValueError("Invalid label metric name: " + l);
}

// The caller must hold mu_. Values are matched to label names by position, and the first use of a
// combination creates its child with zero counts. order_ and children_ grow together, which
// samples() relies on.
Metric::Child& Metric::child(const std::vector<std::string>& labels) {
  if (labels.size() != label_names_.size()) throw vt::ValueError("Incorrect label count");
  auto it = children_.find(labels);
  if (it == children_.end()) {
    Child c;
    c.bucket_counts.assign(buckets_.size(), 0.0);
    it = children_.emplace(labels, std::move(c)).first;
    order_.push_back(labels);
  }
  return it->second;
}

void Metric::inc(const std::vector<std::string>& labels, double amount) {
  if (type_ == MetricType::Histogram) throw vt::TypeError("a histogram is observed, not incremented");
  // Written as a negated comparison so that NaN is refused along with negative amounts. A gauge
  // accepts both signs.
  if (type_ == MetricType::Counter && !(amount >= 0.0))
    throw vt::ValueError("Counters can only be incremented by non-negative amounts.");
  std::lock_guard lock(mu_);
  child(labels).value += amount;
}

void Metric::set(const std::vector<std::string>& labels, double value) {
  if (type_ != MetricType::Gauge) throw vt::TypeError("only a gauge is set");
  std::lock_guard lock(mu_);
  child(labels).value = value;
}

void Metric::observe(const std::vector<std::string>& labels, double value) {
  if (type_ != MetricType::Histogram) throw vt::TypeError("only a histogram is observed");
  std::lock_guard lock(mu_);
  Child& c = child(labels);
  // As prometheus_client: the count is the +Inf bucket, so a NaN, which
  // falls in no bucket, changes the sum only.
  c.sum += value;
  // Counts the value in the first bucket that fits and no other; samples() does the adding up.
  // With bounds 1, 5 and +Inf, a value of 3 raises only the second bucket, and so does 5, since a
  // bound includes itself.
  for (std::size_t i = 0; i < buckets_.size(); ++i)
    if (value <= buckets_[i]) {
      c.bucket_counts[i] += 1.0;
      c.count += 1.0;
      break;
    }
}

// Copies everything out under the lock, so the caller formats a list that later updates cannot
// change. Children appear in the order of first use.
std::vector<Metric::Sample> Metric::samples() const {
  std::vector<Sample> out;
  std::lock_guard lock(mu_);
  for (const auto& key : order_) {
    const Child& c = children_.at(key);
    std::vector<std::pair<std::string, std::string>> labels;
    for (std::size_t i = 0; i < label_names_.size(); ++i) labels.emplace_back(label_names_[i], key[i]);
    switch (type_) {
      case MetricType::Counter:
        out.push_back({name_ + "_total", labels, c.value});
        break;
      case MetricType::Gauge:
        out.push_back({name_, labels, c.value});
        break;
      case MetricType::Histogram: {
        // The exposition wants each bucket to include the smaller ones: stored counts of 2, 1 and
        // 4 come out as 2, 3 and 7, and the last equals the count.
        double cumulative = 0.0;
        for (std::size_t i = 0; i < buckets_.size(); ++i) {
          cumulative += c.bucket_counts[i];
          auto with_le = labels;
          with_le.emplace_back("le", number(buckets_[i]));
          out.push_back({name_ + "_bucket", std::move(with_le), cumulative});
        }
        out.push_back({name_ + "_count", labels, c.count});
        out.push_back({name_ + "_sum", labels, c.sum});
        break;
      }
    }
  }
  return out;
}

// Stores "jobs_total" as "jobs", and samples() puts the suffix back. The size test keeps a counter
// called just "_total" from ending up with an empty name.
std::shared_ptr<Metric> Registry::add(MetricType type, std::string name, std::string help,
                                      std::vector<std::string> label_names, std::vector<double> buckets) {
  // A counter is named without the _total its sample carries.
  if (type == MetricType::Counter && name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0)
    name.resize(name.size() - 6);
  // Built before the lock is taken, so an invalid name or bucket list throws without touching the
  // registry. The duplicate check sees the shortened name, so counters "jobs" and "jobs_total"
  // collide.
  auto metric =
      std::make_shared<Metric>(type, std::move(name), std::move(help), std::move(label_names), std::move(buckets));
  std::lock_guard lock(mu_);
  for (const auto& m : metrics_)
    if (m->name() == metric->name())
      throw vt::ValueError("Duplicated timeseries in CollectorRegistry: " + metric->name());
  metrics_.push_back(metric);
  return metric;
}

// Expects the stored name, which for a counter is the one without "_total".
std::shared_ptr<Metric> Registry::find(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& m : metrics_)
    if (m->name() == name) return m;
  return nullptr;
}

// Takes the full sample name, suffix included, and the complete label set. To read a histogram
// bucket, "le" must be given as the exposition spells it, so "1.0" for a bound of 1.
std::optional<double> Registry::get_sample_value(std::string_view sample_name,
                                                 const std::map<std::string, std::string>& labels) const {
  std::vector<std::shared_ptr<Metric>> all;
  {
    std::lock_guard lock(mu_);
    all = metrics_;
  }
  for (const auto& m : all) {
    // A quick filter that spares collecting samples from unrelated metrics; the exact name is
    // compared below.
    if (sample_name.substr(0, m->name().size()) != m->name()) continue;
    for (const auto& s : m->samples()) {
      // With equal sizes required, finding each sample label in the map is enough to show that the
      // two sets match.
      if (s.name != sample_name || s.labels.size() != labels.size()) continue;
      bool same = true;
      for (const auto& [k, v] : s.labels) {
        auto it = labels.find(k);
        if (it == labels.end() || it->second != v) {
          same = false;
          break;
        }
      }
      if (same) return s.value;
    }
  }
  return std::nullopt;
}

std::string Registry::exposition() const {
  std::vector<std::shared_ptr<Metric>> all;
  {
    std::lock_guard lock(mu_);
    // The copied pointers keep the metrics alive after the lock is released, and a metric added
    // later waits for the next scrape.
    all = metrics_;
  }
  std::string out;
  for (const auto& m : all) {
    const char* type = m->type() == MetricType::Counter ? "counter"
                       : m->type() == MetricType::Gauge ? "gauge"
                                                        : "histogram";
    // HELP and TYPE must carry the same name as the sample, so a counter gets its suffix here too.
    std::string shown = m->type() == MetricType::Counter ? m->name() + "_total" : m->name();
    out += "# HELP " + shown + " " + escape_help(m->help()) + "\n";
    out += "# TYPE " + shown + " " + type + "\n";
    for (const auto& s : m->samples()) {
      out += s.name;
      if (!s.labels.empty()) {
        out += '{';
        for (std::size_t i = 0; i < s.labels.size(); ++i) {
          if (i) out += ',';
          out += s.labels[i].first + "=\"" + escape_label(s.labels[i].second) + "\"";
        }
        out += '}';
      }
      out += ' ' + number(s.value) + '\n';
    }
  }
  return out;
}

namespace {

struct DependencyMetrics {
  std::shared_ptr<Metric> calls, duration, phase, quota_used, quota_limit, quota_remaining, expiry, freshness,
      refreshes, refresh_duration;
};

// Registers the whole set once, even when several threads make the first call together, since a
// static local is initialised only once. A second registration would throw on the duplicate names.
// The label order given here is the order in which the functions below must pass their values.
DependencyMetrics& dependency_metrics() {
  static DependencyMetrics* m = [] {
    auto* d = new DependencyMetrics();
    Registry& r = default_registry();
    d->calls = r.add(MetricType::Counter, "vt_dependency_calls", "External dependency calls by outcome.",
                     {"system", "operation", "outcome"});
    d->duration = r.add(MetricType::Histogram, "vt_dependency_call_duration_seconds",
                        "Total duration of external dependency calls.", {"system", "operation"});
    d->phase = r.add(MetricType::Histogram, "vt_dependency_phase_seconds",
                     "Connect, TLS and time-to-first-byte phases of external HTTP calls.", {"system", "phase"});
    d->quota_used = r.add(MetricType::Gauge, "vt_external_quota_used", "API quota used at an external system.",
                          {"system", "quota"});
    d->quota_limit = r.add(MetricType::Gauge, "vt_external_quota_limit", "API quota limit at an external system.",
                           {"system", "quota"});
    d->quota_remaining = r.add(MetricType::Gauge, "vt_external_quota_remaining",
                               "API quota left at an external system.", {"system", "quota"});
    d->expiry = r.add(MetricType::Gauge, "vt_credential_expiry_seconds", "Seconds until a connector's token expires.",
                      {"system"});
    d->freshness =
        r.add(MetricType::Gauge, "vt_dependency_freshness_seconds", "Age of the last ingestion watermark.", {"system"});
    d->refreshes = r.add(MetricType::Counter, "vt_powerbi_refreshes", "Dataset refreshes by outcome.", {"outcome"});
    // These bounds replace the defaults and reach up to an hour, with +Inf added by the
    // constructor. A refresh of 45 seconds is counted in the 60 bucket.
    d->refresh_duration =
        r.add(MetricType::Histogram, "vt_powerbi_refresh_duration_seconds", "Dataset refresh durations.", {"outcome"},
              {1, 5, 15, 30, 60, 120, 300, 600, 1800, 3600});
    return d;
  }();
  return *m;
}

}  // namespace

Registry& default_registry() {
  static Registry* r = new Registry();  // lives for the process: scrapes may come at exit
  return *r;
}

// The outcome is a label of the counter only, so durations of failed and successful calls share
// one histogram per system and operation.
void observe_dependency_call(DependencySystem system, std::string_view operation, CallOutcome outcome,
                             double duration_seconds, const std::vector<std::pair<CallPhase, double>>& phase_seconds) {
  auto& m = dependency_metrics();
  const std::string sys(text_of(system)), op(operation);
  m.calls->inc({sys, op, std::string(text_of(outcome))});
  m.duration->observe({sys, op}, duration_seconds);
  // The total is skipped because the duration histogram already holds the whole call. Phases are
  // kept per system, without the operation.
  for (const auto& [phase, secs] : phase_seconds)
    if (phase != CallPhase::Total) m.phase->observe({sys, std::string(text_of(phase))}, secs);
}

void set_external_quota(std::string_view system, std::string_view quota, double used, double limit) {
  auto& m = dependency_metrics();
  std::vector<std::string> labels{std::string(system), std::string(quota)};
  m.quota_used->set(labels, used);
  m.quota_limit->set(labels, limit);
  // Clamped at zero: 120 used of a limit of 100 shows 0 left, not -20.
  m.quota_remaining->set(labels, std::max(0.0, limit - used));
}

// The gauge keeps the last number given and does not count down between calls, so it is only as
// fresh as its latest update.
void set_credential_expiry_seconds(std::string_view system, double seconds) {
  dependency_metrics().expiry->set({std::string(system)}, seconds);
}

void set_dependency_freshness(std::string_view system, double age_seconds) {
  dependency_metrics().freshness->set({std::string(system)}, age_seconds);
}

// The outcome becomes a label value, and each new one adds a child that stays in the metric, so
// its form is checked before anything is recorded. "timed_out" passes; "Failed", "retry-2" and an
// empty text throw.
void record_powerbi_refresh(std::string_view outcome, std::optional<double> duration_seconds) {
  bool ok = !outcome.empty() && outcome.size() <= 32;
  for (char c : outcome) ok = ok && ((c >= 'a' && c <= 'z') || c == '_');
  if (!ok) throw vt::ValueError("refresh outcome must be a short lower-case label");
  auto& m = dependency_metrics();
  m.refreshes->inc({std::string(outcome)});
  // Without a duration the refresh is still counted, but the histogram gets no entry for it.
  if (duration_seconds) m.refresh_duration->observe({std::string(outcome)}, *duration_seconds);
}

// Runs in three steps: mask within a wide window, flatten line breaks and tabs to spaces, then cut
// to the final length. As the function is noexcept, an escaping exception would end the process,
// so the handler turns a failure into a fixed text that holds none of the input.
std::string redact_external_error(std::string_view, std::string_view text) noexcept {
  try {
    // Masked before it is cut: a cut inside a value would leave its start
    // unrecognised. The window is wide enough for any error body worth showing.
    std::string s = vt::checks::sanitize(mask_secret_members(vt::http::error_excerpt(text, {}, 16384)));
    for (char& c : s)
      if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    return vt::http::error_excerpt(s, {}, 500);
  } catch (...) {
    return "[unavailable]";
  }
}

}  // namespace vt::obs
