/*
 * Chooses a model card for a capability by pin, by weighted score or within a monthly budget, and
 * keeps the month's spending. Rows are converted with Python's number and truth rules into cards
 * and policies, which go into a catalog and a routing configuration. For a decision, select()
 * takes the capability's policy, filters a catalog snapshot and picks a card; route() does the
 * same and then books the estimated cost in the ledger. Catalog, configuration and ledger are
 * shared between threads and have a mutex each, and callbacks such as the clock and the compliance
 * filter run with none of them held.
 */
#include "core/resources/spend_governor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <type_traits>

#include "vt/log.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::resources {

using vt::json::Value;

namespace {

// Allocated once and deliberately not freed, so that logging still works while other static
// objects are being destroyed.
const vt::log::Logger& logger() {
  static const auto* l = new vt::log::Logger(std::string(kSpendGovernorLogger));
  return *l;
}


// Four decimals for money in reasons: 0.5 gives "0.5000". Text longer than the buffer is cut at 63
// characters instead of overrunning it.
std::string fixed4(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", x);
  return buf;
}

// For messages alone: decisions compare the raw fraction, so the printed percentage can look equal
// to the threshold while the value lies just below it. For example, 0.7996 prints as "80%".
std::string whole_percent(double fraction) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f%%", fraction * 100.0);
  return buf;
}

}  // namespace

// ------------------------------------------------------------------ cards

double speed_rank(SpeedClass speed) {
  switch (speed) {
    case SpeedClass::Slow: return 0.0;
    case SpeedClass::Medium: return 0.5;
    case SpeedClass::Fast: return 1.0;
  }
  // Reached by a value outside the enumerators, which then ranks as medium.
  return 0.5;
}

double ModelCard::cost_for(double input_tokens, double output_tokens) const {
  return input_tokens / 1000.0 * input_cost_per_1k + output_tokens / 1000.0 * output_cost_per_1k;
}

// One price for comparing cards whatever the size of the request. With prices 1 and 3 and a ratio
// of 0.25 it is 0.75 + 0.75 = 1.5. The ratio is clamped to 0..1, so the result stays between the
// two prices.
double ModelCard::blended_cost_per_1k(double output_ratio) const {
  double r = std::max(0.0, std::min(1.0, output_ratio));
  return input_cost_per_1k * (1.0 - r) + output_cost_per_1k * r;
}

// Goes through register_card(), so a repeated key leaves one card, the later one, and a null card
// throws.
ModelCatalog::ModelCatalog(const std::vector<CardPtr>& cards) {
  for (const auto& c : cards) register_card(c);
}

// Copy on write: the current snapshot is copied, changed and swapped in, so readers holding the
// old one keep a consistent view without a lock. The price is a full copy per registration.
void ModelCatalog::register_card(CardPtr card) {
  if (!card) throw vt::TypeError("register() needs a ModelCard");
  // Taken before the card is moved into the snapshot, as it is needed for both the index and the
  // log line.
  std::string key = card->key();
  {
    std::lock_guard lock(mu_);
    auto next = std::make_shared<Snapshot>(*snap_);
    auto it = next->index.find(key);
    if (it != next->index.end()) {
      // The replacement keeps the old position. Order matters because the earliest card wins a
      // full tie in the ranking.
      next->cards[it->second] = std::move(card);
    } else {
      // The size before the push is the new card's position, so the index entry has to be made
      // first.
      next->index.emplace(key, next->cards.size());
      next->cards.push_back(std::move(card));
    }
    snap_ = std::move(next);
  }
  // Logged after the lock is released, so a slow sink does not hold up readers.
  logger().debug("registered model card: %s", key);
}

// The lock covers just the pointer copy. Callers then walk a snapshot that later registrations do
// not change.
std::shared_ptr<const ModelCatalog::Snapshot> ModelCatalog::snapshot() const {
  std::lock_guard lock(mu_);
  return snap_;
}

// The text must match the key register_card() stored. Returns null for an unknown card and also
// returns disabled ones, so the caller has to check enabled, as select_pin() does.
CardPtr ModelCatalog::get(std::string_view vendor, std::string_view model) const {
  auto snap = snapshot();
  std::string key;
  key.reserve(vendor.size() + model.size() + 1);
  key.append(vendor).append(":").append(model);
  auto it = snap->index.find(key);
  return it == snap->index.end() ? nullptr : snap->cards[it->second];
}

// Keeps registration order, on which the ranking's tie-break depends.
std::vector<CardPtr> ModelCatalog::all(bool include_disabled) const {
  auto snap = snapshot();
  std::vector<CardPtr> out;
  out.reserve(snap->cards.size());
  for (const auto& c : snap->cards)
    if (include_disabled || c->enabled) out.push_back(c);
  return out;
}

