// Governed memory: every read and write is checked against the access rules
// and its decision recorded in the tenant's audit chain before the memory
// backend is touched.
//
// Tenancy below the service: the backend is always reached with the tenant
// as well as the scope value and the key, so one backend serves every tenant
// and two tenants with the same scope and key never see or overwrite each
// other's value.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/audit/sealed_audit_log.hpp"
#include "core/memory/recall_access_rules.hpp"
#include "vt/json.hpp"

namespace vt::memory {

// The fields of the one audit event each guarded access records; detail and
// ts are left to the event's defaults.
struct AccessRecord {
  std::string tenant;
  std::string scope;     // the scope's value
  std::string actor;     // "role:" + role
  std::string action;    // "memory." + op
  std::string decision;  // "allow" or "deny"
  std::string resource;  // the key
};

AccessRecord access_record(std::string_view role, MemoryScope scope, std::string_view op, std::string_view key,
                           std::string_view tenant, bool allowed);

// The check, audit and refusal shared by every governed access:
//   policy.can(role, scope, op) -> truth value
//   audit.record(const AccessRecord&)
//   backend.read(tenant, scope_value, key) / backend.write(tenant, scope_value, key, value)
// The order is fixed: check, audit, then the refusal or the backend call.
// Nothing is cached, batched or locked here.
template <class Policy, class Audit, class Backend>
class BasicGuardedRecallService {
 public:
  BasicGuardedRecallService(Policy policy, Audit audit, Backend backend)
      : policy_(std::move(policy)), audit_(std::move(audit)), backend_(std::move(backend)) {}

  // Throws MemoryAccessDenied after recording the refusal.
  void guard(const std::string& role, MemoryScope scope, std::string_view op, const std::string& key,
             const std::string& tenant) {
    const bool allowed = static_cast<bool>(policy_.can(role, scope, op));
    audit_.record(access_record(role, scope, op, key, tenant, allowed));
    if (!allowed) throw MemoryAccessDenied(role, scope, std::string(op));
  }

  decltype(auto) read(const std::string& role, MemoryScope scope, const std::string& key,
                      const std::string& tenant) {
    guard(role, scope, "read", key, tenant);
    return backend_.read(tenant, scope_value(scope), key);
  }

  template <class V>
  decltype(auto) write(const std::string& role, MemoryScope scope, const std::string& key, V&& value,
                       const std::string& tenant) {
    guard(role, scope, "write", key, tenant);
    return backend_.write(tenant, scope_value(scope), key, std::forward<V>(value));
  }

  Policy& policy() { return policy_; }
  Audit& audit() { return audit_; }
  Backend& backend() { return backend_; }

 private:
  Policy policy_;
  Audit audit_;
  Backend backend_;
};

// The tenant-keyed backend contract for C++ callers.
class VT_API MemoryBackend {
 public:
  virtual ~MemoryBackend();
  // The stored value, or null when the tenant holds nothing under the key.
  virtual json::Value read(const std::string& tenant, std::string_view scope, const std::string& key) = 0;
  // Stores the value; returns it.
  virtual json::Value write(const std::string& tenant, std::string_view scope, const std::string& key,
                            json::Value value) = 0;
};

// Process memory, one slot per (tenant, scope, key). Thread-safe.
class VT_API InMemoryRecallBackend final : public MemoryBackend {
 public:
  json::Value read(const std::string& tenant, std::string_view scope, const std::string& key) override;
  json::Value write(const std::string& tenant, std::string_view scope, const std::string& key,
                    json::Value value) override;
  std::size_t size() const;

 private:
  using Slot = std::tuple<std::string, std::string, std::string>;
  mutable std::mutex mu_;
  std::map<Slot, json::Value, std::less<>> values_;
};

// Records through the sealed audit log (which never throws for a storage
// failure).
struct SealedAuditSink {
  audit::SealedAuditLog* log;
  void record(const AccessRecord& r) const;
};

struct BackendRef {
  MemoryBackend* backend;
  json::Value read(const std::string& tenant, std::string_view scope, const std::string& key) const {
    return backend->read(tenant, scope, key);
  }
  json::Value write(const std::string& tenant, std::string_view scope, const std::string& key,
                    json::Value value) const {
    return backend->write(tenant, scope, key, std::move(value));
  }
};

// The service over the C++ rules, audit log and backend (all borrowed).
using GuardedRecallService = BasicGuardedRecallService<const RecallAccessRules&, SealedAuditSink, BackendRef>;

}  // namespace vt::memory
