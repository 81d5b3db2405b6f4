/*
 * Maps free-form names onto the fixed engine and agent identifiers and back to their stored and
 * display text. Input is first reduced to a lookup key, which is then compared exactly with the
 * two constant alias tables. The resolve functions differ from each other only in the tables they
 * search, and normalize and to_storage_id build on resolve_component. A miss gives nullopt, an
 * exception or "unknown", depending on the function and its strict flag.
 */
#include "core/registry/roster_ids.hpp"

#include <cctype>

#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::registry {

// Defined out of line so that the class has one home for its vtable and type information, which
// matters when the exception is thrown in one shared library and caught in another.
UnknownIdentifier::~UnknownIdentifier() = default;

namespace {

// Keys must be written as lookup_key produces them, or they can never match. The canonical names
// need rows of their own, since resolution looks nowhere else. "Anvara-Router" becomes
// "anvara_router" and "AnvaraRouter" becomes "anvararouter", hence a row for each.
constexpr std::pair<std::string_view, EngineId> kEngineAliases[] = {
    {"orvane", EngineId::Orvane},
    {"brisca", EngineId::Brisca},
    {"tornel", EngineId::Tornel},
    {"anvara", EngineId::Anvara},
    {"plintor", EngineId::Plintor},
    {"perenne", EngineId::Perenne},
    {"veritan", EngineId::Veritan},
    {"anvararouter", EngineId::Anvara},
    {"anvara_router", EngineId::Anvara},
    {"vendor_registry", EngineId::Anvara},
    {"process_orchestrator", EngineId::Orvane},
    {"scheduler", EngineId::Brisca},
    {"recurring_scheduler", EngineId::Brisca},
    {"memory", EngineId::Perenne},
    {"code_verifier", EngineId::Veritan},
    {"codegen", EngineId::Veritan},
};

// No key here also occurs in the engine table. A shared one would be hidden from
// resolve_component, which searches engines first, yet still be found by resolve_agent.
constexpr std::pair<std::string_view, AgentId> kAgentAliases[] = {
    {"sprial", AgentId::Sprial},
    {"notara", AgentId::Notara},
    {"wrighta", AgentId::Wrighta},
    {"dockra", AgentId::Dockra},
    {"delvin", AgentId::Delvin},
    {"spanlo", AgentId::Spanlo},
    {"ingestion", AgentId::Delvin},
    {"ocr", AgentId::Delvin},
    {"connector_broker", AgentId::Spanlo},
    {"deploy", AgentId::Dockra},
    {"deployment", AgentId::Dockra},
};

// Scans in table order, so the first row would win if a key were listed twice.
template <class E, std::size_t N>
std::optional<E> find(const std::pair<std::string_view, E> (&table)[N], std::string_view key) {
  for (const auto& [alias, id] : table)
    if (alias == key) return id;
  return std::nullopt;
}

}  // namespace

std::string_view value_of(const ComponentId& id) {
  return std::visit([](auto member) { return to_text(member); }, id);
}

std::string label_for(const ComponentId& id) {
  std::string label(value_of(id));
  // The cast to unsigned char is required: passing a negative char to tolower or toupper is
  // undefined.
  for (auto& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!label.empty()) label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
  return label;
}

std::span<const std::pair<std::string_view, EngineId>> engine_aliases() { return kEngineAliases; }
std::span<const std::pair<std::string_view, AgentId>> agent_aliases() { return kAgentAliases; }

// Stripping comes before the replacement, so outer spaces don't turn into underscores: "
// Code-Verifier " gives "code_verifier". Each inner character is replaced singly, so two spaces
// give two underscores and the key misses.
std::string lookup_key(std::string_view value) {
  std::string key = vt::text::lower(vt::text::strip(value));
  for (auto& c : key)
    if (c == '-' || c == ' ') c = '_';
  return key;
}

std::string quoted(std::string_view value) { return vt::py::repr_str(value); }

std::optional<EngineId> resolve_engine(std::string_view value, bool strict) {
  if (auto id = find(kEngineAliases, lookup_key(value))) return id;
  // The message quotes the caller's input, not the reduced key.
  if (strict) throw UnknownIdentifier("no canonical engine id for " + quoted(value));
  return std::nullopt;
}

std::optional<AgentId> resolve_agent(std::string_view value, bool strict) {
  if (auto id = find(kAgentAliases, lookup_key(value))) return id;
  if (strict) throw UnknownIdentifier("no canonical agent id for " + quoted(value));
  return std::nullopt;
}

std::optional<ComponentId> resolve_component(std::string_view value, bool strict) {
  std::string key = lookup_key(value);
  if (auto engine = find(kEngineAliases, key)) return ComponentId(*engine);
  if (auto agent = find(kAgentAliases, key)) return ComponentId(*agent);
  if (strict) throw UnknownIdentifier("no canonical component id for " + quoted(value));
  return std::nullopt;
}

std::optional<std::string> normalize(std::string_view value, bool strict) {
  auto id = resolve_component(value, strict);
  if (!id) return std::nullopt;
  return std::string(value_of(*id));
}

// Never raises for an unmapped name. "unknown" is itself in neither table, so it maps to itself
// here, whereas a strict normalize rejects it.
std::string to_storage_id(std::string_view value) {
  auto id = resolve_component(value, false);
  return std::string(id ? value_of(*id) : kUnknownIdentifier);
}

vt::json::Value IdentityRecord::as_dict() const {
  vt::json::Value out = vt::json::Value::object();
  out["canonical_id"] = storage_key();
  out["label"] = label();
  out["implementation"] = implementation;
  out["version"] = version;
  return out;
}

}  // namespace vt::registry
