/*
 * Records projects, runs, approvals and their relations as subject, predicate and object facts in
 * a graph provider, and reads them back under a tenant check. The recorders first build shared
 * metadata, then write entities through upsert_entity and relations through link_entities, and
 * both end in upsert_fact, which settles tenant, user and conflict handling before the provider is
 * called. A recorder is a series of separate writes, so a failure part way leaves the earlier
 * facts in place; values that may fail to convert are therefore prepared first where possible.
 * Searches and metadata reads pass through verify_tenant, which refuses a result that holds
 * foreign records. The service keeps per-session locks and a count of tenant violations between
 * calls.
 */
#include "core/kgraph/fact_graph_service.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "core/tenancy_scope_json.hpp"
#include "core/utils/sanitize.hpp"
#include "taskloom/store/paths.hpp"
#include "vt/clock.hpp"
#include "vt/keyed_locks.hpp"
#include "vt/log.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::kgraph {

namespace cd = vt::taskloom::contradictions;
using tenancy::ProjectGraphEntityType;
using tenancy::ProjectGraphPredicate;

namespace {

// Allocated once and not deleted, so code that logs during static destruction still finds a live
// logger.
const vt::log::Logger& logger() {
  static const vt::log::Logger* log = new vt::log::Logger(kLoggerName);
  return *log;
}

// Treats an unset text and an empty one alike. Places that must tell the two apart test the
// optional directly, as upsert_fact does for the default tenant.
bool set(const Text& t) { return t && !t->empty(); }

// A text has at least as many bytes as code points, so a byte count within n proves that it fits.
// The slice counts code points and does not split a character: "h€llo" has 7 bytes, and cut to 3
// it gives "h€l".
std::string cut(const std::string& s, std::ptrdiff_t n) {
  // Only text longer than n code points needs the slice.
  if (s.size() <= static_cast<std::size_t>(n)) return s;
  return vt::text::cp_slice(s, 0, n);
}

std::string type_text(ProjectGraphEntityType t) { return entity_type_text(t); }
std::string pred(ProjectGraphPredicate p) { return predicate_text(p); }

// entity_ref of a member and an id already in text form.
std::string ref(ProjectGraphEntityType t, const std::string& id) {
  return tenancy::entity_ref(type_text(t), id);
}

// Anything that is not an object counts as no metadata. The result is a copy, so callers may add
// keys without touching their input.
Json map_copy(const Json& metadata) { return metadata.is_object() ? metadata : Json::object(); }

// Key lookup with the records' rule: absent or falsy counts as missing.
const Json* present(const Json& map, const char* key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  if (it == map.end() || !truthy(*it)) return nullptr;
  // Points into the given map, so it is valid only as long as that map lives and is not changed.
  return &*it;
}

// A falsy value takes the fallback as well as a missing one: with fallback "x", {"status": ""} and
// {"status": 0} both give "x", while {"status": 7} gives "7". A value that is not an object gives
// the fallback too.
std::string text_or(const Json& map, const char* key, const std::string& fallback) {
  const Json* v = present(map, key);
  return v ? text_form(*v) : fallback;
}

// Null, empty and zero values become an unset field, for which upsert_entity writes no fact.
Text field_text(const Json& value) {
  if (!truthy(value)) return std::nullopt;
  return text_form(value);
}

std::string csv(const TextList& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

Json array_of(const TextList& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// Follows Python's float(): true is 1.0, text is parsed and may raise ValueError, and a big
// integer is parsed from its digits. Null, arrays and objects raise TypeError.
double float_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return vt::text::parse_float(v.get_ref<const std::string&>());
  if (vt::json::is_bigint(v)) return vt::text::parse_float(vt::json::bigint_text(v));
  throw vt::TypeError(std::string("float() argument must be a string or a real number, not '") +
                      vt::py::type_name(v) + "'");
}

// The elements of a value iterated as Python would: a list's items, a
// text's characters, a map's keys. Anything else is not iterable.
std::vector<Json> iterate(const Json& v) {
  std::vector<Json> out;
  if (v.is_array()) {
    for (const auto& e : v) out.push_back(e);
  } else if (v.is_string()) {
    for (char32_t c : vt::text::to_u32(v.get_ref<const std::string&>())) {
      std::string s;
      vt::text::append_utf8(s, c);
      out.push_back(std::move(s));
    }
  } else if (v.is_object()) {
    for (const auto& [k, _] : v.items()) out.push_back(k);
  } else {
    throw vt::TypeError(std::string("'") + vt::py::type_name(v) + "' object is not iterable");
  }
  return out;
}

// An element list of a handoff contract: text forms, trimmed, empty ones
// dropped, order and repeats kept.
TextList element_list(const Json& contract, const char* key) {
  // A list [" x ", "", 3] gives "x" and "3". A bare text "ab" is walked by character and gives "a"
  // and "b", while a non-zero number raises TypeError from iterate.
  TextList out;
  const Json* v = present(contract, key);
  if (!v) return out;
  for (const auto& e : iterate(*v)) {
    std::string s = vt::text::strip(text_form(e));
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// Asks the sanitizer instead of keeping a list of names here: if it alters "key=x", the key is one
// it masks. Keys and free text thus follow the same rule, and a change to the sanitizer reaches
// both.
bool credential_key(const std::string& key) {
  const std::string probe = key + "=x";
  return vt::checks::sanitize(probe) != probe;
}

}  // namespace

// ---- helpers ----

std::string entity_type_text(ProjectGraphEntityType type) { return std::string(to_text(type)); }
std::string predicate_text(ProjectGraphPredicate predicate) { return std::string(to_text(predicate)); }

// The id goes through its text form, so the number 7 and the text "7" name the same entity.
std::string entity_ref_of(const std::string& type_text, const Json& entity_id) {
  return tenancy::entity_ref(type_text, text_form(entity_id));
}

std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return vt::py::str(value);
}

// Python's truth rule: zero, empty text and empty containers are false. NaN is true, because it
// compares unequal to 0.0.
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return true;  // bigints are never zero
  }
}

