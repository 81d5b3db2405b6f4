/*
 * Keeps records per org and project in process memory and runs the authorised operations on them:
 * writing, lookup, text search, cleanup and the import of legacy maps. A service call first tests
 * the caller's Authorization, then asks the store, and rows from a listing are checked again
 * before they are returned or removed. The in-memory store guards its slots, index and owner map
 * with one mutex, and a change to one must be matched in the others. The service holds no lock
 * across a listing and the removals that follow, so it counts a removal only when the store
 * confirms it.
 */
#include "core/memory/workspace_recall.hpp"

#include <chrono>
#include <unordered_set>

#include "vt/log.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::memory {
namespace {

// A function-local static is built on first use, and C++ makes that initialisation thread-safe.
const vt::log::Logger& logger() {
  static const vt::log::Logger log{std::string(kWorkspaceRecallLogger)};
  return log;
}

// An absent project becomes JSON null as a log argument; opt_str gives "None" for exception texts
// instead.
json::Value opt_json(const OptText& text) { return text ? json::Value(*text) : json::Value(); }
std::string opt_str(const OptText& text) { return text ? *text : std::string("None"); }

bool is_ascii(std::string_view text) {
  // The bytes must be read as unsigned: where plain char is signed, a byte of 0x80 or more would
  // be negative and pass as ASCII.
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// Whether content.lower() holds the (already lower-cased) query. ASCII text
// is folded into a reused buffer: a scan of the whole project allocates
// nothing per record.
bool contains_lowered(const std::string& content, const std::string& lowered_query) {
  if (lowered_query.empty()) return true;
  // This has to precede the length test, since Unicode lower-casing can change the byte length:
  // "İ" takes 2 bytes in UTF-8, its lower-case form 3.
  if (!is_ascii(content)) return lower_text(content).find(lowered_query) != std::string::npos;
  // ASCII folding keeps the length, so shorter content cannot hold the query.
  if (content.size() < lowered_query.size()) return false;
  // One buffer per thread needs no lock, and assign reuses the capacity it already has.
  thread_local std::string folded;
  folded.assign(content);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return folded.find(lowered_query) != std::string::npos;
}

// Python type names for the JSON forms a legacy item can take.
std::string python_type_name(const json::Value& v) {
  if (v.is_null()) return "NoneType";
  if (v.is_boolean()) return "bool";
  // Floats are tested before the general number test, which would otherwise report them as "int".
  if (v.is_number_float()) return "float";
  if (v.is_number() || json::is_bigint(v)) return "int";
  if (v.is_string()) return "str";
  if (v.is_array()) return "list";
  return "dict";
}

// A missing key and an explicit null look the same to the caller. The map must be an object.
json::Value member_or_null(const json::Value& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? json::Value() : *it;
}

}  // namespace

// --- time -------------------------------------------------------------------

Timestamp Timestamp::now_utc() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // An offset of 0 makes the value aware, so it can be compared with other aware times only.
  return Timestamp{us.count(), 0};
}

bool Timestamp::operator==(const Timestamp& other) const {
  // Offsets themselves are not compared: 12:00 at +02:00 equals 10:00 at UTC, as both hold the
  // same UTC micros.
  return aware() == other.aware() && micros == other.micros;
}

bool earlier(const Timestamp& a, const Timestamp& b) {
  // A wall-clock count and a UTC count share no common zero, so ordering them would give a
  // meaningless answer.
  if (a.aware() != b.aware()) throw TypeError("can't compare offset-naive and offset-aware datetimes");
  return a.micros < b.micros;
}

// --- authorisation ------------------------------------------------------------

bool Authorization::may_access(std::string_view org, const OptText& project_id) const {
  if (org != org_id && !global_admin) return false;
  // Within the caller's own org the org-wide scope needs no project grant. That is why discover
  // has a separate check.
  if (!project_id) return true;
  if (global_admin) return true;
  // With grants {"p1"}, "p1" passes and "p2" does not. An empty string is a present project id and
  // needs its own grant.
  return granted_project_ids.count(*project_id) > 0;
}

// --- stores -------------------------------------------------------------------

WorkspaceRecallStore::~WorkspaceRecallStore() = default;

