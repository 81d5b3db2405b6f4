// The component roster: the thirteen named engines and agents of the
// architecture, their charters, evidence-based status and backing modules.
// Every id is the value of one canonical identifier; validate_roster refuses
// a roster that drifts off that vocabulary.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/registry/roster_ids.hpp"
#include "vt/json.hpp"

namespace vt::registry {

inline constexpr std::string_view kArchitectureVersion = "v2.2";
inline constexpr std::string_view kStatuses[] = {"implemented", "partial", "charter"};
inline constexpr std::string_view kLayers[] = {"resource", "execution", "agent"};

struct ComponentRecord {
  std::string component_id;
  std::string name;
  std::string layer;
  std::optional<std::string> charter_code;
  std::string charter;
  std::string status;
  std::vector<std::string> modules;
  std::optional<std::string> governed_by;
  std::string notes;

  // Strict resolution of component_id; UnknownIdentifier without a mapping.
  ComponentId canonical_id() const;
  // The nine-key component map of the payload.
  vt::json::Value to_dict() const;
  bool operator==(const ComponentRecord&) const = default;
};

// The shipped roster, in roster order (validated on first use).
const std::vector<ComponentRecord>& components();

// Exact id lookup: no alias, case folding or trimming.
const ComponentRecord* get_component(std::string_view component_id);

// The registry roster payload; `layer` filters the component maps (exact
// match, not validated), the counts always cover the whole roster.
vt::json::Value registry_payload(const std::optional<std::string>& layer);

// Raises vt::ValueError with the first failing rule's message.
void validate_roster(std::span<const ComponentRecord> roster);

}  // namespace vt::registry