// With sort_keys, maps with the same entries serialise to the same text whatever order they were
// filled in, which keeps stored payloads and contracts comparable.
std::string record_json(const Json& value, bool sort_keys) {
  vt::json::DumpOptions opts;
  opts.sort_keys = sort_keys;
  return vt::json::dumps(value, opts);
}

// Walks the value and builds a masked copy. Under a credential key the whole value is replaced, a
// nested map or list included, so nothing inside it survives. A falsy value under such a key is
// not replaced by the marker, so an empty credential still reads as empty. Numbers, booleans and
// null pass through unchanged.
Json mask_credentials(const Json& payload) {
  if (payload.is_string()) return vt::checks::sanitize(payload.get_ref<const std::string&>());
  if (payload.is_array()) {
    Json out = Json::array();
    for (const auto& e : payload) out.push_back(mask_credentials(e));
    return out;
  }
  if (payload.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : payload.items())
      out[k] = (credential_key(k) && truthy(v)) ? Json(std::string(vt::checks::kRedacted)) : mask_credentials(v);
    return out;
  }
  return payload;
}

// ---- construction and lifecycle ----

FactGraphService::FactGraphService(ServiceSettings settings)
    : provider_(std::move(settings.provider)),
      data_dir_(std::move(settings.data_dir)),
      backend_(std::move(settings.backend)),
      threshold_(settings.contradiction_threshold),
      default_tenant_(std::move(settings.default_tenant)),
      session_locks_(std::make_shared<vt::KeyedLocks>()) {
  // Logs from the members because the settings were moved from in the initialiser list. An unset
  // data directory is shown as null.
  logger().info("FactGraphService initialized backend=%s data_dir=%s", backend_label(),
                data_dir_ ? Json(*data_dir_) : Json(nullptr));
}

std::string FactGraphService::backend_label() const { return set(backend_) ? *backend_ : "default"; }

// The single gate to the provider. Without one it raises the error Python gives for a method call
// on None, naming the method the caller was about to use.
KGraphProvider& FactGraphService::graph(const char* method) const {
  if (!provider_) throw vt::AttributeError(std::string("'NoneType' object has no attribute '") + method + "'");
  return *provider_;
}

// Reports false instead of throwing a standard exception, so callers can poll it. A service
// without a provider is unhealthy and logs nothing; the status is compared without regard to case.
bool FactGraphService::health_check() {
  try {
    if (!provider_) return false;
    auto h = provider_->health_check();
    bool healthy = vt::text::lower(h.status) == "healthy";
    if (!healthy)
      logger().warning("KGraph health check unhealthy: %s",
                       "(" + vt::py::repr(Json(h.status)) + ", " + vt::py::repr(h.detail) + ")");
    return healthy;
  } catch (const std::exception&) {
    logger().exception("KGraph health check failed");
    return false;
  }
}

// A failure to close is logged at debug level and dropped, so that the caller's shutdown goes on.
void FactGraphService::close() {
  if (!provider_) return;
  try {
    provider_->close();
  } catch (const std::exception& e) {
    logger().debug("FactGraphService close failed: %s", std::string(e.what()));
  }
}

// ---- facts ----

std::string FactGraphService::upsert_fact(const std::string& subject, const std::string& predicate,
                                          const std::string& obj, const Json& metadata, const WriteScope& scope,
                                          bool check_contradictions, ConflictPolicy policy) {
  // Works on a copy, and the scope's project keys are set over entries of the same name from the
  // caller.
  Json md = map_copy(metadata);
  for (const auto& [key, value] : scope.project_scope().to_metadata()) md[std::string(key)] = value;

  // The tenant of the write. An empty tag in the caller's metadata counts as
  // none; a tag naming another tenant than the argument is refused before
  // anything reaches the graph, so one tenant can never write into another.
  const std::string org_key(tenancy::kOrgIdKey);
  auto tag = md.find(org_key);
  // The iterator is reset after the erase because the old one no longer points at anything; the
  // checks below read it again.
  if (tag != md.end() && (tag->is_null() || (tag->is_string() && tag->get_ref<const std::string&>().empty()))) {
    md.erase(tag);
    tag = md.end();
  }
  if (set(scope.org_id) && tag != md.end()) {
    // Compared in text form, so a numeric tag 7 agrees with org_id "7". The tag is then rewritten
    // with the argument, which leaves the stored tag as text.
    if (text_form(*tag) != *scope.org_id)
      throw vt::ValueError("upsert_fact: metadata org_id names another tenant than the org_id argument; write refused");
    *tag = *scope.org_id;
  }
  // The default is asked only when org_id is unset. An explicit empty org_id suppresses it and
  // adds no tag. A tag already in the metadata stays, with or without a default.
  Text effective = scope.org_id;
  if (!effective && default_tenant_) effective = default_tenant_();
  if (set(effective) && !md.contains(org_key)) md[org_key] = *effective;
  // Opposite precedence to the project keys: a user_id in the metadata wins over the scope's.
  // upsert_delivery_session depends on this when it clears the stored one.
  if (scope.user_id && !md.contains("user_id")) md["user_id"] = *scope.user_id;

  // The provider is fetched only after the tenant check, so a tenant mismatch is reported as such
  // even when no provider is set.
  KGraphProvider& kg = graph("upsert_fact");
  if (check_contradictions) {
    auto found = cd::check_and_flag(kg, subject, predicate, obj, md, threshold_);
    if (!found.empty()) {
      auto c = md.find("confidence");
      // A fact without a confidence entry counts as fully certain. An entry may be a number or
      // numeric text; text that does not parse raises before anything is written. Below
      // kConfidenceBound a Supersede policy is weakened to LogOnly, so a doubtful fact does not
      // displace an existing one. Other policies are left as given.
      const double confidence = c == md.end() ? 1.0 : float_of(*c);
      if (confidence < kConfidenceBound && policy == ConflictPolicy::Supersede) {
        logger().info("Fact confidence (%.2f) below 0.8, downgrading conflict policy to LOG_ONLY", confidence);
        policy = ConflictPolicy::LogOnly;
      }
      cd::Resolution resolution = cd::resolve_contradiction(found, policy, md);
      // An empty id is how a refused write is reported, with nothing sent to the provider.
      // upsert_entity does not look at the id, so a refusal of one of its facts does not stop the
      // facts that follow.
      if (!resolution.proceed) {
        logger().info("Fact write rejected by conflict policy: %s", resolution.action_taken);
        return "";
      }
      if (!resolution.superseded_ids.empty()) {
        Json ids = Json::array();
        for (const auto& id : resolution.superseded_ids) ids.push_back(id);
        // The new fact carries the ids of those it replaces, which leaves a trail from it back to
        // them.
        md["supersedes_fact_ids"] = std::move(ids);
      }
    }
  }
  return kg.upsert_fact(subject, predicate, obj, md);
}

