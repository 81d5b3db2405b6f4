// Lets bindings take and return the roster's identifiers directly.
#pragma once

#include "bind/enums.hpp"
#include "core/registry/roster_ids.hpp"

VT_STR_ENUM_CASTER(vt::registry::EngineId, "core.registry.roster_ids")
VT_STR_ENUM_CASTER(vt::registry::AgentId, "core.registry.roster_ids")
