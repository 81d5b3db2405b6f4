// The compliance router: for one unit of model work, the registered provider
// profile that is cleared to serve it, or a refusal. It never retries and
// never falls back to another provider.
//
// Steps: the registry's hard constraints (classification, residency,
// deployment target); on "airgap" targets no external provider; the budget
// cap (unit cost <= budget); then the smallest (unit cost, measured
// latency), the earlier registered winning a tie. Every decision, allow or
// deny, is handed to the audit recorder before route() returns or raises.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/audit/sealed_audit_log.hpp"
#include "core/resources/vendor_registry.hpp"
#include "vt/errors.hpp"
#include "vt/json.hpp"

namespace vt::resources {

// Provider keys that send work outside the deployment.
const std::set<std::string, std::less<>>& external_providers();
// Deployment targets on which no external provider may serve.
const std::set<std::string, std::less<>>& no_callhome_targets();

struct Workload {
  std::string classification;
  std::string residency;
  std::string task_class;
  std::optional<double> budget;
  std::optional<std::string> deployment_target;
  bool operator==(const Workload&) const = default;
};

// The hard constraints a refused workload found no provider for.
struct ProviderConstraint {
  std::string classification;
  std::string residency;
  std::optional<std::string> deployment_target;
  std::optional<double> budget;

  // {"classification", "residency", "deployment_target", "budget"}; absent values null.
  vt::json::Value as_dict() const;
  bool operator==(const ProviderConstraint&) const = default;
};

class VT_API NoCompliantProvider : public vt::RuntimeError {
 public:
  explicit NoCompliantProvider(ProviderConstraint constraint);
  ~NoCompliantProvider() override;
  const ProviderConstraint& constraint() const { return constraint_; }
  // "no provider cleared for classification=... residency=... target=... budget=..."
  static std::string message(const ProviderConstraint& c);

 private:
  ProviderConstraint constraint_;
};

// Receives each decision's audit event. The sealed audit log never throws;
// whatever a recorder does throw reaches the caller of route().
using AuditRecorder = std::function<void(const vt::audit::AuditEvent&)>;

// A recorder that appends to a sealed audit log.
AuditRecorder record_to(std::shared_ptr<vt::audit::SealedAuditLog> log);

// "cost=<repr> latency=<repr>" style numbers: Python's repr of a float.
std::string number_text(double x);

class AnvaraRouter {
 public:
  // Without a recorder decisions are not audited.
  explicit AnvaraRouter(std::shared_ptr<const VendorRegistry> registry, AuditRecorder audit = {},
                        std::string tenant = "default");

  // The registry's own profile, or NoCompliantProvider.
  ProfilePtr route(const Workload& workload) const;

  const std::shared_ptr<const VendorRegistry>& registry() const { return registry_; }
  const std::string& tenant() const { return tenant_; }

  // The audit event of one decision ("allow" or "deny").
  vt::audit::AuditEvent audit_event(std::string_view decision, const Workload& workload, std::string_view provider,
                                    std::string_view reason) const;

 private:
  void record(std::string_view decision, const Workload& workload, std::string_view provider,
              std::string_view reason) const;

  std::shared_ptr<const VendorRegistry> registry_;
  AuditRecorder audit_;
  std::string tenant_;
};

}  // namespace vt::resources