// ---- reads ----

Json FactGraphService::verify_tenant(Json results, const Text& org_id, bool include_global,
                                     const std::string& operation) {
  auto [kept, rejected] = tenancy::partition_by_tenant(std::move(results), org_id, include_global);
  // A structured binding is not moved implicitly on return, so without std::move the whole result
  // would be copied.
  if (rejected == 0) return std::move(kept);
  // One foreign record fails the whole read, and the kept records are not returned either. With 3
  // kept and 2 rejected, the log and the exception say 2 rejected of 5 returned, and the counter
  // grows by 2 before the throw.
  const long long returned = rejected + static_cast<long long>(kept.size());
  tenant_violations_.fetch_add(rejected);
  logger().error(
      "KGraph tenant isolation violation: operation=%s backend=%s org_id=%s rejected=%d returned=%d "
      "include_global=%s",
      operation, backend_label(), org_id ? Json(*org_id) : Json(nullptr), rejected, returned, include_global);
  throw tenancy::TenantScopeViolation(operation, org_id, rejected, returned);
}

Json FactGraphService::search(const std::string& query, const Text& org_id, const Text& user_id, int k,
                              const tenancy::ProjectScope& scope) {
  // The provider applies k before the project filter runs, so a scoped search can return fewer
  // than k items: of 10 hits with 4 in scope, 4 come back. Global records are accepted by the
  // tenant check here.
  Json results = graph("search").search(query, org_id, user_id, k);
  Json verified = verify_tenant(std::move(results), org_id, true, "search");
  if (scope.to_metadata().empty()) return verified;
  Json out = Json::array();
  for (auto& item : verified)
    if (tenancy::item_matches_scope(item, scope)) out.push_back(std::move(item));
  return out;
}

Json FactGraphService::fetch_by_metadata(const Text& org_id, const Json& filters, const tenancy::ProjectScope& scope,
                                         bool include_global) {
  // Scope keys replace caller filters of the same name, so a filter cannot widen the read beyond
  // the given project scope. include_global goes to both the provider and the check, so both judge
  // the records by one rule.
  Json f = map_copy(filters);
  for (const auto& [key, value] : scope.to_metadata()) f[std::string(key)] = value;
  Json results = graph("fetch_by_metadata").fetch_by_metadata(org_id, f, include_global);
  return verify_tenant(std::move(results), org_id, include_global, "fetch_by_metadata");
}

Json FactGraphService::get_neighbours(const std::string& entity, int depth, const Text& org_id) {
  return graph("get_neighbours").get_neighbours(entity, depth, org_id);
}

std::int64_t FactGraphService::delete_context(const Text& org_id, const std::string& graph_slice_id) {
  return graph("delete_context").delete_context(org_id, graph_slice_id);
}

Json FactGraphService::purge_expired(int days) { return graph("purge_expired").purge_expired(days); }

// ---- typed project graph ----

std::string FactGraphService::link_entities(const std::string& subject, const std::string& predicate,
                                            const std::string& obj, const Json& metadata, const WriteScope& scope) {
  // A relation is stored as an ordinary fact whose object is an entity reference, so the tenant
  // and conflict rules of upsert_fact cover it too.
  return upsert_fact(subject, predicate, obj, metadata, scope);
}

// Results match the targets by position, with "" where a write was refused. An exception stops the
// loop and leaves the links already written.
std::vector<std::string> FactGraphService::link_many(const std::string& subject, const std::string& predicate,
                                                     const TextList& targets, const Json& metadata,
                                                     const WriteScope& scope) {
  std::vector<std::string> out;
  out.reserve(targets.size());
  for (const auto& target : targets) out.push_back(link_entities(subject, predicate, target, metadata, scope));
  return out;
}

// Reads the session's stored metadata, lays the new entries over it and writes the entity again,
// so an update that names a few keys keeps the others. The scope is taken by value because the
// stored project id may be filled into it.
std::string FactGraphService::upsert_delivery_session(const Json& session_id, const EntityFields& fields,
                                                      const Json& metadata, WriteScope scope,
                                                      const std::vector<Relation>& relations) {
  // Number 15 is the member called kDeliverySession further down, which is defined too late to be
  // used here.
  const std::string type = type_text(ProjectGraphEntityType{15});
  // The organisation is settled before the lock: the default may ask the host.
  const Text tenant = set(scope.org_id) ? scope.org_id : default_tenant();
  const std::string tag = tenant.value_or("");
  // Held until the method returns, so two updates of one session through this service cannot both
  // read the old metadata and lose each other's keys. The NUL byte separates the parts: tenant
  // "ab" with id "c" and tenant "a" with id "bc" get different locks.
  vt::KeyedLocks::Guard guard(*session_locks_, tag + std::string(1, '\0') + text_form(session_id));

  Json filters = Json::object();
  filters["entity_type"] = type;
  filters["entity_id"] = session_id;
  Json merged = Json::object();
  const Json found = graph("fetch_by_metadata").fetch_by_metadata(tenant, filters, false);
  if (found.is_array())
    for (const auto& record : found) {
      // A record that is not an object has no fields to search, so end() stands in for the lookup.
      // The test below checks is_object first and skips such a record.
      auto md = record.is_object() ? record.find("metadata") : record.end();
      if (!record.is_object() || md == record.end() || !md->is_object()) continue;
      // Global records were excluded from the fetch, and the tenant is compared again here before
      // any metadata is reused. The first record that fits supplies the base, and the rest are
      // ignored.
      if (vt::taskloom::store::metadata_tenant(*md) != tag) continue;
      merged = *md;
      break;
    }
  // These ids describe the replacement made by an earlier write. Left in, the new facts would
  // claim to supersede the same ones again.
  merged.erase("supersedes_fact_ids");
  // upsert_fact keeps a user_id it finds in the metadata, so without this the previous writer's id
  // would win over the one in the scope.
  if (scope.user_id) merged.erase("user_id");
  const Json written = map_copy(metadata);
  // New entries win: stored {a: 1, b: 2} and given {b: 3} merge to {a: 1, b: 3}.
  for (const auto& [key, value] : written.items()) merged[key] = value;
  // An update that names no project takes over the stored one, so upsert_entity writes the project
  // link and scope metadata for it as well.
  if (!set(scope.project_id)) {
    auto p = merged.find("project_id");
    if (p != merged.end() && p->is_string() && !p->get_ref<const std::string&>().empty())
      scope.project_id = p->get<std::string>();
  }
  return upsert_entity(type, session_id, fields, merged, scope, relations);
}

