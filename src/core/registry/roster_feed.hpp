// The enriched roster payload: the registry roster payload with each
// component's canonical id and kind, an engine's declared facade
// capabilities and an agent's identity status.
#pragma once

#include <optional>
#include <string>

#include "vt/json.hpp"

namespace vt::registry {

vt::json::Value enriched_registry_payload(const std::optional<std::string>& layer);

}  // namespace vt::registry
