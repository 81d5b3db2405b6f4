/*
 * Turns a project scope into metadata pairs, builds entity references and content hashes, and
 * words the error for facts outside a tenant's scope.
 */
#include "core/tenancy_scope.hpp"

#include "vt/digest.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::tenancy {

std::vector<std::pair<std::string_view, std::string>> ProjectScope::to_metadata() const {
  std::vector<std::pair<std::string_view, std::string>> out;
  // These pointers pair with kScopeMetadataKeys by index, and the loop is bounded by the number of
  // keys. A new key needs its field here at the same place, or the loop reads past this array.
  const std::optional<std::string>* fields[] = {&project_id, &repo_id, &bounded_context, &environment};
  for (std::size_t i = 0; i < kScopeMetadataKeys.size(); ++i)
    if (*fields[i] && !(*fields[i])->empty()) out.emplace_back(kScopeMetadataKeys[i], **fields[i]);
  return out;
}

std::string entity_ref(std::string_view type_text, std::string_view entity_id) {
  std::string out = text::lower(type_text);
  out += ':';
  out += entity_id;
  return out;
}

std::string content_sha(std::string_view text) { return digest::sha256_hex(text); }

std::string TenantScopeViolation::message(std::string_view operation, std::string_view org_id_repr,
                                          long long rejected, long long returned) {
  std::string m(operation);
  m += ": backend returned " + std::to_string(rejected) + " of " + std::to_string(returned) +
       " fact(s) outside tenant scope org_id=";
  m += org_id_repr;
  m += "; request refused";
  return m;
}

// The base class is initialised before the members, so message() reads both strings before they
// are moved from. A missing id prints as a bare None, a present one as its repr.
TenantScopeViolation::TenantScopeViolation(std::string operation, std::optional<std::string> org_id,
                                           long long rejected, long long returned)
    : RuntimeError(message(operation, org_id ? py::repr_str(*org_id) : "None", rejected, returned)),
      operation_(std::move(operation)),
      org_id_(std::move(org_id)),
      rejected_(rejected),
      returned_(returned) {}

}  // namespace vt::tenancy
