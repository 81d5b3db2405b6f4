/*
 * Holds the fixed roster of engines and agents and serves it as records or JSON. build_roster
 * supplies the literal entries; components builds and validates them on first use, then keeps the
 * one vector that get_component and registry_payload read. Validation compares the roster with the
 * engine and agent id tables, so adding or removing an id on one side needs the same change on the
 * other. registry_payload turns records into JSON through to_dict and adds status counts.
 */
#include "core/registry/roster_catalog.hpp"

#include <algorithm>
#include <set>

#include "vt/log.hpp"

namespace vt::registry {

namespace {

// Entries are positional: id, name, layer, charter code, charter, status, modules, governing
// component, notes. Their order here is the order in the payload. The id must also stand in the
// engine or agent id table, and the status must be one of kStatuses because registry_payload
// counts by it.
std::vector<ComponentRecord> build_roster() {
  using M = std::vector<std::string>;
  // Stands for an absent charter code or governing component, which to_dict writes as null.
  const auto none = std::optional<std::string>{};
  return {
      {"tornel", "Tornel", "resource", "JY-4",
       "Tool registry & construction \u2014 tools built under agency security policy.", "partial",
       M{"core/tool_generation"}, none,
       "The tool-generation pipeline (specification, code generation, validation, hardening, registration) exists. "
       "Construction constraints are a governed per-tenant setting: discovered operations can be allowed, withheld, "
       "wrapped or constrained at build time, each decision a versioned, audited event. Wiring the governor into "
       "generation at every connector-discovery call site is ongoing."},
      {"anvara", "Anvara", "resource", "JY-5",
       "Model factory & provider routing by classification, residency, performance, cost.", "partial",
       M{"core/resources", "capabilities/evaluation"}, none,
       "Policy-based routing over a provider registry exists: hard classification, residency and deployment-target "
       "constraints, then ranking by cost and latency, fail-closed and audited; also a provider-comparison "
       "evaluation harness and an air-gap guard against calls home. The Tessmark evaluation capability (sealed "
       "exams, subject adapters, chain-of-custody scorecards, drift re-evaluation) is the engine's first evaluation "
       "module under the registry's evidence rules. The framework's LLM factory still builds the client; moving "
       "call sites onto the router is ongoing."},
      {"perenne", "Perenne", "resource", "JY-1",
       "Memory, context & continuous learning over VectorStore and KGraph with governed scopes.", "partial",
       M{"core/memory", "core/vectorstore", "core/kgraph", "core/audit"}, none,
       "The memory, vector and graph substrate is real. Per-scope access control, the hash-chained immutable audit "
       "store and a human-gated continuous learning loop exist as platform governance over the framework's memory "
       "manager, registered into its hook seams and driven live at its call sites. Known gap: the access-control "
       "hook fires on the write path only; the memory read path (search, context and episode retrieval) is not yet "
       "governed."},
      {"orvane", "Orvane", "execution", "Orvane v2.0",
       "Process orchestrator \u2014 owns process state and handoffs across engines and agents.", "partial",
       M{"core/planning/flow_state_store", "core/audit"}, none,
       "A durable process-state store (write-through waves, task status, pause and resume, approvals, exactly-once "
       "recovery after a restart) and a hash-chained handoff audit exist. The remaining wiring is an adapter that "
       "observes the framework's workflow transitions and feeds the store at every call site."},
      {"brisca", "Brisca", "execution", "Brisca v2.0",
       "Execution scheduler \u2014 derives and sequences dependency-aware waves.", "partial",
       M{"core/planning/engagement_planner", "core/planning/flow_state_store"}, none,
       "Dependency-aware multi-repository wave planning (topological sort) and re-planning on slippage exist; the "
       "live plan is held across restarts by the process-state store."},
      {"plintor", "Plintor", "execution", "JY-3",
       "Templates & document production \u2014 SOW, PWS, CDRL, SOP, technical volumes.", "partial",
       M{"capabilities/whitepaper", "core/presentation", "capabilities/solicitation", "core/registry/pattern_catalog"},
       none,
       "Document production exists for whitepapers, presentations and solicitation sections. First-class PWS, CDRL "
       "and SOP generators run on a shared semantic-version template registry and can draw the organisation's voice "
       "and past performance from the memory engine through the governed memory facade. Legacy note: no versioned "
       "template registry and no dedicated PWS, CDRL and SOP generators."},
      {"veritan", "Veritan", "execution", "PW-7",
       "Code generation & review with continuous re-verification of deployed artifacts.", "partial",
       M{"core/verification", "capabilities/development"}, none,
       "Verification runs pytest, flake8, mypy and Bandit; code generation lives in the development capability. A "
       "NIST 800-53 and DISA STIG rule-check engine gates the handoff from code generation to review, and "
       "re-verification of deployed artefacts against moving benchmarks exists; wiring the rule engine into the "
       "live profile build at every call site is ongoing."},
      {"sprial", "Sprial", "agent", none, "Tool invocation \u2014 calls only what the Tornel registry permits.",
       "charter", M{}, "tornel",
       "Tool invocation happens inside the Taskloom orchestrator; no VT-side agent implements the Sprial charter "
       "distinctly."},
      {"notara", "Notara", "agent", none,
       "Model interaction \u2014 conducts every interaction with the Anvara-authorized provider.", "charter", M{},
       "anvara",
       "Provider interaction lives in the Taskloom LLM layer; no Anvara authorization exists to govern it yet."},
      {"wrighta", "Wrighta", "agent", none, "Prompt optimization \u2014 tunes prompts per provider and task class.",
       "charter", M{}, "anvara", ""},
      {"dockra", "Dockra", "agent", none,
       "Context retrieval \u2014 retrieves from the memory scopes Perenne governs.", "partial",
       M{"core/ai/tools/recall_tools"}, "perenne",
       "Memory retrieval tools exist; scope checks are allowlist-based, not RBAC."},
      {"delvin", "Delvin", "agent", none,
       "Data ingestion \u2014 structured and unstructured sources at the platform edge.", "partial", M{"core/ingest"},
       none, "Text-layer document ingestion is real; OCR and streaming ingest are not implemented."},
      {"spanlo", "Spanlo", "agent", none,
       "External integration \u2014 declares and contains dependencies outside the boundary.", "partial",
       M{"core/integrations"}, none,
       "Connection service (REST/Postgres/Elasticsearch/SQLite/GitLab) and email providers exist; connector count "
       "is well below the marketing figure."},
  };
}

// Formats like a Python list of strings: a set of a and b gives ['a', 'b'], an empty set gives [].
// The set iterates in sorted order, so the same ids always produce the same message.
std::string quoted_list(const std::set<std::string>& ids) {
  std::string out = "[";
  bool first = true;
  for (const auto& id : ids) {
    if (!first) out += ", ";
    first = false;
    out += "'" + id + "'";
  }
  return out + "]";
}

}  // namespace

// The result is dereferenced directly, so the id must resolve. validate_roster calls this only
// after it has matched the ids against the canonical tables.
ComponentId ComponentRecord::canonical_id() const { return *resolve_component(component_id, /*strict=*/true); }

// Each record yields the same nine keys; an absent optional becomes null instead of being left
// out, so readers need not test for the key.
vt::json::Value ComponentRecord::to_dict() const {
  vt::json::Value m = vt::json::Value::object();
  m["componentId"] = component_id;
  m["name"] = name;
  m["layer"] = layer;
  m["charterCode"] = charter_code ? vt::json::Value(*charter_code) : vt::json::Value(nullptr);
  m["charter"] = charter;
  m["status"] = status;
  // Starting from an explicit array makes a record without modules, such as sprial, give an empty
  // array.
  m["modules"] = vt::json::Value::array();
  for (const auto& mod : modules) m["modules"].push_back(mod);
  m["governedBy"] = governed_by ? vt::json::Value(*governed_by) : vt::json::Value(nullptr);
  m["notes"] = notes;
  return m;
}

// Checks duplicates first, then the set of ids, then the layers. The first failure found throws
// ValueError and ends the check.
void validate_roster(std::span<const ComponentRecord> roster) {
  // Duplicates need their own pass because a set collapses them, and the comparison below would
  // then find nothing wrong.
  std::set<std::string> seen;
  for (const auto& r : roster)
    if (!seen.insert(r.component_id).second) throw vt::ValueError("roster_catalog: duplicate component_id in COMPONENTS");
  std::set<std::string> canonical;
  for (const auto& e : kEngineIdEntries) canonical.emplace(e.text);
  for (const auto& a : kAgentIdEntries) canonical.emplace(a.text);
  std::set<std::string> missing, extra;
  // set_difference needs sorted input, which std::set provides. With canonical ids a, b and roster
  // ids a, c, missing becomes b and extra becomes c; a misspelt id therefore shows its right form
  // under missing and its wrong form under extra.
  std::set_difference(canonical.begin(), canonical.end(), seen.begin(), seen.end(),
                      std::inserter(missing, missing.end()));
  std::set_difference(seen.begin(), seen.end(), canonical.begin(), canonical.end(), std::inserter(extra, extra.end()));
  if (!missing.empty() || !extra.empty())
    throw vt::ValueError("roster_catalog roster is not the canonical roster: missing=" + quoted_list(missing) +
                         " extra=" + quoted_list(extra));
  // By now the roster's ids are known to equal the canonical set, so canonical_id can tell agent
  // from engine for each record.
  for (const auto& r : roster) {
    const ComponentId id = r.canonical_id();
    if (std::holds_alternative<AgentId>(id) && r.layer != "agent")
      throw vt::ValueError("agent '" + r.component_id + "' must be on the 'agent' layer, not '" + r.layer + "'");
    // Engines are only kept off the agent layer; resource and execution both pass.
    if (std::holds_alternative<EngineId>(id) && r.layer == "agent")
      throw vt::ValueError("engine '" + r.component_id + "' must not be on the 'agent' layer");
  }
}

// The lambda runs on the first call, and C++ makes concurrent first calls wait for it. If
// validation throws, the static stays uninitialised and the next call builds and checks again.
// Once built, the vector is const and lives until program exit, so references into it stay valid
// while the program runs.
const std::vector<ComponentRecord>& components() {
  static const std::vector<ComponentRecord> roster = [] {
    auto r = build_roster();
    validate_roster(r);
    return r;
  }();
  return roster;
}

// Scans the roster for an exact, case-sensitive match and returns nullptr for an unknown id. The
// pointer refers into the shared roster, so the caller must not delete it.
const ComponentRecord* get_component(std::string_view component_id) {
  for (const auto& r : components())
    if (r.component_id == component_id) return &r;
  return nullptr;
}

// The layer filter narrows only the component list, while the counts cover the whole roster. With
// layer agent the list has 6 entries, yet total is 13, partial 10 and charter 3. A layer that no
// record has gives an empty list, not an error.
vt::json::Value registry_payload(const std::optional<std::string>& layer) {
  const auto& roster = components();
  vt::json::Value list = vt::json::Value::array();
  for (const auto& r : roster)
    if (!layer || r.layer == *layer) list.push_back(r.to_dict());
  vt::json::Value counts = vt::json::Value::object();
  counts["total"] = roster.size();
  // Seeding each status with 0 makes unused statuses appear too and gives the loop below the keys
  // it accepts.
  for (auto s : kStatuses) counts[std::string(s)] = 0;
  for (const auto& r : roster) {
    // A status with no seeded counter stops the whole payload instead of going uncounted.
    if (!counts.contains(r.status)) throw vt::KeyError("'" + r.status + "'");
    counts[r.status] = counts[r.status].get<long long>() + 1;
  }
  static const vt::log::Logger log("core.registry.roster_catalog");
  // The size has to be read here, before list is moved into the result below.
  log.debug("Registry payload assembled: layer=%s components=%d", layer ? *layer : std::string("None"),
            static_cast<long long>(list.size()));
  vt::json::Value out = vt::json::Value::object();
  out["architectureVersion"] = std::string(kArchitectureVersion);
  out["components"] = std::move(list);
  out["counts"] = std::move(counts);
  return out;
}

}  // namespace vt::registry
