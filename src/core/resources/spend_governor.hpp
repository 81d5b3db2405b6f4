// The model budget: one concrete model card per capability, chosen under the
// capability's routing policy (pin, ratio or budget) from the enabled cards
// of a catalogue that a compliance filter admits, with estimated costs
// charged to a month-to-date ledger.
//
// Money is USD; prices are per 1,000 tokens. Nothing here does I/O or calls
// a model. The catalogue, the routing configuration and the ledger may be
// shared by threads that route at once: each guards itself, and the ledger's
// monthly rollover never drops a cost that another thread is recording.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vt/enum_table.hpp"
#include "vt/errors.hpp"
#include "vt/json.hpp"

namespace vt::resources {

inline constexpr std::string_view kSpendGovernorLogger = "core.resources.spend_governor";

// ------------------------------------------------------------------ cards

enum class SpeedClass { Slow, Medium, Fast };
inline constexpr EnumEntry<SpeedClass> kSpeedClassEntries[] = {
    {SpeedClass::Slow, "SLOW", "slow"}, {SpeedClass::Medium, "MEDIUM", "medium"}, {SpeedClass::Fast, "FAST", "fast"}};
inline constexpr EnumTable<SpeedClass> kSpeedClassTable{"SpeedClass", kSpeedClassEntries};
constexpr const EnumTable<SpeedClass>& enum_table(SpeedClass) { return kSpeedClassTable; }

// 0.0 slow, 0.5 medium, 1.0 fast.
double speed_rank(SpeedClass speed);

struct ModelCard {
  std::string vendor;
  std::string model;
  double input_cost_per_1k = 0.0;
  double output_cost_per_1k = 0.0;
  double quality = 0.0;
  SpeedClass speed = SpeedClass::Medium;
  std::string provider;  // empty: the vendor is the provider key
  long long context_window = 0;
  bool enabled = true;

  std::string key() const { return vendor + ":" + model; }
  const std::string& factory_provider() const { return provider.empty() ? vendor : provider; }
  // USD of one call of that shape; nothing rounded or clamped.
  double cost_for(double input_tokens, double output_tokens) const;
  // One figure per 1,000 tokens for ranking; the ratio is clamped to [0, 1].
  double blended_cost_per_1k(double output_ratio = 0.5) const;
  bool operator==(const ModelCard&) const = default;

  // vt::ValueError("model card prices must be finite") for a NaN or
  // infinite price: NaN passes every comparison of the routing, and an
  // infinite price is no price. Nothing else is checked.
  void validate() const;
};

using CardPtr = std::shared_ptr<const ModelCard>;

// Cards by key, in first-registration order; registering a key again
// replaces its card in place. Readers work on an immutable snapshot.
class ModelCatalog {
 public:
  struct Snapshot {
    std::vector<CardPtr> cards;
    std::unordered_map<std::string, std::size_t> index;
  };

  ModelCatalog() = default;
  explicit ModelCatalog(const std::vector<CardPtr>& cards);

