// The project-scope and tenancy vocabulary every store shares: graph and
// vector vocabularies, the scope record and its metadata, entity references,
// write-time stamps, and the tenant check that re-verifies backend results.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vt/enum_table.hpp"
#include "vt/errors.hpp"

namespace vt::tenancy {

// The order is part of the contract: to_metadata pairs each key with a field by index. A scope
// with project_id "p1", an empty repo_id and environment "prod" gives ("project_id", "p1"),
// ("environment", "prod"). The views point at string literals, so the keys in those pairs stay
// valid after the scope is gone.
inline constexpr std::array<std::string_view, 4> kScopeMetadataKeys{"project_id", "repo_id", "bounded_context",
                                                                   "environment"};
// The constant's name and the stored key differ: metadata holds this stamp under "created_at", so
// a search for the constant's name in stored data finds nothing.
inline constexpr std::string_view kIngestedAtKey = "created_at";
inline constexpr std::string_view kContentShaKey = "content_sha";
inline constexpr std::string_view kOrgIdKey = "org_id";

// For an enum type T this defines the table kTTable and an enum_table overload that returns it.
// The overload ignores the value of its argument; only the type matters, and since the enums live
// in this namespace, generic code can reach the overload through argument-dependent lookup. The
// entries must be defined before the macro is used.
#define VT_TENANCY_ENUM(Type, Entries, PyName)                                   \
  inline constexpr EnumTable<Type> k##Type##Table{PyName, Entries};              \
  constexpr const EnumTable<Type>& enum_table(Type) { return k##Type##Table; }

// The enum declares no enumerators: the named values exist only as rows of the table below. The
// fixed underlying type lets ProjectGraphEntityType{12} be formed from a plain int, but it also
// admits numbers that have no row, so a value made from outside data has to be checked against the
// table.
enum class ProjectGraphEntityType : int {};
// Each row holds number, name and text, and the numbers run from 0 to 37 in row order. The text is
// what entity_ref would lower-case: "AgentRun" with id "A1" gives "agentrun:A1", without the
// underscore of the name AGENT_RUN. E is undefined after the rows because each table redefines it
// for its own type.
inline constexpr EnumEntry<ProjectGraphEntityType> kEntityTypeEntries[] = {
#define E(i, n, t) {ProjectGraphEntityType{i}, n, t}
    E(0, "PROJECT", "Project"), E(1, "REPOSITORY", "Repository"), E(2, "SERVICE", "Service"),
    E(3, "REQUIREMENT", "Requirement"), E(4, "DECISION", "Decision"), E(5, "CONTRACT", "Contract"),
    E(6, "TASK", "Task"), E(7, "RELEASE", "Release"), E(8, "ARTIFACT", "Artifact"),
    E(9, "GENERATION_WAVE", "GenerationWave"), E(10, "VERIFICATION_RUN", "VerificationRun"),
    E(11, "OWNER", "Owner"), E(12, "AGENT_RUN", "AgentRun"), E(13, "HANDOFF", "Handoff"),
    E(14, "APPROVAL_REQUEST", "ApprovalRequest"), E(15, "DELIVERY_SESSION", "DeliverySession"),
    E(16, "RESEARCH_WORKSPACE", "ResearchWorkspace"), E(17, "RESEARCH_SOURCE", "ResearchSource"),
    E(18, "RESEARCH_CLAIM", "ResearchClaim"), E(19, "RESEARCH_EVIDENCE", "ResearchEvidence"),
    E(20, "RESEARCH_REPORT", "ResearchReport"), E(21, "EVALUATION_RUN", "EvaluationRun"),
    E(22, "SCORECARD", "Scorecard"), E(23, "PROCESS", "Process"), E(24, "PROCESS_MODEL", "ProcessModel"),
    E(25, "PROCESS_SEGMENT", "ProcessSegment"), E(26, "PROCESS_COMPOSITION", "ProcessComposition"),
    E(27, "PROCESS_VARIANT", "ProcessVariant"), E(28, "SIMULATION_RUN", "SimulationRun"),
    E(29, "PILOT", "Pilot"), E(30, "BENEFITS_PROFILE", "BenefitsProfile"), E(31, "WORKSTREAM", "Workstream"),
    E(32, "WORKSTREAM_DEPENDENCY", "WorkstreamDependency"), E(33, "EXTERNAL_MILESTONE", "ExternalMilestone"),
    E(34, "READINESS_ASSESSMENT", "ReadinessAssessment"), E(35, "PROJECT_PLAN_VERSION", "ProjectPlanVersion"),
    E(36, "PROCESS_ACTIVITY", "ProcessActivity"), E(37, "PROCESS_SERVICE", "ProcessService"),
#undef E
};
VT_TENANCY_ENUM(ProjectGraphEntityType, kEntityTypeEntries, "ProjectGraphEntityType")

enum class ProjectGraphPredicate : int {};
// The text can't be computed from the name. Rows 0 to 5 use an "entity." prefix, so NAME is
// "entity.name" and ENTITY_ID is "entity.id", while from row 6 on the text is the name in lower
// case.
inline constexpr EnumEntry<ProjectGraphPredicate> kPredicateEntries[] = {
#define E(i, n, t) {ProjectGraphPredicate{i}, n, t}
    E(0, "ENTITY_TYPE", "entity.type"), E(1, "ENTITY_ID", "entity.id"), E(2, "NAME", "entity.name"),
    E(3, "DESCRIPTION", "entity.description"), E(4, "STATUS", "entity.status"), E(5, "VERSION", "entity.version"),
    E(6, "PART_OF_PROJECT", "part_of_project"), E(7, "IN_REPOSITORY", "in_repository"),
    E(8, "IN_BOUNDED_CONTEXT", "in_bounded_context"), E(9, "TARGET_ENVIRONMENT", "target_environment"),
    E(10, "DEPENDS_ON", "depends_on"), E(11, "IMPLEMENTS", "implements"), E(12, "SATISFIES", "satisfies"),
    E(13, "OWNED_BY", "owned_by"), E(14, "GENERATED_IN_WAVE", "generated_in_wave"),
    E(15, "VERIFIED_BY", "verified_by"), E(16, "PART_OF_RELEASE", "part_of_release"),
    E(17, "PRODUCES_ARTIFACT", "produces_artifact"), E(18, "EVIDENCE_FOR", "evidence_for"),
    E(19, "RELATES_TO", "relates_to"), E(20, "HAS_SEGMENT", "has_segment"),
    E(21, "DISPOSITIONED_AS", "dispositioned_as"), E(22, "DERIVED_FROM", "derived_from"),
    E(23, "SUPERSEDES", "supersedes"), E(24, "AFFECTS_CONTROL", "affects_control"),
    E(25, "OBSERVED_IN_VARIANT", "observed_in_variant"), E(26, "FORECASTS", "forecasts"),
    E(27, "MEASURED_BY", "measured_by"), E(28, "HAS_WORKSTREAM", "has_workstream"), E(29, "BLOCKS", "blocks"),
    E(30, "SATISFIED_BY", "satisfied_by"), E(31, "ASSESSED_BY", "assessed_by"),
    E(32, "IN_PLAN_VERSION", "in_plan_version"), E(33, "VERIFIED_MILESTONE", "verified_milestone"),
    E(34, "FLOWS_TO", "flows_to"), E(35, "PERFORMED_BY", "performed_by"),
#undef E
};
VT_TENANCY_ENUM(ProjectGraphPredicate, kPredicateEntries, "ProjectGraphPredicate")

enum class ProjectVectorDocumentType : int {};
// Some names also occur among the graph entity types, with other numbers and texts: REQUIREMENT is
// 0 and "requirement" here, but 3 and "Requirement" there. Convert between the two by name, not by
// number or text.
inline constexpr EnumEntry<ProjectVectorDocumentType> kDocumentTypeEntries[] = {
#define E(i, n, t) {ProjectVectorDocumentType{i}, n, t}
    E(0, "REQUIREMENT", "requirement"), E(1, "DECISION", "decision"), E(2, "CONTRACT", "contract"),
    E(3, "TASK", "task"), E(4, "RELEASE", "release"), E(5, "ARCHITECTURE", "architecture"),
    E(6, "CODEBASE_ANALYSIS", "codebase_analysis"), E(7, "RUNBOOK", "runbook"),
    E(8, "CROSS_PROJECT_REFERENCE", "cross_project_reference"), E(9, "RESEARCH_SOURCE", "research_source"),
    E(10, "RESEARCH_EVIDENCE", "research_evidence"), E(11, "RESEARCH_REPORT", "research_report"),
    E(12, "PROCESS_EVIDENCE", "process_evidence"), E(13, "PROCESS_MODEL", "process_model"),
    E(14, "PROCESS_ANALYSIS", "process_analysis"), E(15, "SIMULATION_RESULT", "simulation_result"),
#undef E
};
VT_TENANCY_ENUM(ProjectVectorDocumentType, kDocumentTypeEntries, "ProjectVectorDocumentType")

enum class ProjectReferenceKind : int {};
// ENVIRONMENT_ISSUE is the one row whose text, "env_issue", is not its name in lower case. RUNBOOK
// has the same text as in the document types but is 6 here and 7 there.
inline constexpr EnumEntry<ProjectReferenceKind> kReferenceKindEntries[] = {
#define E(i, n, t) {ProjectReferenceKind{i}, n, t}
    E(0, "ALGORITHM", "algorithm"), E(1, "ARCHITECTURE_PATTERN", "architecture_pattern"),
    E(2, "BUG_FIX", "bug_fix"), E(3, "ENVIRONMENT_ISSUE", "env_issue"), E(4, "CODE_SYMBOL", "code_symbol"),
    E(5, "RELEASE_EVIDENCE", "release_evidence"), E(6, "RUNBOOK", "runbook"),
    E(7, "REUSABLE_PATTERN", "reusable_pattern"),
#undef E
};
VT_TENANCY_ENUM(ProjectReferenceKind, kReferenceKindEntries, "ProjectReferenceKind")
#undef VT_TENANCY_ENUM

// Where an item belongs. A field counts as set when present and non-empty.
struct ProjectScope {
  std::optional<std::string> project_id;
  std::optional<std::string> repo_id;
  std::optional<std::string> bounded_context;
  std::optional<std::string> environment;

  // The set fields, in scope-key order.
  std::vector<std::pair<std::string_view, std::string>> to_metadata() const;
  // This compares the optionals themselves, so it is stricter than the metadata: an absent repo_id
  // and an empty one are unequal here, yet to_metadata leaves out both.
  bool operator==(const ProjectScope&) const = default;
};

// "<type lower-cased>:<id unchanged>".
std::string entity_ref(std::string_view type_text, std::string_view entity_id);

// SHA-256 hex of the text, the content stamp of vector documents.
std::string content_sha(std::string_view text);

// A backend returned facts outside the requesting tenant's read scope.
// Carries counts only, never fact content or the foreign tenant.
class VT_API TenantScopeViolation : public RuntimeError {
 public:
  TenantScopeViolation(std::string operation, std::optional<std::string> org_id, long long rejected,
                       long long returned);
  // Static, so the constructor can call it while the object is still being built. org_id_repr is
  // printed as given, so the caller does the quoting: "search", "'acme'", 2 and 10 give "search:
  // backend returned 2 of 10 fact(s) outside tenant scope org_id='acme'; request refused".
  static std::string message(std::string_view operation, std::string_view org_id_repr, long long rejected,
                             long long returned);

  // Both string accessors return references into the exception, so copy the values if they must
  // outlive the handler.
  const std::string& operation() const { return operation_; }
  const std::optional<std::string>& org_id() const { return org_id_; }
  long long rejected() const { return rejected_; }
  long long returned() const { return returned_; }

 private:
  std::string operation_;
  // Empty when the request named no tenant, which is kept apart from an id that is an empty
  // string.
  std::optional<std::string> org_id_;
  long long rejected_;
  long long returned_;
};

}  // namespace vt::tenancy
