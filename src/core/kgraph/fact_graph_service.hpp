// The knowledge graph service: the platform's one door to a tenant's graph.
//
// Facts (subject, predicate, object, metadata) go to the framework's graph
// provider stamped with their tenant and project scope, after the
// framework's contradiction check and the conflict policy. Every fact a read
// returns is re-verified against the requesting tenant; one foreign fact
// refuses the whole read with TenantScopeViolation (counts only, never
// content). On top of facts sits the typed project graph: an entity is a set
// of facts about its reference ("task:T-7"), a link is one fact, and the
// recorders turn plans, waves, releases, approvals, agent runs, handoffs and
// swarm runs into entities and links.
//
// Layers, each calling only the one below: recorders -> upsert_entity ->
// link_entities -> upsert_fact -> provider. Nothing here is transactional:
// a failing write leaves the earlier writes of a call in the graph.
//
// The graph's approval records are history, not authority: anyone with
// write access can record any status or approver, so no approval decision
// may ever be read from them.
//
// Thread-safe as far as the provider is: the service keeps no state but an
// atomic counter and runs every call on its caller's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/tenancy_scope.hpp"
#include "taskloom/agents/memory/contradictions.hpp"
#include "taskloom/kgraph/provider.hpp"
#include "vt/errors.hpp"
#include "vt/json.hpp"
#include "vt/keyed_locks.hpp"

namespace vt::kgraph {

using Json = vt::json::Value;
using Text = std::optional<std::string>;
using vt::taskloom::contradictions::ConflictPolicy;
using vt::taskloom::kgraph::KGraphProvider;

inline constexpr const char* kLoggerName = "core.kgraph.fact_graph_service";
inline constexpr double kDefaultContradictionThreshold = 0.85;
inline constexpr double kConfidenceBound = 0.8;

// The named tenant and scope arguments every write takes.
struct WriteScope {
  Text org_id;
  Text user_id;
  Text project_id;
  Text repo_id;
  Text bounded_context;
  Text environment;

  tenancy::ProjectScope project_scope() const { return {project_id, repo_id, bounded_context, environment}; }
};

struct ServiceSettings {
  std::shared_ptr<KGraphProvider> provider;  // null when the factory handed out none
  Text data_dir;
  Text backend;
  double contradiction_threshold = kDefaultContradictionThreshold;
  // The tenant of a write that names none. Unset for the process-wide
  // service, so it never borrows the tenant of whoever built it first.
  std::function<Text()> default_tenant;
};

// Optional entity attributes; null or "" is not written.
struct EntityFields {
  Text name;
  Text description;
  Text status;
  Text version;
};

// One relation key of upsert_entity and its targets, already in text form.
struct Relation {
  std::string predicate;
  std::vector<std::string> targets;
};

// Lists the recorders take, already in text form.
using TextList = std::vector<std::string>;

struct ArtifactProvenance {
  Json artifact_id;
  Json artifact_type;
  EntityFields fields;
  Text wave_id, verification_id, release_id;
  TextList related_refs;
  Json metadata;  // null or a map
};

struct PlannedWave {
  Json wave_id;
  Text name, description;
  TextList repo_refs, task_refs;
  Json metadata;
};

struct GenerationEvent {
  Json wave_id;
  EntityFields fields;
  TextList produced_entities, artifact_ids, related_task_refs;
  Text release_id;
  Json metadata;
};

struct ReleaseTraceability {
  Json release_id;
  EntityFields fields;
  TextList entity_refs, artifact_ids, verification_refs;
  Json metadata;
};

struct VerificationEvent {
  Json verification_id;
  EntityFields fields;
  TextList verified_entities, evidence_artifact_ids;
  Text release_id;
  Json metadata;
};

struct ApprovalRequest {
  std::string approval_request_id;
  Text name, description;
  Json status = "pending";
  Json operation_type;
  TextList action_classes;  // text forms, untrimmed
  Json payload;             // a map; secrets are masked before it is stored
  Json requested_by;
  Text approver, reason, decision, release_id;
  TextList related_refs;
  Json metadata;
};

// Identity companion fields of a framework role.
struct RoleIdentity {
  std::string component;
  Text governing_engine;
  std::string schema_version;
};
using IdentityResolver = std::function<RoleIdentity(const std::string& role)>;

struct AgentOutput {
  std::string wave_id, agent_id, role, task;
  Json status;
  Json contract;  // a map
  Text parent_agent_id, release_id;
  Json metadata;
};

struct AgentHandoff {
  std::string wave_id, handoff_id, source_agent_ref, source_role, target_agent_ref, target_role, task;
  Json handoff_contract;  // a map
  Text source_artifact_ref, target_artifact_ref, release_id;
  Json metadata;
};

struct SwarmRun {
  std::string run_id;
  std::string objective;
  Json status, mode;
  std::vector<Json> tasks, artifacts, votes;  // maps
  Json merged_output, verification;           // null or maps
  Json metadata;
};

using Refs = std::vector<std::pair<std::string, std::string>>;


class VT_API FactGraphService {
 public:
  explicit FactGraphService(ServiceSettings settings);

