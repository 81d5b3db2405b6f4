/*
 * Answers whether a role may read or write in a memory scope by looking it up in the grant table,
 * where a missing role or slot counts as a denial. The yes-or-no check builds on the permission
 * lookup and logs refusals, while the exception type carries the refused role, scope and operation
 * for callers that enforce the answer.
 */
#include "core/memory/recall_access_rules.hpp"

#include "vt/log.hpp"

namespace vt::memory {

const ScopePermission& RecallAccessRules::permission(std::string_view role, MemoryScope scope) const {
  auto it = grants_.find(std::string(role));
  if (it == grants_.end()) return kDeny;
  const Grant& g = it->second[scope_index(scope)];
  switch (g.kind) {
    case Grant::Kind::Permission:
      return g.permission;
    case Grant::Kind::Invalid:
      // Worded like Python's own error: a slot that held an int gives "'int' object has no
      // attribute 'allows'".
      throw AttributeError("'" + g.invalid_type + "' object has no attribute 'allows'");
    case Grant::Kind::Absent:
      break;
  }
  return kDeny;
}

bool RecallAccessRules::can(std::string_view role, MemoryScope scope, std::string_view op) const {
  const bool allowed = permission(role, scope).allows(op);
  if (!allowed) log_access_denied(role, scope, op);
  return allowed;
}

void log_access_denied(std::string_view role, MemoryScope scope, std::string_view op) {
  static const vt::log::Logger log{std::string(kAccessRulesLogger)};
  log.debug("memory access denied: role=%s scope=%s op=%s", std::string(role), std::string(scope_value(scope)),
            std::string(op));
}

std::string MemoryAccessDenied::message(std::string_view role, std::string_view op, std::string_view scope_value) {
  std::string out = "role '";
  out.append(role).append("' denied ").append(op).append(" on memory scope '").append(scope_value).append("'");
  return out;
}

// The base is initialised before the members, so the message is built before role and op are moved
// from.
MemoryAccessDenied::MemoryAccessDenied(std::string role, MemoryScope scope, std::string op)
    : PermissionError(message(role, op, scope_value(scope))), role_(std::move(role)), scope_(scope), op_(std::move(op)) {}

}  // namespace vt::memory
