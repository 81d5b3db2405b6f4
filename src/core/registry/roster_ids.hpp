// Canonical identifiers of the roster's engines and agents, the alias tables
// that map legacy names onto them, and the storage forms.
//
// Resolution never guesses: a key that is not in a table resolves to
// nothing (or, strictly, raises UnknownIdentifier). Lookup keys are the
// input stripped, lower-cased, with "-" and " " turned into "_". Stored and
// sent values are the lower-case member values; labels are display only.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vt/enum_table.hpp"
#include "vt/errors.hpp"
#include "vt/json.hpp"

namespace vt::registry {

inline constexpr std::string_view kIdentifierSchemaVersion = "v2.2";
inline constexpr std::string_view kUnknownIdentifier = "unknown";

enum class EngineId { Orvane, Brisca, Tornel, Anvara, Plintor, Perenne, Veritan };
inline constexpr EnumEntry<EngineId> kEngineIdEntries[] = {
    {EngineId::Orvane, "ORVANE", "orvane"},   {EngineId::Brisca, "BRISCA", "brisca"},
    {EngineId::Tornel, "TORNEL", "tornel"},   {EngineId::Anvara, "ANVARA", "anvara"},
    {EngineId::Plintor, "PLINTOR", "plintor"}, {EngineId::Perenne, "PERENNE", "perenne"},
    {EngineId::Veritan, "VERITAN", "veritan"},
};
inline constexpr EnumTable<EngineId> kEngineIdTable{"EngineId", kEngineIdEntries};
constexpr const EnumTable<EngineId>& enum_table(EngineId) { return kEngineIdTable; }

enum class AgentId { Sprial, Notara, Wrighta, Dockra, Delvin, Spanlo };
inline constexpr EnumEntry<AgentId> kAgentIdEntries[] = {
    {AgentId::Sprial, "SPRIAL", "sprial"}, {AgentId::Notara, "NOTARA", "notara"},
    {AgentId::Wrighta, "WRIGHTA", "wrighta"}, {AgentId::Dockra, "DOCKRA", "dockra"},
    {AgentId::Delvin, "DELVIN", "delvin"}, {AgentId::Spanlo, "SPANLO", "spanlo"},
};
inline constexpr EnumTable<AgentId> kAgentIdTable{"AgentId", kAgentIdEntries};
constexpr const EnumTable<AgentId>& enum_table(AgentId) { return kAgentIdTable; }

// An engine or an agent.
using ComponentId = std::variant<EngineId, AgentId>;

// The stored value of a component ("anvara").
std::string_view value_of(const ComponentId& id);
// Its display label ("Anvara"): the value with the first character upper-cased.
std::string label_for(const ComponentId& id);

// Alias tables in their fixed order; every key is already a lookup key.
std::span<const std::pair<std::string_view, EngineId>> engine_aliases();
std::span<const std::pair<std::string_view, AgentId>> agent_aliases();

class VT_API UnknownIdentifier : public vt::ValueError {
 public:
  using vt::ValueError::ValueError;
  ~UnknownIdentifier() override;
};

// Python's strip, full Unicode lower-casing, then "-" and " " to "_".
std::string lookup_key(std::string_view value);

// The quoted form of an input in the UnknownIdentifier messages (Python repr).
std::string quoted(std::string_view value);

std::optional<EngineId> resolve_engine(std::string_view value, bool strict = false);
std::optional<AgentId> resolve_agent(std::string_view value, bool strict = false);
// Engines win over agents on a shared key.
std::optional<ComponentId> resolve_component(std::string_view value, bool strict = false);

// The canonical value; nullopt only when not strict and unmapped.
std::optional<std::string> normalize(std::string_view value, bool strict = true);
// The canonical value, or "unknown" for a value without a mapping.
std::string to_storage_id(std::string_view value);

// Binds a canonical identifier to the implementation that realises it.
struct IdentityRecord {
  ComponentId canonical_id;
  std::string implementation;
  std::string version = std::string(kIdentifierSchemaVersion);

  std::string storage_key() const { return std::string(value_of(canonical_id)); }
  std::string label() const { return label_for(canonical_id); }
  // {"canonical_id", "label", "implementation", "version"}
  vt::json::Value as_dict() const;
  bool operator==(const IdentityRecord&) const = default;
};

}  // namespace vt::registry
