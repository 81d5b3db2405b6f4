/*
 * Keeps run checkpoints and namespaced memory values as JSON text in SQLite tables. Each store
 * owns one connection and one mutex, and every operation after construction holds that mutex from
 * preparing its statement to reading the result. Checkpoint saves replace the earlier row of the
 * same run and take the next number of a counter, which listing and pruning use as their order of
 * recency. The owner of a checkpoint is copied from its metadata into columns, so the other
 * operations can be narrowed to one owner in SQL.
 */
#include "taskloom/agents/deep_agent_store.hpp"

#include "vt/clock.hpp"
#include "vt/pyrepr.hpp"

namespace vt::taskloom::deep_agent {

namespace {

// Called from the constructors' initialisers, so a bad path is refused before the database is
// opened. With the error_code overload, a path that does not exist or cannot be examined counts as
// "not a directory" and goes on to SQLite.
std::filesystem::path checked(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.empty()) throw vt::ValueError("a database file path is required");
  if (std::filesystem::is_directory(path, ec)) throw vt::OSError("Database path " + path.string() + " is a directory");
  return path;
}

// Callers use this both for an unknown run and for one that belongs to another owner; the message
// is the same. Being noreturn, it lets them read the row directly after the check.
[[noreturn]] void missing(const std::string& run_id) {
  throw vt::FileNotFoundError("No checkpoint for run " + vt::py::repr_str(run_id));
}

}  // namespace

// The table is created without the owner columns, which are then added below, so a new file and an
// old one take the same path. On the next opening the columns are found and the step is skipped.
CheckpointStore::CheckpointStore(const std::filesystem::path& path) : db_(checked(path)) {
  db_.exec(R"sql(
CREATE TABLE IF NOT EXISTS checkpoints (
  run_id TEXT PRIMARY KEY,
  metadata TEXT NOT NULL,
  state TEXT NOT NULL,
  updated_at REAL NOT NULL,
  touched INTEGER NOT NULL
);
)sql");
  // Stores made before checkpoints had owners gain the columns; their old
  // rows belong to no owner.
  bool has_owner = false;
  {
    // Column 1 of table_info is the column's name, counting from 0. The inner block destroys the
    // statement before ALTER TABLE changes the table it describes.
    auto cols = db_.prepare("PRAGMA table_info(checkpoints)");
    while (cols.step())
      if (cols.text(1) == "org_id") has_owner = true;
  }
  if (!has_owner) {
    db_.exec("ALTER TABLE checkpoints ADD COLUMN org_id TEXT NOT NULL DEFAULT ''");
    db_.exec("ALTER TABLE checkpoints ADD COLUMN user_id TEXT NOT NULL DEFAULT ''");
  }
  // Has to follow the ALTER TABLE steps, because it names the columns they add. Its column order
  // serves a filter on the owner followed by sorting on touched.
  db_.exec("CREATE INDEX IF NOT EXISTS checkpoints_owner ON checkpoints (org_id, user_id, touched)");
  // The next touch reads max(touched) on every save: from the index, not a
  // scan. Only a speed aid: a file this store cannot write now (read-only,
  // its writer busy, disk full) still opens without it, as it did before.
  try {
    db_.exec("CREATE INDEX IF NOT EXISTS checkpoints_by_touched ON checkpoints (touched)");
  } catch (const store::SqliteError&) {
  }
}