std::string id_conflict_message(std::string_view record_id) {
  std::string out = "record ";
  out.append(record_id).append(" already belongs to another project");
  return out;
}

RecordPtr InMemoryWorkspaceRecallStore::get(const std::string& org_id, const OptText& project_id,
                                            const std::string& record_id) {
  std::lock_guard lock(mu_);
  // The index holds live records only, because remove erases the entry, so the slot found here has
  // a non-null record.
  auto it = index_.find(Key{org_id, project_id, record_id});
  return it == index_.end() ? nullptr : slots_[it->second].record;
}

void InMemoryWorkspaceRecallStore::put(const std::string& org_id, const OptText& project_id, RecordPtr record) {
  if (!record) throw TypeError("record must be a WorkspaceRecallRecord");
  // An absent project and an empty string are different scopes here.
  if (record->org_id != org_id || record->project_id != project_id) throw ValueError(std::string(kScopeMismatchMessage));
  std::lock_guard lock(mu_);
  // A record id is unique across an org, not just a project: R1 stored in project A blocks R1 in
  // project B and at org level, but not in another org.
  auto owner = owners_.find({org_id, record->record_id});
  if (owner != owners_.end() && owner->second != project_id)
    throw MemoryAuthorizationError(id_conflict_message(record->record_id));
  // Built while the record pointer is still valid; both paths below move it away.
  Key key{org_id, project_id, record->record_id};
  auto it = index_.find(key);
  if (it != index_.end()) {
    slots_[it->second].record = std::move(record);  // keeps its place
    return;
  }
  // The current size is the position the push_back below will fill, so this must run before it.
  // The key is copied here and moved only there.
  index_.emplace(key, slots_.size());
  owners_.emplace(std::pair{org_id, record->record_id}, project_id);
  slots_.push_back(Slot{std::move(key), std::move(record)});
}

bool InMemoryWorkspaceRecallStore::remove(const std::string& org_id, const OptText& project_id,
                                          const std::string& record_id) {
  std::lock_guard lock(mu_);
  auto it = index_.find(Key{org_id, project_id, record_id});
  if (it == index_.end()) return false;
  // The slot stays behind empty. Erasing it would shift every later slot and leave the positions
  // in the index wrong.
  slots_[it->second].record.reset();
  index_.erase(it);
  // Frees the id, so another project of the org may store it afterwards.
  owners_.erase({org_id, record_id});
  // Clean-up waits until more than 64 slots, and more than half of them all, are empty: 65 empty
  // of 129 triggers it (130 > 129), 65 of 130 does not. This spreads the cost of the rebuild over
  // many removals.
  if (++removed_ > 64 && removed_ * 2 > slots_.size()) drop_removed_slots();
  return true;
}

// Runs with mu_ already held by remove; locking the non-recursive mutex again here would be an
// error.
void InMemoryWorkspaceRecallStore::drop_removed_slots() {
  std::vector<Slot> kept;
  kept.reserve(slots_.size() - removed_);
  for (auto& slot : slots_)
    if (slot.record) {
      // The size before the push is the record's new position, and the key must be read before the
      // slot is moved. With slots A, empty, C, the entry for C goes from 2 to 1.
      index_[slot.key] = kept.size();
      kept.push_back(std::move(slot));
    }
  slots_ = std::move(kept);
  removed_ = 0;
}

std::vector<RecordPtr> InMemoryWorkspaceRecallStore::list_all(const std::string& org_id, const OptText& project_id) {
  std::lock_guard lock(mu_);
  std::vector<RecordPtr> out;
  for (const auto& slot : slots_) {
    if (!slot.record || std::get<0>(slot.key) != org_id) continue;
    // An absent project skips this filter and gives the whole org, whereas get, put and remove
    // take it as the org level alone.
    if (project_id && std::get<1>(slot.key) != project_id) continue;
    out.push_back(slot.record);
  }
  return out;
}

void InMemoryWorkspaceRecallStore::add_quarantine(const std::string& org_id, const OptText& project_id,
                                                  const json::Value& raw) {
  std::lock_guard lock(mu_);
  quarantine_.push_back(Filed{org_id, project_id, raw});
}

