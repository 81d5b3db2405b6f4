// The delivery-role map: the framework's functional delivery roles
// ("orchestrator", "deployer", "quality_gate", ...) mapped onto the roster's
// canonical components, so handoff audits and provenance records name a
// component, never the raw role. Pure: one constant table, no state.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/registry/roster_ids.hpp"

namespace vt::governance {

// The 32 role keys and their components, in table order.
std::span<const std::pair<std::string_view, registry::ComponentId>> delivery_role_map();

// Key form of a role: stripped, lower-cased, "-" and " " turned into "_".
std::string role_key(std::string_view role);

// The table first, then the roster's alias tables (strict): raises
// registry::UnknownIdentifier for a role neither can place.
registry::ComponentId resolve_delivery_role(std::string_view role);

// The stored value of the role's component, or "unknown"; never the raw role.
std::string storage_role(std::string_view role);

struct IdentityFields {
  std::string component;                         // stored value, or "unknown"
  std::optional<std::string> governing_engine;   // stored value, or none
  std::string schema_version;                    // "v2.2"
};

// The identity companion fields of a role; an unplaceable role gives
// "unknown" and no governing engine.
IdentityFields identity_fields(std::string_view role);

// The distinct components the table covers, in first-seen order.
std::vector<registry::ComponentId> delivery_specialists();

}  // namespace vt::governance