std::vector<CardPtr> ModelCatalog::for_vendor(std::string_view vendor) const {
  std::vector<CardPtr> out;
  // Moves handles out of the temporary vector that all() built; the catalog's own handles stay in
  // place.
  for (auto& c : all())
    if (c->vendor == vendor) out.push_back(std::move(c));
  return out;
}

// One infinite or NaN price would spoil the ranking for the other cards too, because scores are
// scaled by the highest and lowest price.
void ModelCard::validate() const {
  if (!std::isfinite(input_cost_per_1k) || !std::isfinite(output_cost_per_1k))
    throw vt::ValueError("model card prices must be finite");
}

// ------------------------------------------------------ row conversions

namespace rows {

std::string text(const Value& v) { return vt::py::str(v); }

// Follows Python's float(). Unsigned is tested before signed so that a value above the int64 range
// is not read as a negative number.
double real(const Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (vt::json::is_bigint(v)) {
    // strtod returns infinity for a number beyond the range of a double, such as a 1 followed by
    // 400 zeros, and that is reported as an overflow as Python does.
    double x = std::strtod(vt::json::bigint_text(v).c_str(), nullptr);
    if (std::isinf(x)) throw vt::OverflowError("int too large to convert to float");
    return x;
  }
  if (v.is_string()) return vt::text::parse_float(v.get<std::string>());
  throw vt::TypeError(std::string("float() argument must be a string or a real number, not '") + vt::py::type_name(v) + "'");
}

long long integer(const Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
      throw vt::OverflowError("Python int too large to convert to C long");
    return static_cast<long long>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double x = v.get<double>();
    // NaN has to be caught first: it compares false with both limits below and would reach the
    // cast.
    if (std::isnan(x)) throw vt::ValueError("cannot convert float NaN to integer");
    if (std::isinf(x)) throw vt::OverflowError("cannot convert float infinity to integer");
    double t = std::trunc(x);
    // Converting an out-of-range double is undefined behaviour. The lower limit, -2^63, itself
    // fits; the upper one, 2^63, does not, hence >= on that side.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0)
      throw vt::OverflowError("Python int too large to convert to C long");
    return static_cast<long long>(t);
  }
  if (vt::json::is_bigint(v)) throw vt::OverflowError("Python int too large to convert to C long");
  if (v.is_string()) return vt::text::parse_int(v.get<std::string>());
  throw vt::TypeError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                      vt::py::type_name(v) + "'");
}

// Follows Python truthiness, so a string counts by its length and not its meaning: "false" and "0"
// are both true, and the empty string is false.
bool truth(const Value& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;  // bigints are never zero
}

}  // namespace rows

// Null means absent here, where rows::text() would turn it into a string.
std::optional<std::string> opt_str(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return rows::text(v);
}

// Null means absent here, where rows::real() would throw a TypeError.
std::optional<double> opt_float(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return rows::real(v);
}