std::int64_t InMemoryWorkspaceRecallStore::quarantine_count(const std::string& org_id, const OptText& project_id) {
  std::lock_guard lock(mu_);
  std::int64_t n = 0;
  // The project must match exactly, so an absent one counts only what was filed without a project,
  // not the org's total.
  for (const auto& f : quarantine_)
    if (f.org_id == org_id && f.project_id == project_id) ++n;
  return n;
}

// --- service ------------------------------------------------------------------

WorkspaceRecallService::WorkspaceRecallService(std::shared_ptr<WorkspaceRecallStore> store, DenialHook on_denied)
    : store_(std::move(store)), metrics_(std::make_shared<MemoryMetrics>()), on_denied_(std::move(on_denied)) {
  // Tests the member because the parameter has been moved from by now.
  if (!store_) throw TypeError("store must be a WorkspaceRecallStore");
}

void WorkspaceRecallService::authorize(const Authorization& auth, const std::string& org_id,
                                       const OptText& project_id, std::string_view operation) {
  if (auth.may_access(org_id, project_id)) return;
  refuse(auth, org_id, project_id, operation, "not authorized");
}

void WorkspaceRecallService::refuse(const Authorization& auth, const std::string& org_id, const OptText& project_id,
                                    std::string_view operation, std::string reason) {
  // Counting and logging come before the hook, so they stand even if the hook throws.
  metrics_->denied.fetch_add(1);
  logger().warning("workspace-recall access denied: org=%s project=%s", org_id, opt_json(project_id));
  if (on_denied_) on_denied_(AccessDenial{auth.org_id, std::string(operation), org_id, project_id, std::move(reason)});
  throw MemoryAuthorizationError("not authorized for org=" + org_id + " project=" + opt_str(project_id));
}

std::vector<RecordPtr> WorkspaceRecallService::checked_listing(const Authorization& auth, const OptText& project_id,
                                                               std::string_view operation) {
  std::vector<RecordPtr> listed = store_->list_all(auth.org_id, project_id);
  // Even a global administrator's listing never holds another tenant's row.
  for (const auto& rec : listed) {
    // Tested before the row is dereferenced, as a host's store may hand back null entries.
    if (!rec) throw TypeError("list_all must give WorkspaceRecallRecords");
    // Compares tenants directly; may_access would let a global administrator through. One foreign
    // row refuses the whole listing.
    if (rec->org_id != auth.org_id) refuse(auth, rec->org_id, rec->project_id, operation, "record of another tenant");
  }
  return listed;
}

bool WorkspaceRecallService::remove_listed(const Authorization& auth, const OptText& project_id,
                                           const WorkspaceRecallRecord& rec) {
  // An org-wide listing spans every project: each record goes under its own.
  return store_->remove(auth.org_id, project_id ? project_id : rec.project_id, rec.record_id);
}

RecordPtr WorkspaceRecallService::write(const Authorization& auth, const RecordPtr& record) {
  if (!record) throw TypeError("record must be a WorkspaceRecallRecord");
  authorize(auth, record->org_id, record->project_id, "write");
  // An administrator may reach another org, but a record is only ever stored
  // under the context's own tenant: refuse here, whatever the store would do.
  if (record->org_id != auth.org_id) {
    // Only a global administrator gets here, since authorize has already thrown for anyone else
    // naming a foreign org. The error text is the one the in-memory store uses for a scope
    // mismatch.
    if (on_denied_)
      on_denied_(AccessDenial{auth.org_id, "write", record->org_id, record->project_id, "record of another tenant"});
    throw ValueError(std::string(kScopeMismatchMessage));
  }
  if (!record->metadata.is_object()) throw TypeError("record metadata must be a mapping");
  json::Value stamped = record->metadata;
  // Overwrites any "project_id" the caller put there. Records with an absent or empty project get
  // no stamp.
  if (record->project_id && !record->project_id->empty()) stamped["project_id"] = *record->project_id;
  // Changes the caller's own record, and does so before put, so the stamp remains even when the
  // store refuses the record.
  record->metadata = std::move(stamped);
  store_->put(auth.org_id, record->project_id, record);
  return record;
}

