/*
 * Stores records and quarantined raw values in SQLite, one database per org, behind a bounded
 * cache of open databases. A call asks tenant() for the org's handle, then takes that handle's own
 * mutex before it runs a statement, so calls on different orgs do not wait for each other's
 * queries. The cache itself is guarded by mu_, which is released before tenant() returns. Reads
 * and deletes get null for an org that has no file and answer with an empty result, while put and
 * add_quarantine create the file.
 */
#include "core/memory/workspace_recall_sqlite.hpp"

#include <system_error>

#include "taskloom/store/paths.hpp"
#include "taskloom/store/sqlite_db.hpp"
#include "vt/fileio.hpp"

namespace vt::memory {
namespace {

namespace st = vt::taskloom::store;

// IF NOT EXISTS lets this run at each open, but it leaves an existing table as it is: a column
// added here would not reach files already on disk. The project is a NOT NULL text plus a flag
// because SQLite treats NULLs in a UNIQUE key as distinct, so a null project would let duplicates
// in and the upsert in put would not find its conflict.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS records(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  has_project INTEGER NOT NULL,
  project_id TEXT NOT NULL,
  record_id TEXT NOT NULL,
  content TEXT NOT NULL,
  metadata TEXT NOT NULL,
  created_us INTEGER NOT NULL,
  created_offset_us INTEGER,
  has_retain INTEGER NOT NULL,
  retain_us INTEGER,
  retain_offset_us INTEGER,
  legal_hold INTEGER NOT NULL,
  UNIQUE(has_project, project_id, record_id));
CREATE INDEX IF NOT EXISTS records_by_id ON records(record_id);
CREATE TABLE IF NOT EXISTS quarantine(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  has_project INTEGER NOT NULL,
  project_id TEXT NOT NULL,
  raw TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS quarantine_by_project ON quarantine(has_project, project_id);
)sql";

// read_record reads these by position, 0 to 10, so both must change together. The order differs
// from the INSERT in put, where has_project comes before project_id.
constexpr std::string_view kColumns =
    "project_id, has_project, record_id, content, metadata, created_us, created_offset_us, has_retain, retain_us, "
    "retain_offset_us, legal_hold";

// The project as two columns: an empty project id is a project, not the org level.
void bind_project(st::Statement& s, int first, const OptText& project_id) {
  // Fills two neighbouring parameters, so the caller's next free one is first + 2. No project
  // binds (0, ""), the empty project id binds (1, ""), and project "a" binds (1, "a").
  s.bind(first, static_cast<std::int64_t>(project_id ? 1 : 0));
  s.bind(first + 1, project_id ? std::string_view(*project_id) : std::string_view(""));
}

void bind_offset(st::Statement& s, int index, const std::optional<std::int64_t>& offset) {
  if (offset)
    s.bind(index, *offset);
  else
    s.bind_null(index);
}

// The null test keeps a missing offset distinct from a stored offset of 0; bind_offset writes the
// same distinction.
std::optional<std::int64_t> read_offset(const st::Statement& s, int column) {
  if (s.is_null(column)) return std::nullopt;
  return s.integer(column);
}

// The org id is not a column, since the file belongs to one org, so the caller hands it in. Each
// call builds a new record and parses its metadata again.
RecordPtr read_record(const st::Statement& s, const std::string& org_id) {
  auto rec = std::make_shared<WorkspaceRecallRecord>();
  rec->org_id = org_id;
  // Without the flag test, an org-level row would come back as a record of the project "".
  if (s.integer(1)) rec->project_id = s.text(0);
  rec->record_id = s.text(2);
  rec->content = s.text(3);
  rec->metadata = json::loads(s.text(4));
  rec->created_at = Timestamp{s.integer(5), read_offset(s, 6)};
  if (s.integer(7)) rec->retain_until = Timestamp{s.integer(8), read_offset(s, 9)};
  rec->legal_hold = s.integer(10) != 0;
  return rec;
}

std::string select_sql(std::string_view where) {
  std::string sql = "SELECT ";
  sql.append(kColumns).append(" FROM records ").append(where);
  return sql;
}

}  // namespace

