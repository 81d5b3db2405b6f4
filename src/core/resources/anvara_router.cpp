/*
 * Picks the provider profile for a workload and reports the decision to an optional audit
 * recorder. The registry runs the selection, while route supplies the callback that applies the
 * call-home and budget rules and ranks candidates by cost, then latency. Success returns the
 * chosen profile; with no candidate left, the denial is recorded and NoCompliantProvider is thrown
 * with the constraint that couldn't be met. The router's methods change none of its own state.
 */
#include "core/resources/anvara_router.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/registry/roster_ids.hpp"
#include "vt/pyrepr.hpp"

namespace vt::resources {

// The transparent comparator std::less<> allows lookups by string_view without building a
// std::string.
const std::set<std::string, std::less<>>& external_providers() {
  static const std::set<std::string, std::less<>> keys{"openai", "anthropic", "gemini", "grok", "bedrock"};
  return keys;
}

const std::set<std::string, std::less<>>& no_callhome_targets() {
  static const std::set<std::string, std::less<>> targets{"airgap"};
  return targets;
}

namespace {
// external_providers() as a scan: five short names, asked once per profile.
bool is_external(std::string_view provider) {
  // Copied from the set on the first call and kept for the life of the program, which is sound
  // because the set is constant.
  static const std::vector<std::string> keys(external_providers().begin(), external_providers().end());
  for (const auto& k : keys)
    if (TextSet::same_text(k, provider)) return true;
  return false;
}
}  // namespace

std::string number_text(double x) { return vt::py::float_repr(x); }

vt::json::Value ProviderConstraint::as_dict() const {
  vt::json::Value out = vt::json::Value::object();
  out["classification"] = classification;
  out["residency"] = residency;
  // Absent optional values are written as null, so all four keys are present in every result.
  out["deployment_target"] = deployment_target ? vt::json::Value(*deployment_target) : vt::json::Value(nullptr);
  out["budget"] = budget ? vt::json::Value(*budget) : vt::json::Value(nullptr);
  return out;
}

// The base class is initialised before the member, so message() reads the constraint before it is
// moved from.
NoCompliantProvider::NoCompliantProvider(ProviderConstraint constraint)
    : vt::RuntimeError(message(constraint)), constraint_(std::move(constraint)) {}
NoCompliantProvider::~NoCompliantProvider() = default;

std::string NoCompliantProvider::message(const ProviderConstraint& c) {
  return "no provider cleared for classification=" + c.classification + " residency=" + c.residency +
         " target=" + c.deployment_target.value_or("None") +
         " budget=" + (c.budget ? number_text(*c.budget) : std::string("None"));
}

// A null log gives an empty recorder, which the router treats as auditing switched off. Otherwise
// the lambda shares ownership, so the log lives as long as any copy of the recorder.
AuditRecorder record_to(std::shared_ptr<vt::audit::SealedAuditLog> log) {
  if (!log) return {};
  return [log = std::move(log)](const vt::audit::AuditEvent& event) { log->record(event); };
}

AnvaraRouter::AnvaraRouter(std::shared_ptr<const VendorRegistry> registry, AuditRecorder audit, std::string tenant)
    : registry_(std::move(registry)), audit_(std::move(audit)), tenant_(std::move(tenant)) {
  // Tests the member, because the parameter has already been moved from and would be null at this
  // point.
  if (!registry_) throw vt::TypeError("AnvaraRouter needs a VendorRegistry");
}

vt::audit::AuditEvent AnvaraRouter::audit_event(std::string_view decision, const Workload& workload,
                                                std::string_view provider, std::string_view reason) const {
  // Built once and reused by later calls. `engine` has to be declared first, since the other two
  // are composed from it: "engine:anvara" and "anvara.route".
  static const std::string engine(to_text(vt::registry::EngineId::Anvara));
  static const std::string actor = "engine:" + engine, action = engine + ".route";
  vt::audit::AuditEvent event;
  event.tenant = tenant_;
  event.scope = engine;
  event.actor = actor;
  event.action = action;
  event.decision = std::string(decision);
  event.resource = std::string(provider);
  // Members appended in their order: the keys are known to be distinct.
  vt::json::Value::object_t::Container& detail = event.detail.get_ref<vt::json::Value::object_t&>();
  // The reserved size equals the number of members appended below; keep the two in step when
  // adding one. Appending directly skips the duplicate check, so a new key must differ from the
  // others.
  detail.reserve(5);
  detail.emplace_back("classification", workload.classification);
  detail.emplace_back("residency", workload.residency);
  detail.emplace_back("deployment_target", workload.deployment_target ? vt::json::Value(*workload.deployment_target)
                                                                      : vt::json::Value(nullptr));
  detail.emplace_back("task_class", workload.task_class);
  detail.emplace_back("reason", std::string(reason));
  return event;
}

void AnvaraRouter::record(std::string_view decision, const Workload& workload, std::string_view provider,
                          std::string_view reason) const {
  // Returns before the event is built, so a router without a recorder doesn't pay for assembling
  // it.
  if (!audit_) return;
  audit_(audit_event(decision, workload, provider, reason));
}

ProfilePtr AnvaraRouter::route(const Workload& workload) const {
  const bool no_callhome =
      workload.deployment_target && no_callhome_targets().contains(*workload.deployment_target);
  // The callback says whether candidate p should replace the best so far, which is null at first.
  // Given cost 2.0 at 50 ms, then 2.0 at 30 ms, then 2.0 at 30 ms again, the second replaces the
  // first on latency and the third changes nothing.
  ProfilePtr best = registry_->pick_eligible(
      workload.classification, workload.residency, workload.deployment_target,
      [&](const ProviderProfile& p, const ProviderProfile* best) {
        if (no_callhome && is_external(p.provider)) return false;
        // A cost equal to the budget passes. The negated form also rejects NaN: every comparison
        // with it is false, so a NaN cost never fits a budget and a NaN budget admits no profile.
        if (workload.budget && !(p.unit_cost <= *workload.budget)) return false;
        // Strictly smaller only: the earlier registered keeps a tie.
        return !best || p.unit_cost < best->unit_cost ||
               (p.unit_cost == best->unit_cost && p.measured_latency_ms < best->measured_latency_ms);
      });

  if (!best) {
    // The denial is recorded before the throw, with an empty provider name. An exception from the
    // recorder would leave route in place of NoCompliantProvider.
    record("deny", workload, "", "no compliant provider");
    throw NoCompliantProvider(ProviderConstraint{workload.classification, workload.residency,
                                                 workload.deployment_target, workload.budget});
  }
  if (audit_) {
    // Room for two numbers of the longest repr plus the labels: "cost=" takes 5 characters and "
    // latency=" takes 9, so 14 of the 16 extra are used. No terminator is written; the length
    // comes from p - reason. Longer labels need a larger buffer, as put doesn't check bounds.
    char reason[2 * vt::py::kFloatReprMax + 16];
    char* p = reason;
    const auto put = [&p](std::string_view t) { p = std::copy(t.begin(), t.end(), p); };
    put("cost=");
    p = vt::py::float_repr_to(p, best->unit_cost);
    put(" latency=");
    p = vt::py::float_repr_to(p, best->measured_latency_ms);
    audit_(audit_event("allow", workload, best->name, std::string_view(reason, static_cast<std::size_t>(p - reason))));
  }
  return best;
}

}  // namespace vt::resources
