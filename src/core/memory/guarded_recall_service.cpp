/*
 * Supplies the non-template parts of the guarded memory service: the audit record for an access
 * decision, a mutex-guarded map of JSON values, and the step that copies a record into an event
 * for the sealed log.
 */
#include "core/memory/guarded_recall_service.hpp"

namespace vt::memory {

AccessRecord access_record(std::string_view role, MemoryScope scope, std::string_view op, std::string_view key,
                           std::string_view tenant, bool allowed) {
  AccessRecord r;
  r.tenant = tenant;
  r.scope = scope_value(scope);
  // Five is the length of "role:". Role "admin" with op "read" gives actor "role:admin" and action
  // "memory.read".
  r.actor.reserve(5 + role.size());
  r.actor.append("role:").append(role);
  r.action.append("memory.").append(op);
  r.decision = allowed ? "allow" : "deny";
  r.resource = key;
  return r;
}

MemoryBackend::~MemoryBackend() = default;

json::Value InMemoryRecallBackend::read(const std::string& tenant, std::string_view scope, const std::string& key) {
  std::lock_guard lock(mu_);
  // The transparent comparator accepts a tuple of references, so tenant and key are not copied for
  // the lookup.
  auto it = values_.find(std::forward_as_tuple(tenant, std::string(scope), key));
  return it == values_.end() ? json::Value() : it->second;
}

json::Value InMemoryRecallBackend::write(const std::string& tenant, std::string_view scope, const std::string& key,
                                         json::Value value) {
  std::lock_guard lock(mu_);
  // Stores a copy, because value is still needed for the return.
  values_.insert_or_assign(Slot{tenant, std::string(scope), key}, value);
  return value;
}

std::size_t InMemoryRecallBackend::size() const {
  std::lock_guard lock(mu_);
  return values_.size();
}

void SealedAuditSink::record(const AccessRecord& r) const {
  audit::AuditEvent event{.tenant = r.tenant, .scope = r.scope, .actor = r.actor, .action = r.action,
                          .decision = r.decision, .resource = r.resource};
  log->record(event);
}

}  // namespace vt::memory
