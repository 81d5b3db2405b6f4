// The engine facades' tables and texts: each roster engine's declared
// capabilities and the backing operation that executes each mapped one. The
// facades themselves front host service objects and live in the binding.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/registry/roster_ids.hpp"
#include "vt/json.hpp"

namespace vt::registry {

struct FacadeSpec {
  EngineId engine_id;
  std::string_view class_name;
  std::vector<std::string_view> capabilities;                             // declared, in order
  std::vector<std::pair<std::string_view, std::string_view>> operations;  // capability -> backing operation
};

// The seven facades, in registry order (orvane, brisca, tornel, anvara, plintor, perenne, veritan).
const std::vector<FacadeSpec>& facade_specs();
const FacadeSpec* facade_spec(EngineId engine);

struct EngineHealth {
  EngineId engine_id;
  bool ok = false;
  bool backing_bound = false;
  std::string detail;

  // {"engine_id", "label", "ok", "backing_bound", "detail"}
  vt::json::Value as_dict() const;
  bool operator==(const EngineHealth&) const = default;
};

EngineHealth facade_health(EngineId engine, bool bound);  // logs the unbound warning

std::string no_operation_message(EngineId engine, std::string_view capability);
std::string not_exposed_message(EngineId engine, std::string_view operation, std::string_view capability);
std::string no_backing_message(EngineId engine);

}  // namespace vt::registry