namespace {

// Returns a pointer into the row, valid while the row lives. A key holding null is found and gives
// a non-null pointer, so the callers can tell it from a missing key.
const Value* find_key(const Value& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

void require_mapping(const Value& row, const char* what) {
  if (!row.is_object()) throw vt::TypeError(std::string(what) + " must be a mapping, not " + vt::py::type_name(row));
}

}  // namespace

// Converts rows without registering them. The first bad row throws, so the caller gets a full list
// or nothing.
std::vector<ModelCard> cards_from_rows(const Value& rows) {
  if (!rows.is_array()) throw vt::TypeError(std::string("rows must be a sequence of mappings, not ") + vt::py::type_name(rows));
  std::vector<ModelCard> out;
  for (const Value& row : rows) {
    require_mapping(row, "a model card row");
    ModelCard card;
    const Value* speed = find_key(row, "speed");
    std::string speed_text = vt::text::lower(speed ? rows::text(*speed) : std::string("medium"));
    // Unknown speed text falls back to medium instead of failing the row; case is ignored.
    card.speed = try_from_text<SpeedClass>(speed_text).value_or(SpeedClass::Medium);
    // Must come before the reads below, since indexing a const object needs the key to exist.
    for (const char* required : {"vendor", "model"})
      if (!find_key(row, required)) throw vt::KeyError(required);
    card.vendor = rows::text(row["vendor"]);
    card.model = rows::text(row["model"]);
    // A missing key leaves the card's default in place. A null is not the same: for the numeric
    // fields it raises a TypeError.
    if (const Value* v = find_key(row, "input_cost_per_1k")) card.input_cost_per_1k = rows::real(*v);
    if (const Value* v = find_key(row, "output_cost_per_1k")) card.output_cost_per_1k = rows::real(*v);
    if (const Value* v = find_key(row, "quality")) card.quality = rows::real(*v);
    if (const Value* v = find_key(row, "provider")) card.provider = rows::text(*v);
    if (const Value* v = find_key(row, "context_window")) card.context_window = rows::integer(*v);
    if (const Value* v = find_key(row, "enabled")) card.enabled = rows::truth(*v);
    // Runs after the prices are read, so a string or float that converts to a non-finite price is
    // refused here.
    card.validate();
    out.push_back(std::move(card));
  }
  return out;
}

// ---------------------------------------------------------------- policies

void RoutingPolicy::validate() const {
  // An unset name and an empty one are both refused, as neither can identify a card.
  if (mode == PolicyMode::Pin && (!vendor || vendor->empty() || !model || model->empty()))
    throw vt::ValueError("PIN policy requires vendor and model");
  if (mode == PolicyMode::Budget && !monthly_usd) throw vt::ValueError("BUDGET policy requires monthly_usd");
  // Three zero weights are accepted; ratio_pick() then treats them as equal.
  if (quality_weight < 0 || cost_weight < 0 || speed_weight < 0)
    throw vt::ValueError("policy weights must be non-negative");
  // NaN is not below zero either, and would poison every score.
  if (!std::isfinite(quality_weight) || !std::isfinite(cost_weight) || !std::isfinite(speed_weight))
    throw vt::ValueError("policy weights must be finite");
}

// Missing keys keep the policy's defaults, and a missing mode means ratio. Vendor, model and
// monthly_usd accept null as unset, while a null weight or token estimate raises a TypeError.
RoutingPolicy RoutingPolicy::from_row(const Value& row) {
  require_mapping(row, "a routing policy row");
  RoutingPolicy p;
  const Value* v = find_key(row, "mode");
  p.mode = from_text<PolicyMode>(vt::text::lower(v ? rows::text(*v) : std::string("ratio")));
  if ((v = find_key(row, "vendor"))) p.vendor = opt_str(*v);
  if ((v = find_key(row, "model"))) p.model = opt_str(*v);
  if ((v = find_key(row, "quality_weight"))) p.quality_weight = rows::real(*v);
  if ((v = find_key(row, "cost_weight"))) p.cost_weight = rows::real(*v);
  if ((v = find_key(row, "speed_weight"))) p.speed_weight = rows::real(*v);
  if ((v = find_key(row, "monthly_usd"))) p.monthly_usd = opt_float(*v);
  if ((v = find_key(row, "min_quality"))) p.min_quality = rows::real(*v);
  if ((v = find_key(row, "est_input_tokens"))) p.est_input_tokens = rows::integer(*v);
  if ((v = find_key(row, "est_output_tokens"))) p.est_output_tokens = rows::integer(*v);
  // Comes last because the rules tie fields together: a pin policy needs the vendor and model read
  // after its mode.
  p.validate();
  return p;
}

// Share of output in the estimated tokens: 3000 in and 1000 out give 0.25. With no tokens to go by
// it is an even 0.5. Estimates of mixed sign can leave 0..1, for example -500 and 1000 give 2,
// which blended_cost_per_1k() clamps.
double output_ratio(const RoutingPolicy& policy) {
  // Python ints: the sum cannot overflow there, so neither may it here.
  long double total = static_cast<long double>(policy.est_input_tokens) + policy.est_output_tokens;
  if (total <= 0) return 0.5;
  return static_cast<double>(static_cast<long double>(policy.est_output_tokens) / total);
}

RoutingConfig::RoutingConfig() : default_(std::make_shared<const RoutingPolicy>()) {}

// A null default is replaced by a plain policy, and set_default() refuses null, so default_ is
// never null and policy_for() can return it unchecked.
RoutingConfig::RoutingConfig(PolicyPtr default_policy, std::vector<std::pair<std::string, PolicyPtr>> overrides)
    : default_(default_policy ? std::move(default_policy) : std::make_shared<const RoutingPolicy>()) {
  set_overrides(std::move(overrides));
}

// Exact match on the capability, otherwise the default. The returned handle keeps the policy
// alive, so a decision in progress is unaffected if the configuration changes.
PolicyPtr RoutingConfig::policy_for(std::string_view capability) const {
  std::shared_lock lock(mu_);
  for (const auto& [key, policy] : overrides_)
    if (key == capability) return policy;
  return default_;
}

PolicyPtr RoutingConfig::default_policy() const {
  std::shared_lock lock(mu_);
  return default_;
}

void RoutingConfig::set_default(PolicyPtr policy) {
  if (!policy) throw vt::TypeError("the default policy must be a RoutingPolicy");
  std::unique_lock lock(mu_);
  default_ = std::move(policy);
}

std::vector<std::pair<std::string, PolicyPtr>> RoutingConfig::overrides() const {
  std::shared_lock lock(mu_);
  return overrides_;
}

// The list is merged before the lock is taken, so a null policy throws with the current overrides
// untouched. Given a, b and a again, the result holds the second a's policy first, then b.
void RoutingConfig::set_overrides(std::vector<std::pair<std::string, PolicyPtr>> overrides) {
  // Later entries under a key replace earlier ones in the first one's place.
  std::vector<std::pair<std::string, PolicyPtr>> merged;
  for (auto& [key, policy] : overrides) {
    if (!policy) throw vt::TypeError("override policies must be RoutingPolicy objects");
    auto it = std::find_if(merged.begin(), merged.end(), [&k = key](const auto& e) { return e.first == k; });
    if (it != merged.end())
      it->second = std::move(policy);
    else
      merged.emplace_back(std::move(key), std::move(policy));
  }
  std::unique_lock lock(mu_);
  overrides_ = std::move(merged);
}

// Unlike policy_for(), returns null when there is no override, so the caller can tell an override
// from the default.
PolicyPtr RoutingConfig::get_override(std::string_view capability) const {
  std::shared_lock lock(mu_);
  for (const auto& [key, policy] : overrides_)
    if (key == capability) return policy;
  return nullptr;
}

// Replaces in place or appends, which keeps one entry per key. same_as() relies on that.
void RoutingConfig::put_override(const std::string& capability, PolicyPtr policy) {
  if (!policy) throw vt::TypeError("override policies must be RoutingPolicy objects");
  std::unique_lock lock(mu_);
  for (auto& [key, existing] : overrides_)
    if (key == capability) {
      existing = std::move(policy);
      return;
    }
  overrides_.emplace_back(capability, std::move(policy));
}

bool RoutingConfig::erase_override(std::string_view capability) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(overrides_.begin(), overrides_.end(), [&](const auto& e) { return e.first == capability; });
  if (it == overrides_.end()) return false;
  overrides_.erase(it);
  return true;
}

