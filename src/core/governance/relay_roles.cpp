/*
 * Turns free-form role text into a roster component in one place, resolve_delivery_role, which
 * storage_role and identity_fields both call. The resolver lets UnknownIdentifier escape, while
 * those two catch it and answer with the registry's unknown marker. The table's row order shows
 * through to callers, in delivery_role_map and in the order delivery_specialists returns.
 */
#include "core/governance/relay_roles.hpp"

#include <algorithm>

#include "core/registry/agent_lineage.hpp"

namespace vt::governance {

namespace {

using registry::AgentId;
using registry::ComponentId;
using registry::EngineId;

// Keys must be written in the form role_key produces, because the lookup compares them with an
// already normalized role; a key such as "Quality-Gate" would never match.
const std::pair<std::string_view, ComponentId> kDeliveryRoleMap[] = {
    {"orchestrator", EngineId::Orvane},       {"process_orchestrator", EngineId::Orvane},
    {"planner", EngineId::Orvane},            {"scheduler", EngineId::Brisca},
    {"timing", EngineId::Brisca},             {"workflow_designer", EngineId::Tornel},
    {"process_modeler", EngineId::Tornel},    {"provider_router", EngineId::Anvara},
    {"model_router", EngineId::Anvara},       {"architect", EngineId::Plintor},
    {"solution_architect", EngineId::Plintor}, {"memory", EngineId::Perenne},
    {"memory_governor", EngineId::Perenne},   {"verifier", EngineId::Veritan},
    {"code_verifier", EngineId::Veritan},     {"quality_gate", EngineId::Veritan},
    {"sprial", AgentId::Sprial},              {"executor", AgentId::Sprial},
    {"notara", AgentId::Notara},              {"writer", AgentId::Notara},
    {"documenter", AgentId::Notara},          {"wrighta", AgentId::Wrighta},
    {"tool_builder", AgentId::Wrighta},       {"dockra", AgentId::Dockra},
    {"deployer", AgentId::Dockra},            {"deployment", AgentId::Dockra},
    {"delvin", AgentId::Delvin},              {"ingestion", AgentId::Delvin},
    {"extractor", AgentId::Delvin},           {"spanlo", AgentId::Spanlo},
    {"connector", AgentId::Spanlo},           {"integrator", AgentId::Spanlo},
};

}  // namespace

std::span<const std::pair<std::string_view, ComponentId>> delivery_role_map() { return kDeliveryRoleMap; }

std::string role_key(std::string_view role) { return registry::lookup_key(role); }

ComponentId resolve_delivery_role(std::string_view role) {
  const std::string key = role_key(role);
  // First match wins: "Quality-Gate" becomes "quality_gate" and gives Veritan without reaching the
  // roster.
  for (const auto& [k, id] : kDeliveryRoleMap)
    if (k == key) return id;
  // The fallback gets the caller's raw text, not key. The dereference relies on strict mode
  // throwing for an unknown role instead of returning an empty result.
  return *registry::resolve_component(role, /*strict=*/true);
}

std::string storage_role(std::string_view role) {
  try {
    return std::string(registry::value_of(resolve_delivery_role(role)));
  } catch (const registry::UnknownIdentifier&) {
    return std::string(registry::kUnknownIdentifier);
  }
}

IdentityFields identity_fields(std::string_view role) {
  const std::string version(registry::kIdentifierSchemaVersion);
  // Declared outside the try so it outlives it; the catch returns, so the default value is never
  // read.
  ComponentId id;
  try {
    id = resolve_delivery_role(role);
  } catch (const registry::UnknownIdentifier&) {
    return {std::string(registry::kUnknownIdentifier), std::nullopt, version};
  }
  IdentityFields out{std::string(registry::value_of(id)), std::nullopt, version};
  if (auto engine = registry::governing_engine_for(id)) out.governing_engine = std::string(registry::value_of(*engine));
  return out;
}

std::vector<ComponentId> delivery_specialists() {
  std::vector<ComponentId> out;
  // The three leading Orvane rows add one entry, then Brisca follows; the 32 rows give 13
  // components.
  for (const auto& [k, id] : kDeliveryRoleMap)
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  return out;
}

}  // namespace vt::governance
