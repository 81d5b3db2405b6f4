// Agent identities and the roles they may run: the versioned routing table,
// fail-closed role assertion and tool authorisation, run provenance records,
// handoffs and lineage walks. Identity is attribution only: it can narrow
// what an actor's own policy permits, never widen it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/registry/roster_ids.hpp"
#include "vt/errors.hpp"
#include "vt/json.hpp"

namespace vt::registry {

inline constexpr std::string_view kRoutingTableVersion = "v2.2";

class VT_API AgentIdentityError : public vt::RuntimeError {
 public:
  using vt::RuntimeError::RuntimeError;
  ~AgentIdentityError() override;
};

struct AgentRoleMapping {
  AgentId agent_id;
  std::set<std::string> role_ids;
  EngineId governing_engine;
  std::set<std::string> allowed_tools;
  std::string version = std::string(kRoutingTableVersion);

  bool executable() const { return !role_ids.empty(); }
  bool operator==(const AgentRoleMapping&) const = default;
};

// The routing table, in table order.
const std::vector<AgentRoleMapping>& routing_table();

// Identity arguments may be any component: an engine never has an entry.
const AgentRoleMapping* get_mapping(const ComponentId& agent);
bool is_executable(const ComponentId& agent);
// AgentIdentityError for an unmapped or charter-only identity.
const std::set<std::string>& resolve_roles(const ComponentId& agent);
void assert_role_permitted(const ComponentId& agent, std::string_view role_id);
bool authorize_agent_action(const ComponentId& agent, std::string_view role_id, std::string_view requested_tool,
                            bool actor_permits_tool);
// An engine governs itself; an agent by its entry's engine, or none.
std::optional<EngineId> governing_engine_for(const ComponentId& component);
// {"<agent value>": {"label", "executable", "roles", "governing_engine", "allowed_tools"}} in member order.
vt::json::Value agent_identity_status();

// The checks behind the operations, on a given mapping (or none), so that a
// table other than the shipped one can be tested.
const std::set<std::string>& resolve_roles_in(const AgentRoleMapping* mapping, const ComponentId& agent);
void assert_role_in(const AgentRoleMapping* mapping, const ComponentId& agent, std::string_view role_id);
bool authorize_in(const AgentRoleMapping* mapping, const ComponentId& agent, std::string_view role_id,
                  std::string_view requested_tool, bool actor_permits_tool);

// Microseconds since the epoch, UTC.
std::int64_t now_micros();
std::string micros_isoformat(std::int64_t micros);

struct AgentRunProvenance {
  std::string run_id;
  AgentId agent_id;
  std::string role_id;
  std::string role_version;
  EngineId governing_engine;
  std::string model_provider_policy;
  std::optional<std::string> project_id;
  std::string org_id = "global";
  std::optional<std::string> parent_run_id;
  std::optional<std::string> handoff_id;
  std::vector<std::string> evidence_ids;
  std::int64_t created_at = 0;

  vt::json::Value as_dict() const;
  bool operator==(const AgentRunProvenance&) const = default;
};

struct AgentHandoff {
  std::string handoff_id;
  std::string from_run_id;
  AgentId to_agent_id;
  std::string to_role_id;
  std::string task;
  std::int64_t created_at = 0;

  vt::json::Value as_dict() const;
  bool operator==(const AgentHandoff&) const = default;
};

struct ProvenanceRequest {
  std::string run_id;
  AgentId agent_id;
  std::string role_id;
  std::string role_version;
  std::string model_provider_policy;
  std::optional<std::string> project_id;
  std::string org_id = "global";
  std::optional<std::string> parent_run_id;
  std::optional<std::string> handoff_id;
  std::vector<std::string> evidence_ids;
};

// The governing engine comes from the routing table, never from the caller.
AgentRunProvenance build_run_provenance(ProvenanceRequest request);
void validate_handoff(const AgentHandoff& handoff);

// Walks parent links from run_id back to the root; `lookup` gives the run a
// caller holds under an identifier, or none. Returns the identifiers walked,
// root first.
std::vector<std::string> resolve_lineage(
    const std::function<const AgentRunProvenance*(const std::string&)>& lookup,
    const std::optional<std::string>& run_id);
void assert_lineage_complete(const std::vector<const AgentRunProvenance*>& chain);

}  // namespace vt::registry