// The schema runs in the constructor, so a Tenant that exists has its tables. If opening or the
// schema throws, tenant() has not yet touched its cache.
struct SqliteWorkspaceRecallStore::Tenant {
  explicit Tenant(const std::filesystem::path& path) : db(path) { db.exec(kSchema); }
  std::mutex mu;  // one connection, one user at a time
  st::Database db;
};

// A limit of 0 becomes 1, because tenant() evicts as soon as the size reaches the limit and would
// otherwise take the back of an empty list.
SqliteWorkspaceRecallStore::SqliteWorkspaceRecallStore(std::filesystem::path base_dir, std::size_t max_open_tenants)
    : base_(std::move(base_dir)), max_open_(max_open_tenants == 0 ? 1 : max_open_tenants) {
  std::error_code ec;
  std::filesystem::create_directories(base_, ec);
  if (ec) throw OSError("cannot create project memory directory " + base_.string() + ": " + ec.message());
}

SqliteWorkspaceRecallStore::~SqliteWorkspaceRecallStore() = default;

std::filesystem::path SqliteWorkspaceRecallStore::path_for(const std::string& org_id) const {
  st::check_directory_name(org_id, "org_id");
  return base_ / vt::fileio::fitted_name(org_id, org_id) / kRecallDbName;
}

// Lookup, opening and eviction happen under one lock, so two threads asking for the same org
// cannot both open it for the cache. tenants_ and recent_ hold the same org ids and must change
// together. The returned pointer shares ownership, so a later eviction does not close the database
// under its user.
std::shared_ptr<SqliteWorkspaceRecallStore::Tenant> SqliteWorkspaceRecallStore::tenant(const std::string& org_id,
                                                                                        bool create) {
  auto path = path_for(org_id);
  std::shared_ptr<Tenant> closing;  // closed after the lock is released
  std::lock_guard lock(mu_);
  auto it = tenants_.find(org_id);
  if (it != tenants_.end()) {
    // splice moves the list node without invalidating iterators, so the one stored in the map
    // entry stays correct.
    recent_.splice(recent_.begin(), recent_, it->second.recent);
    return it->second.tenant;
  }
  // Reads of a tenant that never stored anything create nothing.
  if (!create && !std::filesystem::exists(path)) return nullptr;
  // Opened before anything is evicted: a failed open leaves the cache unchanged.
  auto opened = std::make_shared<Tenant>(path);
  // With a limit of 64 and 64 tenants open, a new org drops the one at the back of recent_ and the
  // count stays at 64.
  if (tenants_.size() >= max_open_) {
    auto oldest = tenants_.find(recent_.back());
    closing = std::move(oldest->second.tenant);
    tenants_.erase(oldest);
    recent_.pop_back();
  }
  recent_.push_front(org_id);
  tenants_.emplace(org_id, Open{opened, recent_.begin()});
  return opened;
}

// An absent project matches org-level rows only; it does not search through the projects.
RecordPtr SqliteWorkspaceRecallStore::get(const std::string& org_id, const OptText& project_id,
                                          const std::string& record_id) {
  auto t = tenant(org_id, false);
  if (!t) return nullptr;
  std::lock_guard lock(t->mu);
  auto s = t->db.prepare(select_sql("WHERE has_project = ?1 AND project_id = ?2 AND record_id = ?3"));
  bind_project(s, 1, project_id);
  s.bind(3, record_id);
  return s.step() ? read_record(s, org_id) : nullptr;
}

