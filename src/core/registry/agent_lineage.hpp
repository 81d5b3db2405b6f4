// The governing engine of each roster component, from the versioned agent
// routing table: an engine governs itself; an agent is governed by the
// engine its routing entry names, or by none when it has no entry.
#pragma once

#include <optional>

#include "core/registry/roster_ids.hpp"

namespace vt::registry {

std::optional<EngineId> governing_engine_for(const ComponentId& component);

}  // namespace vt::registry