  void register_card(CardPtr card);
  // Exact, case-sensitive; disabled cards too. nullptr when absent.
  CardPtr get(std::string_view vendor, std::string_view model) const;
  std::vector<CardPtr> all(bool include_disabled = false) const;
  std::vector<CardPtr> for_vendor(std::string_view vendor) const;
  std::shared_ptr<const Snapshot> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> snap_ = std::make_shared<const Snapshot>();
};

// ------------------------------------------------------ row conversions
//
// Configuration rows arrive as JSON-shaped values and are read with Python's
// conversions: str(), float() (bools count as 1 and 0), int() (floats
// truncate, "1.5" fails), truthiness. Failures raise vt::ValueError or
// vt::TypeError with Python's texts.
namespace rows {
std::string text(const vt::json::Value& v);
double real(const vt::json::Value& v);
long long integer(const vt::json::Value& v);
bool truth(const vt::json::Value& v);
}  // namespace rows

std::optional<std::string> opt_str(const vt::json::Value& v);
std::optional<double> opt_float(const vt::json::Value& v);

// Cards of a sequence of rows, in row order; vt::KeyError("vendor") etc.
std::vector<ModelCard> cards_from_rows(const vt::json::Value& rows);

// ---------------------------------------------------------------- policies

enum class PolicyMode { Pin, Ratio, Budget };
inline constexpr EnumEntry<PolicyMode> kPolicyModeEntries[] = {
    {PolicyMode::Pin, "PIN", "pin"}, {PolicyMode::Ratio, "RATIO", "ratio"}, {PolicyMode::Budget, "BUDGET", "budget"}};
inline constexpr EnumTable<PolicyMode> kPolicyModeTable{"PolicyMode", kPolicyModeEntries};
constexpr const EnumTable<PolicyMode>& enum_table(PolicyMode) { return kPolicyModeTable; }

struct RoutingPolicy {
  PolicyMode mode = PolicyMode::Ratio;
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  double quality_weight = 1.0;
  double cost_weight = 1.0;
  double speed_weight = 0.0;
  std::optional<double> monthly_usd;
  double min_quality = 0.0;
  long long est_input_tokens = 1000;
  long long est_output_tokens = 500;

  // vt::ValueError with the first failed rule's message.
  void validate() const;
  // The validated policy of a configuration row.
  static RoutingPolicy from_row(const vt::json::Value& row);
  bool operator==(const RoutingPolicy&) const = default;
};

using PolicyPtr = std::shared_ptr<const RoutingPolicy>;

// Expected share of completion tokens; 0.5 when the shape has no tokens.
double output_ratio(const RoutingPolicy& policy);

// A default policy and per-capability overrides (insertion-ordered, exact
// keys). Mutable while routers read it.
class RoutingConfig {
 public:
  RoutingConfig();
  RoutingConfig(PolicyPtr default_policy, std::vector<std::pair<std::string, PolicyPtr>> overrides);

  PolicyPtr policy_for(std::string_view capability) const;

  PolicyPtr default_policy() const;
  void set_default(PolicyPtr policy);
  std::vector<std::pair<std::string, PolicyPtr>> overrides() const;
  void set_overrides(std::vector<std::pair<std::string, PolicyPtr>> overrides);
  PolicyPtr get_override(std::string_view capability) const;  // nullptr when absent
  void put_override(const std::string& capability, PolicyPtr policy);
  bool erase_override(std::string_view capability);
  std::size_t override_count() const;

  static std::shared_ptr<RoutingConfig> from_row(const vt::json::Value& row);

  // Same default and the same overrides (by key, in any order).
  bool same_as(const RoutingConfig& other) const;

 private:
  mutable std::shared_mutex mu_;
  PolicyPtr default_;
  std::vector<std::pair<std::string, PolicyPtr>> overrides_;
};

// ------------------------------------------------------------------ ledger

struct YearMonth {
  int year = 1970;
  int month = 1;
  bool operator==(const YearMonth&) const = default;
};
// "YYYY-MM", the year zero-padded to at least four digits.
std::string period_text(YearMonth ym);
// The current month in UTC.
YearMonth utc_year_month();

struct LedgerState {
  std::string period;
  double spent_usd = 0.0;
  long long calls = 0;
  bool operator==(const LedgerState&) const = default;
};

// Month-to-date spend, overall and per capability. Every operation runs the
// rollover check first (load_state last): a clock in another month than the
// stored one resets the totals, once, and logs "budget ledger rolled over".
//
// The clock is read with no lock held (it may be host code); an operation
// whose reading was taken before another thread rolled the ledger or loaded
// a state reads it again, so a stale reading never rolls the ledger back
// and a reset never discards a cost being recorded.
class BudgetLedger {
 public:
  using Clock = std::function<YearMonth()>;

  explicit BudgetLedger(Clock now = {});

