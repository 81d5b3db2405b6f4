// Contradiction checks for knowledge graph writes.
//
// What counts as a contradiction here: a current fact of the same tenant
// with the same subject (case and spacing aside), a predicate at least
// `threshold` similar (cosine of the hashing embeddings), and a different
// object, where the predicate is single-valued. Attribute predicates (those
// with a dotted namespace, such as "entity.status") are single-valued, and so
// is any predicate a write marks with metadata "single_valued": true.
// Relations ("depends_on", "relates_to", ...) may hold many objects side by
// side, so a new one never contradicts the others.
//
// Policies: SUPERSEDE lets the write proceed and names the facts it
// replaces (the provider retires them atomically with the write, from the
// fact's "supersedes_fact_ids"); LOG_ONLY lets it proceed and keeps both;
// REJECT refuses the write.
#pragma once

#include <string>
#include <vector>

#include "taskloom/kgraph/provider.hpp"
#include "vt/enum_table.hpp"
#include "vt/json.hpp"

namespace vt::taskloom::contradictions {

enum class ConflictPolicy : int { Supersede, LogOnly, Reject };
inline constexpr EnumEntry<ConflictPolicy> kConflictPolicyEntries[] = {
    {ConflictPolicy::Supersede, "SUPERSEDE", "supersede"},
    {ConflictPolicy::LogOnly, "LOG_ONLY", "log_only"},
    {ConflictPolicy::Reject, "REJECT", "reject"},
};
inline constexpr EnumTable<ConflictPolicy> kConflictPolicyTable{"ConflictPolicy", kConflictPolicyEntries};
constexpr const EnumTable<ConflictPolicy>& enum_table(ConflictPolicy) { return kConflictPolicyTable; }

struct Contradiction {
  std::string fact_id;  // may be empty when the provider gives no ids
  std::string subject;
  std::string predicate;
  std::string object;      // the stored object
  std::string new_object;  // the object of the write
  double similarity = 0.0;

  // {"fact_id", "subject", "predicate", "object", "new_object", "similarity"}
  vt::json::Value to_json() const;
  static Contradiction from_json(const vt::json::Value& value);
};

struct Resolution {
  bool proceed = true;
  std::vector<std::string> superseded_ids;
  std::string action_taken;
};

// Finds the contradictions of a new fact. When there are some, flags the
// metadata: "contradicts_fact_ids" lists the stored facts' ids.
std::vector<Contradiction> check_and_flag(kgraph::KGraphProvider& kg, const std::string& subject,
                                          const std::string& predicate, const std::string& object,
                                          vt::json::Value& metadata, double threshold);

// Applies the policy. Writes nothing itself; for REJECT the metadata gets
// "conflict_resolution": "rejected".
Resolution resolve_contradiction(const std::vector<Contradiction>& contradictions, ConflictPolicy policy,
                                 vt::json::Value& metadata);

// Whether facts of this predicate hold one value at a time.
bool single_valued(const std::string& predicate, const vt::json::Value& metadata);

}  // namespace vt::taskloom::contradictions