RecordPtr WorkspaceRecallService::retrieve(const Authorization& auth, const OptText& project_id,
                                           const std::string& record_id) {
  authorize(auth, auth.org_id, project_id, "retrieve");
  RecordPtr found = store_->get(auth.org_id, project_id, record_id);
  // A missing record is an ordinary null result, not a refusal.
  if (!found) return nullptr;
  // A store that hands back a record from outside the context's reach is refused too.
  authorize(auth, found->org_id, found->project_id, "retrieve");
  return found;
}

std::vector<RecordPtr> WorkspaceRecallService::search(const Authorization& auth, const OptText& project_id,
                                                      std::string_view query) {
  authorize(auth, auth.org_id, project_id, "search");
  // Lowered once for the whole scan; contains_lowered expects it that way. An empty query matches
  // every record.
  const std::string q = lower_text(query);
  std::vector<RecordPtr> out;
  // The range-for keeps the returned vector alive, so its pointers can be moved out instead of
  // copied.
  for (auto& rec : checked_listing(auth, project_id, "search"))
    if (contains_lowered(rec->content, q)) out.push_back(std::move(rec));
  return out;
}

std::vector<RecordPtr> WorkspaceRecallService::discover(const Authorization& auth, std::string_view query) {
  // authorize would not do here: an absent project passes for any caller of the org, with or
  // without the discovery grant.
  if (!auth.discovery_grant && !auth.global_admin) {
    metrics_->denied.fetch_add(1);
    if (on_denied_)
      on_denied_(AccessDenial{auth.org_id, "discover", auth.org_id, std::nullopt, "discovery grant required"});
    throw MemoryAuthorizationError("cross-project discovery requires a separately authorized grant");
  }
  const std::string q = lower_text(query);
  std::vector<RecordPtr> out;
  // The absent project makes the store list all projects of the caller's org.
  for (auto& rec : checked_listing(auth, std::nullopt, "discover"))
    if (contains_lowered(rec->content, q)) out.push_back(std::move(rec));
  return out;
}

std::int64_t WorkspaceRecallService::quarantined_count(const Authorization& auth, const OptText& project_id) {
  authorize(auth, auth.org_id, project_id, "quarantined_count");
  return store_->quarantine_count(auth.org_id, project_id);
}

std::int64_t WorkspaceRecallService::compact(const Authorization& auth, const OptText& project_id) {
  authorize(auth, auth.org_id, project_id, "compact");
  // The listing holds every record for the whole pass, so views into their contents stay valid.
  const std::vector<RecordPtr> listed = checked_listing(auth, project_id, "compact");
  std::unordered_set<std::string_view> seen;
  seen.reserve(listed.size());
  std::int64_t removed = 0;
  for (const auto& rec : listed) {
    // Skipped before the content is noted, so a held record does not make others duplicates. A
    // held "x" followed by a free "x" leaves both; two free ones lose the second.
    if (rec->legal_hold) continue;
    // The insert runs first and fails only for content already seen, so the earliest free copy
    // survives. Without a project the org is one set: the same text in p1 and later in p2 loses
    // the p2 record.
    if (!seen.insert(rec->content).second && remove_listed(auth, project_id, *rec)) ++removed;
  }
  metrics_->compacted.fetch_add(removed);
  return removed;
}

std::int64_t WorkspaceRecallService::expire(const Authorization& auth, const OptText& project_id,
                                            std::optional<Timestamp> now) {
  authorize(auth, auth.org_id, project_id, "expire");
  // Read once, so every record is measured against the same moment.
  const Timestamp reference = now ? *now : Timestamp::now_utc();
  std::int64_t expired = 0;
  for (const auto& rec : checked_listing(auth, project_id, "expire")) {
    // A record without retain_until never expires.
    if (rec->legal_hold || !rec->retain_until) continue;
    // A retain_until equal to the reference is kept. Mixing naive and aware times throws from here
    // and ends the pass.
    if (earlier(*rec->retain_until, reference) && remove_listed(auth, project_id, *rec)) ++expired;
  }
  metrics_->expired.fetch_add(expired);
  return expired;
}

