/*
 * Supplies the default facts_about, which fetches a tenant's facts and keeps those whose tenant
 * tag and normalized subject both match.
 */
#include "taskloom/kgraph/provider.hpp"

#include "taskloom/store/paths.hpp"
#include "vt/pytext.hpp"

namespace vt::taskloom::kgraph {

KGraphProvider::~KGraphProvider() = default;

std::string subject_key(const std::string& subject) {
  std::string out;
  // Splitting and rejoining evens out the spacing: "  ACME   Corp " becomes "acme corp".
  for (const auto& word : vt::text::split(vt::text::casefold(subject))) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

vt::json::Value KGraphProvider::facts_about(const std::string& subject, const std::string& tenant) {
  Tenant org = tenant.empty() ? Tenant() : Tenant(tenant);
  // Global facts are requested only when the tenant is empty; the tag check below still drops any
  // other tenant's.
  vt::json::Value all = fetch_by_metadata(org, vt::json::Value::object(), tenant.empty());
  vt::json::Value out = vt::json::Value::array();
  if (!all.is_array()) return out;
  const std::string want = subject_key(subject);
  for (const auto& fact : all) {
    if (!fact.is_object()) continue;
    auto md = fact.find("metadata");
    // Without a metadata object, the tag is read from the fact itself.
    const vt::json::Value& tagged = (md != fact.end() && md->is_object()) ? *md : fact;
    if (store::metadata_tenant(tagged) != tenant) continue;
    auto s = fact.find("subject");
    if (s == fact.end() || !s->is_string() || subject_key(s->get<std::string>()) != want) continue;
    out.push_back(fact);
  }
  return out;
}

}  // namespace vt::taskloom::kgraph