// An entity is a group of facts that share one subject. Type and id are written first, then the
// attributes that are set, then the links the scope implies, and last the caller's relations. All
// of them carry the same metadata. The return value is the subject reference, which the recorders
// use as the end of further links.
std::string FactGraphService::upsert_entity(const std::string& type, const Json& entity_id,
                                            const EntityFields& fields, const Json& metadata,
                                            const WriteScope& scope, const std::vector<Relation>& relations) {
  const std::string subject = entity_ref_of(type, entity_id);
  Json md = map_copy(metadata);
  for (const auto& [key, value] : scope.project_scope().to_metadata()) md[std::string(key)] = value;
  // Set after the caller's metadata and the scope, so neither can override them.
  // upsert_delivery_session finds its earlier records by exactly these two keys.
  md["entity_type"] = type;
  md["entity_id"] = entity_id;

  upsert_fact(subject, pred(ProjectGraphPredicate{0}), type, md, scope);
  upsert_fact(subject, pred(ProjectGraphPredicate{1}), text_form(entity_id), md, scope);
  // The position fixes the predicate: name goes with 2, description with 3, status with 4 and
  // version with 5. Reordering this array without the enum would store values under the wrong
  // predicate.
  const Text* attributes[] = {&fields.name, &fields.description, &fields.status, &fields.version};
  for (int i = 0; i < 4; ++i)
    if (set(*attributes[i])) upsert_fact(subject, pred(ProjectGraphPredicate{2 + i}), **attributes[i], md, scope);

  // The type test keeps an entity of the project's own type from being linked to a project. The
  // repository link below follows the same rule.
  if (set(scope.project_id) && type != type_text(ProjectGraphEntityType{0}))
    link_entities(subject, pred(ProjectGraphPredicate{6}), ref(ProjectGraphEntityType{0}, *scope.project_id), md,
                  scope);
  if (set(scope.repo_id) && type != type_text(ProjectGraphEntityType{1}))
    link_entities(subject, pred(ProjectGraphPredicate{7}), ref(ProjectGraphEntityType{1}, *scope.repo_id), md,
                  scope);
  // Contexts and environments are given by a fixed prefix and get no entity record of their own;
  // the reference text is all there is.
  if (set(scope.bounded_context))
    link_entities(subject, pred(ProjectGraphPredicate{8}), "bounded_context:" + *scope.bounded_context, md, scope);
  if (set(scope.environment))
    link_entities(subject, pred(ProjectGraphPredicate{9}), "environment:" + *scope.environment, md, scope);
  for (const auto& relation : relations)
    for (const auto& target : relation.targets) link_entities(subject, relation.predicate, target, md, scope);
  return subject;
}

// The owner is recorded first, and its reference becomes the object of the ownership link. The id
// returned is that of the link fact, not the owner's reference.
std::string FactGraphService::record_ownership(const std::string& entity_ref_value, const Json& owner_id,
                                               const Text& owner_name, const Text& owner_description,
                                               const Json& metadata, const WriteScope& scope) {
  std::string owner_ref = upsert_entity(type_text(ProjectGraphEntityType{11}), owner_id,
                                        {owner_name, owner_description, {}, {}}, metadata, scope);
  return link_entities(entity_ref_value, pred(ProjectGraphPredicate{13}), owner_ref, metadata, scope);
}

// ---- recorders ----

namespace {
// Members by name, for readable recorders.
constexpr ProjectGraphEntityType kRelease{7}, kArtifact{8}, kWave{9}, kVerificationRun{10}, kAgentRun{12},
    kHandoff{13}, kApprovalRequest{14}, kDeliverySession{15}, kTask{6};
// These are raw enum numbers, so renumbering the enum would change what the recorders write
// without a compile error. Other members are used by number directly in upsert_entity and
// record_ownership and need the same care.
constexpr ProjectGraphPredicate kGeneratedInWave{14}, kVerifiedBy{15}, kPartOfRelease{16}, kProducesArtifact{17},
    kEvidenceFor{18}, kRelatesTo{19};
}  // namespace

// Writes the artifact entity and then its links to wave, verification, release and related
// entities. The other ends are only built as references and not recorded here, so a link can name
// an entity that has no facts yet.
std::string FactGraphService::record_artifact_provenance(const ArtifactProvenance& a, const WriteScope& scope) {
  Json md = map_copy(a.metadata);
  md["artifact_type"] = a.artifact_type;
  // An unset id is stored as empty text, so these keys are present on the artifact's record
  // whether or not there is a link.
  md["wave_id"] = set(a.wave_id) ? *a.wave_id : "";
  md["verification_id"] = set(a.verification_id) ? *a.verification_id : "";
  md["release_id"] = set(a.release_id) ? *a.release_id : "";
  const std::string artifact = upsert_entity(type_text(kArtifact), a.artifact_id, a.fields, md, scope);
  if (set(a.wave_id)) {
    const std::string wave = ref(kWave, *a.wave_id);
    // The relation is stored in both directions with different predicates, so it can be followed
    // from the wave or from the artifact.
    link_entities(wave, pred(kProducesArtifact), artifact, md, scope);
    link_entities(artifact, pred(kGeneratedInWave), wave, md, scope);
  }
  if (set(a.verification_id))
    link_entities(artifact, pred(kEvidenceFor), ref(kVerificationRun, *a.verification_id), md, scope);
  if (set(a.release_id)) link_entities(artifact, pred(kPartOfRelease), ref(kRelease, *a.release_id), md, scope);
  if (!a.related_refs.empty()) link_many(artifact, pred(kRelatesTo), a.related_refs, md, scope);
  return artifact;
}

