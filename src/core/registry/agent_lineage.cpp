/*
 * Decides which roles an agent identity may run and records who ran what, with a fixed routing
 * table as the source of truth. The public checks look an identity up with get_mapping and hand
 * the result, possibly null, to the matching _in function, where a missing or role-less mapping
 * becomes an AgentIdentityError. Provenance building, handoff validation and the lineage check all
 * go through assert_role_permitted, so they refuse the same pairings. Lineage is walked from child
 * to root through a caller-supplied lookup, so no runs are stored here.
 */
#include "core/registry/agent_lineage.hpp"

#include <chrono>
#include <cstdio>
#include <unordered_set>

#include "vt/clock.hpp"

namespace vt::registry {

// Defined out of line so that, on ABIs with key functions, the vtable and type information are
// emitted in this one place; handlers in other modules match the exception by that type.
AgentIdentityError::~AgentIdentityError() = default;

namespace {

std::string quote(std::string_view v) { return "'" + std::string(v) + "'"; }

std::string identity_value(const ComponentId& agent) { return std::string(value_of(agent)); }

}  // namespace

const std::vector<AgentRoleMapping>& routing_table() {
  // Built once on first use and const from then on, so pointers and references into it stay valid.
  // The last braces of each row are allowed_tools; left empty, they put no tool limit on the
  // identity.
  static const std::vector<AgentRoleMapping> table = {
      {AgentId::Sprial, {"code_runner", "task_executor"}, EngineId::Orvane, {}},
      {AgentId::Notara, {"doc_writer", "summarizer"}, EngineId::Perenne, {}},
      {AgentId::Wrighta, {"artifact_builder"}, EngineId::Plintor, {}},
      {AgentId::Dockra, {"deployer"}, EngineId::Orvane, {}},
      {AgentId::Delvin, {"ingestor", "ocr", "cdc"}, EngineId::Tornel, {}},
      {AgentId::Spanlo, {"connector_broker"}, EngineId::Anvara, {}},
  };
  return table;
}

const AgentRoleMapping* get_mapping(const ComponentId& agent) {
  const auto* a = std::get_if<AgentId>(&agent);
  // An EngineId has no row by definition, so it ends here with null and later fails the role
  // checks as an unmapped identity.
  if (!a) return nullptr;
  for (const auto& m : routing_table())
    if (m.agent_id == *a) return &m;
  return nullptr;
}

bool is_executable(const ComponentId& agent) {
  const auto* m = get_mapping(agent);
  return m && m->executable();
}

// Null and an empty role set are refused alike. The result refers into the mapping, so it lives no
// longer than the mapping does.
const std::set<std::string>& resolve_roles_in(const AgentRoleMapping* mapping, const ComponentId& agent) {
  if (!mapping || !mapping->executable())
    throw AgentIdentityError("agent identity " + quote(identity_value(agent)) +
                             " has no executable role mapping; charter-only identities cannot run governed work");
  return mapping->role_ids;
}

// Throws unless role_id matches a role exactly. For Notara with role 'deployer' the message ends
// with (permitted: ['doc_writer', 'summarizer']).
void assert_role_in(const AgentRoleMapping* mapping, const ComponentId& agent, std::string_view role_id) {
  const auto& roles = resolve_roles_in(mapping, agent);
  if (roles.count(std::string(role_id))) return;
  std::string permitted = "[";
  bool first = true;
  for (const auto& r : roles) {  // std::set<std::string> orders by byte, i.e. by code point
    if (!first) permitted += ", ";
    first = false;
    permitted += quote(r);
  }
  permitted += "]";
  throw AgentIdentityError("role " + quote(role_id) + " is not permitted for identity " +
                           quote(identity_value(agent)) + " (permitted: " + permitted + ")");
}

bool authorize_in(const AgentRoleMapping* mapping, const ComponentId& agent, std::string_view role_id,
                  std::string_view requested_tool, bool actor_permits_tool) {
  // Must come first: it throws on a null mapping, which makes the dereferences below valid.
  assert_role_in(mapping, agent, role_id);
  // The allow-list can only turn a yes into a no. With {"a"} allowed, a request for "b" gives
  // false even if the actor permits it, while "a", or an empty list, leaves the actor's own answer
  // standing.
  if (!mapping->allowed_tools.empty() && !mapping->allowed_tools.count(std::string(requested_tool))) return false;
  return actor_permits_tool;
}

const std::set<std::string>& resolve_roles(const ComponentId& agent) {
  return resolve_roles_in(get_mapping(agent), agent);
}

void assert_role_permitted(const ComponentId& agent, std::string_view role_id) {
  assert_role_in(get_mapping(agent), agent, role_id);
}

bool authorize_agent_action(const ComponentId& agent, std::string_view role_id, std::string_view requested_tool,
                            bool actor_permits_tool) {
  return authorize_in(get_mapping(agent), agent, role_id, requested_tool, actor_permits_tool);
}

std::optional<EngineId> governing_engine_for(const ComponentId& component) {
  if (const auto* engine = std::get_if<EngineId>(&component)) return *engine;
  if (const auto* m = get_mapping(component)) return m->governing_engine;
  return std::nullopt;
}

vt::json::Value agent_identity_status() {
  vt::json::Value out = vt::json::Value::object();
  for (const auto& entry : kAgentIdEntries) {
    const ComponentId id = entry.value;
    const auto* m = get_mapping(id);
    vt::json::Value s = vt::json::Value::object();
    s["label"] = label_for(id);
    s["executable"] = m && m->executable();
    // Defaults for an identity without a row, so each entry has the same five keys whether or not
    // it is mapped.
    s["roles"] = vt::json::Value::array();
    s["governing_engine"] = nullptr;
    s["allowed_tools"] = vt::json::Value::array();
    if (m) {
      for (const auto& r : m->role_ids) s["roles"].push_back(r);
      s["governing_engine"] = std::string(value_of(ComponentId(m->governing_engine)));
      for (const auto& t : m->allowed_tools) s["allowed_tools"].push_back(t);
    }
    out[std::string(entry.text)] = std::move(s);
  }
  return out;
}

std::int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string micros_isoformat(std::int64_t micros) {
  // Whole seconds through the shared helper, the fraction from the integer
  // (a double cannot carry every microsecond of a modern timestamp exactly).
  std::int64_t secs = micros / 1000000, frac = micros % 1000000;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder. For
  // -1, secs 0 and frac -1 become -1 and 999999, giving 1969-12-31T23:59:59.999999.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::string base = vt::clock::isoformat_utc(static_cast<double>(secs));  // "...T..:..:..+00:00"
  if (frac == 0) return base;
  // Exactly fits a dot, six digits and the terminator, since frac is within 0 to 999999 by now.
  char buf[8];
  std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
  // Cuts the six characters of "+00:00" so the fraction can go before the offset.
  return base.substr(0, base.size() - 6) + buf + "+00:00";
}

namespace {
vt::json::Value opt(const std::optional<std::string>& v) { return v ? vt::json::Value(*v) : vt::json::Value(nullptr); }
}  // namespace

vt::json::Value AgentRunProvenance::as_dict() const {
  vt::json::Value d = vt::json::Value::object();
  d["run_id"] = run_id;
  d["agent_id"] = std::string(value_of(ComponentId(agent_id)));
  d["role_id"] = role_id;
  d["role_version"] = role_version;
  d["governing_engine"] = std::string(value_of(ComponentId(governing_engine)));
  d["model_provider_policy"] = model_provider_policy;
  d["project_id"] = opt(project_id);
  d["org_id"] = org_id;
  d["parent_run_id"] = opt(parent_run_id);
  d["handoff_id"] = opt(handoff_id);
  d["evidence_ids"] = vt::json::Value::array();
  for (const auto& e : evidence_ids) d["evidence_ids"].push_back(e);
  d["created_at"] = micros_isoformat(created_at);
  return d;
}

vt::json::Value AgentHandoff::as_dict() const {
  vt::json::Value d = vt::json::Value::object();
  d["handoff_id"] = handoff_id;
  d["from_run_id"] = from_run_id;
  d["to_agent_id"] = std::string(value_of(ComponentId(to_agent_id)));
  d["to_role_id"] = to_role_id;
  d["task"] = task;
  d["created_at"] = micros_isoformat(created_at);
  return d;
}

AgentRunProvenance build_run_provenance(ProvenanceRequest r) {
  const ComponentId id = r.agent_id;
  assert_role_permitted(id, r.role_id);
  // The dereference relies on the assertion above, which has thrown already if there is no
  // mapping. Both also have to run before the request's strings are moved out below.
  const EngineId engine = get_mapping(id)->governing_engine;
  return AgentRunProvenance{std::move(r.run_id),        r.agent_id,
                            std::move(r.role_id),       std::move(r.role_version),
                            engine,                     std::move(r.model_provider_policy),
                            std::move(r.project_id),    std::move(r.org_id),
                            std::move(r.parent_run_id), std::move(r.handoff_id),
                            std::move(r.evidence_ids),  now_micros()};
}

void validate_handoff(const AgentHandoff& handoff) { assert_role_permitted(handoff.to_agent_id, handoff.to_role_id); }

std::vector<std::string> resolve_lineage(
    const std::function<const AgentRunProvenance*(const std::string&)>& lookup,
    const std::optional<std::string>& run_id) {
  std::vector<std::string> chain;
  std::unordered_set<std::string> visited;
  std::optional<std::string> current = run_id;
  while (current) {
    // Tested before the lookup, so a chain such as a, b, a stops at the second a instead of
    // looping forever. A missing parent is an error too, never a shortened chain.
    if (visited.count(*current)) throw AgentIdentityError("cyclic run lineage at " + quote(*current));
    const AgentRunProvenance* run = lookup(*current);
    if (!run) throw AgentIdentityError("broken run lineage: " + quote(*current) + " is not a known run");
    visited.insert(*current);
    chain.push_back(*current);
    current = run->parent_run_id;
  }
  // Collected from child to root, returned reversed; with no run_id the loop is skipped and the
  // result is empty.
  return {chain.rbegin(), chain.rend()};
}

// Judges each run by itself and does not compare parent links, which resolve_lineage follows.
// Pointers must not be null; an empty chain passes.
void assert_lineage_complete(const std::vector<const AgentRunProvenance*>& chain) {
  for (const auto* run : chain) {
    if (run->role_id.empty() || run->role_version.empty())
      throw AgentIdentityError("run " + quote(run->run_id) + " has no functional role/version");
    assert_role_permitted(run->agent_id, run->role_id);
  }
}

}  // namespace vt::registry