  const std::shared_ptr<KGraphProvider>& provider() const { return provider_; }
  const Text& data_dir() const { return data_dir_; }
  const Text& backend() const { return backend_; }
  double contradiction_threshold() const { return threshold_; }
  long long tenant_violations() const { return tenant_violations_.load(); }
  void set_tenant_violations(long long n) { tenant_violations_.store(n); }

  // ---- facts ----
  // Returns the provider's fact id, or "" when the conflict policy refused
  // the write. vt::ValueError (nothing written) when the metadata's org_id
  // names another tenant than the org_id argument.
  std::string upsert_fact(const std::string& subject, const std::string& predicate, const std::string& obj,
                          const Json& metadata, const WriteScope& scope, bool check_contradictions = true,
                          ConflictPolicy policy = ConflictPolicy::Supersede);

  // ---- tenant-verified reads ----
  Json search(const std::string& query, const Text& org_id, const Text& user_id, int k,
              const tenancy::ProjectScope& scope);
  Json fetch_by_metadata(const Text& org_id, const Json& filters, const tenancy::ProjectScope& scope,
                         bool include_global);
  // The kept facts, or TenantScopeViolation when any was refused.
  Json verify_tenant(Json results, const Text& org_id, bool include_global, const std::string& operation);

  // ---- traversal and maintenance (not tenant-verified) ----
  // Without a tenant only global facts are walked.
  Json get_neighbours(const std::string& entity, int depth, const Text& org_id);
  std::int64_t delete_context(const Text& org_id, const std::string& graph_slice_id);
  Json purge_expired(int days);
  // Best effort: false (and a log line) on any error.
  bool health_check();
  void close();

  // The organisation a write without org_id goes to (none when unset).
  Text default_tenant() const { return default_tenant_ ? default_tenant_() : std::nullopt; }

  // ---- typed project graph ----
  // A delivery session's state is one map: the written keys are merged over
  // the session's stored state in the same organisation (the first fact of
  // its entity), under a lock per organisation and session, so a write that
  // names only the keys it changes keeps the others. The session's project
  // stays linked on every write.
  std::string upsert_delivery_session(const Json& session_id, const EntityFields& fields, const Json& metadata,
                                      WriteScope scope, const std::vector<Relation>& relations = {});
  std::string upsert_entity(const std::string& type_text, const Json& entity_id, const EntityFields& fields,
                            const Json& metadata, const WriteScope& scope, const std::vector<Relation>& relations = {});
  std::string link_entities(const std::string& subject, const std::string& predicate, const std::string& obj,
                            const Json& metadata, const WriteScope& scope);
  std::vector<std::string> link_many(const std::string& subject, const std::string& predicate,
                                     const TextList& targets, const Json& metadata, const WriteScope& scope);

  std::string record_ownership(const std::string& entity_ref_value, const Json& owner_id, const Text& owner_name,
                               const Text& owner_description, const Json& metadata, const WriteScope& scope);

  std::string record_artifact_provenance(const ArtifactProvenance& a, const WriteScope& scope);
  std::string record_planned_wave(const PlannedWave& w, const WriteScope& scope);
  std::string record_generation_event(const GenerationEvent& e, const WriteScope& scope);
  std::string record_release_traceability(const ReleaseTraceability& r, const WriteScope& scope);
  std::string record_verification_event(const VerificationEvent& v, const WriteScope& scope);
  // {"approval_request_ref", "artifact_ref"}
  Refs record_approval_request(const ApprovalRequest& r, const WriteScope& scope);
  // {"agent_run_ref", "artifact_ref"}
  Refs record_agent_output_provenance(const AgentOutput& o, const IdentityResolver& identity, const WriteScope& scope);
  // {"handoff_ref", "artifact_ref"}
  Refs record_agent_handoff_provenance(const AgentHandoff& h, const IdentityResolver& identity,
                                       const WriteScope& scope);
  // {"swarm_run_ref", "merge_ref", "verification_ref"}
  Refs record_swarm_run_provenance(const SwarmRun& s, const WriteScope& scope);

 private:
  KGraphProvider& graph(const char* method) const;
  std::string backend_label() const;

  std::shared_ptr<KGraphProvider> provider_;
  Text data_dir_;
  Text backend_;
  double threshold_;
  std::function<Text()> default_tenant_;
  std::atomic<long long> tenant_violations_{0};
  std::shared_ptr<vt::KeyedLocks> session_locks_;
};

// ---- helpers shared with the binding ----

// The text of an entity type: "Project" for ProjectGraphEntityType::Project.
std::string entity_type_text(tenancy::ProjectGraphEntityType type);
// The text of a predicate member.
std::string predicate_text(tenancy::ProjectGraphPredicate predicate);
// entity_ref of a type text and an id value (text form of the id).
std::string entity_ref_of(const std::string& type_text, const Json& entity_id);
// str() of a value, as Python shows it.
std::string text_form(const Json& value);
// Python's truth value of a value.
bool truthy(const Json& value);
// JSON text as the records keep it: ", " and ": ", ASCII only.
std::string record_json(const Json& value, bool sort_keys);
// A copy of a payload with every credential masked: values under a
// credential-named key, and secret-shaped stretches of every text.
Json mask_credentials(const Json& payload);

}  // namespace vt::kgraph