std::string FactGraphService::record_planned_wave(const PlannedWave& w, const WriteScope& scope) {
  // A wave without a name is called by the text of its id. The status is fixed to "planned" and no
  // version is written.
  EntityFields fields{set(w.name) ? w.name : Text(text_form(w.wave_id)), w.description, "planned", {}};
  const std::string wave = upsert_entity(type_text(kWave), w.wave_id, fields, w.metadata, scope);
  if (!w.repo_refs.empty()) link_many(wave, pred(kRelatesTo), w.repo_refs, w.metadata, scope);
  if (!w.task_refs.empty()) link_many(wave, pred(kRelatesTo), w.task_refs, w.metadata, scope);
  return wave;
}

// Produced entities arrive as finished references and are only linked, while artifact ids are bare
// and are first recorded to get a reference. Those artifact entities have empty fields, so no
// name, description, status or version fact is written for them. When a release is set, each
// artifact is linked to it and so is the wave.
std::string FactGraphService::record_generation_event(const GenerationEvent& e, const WriteScope& scope) {
  const std::string wave = upsert_entity(type_text(kWave), e.wave_id, e.fields, e.metadata, scope);
  for (const auto& produced : e.produced_entities)
    link_entities(produced, pred(kGeneratedInWave), wave, e.metadata, scope);
  for (const auto& id : e.artifact_ids) {
    const std::string artifact = upsert_entity(type_text(kArtifact), id, {}, e.metadata, scope);
    link_entities(wave, pred(kProducesArtifact), artifact, e.metadata, scope);
    if (set(e.release_id))
      link_entities(artifact, pred(kPartOfRelease), ref(kRelease, *e.release_id), e.metadata, scope);
  }
  if (!e.related_task_refs.empty()) link_many(wave, pred(kRelatesTo), e.related_task_refs, e.metadata, scope);
  if (set(e.release_id)) link_entities(wave, pred(kPartOfRelease), ref(kRelease, *e.release_id), e.metadata, scope);
  return wave;
}

// The release is the object of every link made here. Entities and verifications arrive as
// references; artifact ids are recorded first, without attributes, to obtain theirs.
std::string FactGraphService::record_release_traceability(const ReleaseTraceability& r, const WriteScope& scope) {
  const std::string release = upsert_entity(type_text(kRelease), r.release_id, r.fields, r.metadata, scope);
  for (const auto& entity : r.entity_refs) link_entities(entity, pred(kPartOfRelease), release, r.metadata, scope);
  for (const auto& id : r.artifact_ids) {
    const std::string artifact = upsert_entity(type_text(kArtifact), id, {}, r.metadata, scope);
    link_entities(artifact, pred(kPartOfRelease), release, r.metadata, scope);
  }
  for (const auto& v : r.verification_refs) link_entities(v, pred(kPartOfRelease), release, r.metadata, scope);
  return release;
}

// Links point at the run: verified entities by kVerifiedBy, evidence artifacts by kEvidenceFor. A
// release, when set, is linked from the run and from each evidence artifact, but not from the
// verified entities.
std::string FactGraphService::record_verification_event(const VerificationEvent& v, const WriteScope& scope) {
  const std::string run = upsert_entity(type_text(kVerificationRun), v.verification_id, v.fields, v.metadata, scope);
  for (const auto& entity : v.verified_entities) link_entities(entity, pred(kVerifiedBy), run, v.metadata, scope);
  for (const auto& id : v.evidence_artifact_ids) {
    const std::string artifact = upsert_entity(type_text(kArtifact), id, {}, v.metadata, scope);
    link_entities(artifact, pred(kEvidenceFor), run, v.metadata, scope);
    if (set(v.release_id))
      link_entities(artifact, pred(kPartOfRelease), ref(kRelease, *v.release_id), v.metadata, scope);
  }
  if (set(v.release_id)) link_entities(run, pred(kPartOfRelease), ref(kRelease, *v.release_id), v.metadata, scope);
  return run;
}