std::size_t RoutingConfig::override_count() const {
  std::shared_lock lock(mu_);
  return overrides_.size();
}

// Lenient about shape, strict about content: a default or override that is not an object is passed
// over, but an object with invalid policy values throws.
std::shared_ptr<RoutingConfig> RoutingConfig::from_row(const Value& row) {
  require_mapping(row, "a routing configuration");
  PolicyPtr default_policy;
  const Value* d = find_key(row, "default");
  default_policy = std::make_shared<const RoutingPolicy>(d && d->is_object() ? RoutingPolicy::from_row(*d)
                                                                            : RoutingPolicy{});
  std::vector<std::pair<std::string, PolicyPtr>> overrides;
  const Value* o = find_key(row, "overrides");
  if (o && o->is_object())
    for (auto it = o->begin(); it != o->end(); ++it)
      if (it.value().is_object())
        overrides.emplace_back(it.key(), std::make_shared<const RoutingPolicy>(RoutingPolicy::from_row(it.value())));
  return std::make_shared<RoutingConfig>(std::move(default_policy), std::move(overrides));
}

// Works on copies taken one lock at a time, so two threads comparing the same pair in opposite
// directions cannot deadlock. The order of overrides is ignored.
bool RoutingConfig::same_as(const RoutingConfig& other) const {
  if (this == &other) return true;
  PolicyPtr d1 = default_policy(), d2 = other.default_policy();
  auto o1 = overrides(), o2 = other.overrides();
  if (!(*d1 == *d2) || o1.size() != o2.size()) return false;
  // A one-way check is enough: the sizes are equal and keys are unique, so finding each key of o1
  // in o2 leaves no extra key there.
  for (const auto& [key, policy] : o1) {
    auto it = std::find_if(o2.begin(), o2.end(), [&k = key](const auto& e) { return e.first == k; });
    if (it == o2.end() || !(*it->second == *policy)) return false;
  }
  return true;
}

// ------------------------------------------------------------------ ledger

std::string period_text(YearMonth ym) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d", ym.year, ym.month);
  return buf;
}

YearMonth utc_year_month() {
  // Every ledger operation asks, and gmtime_r takes the C library's time-zone
  // lock: each thread keeps the month it saw with the seconds it spans.
  thread_local std::int64_t first = 1, end = 0;
  thread_local YearMonth month;
  const std::time_t now = std::time(nullptr);
  if (now >= first && now < end) return month;
  std::tm tm{};
  gmtime_r(&now, &tm);
  month = YearMonth{tm.tm_year + 1900, tm.tm_mon + 1};
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int y = month.year;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table is indexed by tm_mon, which counts from zero, so 1 is February and gains a day in
  // leap years.
  const int days = kDays[tm.tm_mon] + (tm.tm_mon == 1 && leap);
  // Steps back to the first second of the month. On the third day at 01:00:00 that is 2 * 86400 +
  // 3600 = 176400 seconds; for a 31-day month, end lies 2678400 seconds after first.
  first = static_cast<std::int64_t>(now) -
          ((tm.tm_mday - 1) * 86400LL + tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec);
  end = first + days * 86400LL;
  return month;
}