DeleteResult WorkspaceRecallService::delete_project(const Authorization& auth, const OptText& project_id) {
  authorize(auth, auth.org_id, project_id, "delete_project");
  std::vector<RecordPtr> listed = checked_listing(auth, project_id, "delete_project");
  std::int64_t held = 0;
  // Holds are counted over the full listing before the first removal, so a refusal leaves every
  // record in place.
  for (const auto& rec : listed)
    if (rec->legal_hold) ++held;
  if (held > 0)
    throw MemoryAuthorizationError("cannot delete project " + opt_str(project_id) + ": " + std::to_string(held) +
                                   " record(s) under legal hold");
  std::int64_t n = 0;
  for (const auto& rec : listed)
    if (remove_listed(auth, project_id, *rec)) ++n;
  metrics_->deleted.fetch_add(n);
  return DeleteResult{project_id, n};
}

MigrationTotals WorkspaceRecallService::migrate_legacy(const Authorization& auth, const OptText& project_id,
                                                       const std::vector<json::Value>& legacy_records) {
  authorize(auth, auth.org_id, project_id, "migrate_legacy");
  for (const auto& legacy : legacy_records) {
    // The message copies what Python says when .get is called on such a value. Items before it in
    // the list have already been handled and stay so.
    if (!legacy.is_object())
      throw AttributeError("'" + python_type_name(legacy) + "' object has no attribute 'get'");
    const json::Value rid = member_or_null(legacy, "record_id");
    const json::Value project = member_or_null(legacy, "project_id");
    const json::Value org = member_or_null(legacy, "org_id");
    // Truthiness follows Python, so a missing, null, empty or zero field sends the item to
    // quarantine.
    bool attributable = truthy(rid) && truthy(org) && truthy(project);
    // Exact equality: a number never equals its text form, and nothing is re-attributed.
    if (attributable)
      attributable = org.is_string() && org.get_ref<const std::string&>() == auth.org_id && project_id &&
                     project.is_string() && project.get_ref<const std::string&>() == *project_id;
    // For org "acme" and project "p1", an item naming exactly those migrates; one whose project is
    // the number 1 would not match a project "1". Without a target project everything is
    // quarantined.
    if (!attributable) {
      store_->add_quarantine(auth.org_id, project_id, legacy);
      metrics_->quarantined.fetch_add(1);
      continue;
    }
    // The id may be any truthy value and is stored as text, so 7 becomes "7".
    const std::string id = text_form(rid);
    // Lets a batch be run again: without this check put would replace the current record with the
    // legacy content. Neither counter moves.
    if (store_->get(auth.org_id, project_id, id)) continue;  // already migrated
    // Only id, scope and content are filled in; the other fields keep their defaults, so
    // created_at is the time of migration.
    auto rec = std::make_shared<WorkspaceRecallRecord>();
    rec->record_id = id;
    rec->org_id = auth.org_id;
    rec->project_id = project_id;
    auto content = legacy.find("content");
    // A missing content gives an empty string, but an explicit null goes through text_form and
    // becomes "None".
    rec->content = content == legacy.end() ? std::string() : text_form(*content);
    // The store contract refuses an id held by another project of the org, and that error ends the
    // batch here.
    store_->put(auth.org_id, project_id, rec);
    metrics_->migrated.fetch_add(1);
  }
  return MigrationTotals{metrics_->migrated.load(), metrics_->quarantined.load()};
}

// --- text helpers ---------------------------------------------------------------

std::string lower_text(std::string_view text) {
  // The ASCII folding below must agree with the one in contains_lowered, as queries lowered here
  // are searched for in content folded there.
  if (!is_ascii(text)) return vt::text::lower(text);
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string text_form(const json::Value& v) { return vt::py::str(v); }

bool truthy(const json::Value& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (json::is_bigint(v)) return true;  // beyond 64 bits: never zero
  // NaN differs from 0.0 and so counts as true, as in Python; -0.0 counts as false.
  if (v.is_number_float()) return v.get<double>() != 0.0;
  // Read as unsigned so that values above the signed 64-bit range keep their value.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();  // list or dict
}

}  // namespace vt::memory