namespace {

// A missing or non-string value becomes an empty string, the same as the column default.
std::string owner_field(const vt::json::Value& md, const char* key) {
  auto it = md.find(key);
  return it != md.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// " AND org_id = ? AND user_id = ?" when an owner is named.
const char* owner_clause(const OptOwner& owner) { return owner ? " AND org_id = ? AND user_id = ?" : ""; }

// Pairs with owner_clause(): both do nothing when no owner is given, so text and bindings stay in
// step. "first" is the 1-based position of org_id, and user_id takes the next one.
template <class Stmt>
void bind_owner(Stmt& stmt, int first, const OptOwner& owner) {
  if (owner) stmt.bind(first, owner->org_id).bind(first + 1, owner->user_id);
}

}  // namespace

// Inserts or replaces the checkpoint of a run and returns the metadata as stored, which differs
// from the metadata passed in.
vt::json::Value CheckpointStore::save_checkpoint(const std::string& run_id, const vt::json::Value& state,
                                                 const vt::json::Value& metadata) {
  if (run_id.empty()) throw vt::ValueError("run_id must be a non-empty string");
  if (!state.is_object()) throw vt::TypeError("checkpoint state must be a mapping");
  if (!metadata.is_null() && !metadata.is_object()) throw vt::TypeError("checkpoint metadata must be a mapping");
  // One clock reading serves both the column and the metadata text, so they name the same instant.
  const double now = vt::clock::now_epoch();
  const std::string now_text = vt::clock::isoformat_utc(now);
  std::lock_guard lock(mu_);
  // The mutex keeps other threads off this connection; the transaction ties the lookups of
  // created_at and the counter to the write that depends on them.
  return db_.transaction([&] {
    std::string created = now_text;
    {
      // A run saved again keeps the created_at of its first save; only updated_at moves on.
      auto old = db_.prepare("SELECT metadata FROM checkpoints WHERE run_id = ?");
      old.bind(1, run_id);
      if (old.step()) {
        auto previous = vt::json::loads(old.text(0));
        if (previous.is_object() && previous.contains("created_at") && previous["created_at"].is_string())
          created = previous["created_at"].get<std::string>();
      }
    }
    vt::json::Value md = vt::json::Value::object();
    md["run_id"] = run_id;
    if (auto it = state.find("status"); it != state.end()) md["status"] = *it;
    if (metadata.is_object())
      for (const auto& [k, v] : metadata.items()) md[k] = v;
    // Set again because the caller's metadata may hold a run_id of its own. With {"run_id": "x",
    // "status": "paused"} the status replaces the one from the state, but the run_id does not
    // survive. The two timestamps are protected in the same way.
    md["run_id"] = run_id;
    md["created_at"] = created;
    md["updated_at"] = now_text;
    // A counter orders saves even when the clock stands still or goes back. An empty table gives 0
    // + 1 = 1; with rows at 1, 2 and 3, saving the oldest again moves it to 4, the newest.
    auto touched = db_.prepare("SELECT coalesce(max(touched), 0) + 1 FROM checkpoints");
    touched.step();
    auto stmt = db_.prepare(
        "INSERT INTO checkpoints (run_id, metadata, state, updated_at, touched, org_id, user_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (run_id) DO UPDATE SET metadata = excluded.metadata, state = excluded.state, "
        "updated_at = excluded.updated_at, touched = excluded.touched, org_id = excluded.org_id, "
        "user_id = excluded.user_id");
    stmt.bind(1, run_id).bind(2, vt::json::dumps(md)).bind(3, vt::json::dumps(state)).bind(4, now).bind(
        5, touched.integer(0));
    stmt.bind(6, owner_field(md, "org_id")).bind(7, owner_field(md, "user_id"));
    stmt.run();
    return md;
  });
}

// Most recently saved first. "WHERE 1" is true for every row and gives the optional " AND ..."
// clause something to attach to.
std::vector<vt::json::Value> CheckpointStore::list_checkpoint_metadata(const OptOwner& owner) {
  std::lock_guard lock(mu_);
  auto stmt = db_.prepare(std::string("SELECT metadata FROM checkpoints WHERE 1") + owner_clause(owner) +
                          " ORDER BY touched DESC");
  bind_owner(stmt, 1, owner);
  std::vector<vt::json::Value> out;
  while (stmt.step()) out.push_back(vt::json::loads(stmt.text(0)));
  return out;
}

vt::json::Value CheckpointStore::get_checkpoint_metadata(const std::string& run_id, const OptOwner& owner) {
  std::lock_guard lock(mu_);
  auto stmt = db_.prepare(std::string("SELECT metadata FROM checkpoints WHERE run_id = ?") + owner_clause(owner));
  stmt.bind(1, run_id);
  bind_owner(stmt, 2, owner);
  if (!stmt.step()) missing(run_id);
  return vt::json::loads(stmt.text(0));
}

vt::json::Value CheckpointStore::load_checkpoint(const std::string& run_id, const OptOwner& owner) {
  std::lock_guard lock(mu_);
  auto stmt = db_.prepare(std::string("SELECT state FROM checkpoints WHERE run_id = ?") + owner_clause(owner));
  stmt.bind(1, run_id);
  bind_owner(stmt, 2, owner);
  if (!stmt.step()) missing(run_id);
  return vt::json::loads(stmt.text(0));
}

// Returns false when the run is absent or belongs to another owner. changes() is read under the
// lock, before another statement on this connection can alter the count.
bool CheckpointStore::delete_checkpoint(const std::string& run_id, const OptOwner& owner) {
  std::lock_guard lock(mu_);
  auto stmt = db_.prepare(std::string("DELETE FROM checkpoints WHERE run_id = ?") + owner_clause(owner));
  stmt.bind(1, run_id);
  bind_owner(stmt, 2, owner);
  stmt.run();
  return db_.changes() > 0;
}

// Keeps the max_entries most recently saved checkpoints and returns how many were deleted. With
// touched values 1 to 5 and a limit of 2, rows 5 and 4 stay and the result is 3.
std::size_t CheckpointStore::prune_checkpoints(long long max_entries, const OptOwner& owner) {
  if (max_entries < 1) throw vt::ValueError("max_entries must be a positive integer");
  std::lock_guard lock(mu_);
  // The clause is needed twice. The inner one ranks only this owner's rows; without the outer one,
  // the rows of other owners would be missing from the kept list and be deleted.
  const char* clause = owner_clause(owner);
  auto stmt = db_.prepare(std::string("DELETE FROM checkpoints WHERE 1") + clause +
                          " AND run_id NOT IN (SELECT run_id FROM checkpoints WHERE 1" + clause +
                          " ORDER BY touched DESC LIMIT ?)");
  bind_owner(stmt, 1, owner);
  // With an owner, parameters 1 and 2 belong to the outer clause, 3 and 4 to the inner one, and 5
  // is the limit. Without one, the limit is the only parameter, at position 1.
  bind_owner(stmt, owner ? 3 : 1, owner);
  stmt.bind(owner ? 5 : 1, static_cast<std::int64_t>(max_entries));
  stmt.run();
  return static_cast<std::size_t>(db_.changes());
}

MemoryStore::MemoryStore(const std::filesystem::path& path) : db_(checked(path)) {
  db_.exec(R"sql(
CREATE TABLE IF NOT EXISTS memory (
  namespace TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  updated_at REAL NOT NULL,
  PRIMARY KEY (namespace, key)
);
)sql");
}

void MemoryStore::put(const std::string& ns, const std::string& key, const vt::json::Value& value) {
  std::lock_guard lock(mu_);
  auto stmt = db_.prepare(
      "INSERT INTO memory (namespace, key, value, updated_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (namespace, key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
  stmt.bind(1, ns).bind(2, key).bind(3, vt::json::dumps(value)).bind(4, vt::clock::now_epoch());
  stmt.run();
}

// nullopt means the key is absent; a stored JSON null comes back as a value that is null.
std::optional<vt::json::Value> MemoryStore::get(const std::string& ns, const std::string& key) {
  std::lock_guard lock(mu_);
  auto stmt = db_.prepare("SELECT value FROM memory WHERE namespace = ? AND key = ?");
  stmt.bind(1, ns).bind(2, key);
  if (!stmt.step()) return std::nullopt;
  return vt::json::loads(stmt.text(0));
}

// Sorted by key; an unknown namespace gives an empty list.
std::vector<std::string> MemoryStore::list_keys(const std::string& ns) {
  std::lock_guard lock(mu_);
  auto stmt = db_.prepare("SELECT key FROM memory WHERE namespace = ? ORDER BY key");
  stmt.bind(1, ns);
  std::vector<std::string> out;
  while (stmt.step()) out.push_back(stmt.text(0));
  return out;
}

bool MemoryStore::remove(const std::string& ns, const std::string& key) {
  std::lock_guard lock(mu_);
  auto stmt = db_.prepare("DELETE FROM memory WHERE namespace = ? AND key = ?");
  stmt.bind(1, ns).bind(2, key);
  stmt.run();
  return db_.changes() > 0;
}

}  // namespace vt::taskloom::deep_agent