// Without a clock the ledger uses UTC months. The month is read here so that period_ has a value
// before the first operation.
BudgetLedger::BudgetLedger(Clock now) : now_(now ? std::move(now) : Clock(&utc_year_month)) {
  month_ = now_();
  period_ = period_text(*month_);
}

// Runs f under the lock after making sure the totals belong to the current month, resetting them
// if it has changed. The ledger's readers and record() go through here, so no timer is needed for
// the rollover.
template <class F>
auto BudgetLedger::in_current_period(F&& f) {
  for (;;) {
    // Has to be read before the clock. Suppose this thread reads the old month and another then
    // rolls the ledger to the new one: without the check below, the stale month would roll it back
    // and wipe the new spending. A changed generation forces a fresh reading.
    const std::uint64_t seen = generation_.load(std::memory_order_acquire);
    const YearMonth month = now_();  // no lock held: the clock may be host code
    std::unique_lock lock(mu_);
    if (generation_.load(std::memory_order_relaxed) != seen) continue;  // rolled or loaded since: read again
    std::string previous, period;
    bool rolled = false;
    bool same = month_ && *month_ == month;
    // After load_state() there is no month_, so the period is compared as text. Text that does not
    // match the current month leads to a reset.
    if (!month_ && period_text(month) == period_) {
      same = true;
      month_ = month;  // a loaded state of this month: compare as months from now on
    }
    if (!same) {
      period = period_text(month);
      month_ = month;
      // Keeps the old period for the log line, which is written after the unlock.
      previous = std::exchange(period_, period);
      spent_ = 0.0;
      calls_ = 0;
      by_capability_.clear();
      // Tells threads that read the clock before this rollover to read it again.
      generation_.fetch_add(1, std::memory_order_release);
      rolled = true;
    }
    auto log_roll = [&] {
      if (rolled) logger().info("budget ledger rolled over %s -> %s", previous, period);
    };
    // A void f has no result to carry past the unlock, so it needs its own branch.
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      lock.unlock();  // log with no lock held: the sink may wait for the host
      log_roll();
      return;
    } else {
      // The result is held by value, so the caller gets figures copied under the lock and not
      // references to guarded fields.
      auto result = f();
      lock.unlock();
      log_roll();
      return result;
    }
  }
}

// The total and the call count include calls without a capability; those have no entry in the
// breakdown.
void BudgetLedger::record(double cost_usd, const std::string& capability) {
  in_current_period([&] {
    spent_ += cost_usd;
    calls_ += 1;
    if (!capability.empty()) by_capability_[capability] += cost_usd;
  });
}

double BudgetLedger::spent() {
  return in_current_period([&] { return spent_; });
}

double BudgetLedger::spent_by(const std::string& capability) {
  return in_current_period([&] {
    // Uses find so that asking about an unknown capability returns zero without adding an entry.
    auto it = by_capability_.find(capability);
    return it == by_capability_.end() ? 0.0 : it->second;
  });
}

// Overspending shows as zero, not as a negative amount: a cap of 100 with 120 spent leaves 0.
double BudgetLedger::remaining(double monthly_usd) {
  double left = monthly_usd - spent();
  return left > 0.0 ? left : 0.0;
}

// A zero or negative cap counts as fully used, which also avoids the division. The result may
// exceed 1 once the cap is passed: 120 of 100 gives 1.2.
double BudgetLedger::fraction_used(double monthly_usd) {
  if (monthly_usd <= 0.0) return 1.0;
  return spent() / monthly_usd;
}

LedgerState BudgetLedger::state() {
  return in_current_period([&] { return LedgerState{period_, spent_, calls_}; });
}

void BudgetLedger::load_state(const LedgerState& state) {
  {
    std::lock_guard lock(mu_);
    period_ = state.period;
    month_.reset();  // compared as text until the next rollover
    spent_ = state.spent_usd;
    calls_ = state.calls;
    // Raised under the lock, so an operation that read the clock before the load starts over.
    generation_.fetch_add(1, std::memory_order_release);
  }
  // An empty operation applies the month check at once, so a state saved in another month is reset
  // here. It must follow the block above, because it takes the same mutex.
  in_current_period([] {});
}

// ------------------------------------------------------------------ router

NoAffordableModel::~NoAffordableModel() = default;

// Scales values to 0..1 with the best at 1. Costs 2, 4 and 6 with lower better give 1, 0.5 and 0.
// If the values are equal, as with a single one, they are given 1, which avoids dividing by zero.
std::vector<double> norm(const std::vector<double>& values, bool higher_better) {
  if (values.empty()) return {};
  auto [lo_it, hi_it] = std::minmax_element(values.begin(), values.end());
  const double lo = *lo_it, hi = *hi_it;
  std::vector<double> out(values.size(), 1.0);
  if (hi == lo) return out;
  const double span = hi - lo;
  for (std::size_t i = 0; i < values.size(); ++i)
    out[i] = higher_better ? (values[i] - lo) / span : (hi - values[i]) / span;
  return out;
}