// Records two entities, the request and an artifact for its payload, joined by kProducesArtifact.
// Both carry the masked payload text and the same timestamp, because the shared metadata is built
// once before the first write.
Refs FactGraphService::record_approval_request(const ApprovalRequest& r, const WriteScope& scope) {
  TextList actions;
  for (const auto& a : r.action_classes) {
    // Trimmed and emptied of blanks before joining, so [" read ", "", "write"] is stored as
    // "read,write".
    std::string s = vt::text::strip(a);
    if (!s.empty()) actions.push_back(std::move(s));
  }
  char stamp[64];
  // Kept as text with six decimals, so the stored form does not depend on how a backend prints
  // floating-point numbers.
  std::snprintf(stamp, sizeof stamp, "%.6f", vt::clock::now_epoch());
  // The payload may carry credentials, and it is copied into several
  // records: mask them before the one serialisation every copy shares.
  const std::string payload_json = record_json(mask_credentials(map_copy(r.payload)), true);

  Json md = map_copy(r.metadata);
  md["approval_request_id"] = r.approval_request_id;
  md["approval_status"] = r.status;
  md["entity_status"] = r.status;
  md["operation_type"] = r.operation_type;
  md["action_classes_csv"] = csv(actions);
  md["payload_json"] = payload_json;
  md["requested_by"] = r.requested_by;
  md["approver"] = set(r.approver) ? *r.approver : "";
  md["approval_reason"] = set(r.reason) ? *r.reason : "";
  md["decision"] = set(r.decision) ? *r.decision : "";
  md["status_updated_at_ts"] = std::string(stamp);

  // The metadata keeps the status in its given JSON form, while the attribute fact needs text. A
  // falsy status writes no status fact on either entity.
  const Text status = field_text(r.status);
  const std::string request =
      upsert_entity(type_text(kApprovalRequest), r.approval_request_id,
                    {set(r.name) ? r.name : Text(r.approval_request_id), r.description, status, {}}, md, scope);
  if (!r.related_refs.empty()) link_many(request, pred(kRelatesTo), r.related_refs, md, scope);
  if (set(r.release_id)) link_entities(request, pred(kPartOfRelease), ref(kRelease, *r.release_id), md, scope);

  // A separate copy, so the artifact type marks the payload's own facts and does not appear on the
  // request or on the links between them.
  Json artifact_md = md;
  artifact_md["artifact_type"] = "approval_request_payload";
  // Falls back from the description to the name and then to the request id, so the artifact has a
  // description whenever one of them is not empty.
  const std::string description =
      set(r.description) ? *r.description : (set(r.name) ? *r.name : r.approval_request_id);
  // The id is derived from the request: "r1" gives "r1:payload". Recording the request again
  // therefore addresses the same artifact.
  const std::string artifact =
      upsert_entity(type_text(kArtifact), r.approval_request_id + ":payload",
                    {"Approval request payload " + r.approval_request_id, description, status, {}}, artifact_md, scope);
  link_entities(request, pred(kProducesArtifact), artifact, md, scope);
  if (set(r.release_id)) link_entities(artifact, pred(kPartOfRelease), ref(kRelease, *r.release_id), md, scope);
  return {{"approval_request_ref", request}, {"artifact_ref", artifact}};
}

// Records the run of an agent and an artifact with its full output contract, then ties both to the
// wave, the labels and the release. Missing contract fields take defaults, so an empty contract is
// still recorded.
Refs FactGraphService::record_agent_output_provenance(const AgentOutput& o, const IdentityResolver& identity,
                                                      const WriteScope& scope) {
  const Json contract = map_copy(o.contract);
  const std::string contract_type = text_or(contract, "contract_type", "specialist_report");
  const std::string schema_version = text_or(contract, "schema_version", "1.0");
  const std::string summary = text_or(contract, "summary", "");
  const std::string title = text_or(contract, "title", o.role + " output");
  TextList labels;
  if (const Json* raw = present(contract, "outcome_labels")) {
    std::vector<Json> elements;
    // A list gives one label per element and any other value is a single label. A bare text "done"
    // is thus one label, not split into characters as element_list would do.
    if (raw->is_array())
      for (const auto& e : *raw) elements.push_back(e);
    else
      elements.push_back(*raw);
    for (const auto& e : elements) {
      // Falsy elements become empty and are dropped, and repeats are removed in first-seen order:
      // [" ok ", null, "ok", 3] gives "ok" and "3". The first that remains becomes the primary
      // label below.
      std::string label = vt::text::strip(truthy(e) ? text_form(e) : std::string());
      if (label.empty() || std::find(labels.begin(), labels.end(), label) != labels.end()) continue;
      labels.push_back(std::move(label));
    }
  }
  // Resolved before any write, so an exception from the resolver leaves nothing recorded.
  const RoleIdentity ident = identity(o.role);

  Json md = map_copy(o.metadata);
  md["agent_role"] = o.role;
  md["agent_component"] = ident.component;
  md["agent_governing_engine"] = set(ident.governing_engine) ? *ident.governing_engine : "";
  md["identifier_schema_version"] = ident.schema_version;
  md["agent_task_head"] = cut(o.task, 300);
  md["agent_status"] = o.status;
  md["contract_type"] = contract_type;
  md["contract_schema_version"] = schema_version;
  // Metadata is repeated on each fact of the run, so long texts are shortened to 300 code points
  // here and to 500 in the description. The complete contract goes only on the artifact.
  md["contract_summary"] = cut(summary, 300);
  md["outcome_labels_json"] = record_json(array_of(labels), false);
  md["outcome_labels_csv"] = csv(labels);
  md["primary_outcome_label"] = labels.empty() ? "" : labels.front();
  // Unlike the governing engine, which is stored as empty text when unset, this key is left out
  // when there is no parent.
  if (set(o.parent_agent_id)) md["parent_agent_id"] = *o.parent_agent_id;
  // Serialised before the first write, so a contract that cannot be written
  // leaves no half-recorded run behind.
  const std::string contract_json = record_json(contract, true);

  // The name joins the role and the first 8 code points of the agent id: role "coder" with id
  // "a1b2c3d4e5" gives "coder:a1b2c3d4". The entity itself is keyed by the full id.
  const std::string run = upsert_entity(type_text(kAgentRun), o.agent_id,
                                        {o.role + ":" + cut(o.agent_id, 8), cut(o.task, 500), field_text(o.status), {}},
                                        md, scope);
  const std::string wave = ref(kWave, o.wave_id);
  link_entities(run, pred(kGeneratedInWave), wave, md, scope);
  if (set(o.parent_agent_id)) link_entities(run, pred(kRelatesTo), ref(kAgentRun, *o.parent_agent_id), md, scope);

  Json artifact_md = md;
  artifact_md["artifact_type"] = "agent_output_contract";
  artifact_md["contract_json"] = contract_json;
  const std::string head = cut(summary, 500);
  // Wave and agent together form the id, as in "w1:a1:contract", so an agent that reports in two
  // waves has an artifact for each. Without a summary the description falls back to the task.
  const std::string artifact =
      upsert_entity(type_text(kArtifact), o.wave_id + ":" + o.agent_id + ":contract",
                    {title, head.empty() ? cut(o.task, 500) : head, {}, {}}, artifact_md, scope);
  link_entities(run, pred(kProducesArtifact), artifact, md, scope);
  link_entities(artifact, pred(kGeneratedInWave), wave, md, scope);
  // A label is only a prefixed reference, without an entity of its own. Both the run and the
  // artifact link to it, and the extra metadata tells these links from the other kRelatesTo links.
  for (const auto& label : labels) {
    const std::string label_ref = "outcome_label:" + label;
    Json label_md = md;
    label_md["outcome_label"] = label;
    label_md["relationship_kind"] = "outcome_label";
    link_entities(run, pred(kRelatesTo), label_ref, label_md, scope);
    link_entities(artifact, pred(kRelatesTo), label_ref, label_md, scope);
  }
  if (set(o.release_id)) {
    const std::string release = ref(kRelease, *o.release_id);
    link_entities(run, pred(kPartOfRelease), release, md, scope);
    link_entities(artifact, pred(kPartOfRelease), release, md, scope);
  }
  return {{"agent_run_ref", run}, {"artifact_ref", artifact}};
}

