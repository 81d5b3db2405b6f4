#include "core/registry/agent_lineage.hpp"

#include <utility>

namespace vt::registry {

namespace {

// The engine column of the routing table (table version "v2.2").
constexpr std::pair<AgentId, EngineId> kGoverningEngines[] = {
    {AgentId::Sprial, EngineId::Orvane},  {AgentId::Notara, EngineId::Perenne},
    {AgentId::Wrighta, EngineId::Plintor}, {AgentId::Dockra, EngineId::Orvane},
    {AgentId::Delvin, EngineId::Tornel},  {AgentId::Spanlo, EngineId::Anvara},
};

}  // namespace

std::optional<EngineId> governing_engine_for(const ComponentId& component) {
  if (const auto* engine = std::get_if<EngineId>(&component)) return *engine;
  const AgentId agent = std::get<AgentId>(component);
  for (const auto& [id, engine] : kGoverningEngines)
    if (id == agent) return engine;
  return std::nullopt;
}

}  // namespace vt::registry