// A missing configuration or ledger is replaced by a fresh one that belongs to this router. The
// compliance filter and its scope may be empty; the catalog may not.
SpendGovernorRouter::SpendGovernorRouter(std::shared_ptr<ModelCatalog> catalog, std::shared_ptr<RoutingConfig> config,
                                         std::shared_ptr<BudgetLedger> ledger, ComplianceFilter compliance,
                                         ComplianceScope compliance_scope)
    : catalog_(std::move(catalog)),
      config_(config ? std::move(config) : std::make_shared<RoutingConfig>()),
      ledger_(ledger ? std::move(ledger) : std::make_shared<BudgetLedger>()),
      compliance_(std::move(compliance)),
      compliance_scope_(std::move(compliance_scope)) {
  if (!catalog_) throw vt::TypeError("SpendGovernorRouter needs a ModelCatalog");
}

namespace {

// The cards a decision may take, as pointers into a snapshot the caller
// holds: a decision copies no card handles.
using CardRefs = std::vector<const CardPtr*>;

// The result points into snap.cards, so the caller must keep the snapshot alive for as long as it
// uses the list.
CardRefs eligible_cards(const ModelCatalog::Snapshot& snap, const RoutingPolicy& policy,
                        const ComplianceFilter& compliance, const ComplianceScope& scope) {
  CardRefs out;
  out.reserve(snap.cards.size());
  auto scan = [&] {
    for (const auto& card : snap.cards) {
      // Written as not >= so that a card with NaN quality is dropped; a plain < would let it
      // through.
      if (!card->enabled || !(card->quality >= policy.min_quality)) continue;
      if (compliance && !compliance(card)) continue;
      out.push_back(&card);
    }
  };
  // The scope wraps the whole scan, so it is entered once per decision and not per card. A scope
  // that does not run the scan leaves the list empty, and select_ratio() and select_budget() then
  // refuse.
  if (compliance && scope) scope(scan);
  else scan();
  return out;
}

// Index of the ratio pick among n cards (card(i) the i-th, n > 0): norm() of
// each metric and the same score and tie-break arithmetic, over one buffer.
template <class CardAt>
std::size_t ratio_pick(std::size_t n, CardAt&& card, const RoutingPolicy& policy) {
  const double ratio = output_ratio(policy);
  // Room for three metrics of 64 cards on the stack. A 65th card needs 195 doubles, more than 192,
  // and moves the buffer to the heap.
  constexpr std::size_t kLocal = 3 * 64;
  double local[kLocal];
  std::unique_ptr<double[]> heap;
  double* costs = local;
  if (3 * n > kLocal) {
    heap.reset(new double[3 * n]);
    costs = heap.get();
  }
  // Costs, qualities and speeds lie one after another in the same buffer, n values each.
  double* quals = costs + n;
  double* speeds = quals + n;
  for (std::size_t i = 0; i < n; ++i) {
    const ModelCard& c = card(i);
    costs[i] = c.blended_cost_per_1k(ratio);
    quals[i] = c.quality;
    speeds[i] = speed_rank(c.speed);
  }
  struct Range {
    double lo, hi;
    double at(double v, bool higher_better) const {
      // When the cards share a value, the metric gives them the same 1 and so does not affect
      // their order.
      if (hi == lo) return 1.0;
      const double span = hi - lo;
      return higher_better ? (v - lo) / span : (hi - v) / span;
    }
  };
  const auto range = [n](const double* v) {
    auto [lo, hi] = std::minmax_element(v, v + n);
    return Range{*lo, *hi};
  };
  const Range q = range(quals), c = range(costs), sp = range(speeds);
  double wq = policy.quality_weight, wc = policy.cost_weight, ws = policy.speed_weight;
  double total = wq + wc + ws;
  // Without weights the three metrics count equally, which also keeps the division below away from
  // zero.
  if (total <= 0) {
    wq = wc = ws = 1.0;
    total = 3.0;
  }
  // Highest (score, -cost, quality); the earliest card keeps a full tie.
  std::size_t best = 0;
  double best_score = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // With equal weights and speeds, take costs 2 and 4 and qualities 0.6 and 0.9. The first card
    // scores (0 + 1 + 1) / 3 and the second (1 + 0 + 1) / 3, a tie that the lower cost settles for
    // the first.
    double score = (wq * q.at(quals[i], true) + wc * c.at(costs[i], false) + ws * sp.at(speeds[i], true)) / total;
    // The first card is taken unconditionally, so the initial best_score is not compared with a
    // real score.
    if (i == 0 || score > best_score ||
        (score == best_score && (-costs[i] > -costs[best] || (-costs[i] == -costs[best] && quals[i] > quals[best])))) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

void append_key(std::string& out, const ModelCard& card) {
  out.append(card.vendor).append(1, ':').append(card.model);
}

}  // namespace

// Copies the handles out, so the returned cards stay valid after the local snapshot is gone.
std::vector<CardPtr> SpendGovernorRouter::candidates(const RoutingPolicy& policy) const {
  auto snap = catalog_->snapshot();
  std::vector<CardPtr> out;
  for (const CardPtr* card : eligible_cards(*snap, policy, compliance_, compliance_scope_)) out.push_back(*card);
  return out;
}

// Decides without booking, so it can be used to preview a choice. The local handle keeps the
// policy alive during the call.
RoutingDecision SpendGovernorRouter::select(const std::string& capability) const {
  PolicyPtr policy = config_->policy_for(capability);
  switch (policy->mode) {
    case PolicyMode::Pin: return select_pin(capability, *policy);
    case PolicyMode::Budget: return select_budget(capability, *policy);
    default: return select_ratio(capability, *policy);
  }
}

// When select() throws, or returns a decision that is not ok(), nothing is recorded. What gets
// booked is the estimate from the policy's token counts.
RoutingDecision SpendGovernorRouter::route(const std::string& capability) const {
  RoutingDecision decision = select(capability);
  if (decision.ok()) ledger_->record(decision.estimated_cost_usd, capability);
  return decision;
}

// Looks the card up directly instead of going through eligible_cards(), so enabled and compliance
// are tested here, and neither min_quality nor the budget has a say.
RoutingDecision SpendGovernorRouter::select_pin(const std::string& capability, const RoutingPolicy& policy) const {
  const std::string vendor = policy.vendor.value_or(""), model = policy.model.value_or("");
  CardPtr card = catalog_->get(vendor, model);
  if (!card || !card->enabled)
    throw NoAffordableModel("pinned model " + vt::py::str(policy.vendor ? Value(*policy.vendor) : Value(nullptr)) +
                            ":" + vt::py::str(policy.model ? Value(*policy.model) : Value(nullptr)) +
                            " not found or disabled");
  if (compliance_ && !compliance_(card))
    throw NoAffordableModel("pinned model " + card->key() + " excluded by compliance filter");
  double cost = card->cost_for(static_cast<double>(policy.est_input_tokens), static_cast<double>(policy.est_output_tokens));
  // Built before the return statement moves the card away.
  std::string reason = "pinned to " + card->key();
  return RoutingDecision{capability, std::move(card), PolicyMode::Pin, cost, false, false, std::move(reason)};
}

CardPtr SpendGovernorRouter::rank_by_ratio(const std::vector<CardPtr>& cards, const RoutingPolicy& policy) const {
  // ratio_pick() needs at least one card, as it reads the minimum and maximum of the metrics.
  if (cards.empty()) throw vt::ValueError("no cards to rank");
  return cards[ratio_pick(cards.size(), [&](std::size_t i) -> const ModelCard& { return *cards[i]; }, policy)];
}

RoutingDecision SpendGovernorRouter::select_ratio(const std::string& capability, const RoutingPolicy& policy) const {
  // Has to outlive cards, which point into it. The chosen handle is copied below, so the decision
  // does not depend on the snapshot.
  const auto snap = catalog_->snapshot();
  const CardRefs cards = eligible_cards(*snap, policy, compliance_, compliance_scope_);
  if (cards.empty()) throw NoAffordableModel("no compliant model for capability=" + capability);
  CardPtr best = *cards[ratio_pick(cards.size(), [&](std::size_t i) -> const ModelCard& { return **cards[i]; }, policy)];
  double cost = best->cost_for(static_cast<double>(policy.est_input_tokens), static_cast<double>(policy.est_output_tokens));
  // Holds three float texts plus the fixed pieces, which come to 11 characters of the 16 allowed.
  // Adding a weight means enlarging it.
  char weights[3 * vt::py::kFloatReprMax + 16];
  char* p = weights;
  const auto put = [&p](std::string_view t) { p = std::copy(t.begin(), t.end(), p); };
  put(" (q=");
  p = vt::py::float_repr_to(p, policy.quality_weight);
  put(",c=");
  p = vt::py::float_repr_to(p, policy.cost_weight);
  put(",s=");
  p = vt::py::float_repr_to(p, policy.speed_weight);
  put(")");
  std::string reason;
  // The 16 covers "ratio pick " and the colon, 12 characters, so the appends need no further
  // allocation.
  reason.reserve(16 + best->vendor.size() + best->model.size() + static_cast<std::size_t>(p - weights));
  reason.append("ratio pick ");
  append_key(reason, *best);
  reason.append(weights, p);
  return RoutingDecision{capability, std::move(best), PolicyMode::Ratio, cost, false, false, std::move(reason)};
}

RoutingDecision SpendGovernorRouter::select_budget(const std::string& capability, const RoutingPolicy& policy) const {
  const auto snap = catalog_->snapshot();
  const CardRefs cards = eligible_cards(*snap, policy, compliance_, compliance_scope_);
  if (cards.empty()) throw NoAffordableModel("no compliant model for capability=" + capability);
  const double monthly = policy.monthly_usd.value_or(0.0);
  const double in = static_cast<double>(policy.est_input_tokens), out = static_cast<double>(policy.est_output_tokens);
  // One reading of the ledger gives both figures, so they agree.
  const double spent = ledger_->spent();
  // With a cap of 100 and 85 spent, 15 is left and the fraction is 0.85. Overspending gives zero
  // remaining and a fraction above 1.
  const double left = monthly - spent;
  const double remaining = left > 0.0 ? left : 0.0;
  const double fraction = monthly <= 0.0 ? 1.0 : spent / monthly;

  std::vector<double> costs(cards.size());
  std::vector<std::size_t> affordable;
  affordable.reserve(cards.size());
  for (std::size_t i = 0; i < cards.size(); ++i) {
    costs[i] = (*cards[i])->cost_for(in, out);
    // A cost equal to the remainder is still affordable, so a card that costs nothing stays
    // available once the budget is used up.
    if (costs[i] <= remaining) affordable.push_back(i);
  }

  // An exhausted budget is reported as a decision without a card, not as an exception; the cost
  // given is that of the cheapest candidate. An empty candidate list, by contrast, threw above.
  if (affordable.empty()) {
    std::size_t cheapest = 0;
    for (std::size_t i = 1; i < cards.size(); ++i)
      if (costs[i] < costs[cheapest]) cheapest = i;
    std::string reason = "budget exhausted: remaining=$" + fixed4(remaining) + ", cheapest " +
                         (*cards[cheapest])->key() + "=$" + fixed4(costs[cheapest]);
    return RoutingDecision{capability, nullptr, PolicyMode::Budget, costs[cheapest], true, true, std::move(reason)};
  }

  // Reaching the threshold exactly counts as pressure. From there on cost decides and the policy's
  // weights are ignored.
  const bool under_pressure = fraction >= kPressureThreshold;
  CardPtr chosen;
  double chosen_cost = 0.0;
  std::string reason;
  if (under_pressure) {
    // Lowest cost, then higher quality, then the earliest.
    std::size_t pick = affordable[0];
    for (std::size_t k = 1; k < affordable.size(); ++k) {
      const std::size_t i = affordable[k];
      if (costs[i] < costs[pick] || (costs[i] == costs[pick] && (*cards[i])->quality > (*cards[pick])->quality))
        pick = i;
    }
    chosen = *cards[pick];
    chosen_cost = costs[pick];
    reason = "budget pressure " + whole_percent(fraction) + " >= " + whole_percent(kPressureThreshold) +
             ": cheapest affordable ";
    append_key(reason, *chosen);
  } else {
    // Scores are scaled among the affordable cards alone. The result is a position in affordable,
    // not in cards: with affordable holding 0, 2 and 5, a pick of 1 means card 2.
    const std::size_t k = ratio_pick(
        affordable.size(), [&](std::size_t j) -> const ModelCard& { return **cards[affordable[j]]; }, policy);
    chosen = *cards[affordable[k]];
    chosen_cost = chosen->cost_for(in, out);
    reason = "within budget (" + whole_percent(fraction) + " used): ratio pick ";
    append_key(reason, *chosen);
  }
  return RoutingDecision{capability, std::move(chosen), PolicyMode::Budget, chosen_cost, under_pressure, false,
                         std::move(reason)};
}

// Reports without choosing a card or booking anything. The monetary limits appear just for a
// budget policy that has a cap, so readers must expect those keys to be missing.
Value SpendGovernorRouter::budget_status(const std::string& capability) const {
  PolicyPtr policy = config_->policy_for(capability);
  // Period, spending and calls come from one locked reading, so they belong to the same month.
  LedgerState st = ledger_->state();
  Value out = Value::object();
  out["capability"] = capability;
  out["mode"] = std::string(to_text(policy->mode));
  out["period"] = st.period;
  out["spent_usd"] = vt::py::round_half_even(st.spent_usd, 6);
  out["calls"] = st.calls;
  if (policy->mode == PolicyMode::Budget && policy->monthly_usd) {
    const double monthly = *policy->monthly_usd;
    out["monthly_usd"] = monthly;
    out["remaining_usd"] = vt::py::round_half_even(ledger_->remaining(monthly), 6);
    out["fraction_used"] = vt::py::round_half_even(ledger_->fraction_used(monthly), 4);
    // Compares the unrounded fraction, as select_budget() does, so it can differ from what the
    // rounded fraction_used suggests near the threshold.
    out["under_pressure"] = ledger_->fraction_used(monthly) >= kPressureThreshold;
  }
  return out;
}

}  // namespace vt::resources