// Records the handoff and an artifact with the full contract, then links each to the wave and to
// both agents. The lists, the contract text and both identities are prepared before the first
// write, so a list field that cannot be iterated raises with nothing recorded.
Refs FactGraphService::record_agent_handoff_provenance(const AgentHandoff& h, const IdentityResolver& identity,
                                                       const WriteScope& scope) {
  const Json contract = map_copy(h.handoff_contract);
  const std::string summary = text_or(contract, "summary", "");
  const TextList required = element_list(contract, "required_inputs");
  const TextList upstream = element_list(contract, "upstream_refs");
  const TextList criteria = element_list(contract, "acceptance_criteria");
  const TextList risks = element_list(contract, "blocking_risks");
  const std::string contract_type = text_or(contract, "contract_type", "specialist_handoff");
  const std::string schema_version = text_or(contract, "schema_version", "1.0");
  const RoleIdentity source = identity(h.source_role);
  const RoleIdentity target = identity(h.target_role);

  Json md = map_copy(h.metadata);
  md["handoff_contract_type"] = contract_type;
  md["handoff_schema_version"] = schema_version;
  md["source_agent_ref"] = h.source_agent_ref;
  md["source_role"] = h.source_role;
  md["source_component"] = source.component;
  md["source_governing_engine"] = set(source.governing_engine) ? *source.governing_engine : "";
  md["target_agent_ref"] = h.target_agent_ref;
  md["target_role"] = h.target_role;
  md["target_component"] = target.component;
  md["target_governing_engine"] = set(target.governing_engine) ? *target.governing_engine : "";
  // One version is stored for both identities, taken from the source role.
  md["identifier_schema_version"] = source.schema_version;
  md["handoff_task_head"] = cut(h.task, 300);
  md["handoff_summary"] = cut(summary, 300);
  md["required_inputs_json"] = record_json(array_of(required), false);
  md["required_inputs_csv"] = csv(required);
  md["upstream_refs_json"] = record_json(array_of(upstream), false);
  md["acceptance_criteria_json"] = record_json(array_of(criteria), false);
  md["blocking_risks_json"] = record_json(array_of(risks), false);
  const std::string handoff_json = record_json(contract, true);  // before any write

  const std::string pair = h.source_role + "->" + h.target_role;
  const std::string head = cut(summary, 500);
  const std::string description = head.empty() ? cut(h.task, 500) : head;
  // A handoff is stored as "completed" from the start, as the input has no status to take over.
  const std::string handoff =
      upsert_entity(type_text(kHandoff), h.handoff_id, {pair, description, "completed", {}}, md, scope);
  const std::string wave = ref(kWave, h.wave_id);
  link_entities(handoff, pred(kGeneratedInWave), wave, md, scope);
  link_entities(handoff, pred(kRelatesTo), h.source_agent_ref, md, scope);
  link_entities(handoff, pred(kRelatesTo), h.target_agent_ref, md, scope);
  // Upstream references become links as well as metadata. Required inputs, acceptance criteria and
  // blocking risks stay in the metadata only. Repeated references are linked again, since
  // element_list keeps repeats.
  for (const auto& u : upstream) link_entities(handoff, pred(kRelatesTo), u, md, scope);

  Json artifact_md = md;
  artifact_md["artifact_type"] = "agent_handoff_contract";
  // Wave and release ids are added to the artifact's metadata only; the handoff itself shows them
  // through its links.
  artifact_md["wave_id"] = h.wave_id;
  artifact_md["release_id"] = set(h.release_id) ? *h.release_id : "";
  artifact_md["handoff_json"] = handoff_json;
  const std::string artifact = upsert_entity(type_text(kArtifact), h.handoff_id + ":contract",
                                             {"Handoff " + pair, description, {}, {}}, artifact_md, scope);
  link_entities(handoff, pred(kProducesArtifact), artifact, md, scope);
  link_entities(artifact, pred(kGeneratedInWave), wave, md, scope);
  link_entities(artifact, pred(kRelatesTo), h.source_agent_ref, md, scope);
  link_entities(artifact, pred(kRelatesTo), h.target_agent_ref, md, scope);
  // These optional references belong to the contract artifact and are not linked from the handoff.
  if (set(h.source_artifact_ref)) link_entities(artifact, pred(kRelatesTo), *h.source_artifact_ref, md, scope);
  if (set(h.target_artifact_ref)) link_entities(artifact, pred(kRelatesTo), *h.target_artifact_ref, md, scope);
  if (set(h.release_id)) {
    const std::string release = ref(kRelease, *h.release_id);
    link_entities(handoff, pred(kPartOfRelease), release, md, scope);
    link_entities(artifact, pred(kPartOfRelease), release, md, scope);
  }
  return {{"handoff_ref", handoff}, {"artifact_ref", artifact}};
}

