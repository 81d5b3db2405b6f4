// Hand-offs between roster components, recorded on the tenant's audit chain.
// An end outside the roster is flagged and warned about, never refused.
#pragma once

#include <string>
#include <string_view>

namespace vt::audit {

inline constexpr std::string_view kRelayAuditLogger = "core.audit.relay_audit";

// Exact membership in the roster's component ids (no folding or aliases).
bool is_known_component(std::string_view component_id);

// "handoff involves unknown component: %s -> %s" at WARNING.
void warn_unknown_handoff(std::string_view from_component, std::string_view to_component);

// The actor of a hand-off row: "engine:" + the sending end.
std::string handoff_actor(std::string_view from_component);

}  // namespace vt::audit