void SqliteWorkspaceRecallStore::put(const std::string& org_id, const OptText& project_id, RecordPtr record) {
  if (!record) throw TypeError("record must be a WorkspaceRecallRecord");
  if (record->org_id != org_id || record->project_id != project_id) throw ValueError(std::string(kScopeMismatchMessage));
  // Serialised before the tenant is opened, so metadata that cannot be dumped neither creates a
  // file nor holds a lock.
  const std::string metadata = json::dumps(record->metadata);
  auto held = tenant(org_id, true);
  Tenant& t = *held;
  std::lock_guard lock(t.mu);
  t.db.transaction([&] {
    // A record id belongs to one project within an org. If "r1" is stored under project "a",
    // putting it under "b" or at org level throws before the insert is prepared, while putting it
    // under "a" again replaces its fields.
    auto owner = t.db.prepare(
        "SELECT 1 FROM records WHERE record_id = ?1 AND NOT (has_project = ?2 AND project_id = ?3) LIMIT 1");
    owner.bind(1, record->record_id);
    bind_project(owner, 2, project_id);
    if (owner.step()) throw MemoryAuthorizationError(id_conflict_message(record->record_id));
    // The update leaves seq alone, so a replaced record keeps its original place in list_all.
    auto s = t.db.prepare(
        "INSERT INTO records(has_project, project_id, record_id, content, metadata, created_us, created_offset_us, "
        "has_retain, retain_us, retain_offset_us, legal_hold) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
        "ON CONFLICT(has_project, project_id, record_id) DO UPDATE SET content = excluded.content, "
        "metadata = excluded.metadata, created_us = excluded.created_us, "
        "created_offset_us = excluded.created_offset_us, has_retain = excluded.has_retain, "
        "retain_us = excluded.retain_us, retain_offset_us = excluded.retain_offset_us, "
        "legal_hold = excluded.legal_hold");
    bind_project(s, 1, project_id);
    s.bind(3, record->record_id);
    s.bind(4, record->content);
    s.bind(5, metadata);
    s.bind(6, record->created_at.micros);
    bind_offset(s, 7, record->created_at.offset_us);
    s.bind(8, static_cast<std::int64_t>(record->retain_until ? 1 : 0));
    if (record->retain_until) {
      s.bind(9, record->retain_until->micros);
      bind_offset(s, 10, record->retain_until->offset_us);
    } else {
      // Explicit nulls matter on an update: they clear the retention time of the earlier version.
      s.bind_null(9);
      s.bind_null(10);
    }
    s.bind(11, static_cast<std::int64_t>(record->legal_hold ? 1 : 0));
    s.run();
  });
}

bool SqliteWorkspaceRecallStore::remove(const std::string& org_id, const OptText& project_id,
                                        const std::string& record_id) {
  auto t = tenant(org_id, false);
  if (!t) return false;
  std::lock_guard lock(t->mu);
  auto s = t->db.prepare("DELETE FROM records WHERE has_project = ?1 AND project_id = ?2 AND record_id = ?3");
  bind_project(s, 1, project_id);
  s.bind(3, record_id);
  s.run();
  // The count belongs to the connection's last change, so it is read while the tenant's lock is
  // still held.
  return t->db.changes() > 0;
}

// Here an absent project means every record of the org, those in projects included, unlike get and
// remove. The order is that of first insertion.
std::vector<RecordPtr> SqliteWorkspaceRecallStore::list_all(const std::string& org_id, const OptText& project_id) {
  std::vector<RecordPtr> out;
  auto t = tenant(org_id, false);
  if (!t) return out;
  std::lock_guard lock(t->mu);
  auto s = t->db.prepare(project_id ? select_sql("WHERE has_project = 1 AND project_id = ?1 ORDER BY seq")
                                   : select_sql("ORDER BY seq"));
  if (project_id) s.bind(1, *project_id);
  while (s.step()) out.push_back(read_record(s, org_id));
  return out;
}

// The table has no unique key, so adding the same value twice leaves two rows and counts as two.
void SqliteWorkspaceRecallStore::add_quarantine(const std::string& org_id, const OptText& project_id,
                                                const json::Value& raw) {
  const std::string text = json::dumps(raw);
  auto held = tenant(org_id, true);
  Tenant& t = *held;
  std::lock_guard lock(t.mu);
  auto s = t.db.prepare("INSERT INTO quarantine(has_project, project_id, raw) VALUES(?1, ?2, ?3)");
  bind_project(s, 1, project_id);
  s.bind(3, text);
  s.run();
}

// An absent project counts org-level rows only, not the whole org as list_all would.
std::int64_t SqliteWorkspaceRecallStore::quarantine_count(const std::string& org_id, const OptText& project_id) {
  auto t = tenant(org_id, false);
  if (!t) return 0;
  std::lock_guard lock(t->mu);
  auto s = t->db.prepare("SELECT COUNT(*) FROM quarantine WHERE has_project = ?1 AND project_id = ?2");
  bind_project(s, 1, project_id);
  return s.step() ? s.integer(0) : 0;
}

}  // namespace vt::memory