// Writes the run first, then tasks, artifacts, votes, the merge and the verification. The order
// matters: artifacts look up task references and votes look up artifact references collected by
// the earlier loops. Entries without an id are skipped.
Refs FactGraphService::record_swarm_run_provenance(const SwarmRun& s, const WriteScope& scope) {
  Json md = map_copy(s.metadata);
  md["swarm_mode"] = s.mode;
  md["swarm_status"] = s.status;
  md["swarm_objective_head"] = cut(s.objective, 300);
  // Counts the entries as given, including those the loops below skip for lack of an id, and
  // stores the number as text.
  md["swarm_task_count"] = std::to_string(s.tasks.size());
  md["swarm_artifact_count"] = std::to_string(s.artifacts.size());

  const std::string run_id = s.run_id;
  const std::string run = upsert_entity(
      type_text(kDeliverySession), run_id,
      {"Swarm " + text_form(s.mode) + ":" + run_id, cut(s.objective, 500), field_text(s.status), {}}, md, scope);

  // Keyed by the id as the task states it, without the run prefix, because an artifact's task_id
  // is looked up in that same form.
  std::unordered_map<std::string, std::string> task_ref_by_id;
  for (const auto& task : s.tasks) {
    const std::string raw = text_or(task, "task_id", "");
    if (raw.empty()) continue;
    const std::string prefix = run_id + ":";
    // rfind at position 0 tests for a leading prefix. In run "r1" both "t1" and "r1:t1" become
    // "r1:t1", so the prefix is not doubled and equal task ids of different runs stay apart.
    const std::string task_id = raw.rfind(prefix, 0) == 0 ? raw : prefix + raw;
    Json task_md = md;
    task_md["swarm_task_id"] = raw;
    task_md["swarm_role_id"] = text_or(task, "role_id", "");
    task_md["swarm_task_json"] = record_json(task, true);
    const std::string task_ref =
        upsert_entity(type_text(kTask), task_id,
                      {text_or(task, "title", raw), cut(text_or(task, "instructions", ""), 500),
                       text_or(task, "status", "completed"), {}},
                      task_md, scope);
    task_ref_by_id[raw] = task_ref;
    link_entities(run, pred(kRelatesTo), task_ref, md, scope);
  }

  std::unordered_map<std::string, std::string> artifact_refs;
  for (const auto& item : s.artifacts) {
    const std::string artifact_id = text_or(item, "artifact_id", "");
    if (artifact_id.empty()) continue;
    const std::string role = text_or(item, "role_id", "");
    const std::string task_key = text_or(item, "task_id", "");
    Json artifact_md = md;
    artifact_md["artifact_type"] = "swarm_artifact";
    artifact_md["swarm_artifact_id"] = artifact_id;
    artifact_md["swarm_task_id"] = task_key;
    artifact_md["swarm_role_id"] = role;
    artifact_md["swarm_artifact_json"] = record_json(item, true);
    // The artifact id is used as it stands, without the run prefix that tasks and votes get.
    // Trimming the name removes the trailing space when there is no role.
    const std::string artifact =
        upsert_entity(type_text(kArtifact), artifact_id,
                      {vt::text::strip("Swarm artifact " + role), cut(text_or(item, "summary", ""), 500),
                       text_or(item, "status", "completed"), {}},
                      artifact_md, scope);
    artifact_refs[artifact_id] = artifact;
    // An artifact whose task is unknown gets no task link but is still tied to the run below.
    if (auto it = task_ref_by_id.find(task_key); it != task_ref_by_id.end())
      link_entities(it->second, pred(kProducesArtifact), artifact, md, scope);
    link_entities(run, pred(kProducesArtifact), artifact, md, scope);
  }

  for (const auto& vote : s.votes) {
    const std::string vote_id = text_or(vote, "vote_id", "");
    if (vote_id.empty()) continue;
    const std::string decision = text_or(vote, "decision", "");
    Json vote_md = md;
    vote_md["artifact_type"] = "swarm_vote";
    vote_md["swarm_vote_json"] = record_json(vote, true);
    vote_md["reviewer_role_id"] = text_or(vote, "reviewer_role_id", "");
    // The rationale falls back to the decision for the description, and a vote without a decision
    // has the status "recorded".
    const std::string vote_ref =
        upsert_entity(type_text(kArtifact), run_id + ":" + vote_id,
                      {"Swarm vote " + vote_id, cut(text_or(vote, "rationale", decision), 500),
                       decision.empty() ? std::string("recorded") : decision, {}},
                      vote_md, scope);
    // Artifacts with an empty id were skipped above, so a vote that names none finds nothing here
    // and is linked to the run alone.
    if (auto it = artifact_refs.find(text_or(vote, "artifact_id", "")); it != artifact_refs.end())
      link_entities(vote_ref, pred(kRelatesTo), it->second, md, scope);
    link_entities(run, pred(kRelatesTo), vote_ref, md, scope);
  }

  // A missing or empty output becomes an empty object, so the merge entity is written for each
  // run, with the status "merged" by default. An output that is not an object gets that default
  // too and is stored whole in the JSON.
  const Json merged = truthy(s.merged_output) ? s.merged_output : Json::object();
  const std::string merge_status = text_or(merged, "status", "merged");
  Json merge_md = md;
  merge_md["artifact_type"] = "swarm_merge";
  merge_md["swarm_merge_json"] = record_json(merged, true);
  const std::string merge = upsert_entity(type_text(kArtifact), run_id + ":merge",
                                          {"Swarm merge " + run_id, merge_status, merge_status, {}}, merge_md, scope);
  link_entities(run, pred(kProducesArtifact), merge, md, scope);

  const Json verification = truthy(s.verification) ? s.verification : Json::object();
  // When no status is given, the description stays empty and upsert_entity writes no fact for it,
  // while the status attribute says "unknown".
  const std::string verification_status = text_or(verification, "status", "");
  Json verification_md = md;
  verification_md["swarm_verification_json"] = record_json(verification, true);
  const std::string verified = upsert_entity(
      type_text(kVerificationRun), run_id + ":verification",
      {"Swarm verification " + run_id, cut(verification_status, 500),
       verification_status.empty() ? std::string("unknown") : verification_status, {}},
      verification_md, scope);
  // The verification applies to the run and to its merged output, so both link to it. Tasks,
  // artifacts and votes reach it only through the run.
  link_entities(run, pred(kVerifiedBy), verified, md, scope);
  link_entities(merge, pred(kVerifiedBy), verified, md, scope);
  return {{"swarm_run_ref", run}, {"merge_ref", merge}, {"verification_ref", verified}};
}

}  // namespace vt::kgraph
