/*
 * Finds the stored facts that a proposed fact conflicts with, then turns that list into a decision
 * about the write. check_and_flag asks the provider for facts about the subject, filters them by
 * object and by predicate similarity, and puts the conflicting ids into the metadata.
 * resolve_contradiction takes the resulting list with a policy and fills a Resolution without
 * touching the provider. Nothing is kept between the two calls, so the list and the metadata carry
 * everything.
 */
#include "taskloom/agents/memory/contradictions.hpp"

#include "taskloom/store/paths.hpp"
#include "taskloom/vectorstore/hashing_embedder.hpp"
#include "vt/pytext.hpp"

namespace vt::taskloom::contradictions {

namespace {

// A missing key and a JSON null both give "", so callers can treat empty() as absent. A value that
// is not a string, such as a numeric id, becomes text through store::tenant_tag.
std::string text_field(const vt::json::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : store::tenant_tag(*it);
}

std::string normalised(const std::string& text) { return kgraph::subject_key(text); }

}  // namespace

vt::json::Value Contradiction::to_json() const {
  return {{"fact_id", fact_id},       {"subject", subject},       {"predicate", predicate},
          {"object", object},         {"new_object", new_object}, {"similarity", similarity}};
}

Contradiction Contradiction::from_json(const vt::json::Value& value) {
  if (!value.is_object()) throw vt::TypeError("a contradiction must be a mapping");
  Contradiction c;
  c.fact_id = text_field(value, "fact_id");
  if (c.fact_id.empty()) c.fact_id = text_field(value, "id");
  c.subject = text_field(value, "subject");
  c.predicate = text_field(value, "predicate");
  c.object = text_field(value, "object");
  c.new_object = text_field(value, "new_object");
  auto it = value.find("similarity");
  if (it != value.end() && it->is_number()) c.similarity = it->get<double>();
  return c;
}

// A boolean in the metadata wins in both directions: false makes even "entity.status"
// multi-valued. Any other type under that key is ignored and the dot decides.
bool single_valued(const std::string& predicate, const vt::json::Value& metadata) {
  if (metadata.is_object()) {
    auto it = metadata.find("single_valued");
    if (it != metadata.end() && it->is_boolean()) return it->get<bool>();
  }
  return predicate.find('.') != std::string::npos;
}

std::vector<Contradiction> check_and_flag(kgraph::KGraphProvider& kg, const std::string& subject,
                                          const std::string& predicate, const std::string& object,
                                          vt::json::Value& metadata, double threshold) {
  std::vector<Contradiction> found;
  // Leaves before the embedding and the provider query, with the metadata untouched.
  if (!single_valued(predicate, metadata)) return found;
  const std::string tenant = store::metadata_tenant(metadata);
  const auto wanted = embed::embed(predicate);
  const std::string new_object = normalised(object);
  vt::json::Value candidates = kg.facts_about(subject, tenant);
  if (!candidates.is_array()) return found;
  for (const auto& fact : candidates) {
    if (!fact.is_object()) continue;
    std::string stored_predicate = text_field(fact, "predicate");
    std::string stored_object = text_field(fact, "object");
    if (normalised(stored_object) == new_object) continue;  // the same statement
    auto stored = embed::embed(stored_predicate);
    // Equal predicates get exactly 1.0, so floating-point rounding in the dot product cannot drop
    // them at a threshold of 1.0. A similarity equal to the threshold is kept.
    double similarity = stored_predicate == predicate ? 1.0 : embed::dot(wanted.data(), stored.data());
    if (similarity < threshold) continue;
    std::string id = text_field(fact, "id");
    if (id.empty()) id = text_field(fact, "fact_id");
    found.push_back(Contradiction{id, text_field(fact, "subject"), stored_predicate, stored_object, object, similarity});
  }
  // Facts without an id stay in the result but not in this array: ids "f1" and "" give ["f1"]. An
  // array from an earlier check is replaced.
  if (!found.empty() && metadata.is_object()) {
    vt::json::Value ids = vt::json::Value::array();
    for (const auto& c : found)
      if (!c.fact_id.empty()) ids.push_back(c.fact_id);
    metadata["contradicts_fact_ids"] = std::move(ids);
  }
  return found;
}

Resolution resolve_contradiction(const std::vector<Contradiction>& contradictions, ConflictPolicy policy,
                                 vt::json::Value& metadata) {
  Resolution r;
  if (contradictions.empty()) {
    r.action_taken = "none";
    return r;
  }
  const std::string count = std::to_string(contradictions.size());
  switch (policy) {
    // The message counts ids, not contradictions: three contradictions, one without an id, give
    // "superseded 2 fact(s)".
    case ConflictPolicy::Supersede:
      for (const auto& c : contradictions)
        if (!c.fact_id.empty()) r.superseded_ids.push_back(c.fact_id);
      r.action_taken = "superseded " + std::to_string(r.superseded_ids.size()) + " fact(s)";
      break;
    case ConflictPolicy::LogOnly:
      r.action_taken = "logged " + count + " contradiction(s); both facts kept";
      break;
    case ConflictPolicy::Reject:
      // The only branch that clears proceed, which starts out true.
      r.proceed = false;
      r.action_taken = "rejected: contradicts " + count + " stored fact(s)";
      if (metadata.is_object()) metadata["conflict_resolution"] = "rejected";
      break;
  }
  return r;
}

}  // namespace vt::taskloom::contradictions
