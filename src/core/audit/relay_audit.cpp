/*
 * Checks ids against the roster, logs the unknown-end warning and builds the actor text; the
 * warning does no lookup, so its caller decides when to log.
 */
#include "core/audit/relay_audit.hpp"

#include <set>

#include "core/registry/roster_catalog.hpp"
#include "vt/log.hpp"

namespace vt::audit {

bool is_known_component(std::string_view component_id) {
  // Filled on the first call and kept, so later roster changes go unseen; less<> lets find take a
  // string_view without a temporary string.
  static const std::set<std::string, std::less<>> known = [] {
    std::set<std::string, std::less<>> ids;
    for (const auto& r : registry::components()) ids.insert(r.component_id);
    return ids;
  }();
  return known.find(component_id) != known.end();
}

void warn_unknown_handoff(std::string_view from_component, std::string_view to_component) {
  static const vt::log::Logger log{std::string(kRelayAuditLogger)};
  log.warning("handoff involves unknown component: %s -> %s", std::string(from_component),
              std::string(to_component));
}

std::string handoff_actor(std::string_view from_component) { return "engine:" + std::string(from_component); }

}  // namespace vt::audit