  void record(double cost_usd, const std::string& capability = "");
  double spent();
  double spent_by(const std::string& capability);
  // Never below 0.0.
  double remaining(double monthly_usd);
  // 1.0 for a ceiling of 0 or less, without reading the ledger.
  double fraction_used(double monthly_usd);
  LedgerState state();
  // Installs period, total and calls unchanged (per-capability sums stay),
  // then runs the rollover check.
  void load_state(const LedgerState& state);

 private:
  template <class F>
  auto in_current_period(F&& f);

  Clock now_;
  std::mutex mu_;
  std::atomic<std::uint64_t> generation_{0};  // bumped under mu_ by every rollover and load
  std::string period_;
  std::optional<YearMonth> month_;  // period_ as a month, unless a loaded state named another text
  double spent_ = 0.0;
  long long calls_ = 0;
  std::unordered_map<std::string, double> by_capability_;
};

// ------------------------------------------------------------------ router

struct RoutingDecision {
  std::string capability;
  CardPtr card;  // null only in a blocked decision
  PolicyMode mode = PolicyMode::Ratio;
  double estimated_cost_usd = 0.0;
  bool degraded = false;
  bool blocked = false;
  std::string reason;

  bool ok() const { return card != nullptr && !blocked; }
};

class VT_API NoAffordableModel : public vt::RuntimeError {
 public:
  using vt::RuntimeError::RuntimeError;
  ~NoAffordableModel() override;
};

// True when the card is eligible. Called once per candidate, in order.
using ComplianceFilter = std::function<bool(const CardPtr& card)>;
// Runs `body`, which calls the filter for every candidate, in one scope: a
// filter written in Python takes the GIL once for all of them.
using ComplianceScope = std::function<void(const std::function<void()>& body)>;

// Min-max normalisation to [0, 1]; a flat set maps to all 1.0.
std::vector<double> norm(const std::vector<double>& values, bool higher_better);

class SpendGovernorRouter {
 public:
  static constexpr double kPressureThreshold = 0.8;

  // Null config: the defaults; null ledger: a new one on the UTC clock.
  explicit SpendGovernorRouter(std::shared_ptr<ModelCatalog> catalog, std::shared_ptr<RoutingConfig> config = nullptr,
                               std::shared_ptr<BudgetLedger> ledger = nullptr, ComplianceFilter compliance = {},
                               ComplianceScope compliance_scope = {});

  // A decision without recording spend. NoAffordableModel when no enabled,
  // compliant card fits the policy; an exhausted budget is a blocked decision.
  RoutingDecision select(const std::string& capability) const;
  // select(), then the estimate of an ok decision is recorded on the ledger.
  RoutingDecision route(const std::string& capability) const;
  // JSON-ready snapshot of the capability's position against its budget.
  vt::json::Value budget_status(const std::string& capability) const;

  const std::shared_ptr<ModelCatalog>& catalog() const { return catalog_; }
  const std::shared_ptr<RoutingConfig>& config() const { return config_; }
  const std::shared_ptr<BudgetLedger>& ledger() const { return ledger_; }
  const ComplianceFilter& compliance() const { return compliance_; }

  // The steps, for callers that drive them one by one.
  std::vector<CardPtr> candidates(const RoutingPolicy& policy) const;
  RoutingDecision select_pin(const std::string& capability, const RoutingPolicy& policy) const;
  RoutingDecision select_ratio(const std::string& capability, const RoutingPolicy& policy) const;
  RoutingDecision select_budget(const std::string& capability, const RoutingPolicy& policy) const;
  // cards must not be empty.
  CardPtr rank_by_ratio(const std::vector<CardPtr>& cards, const RoutingPolicy& policy) const;

 private:
  std::shared_ptr<ModelCatalog> catalog_;
  std::shared_ptr<RoutingConfig> config_;
  std::shared_ptr<BudgetLedger> ledger_;
  ComplianceFilter compliance_;
  ComplianceScope compliance_scope_;
};

}  // namespace vt::resources
