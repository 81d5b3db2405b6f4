/*
 * Keeps threads and memory texts in two SQLite tables and serves latest-thread lookups, thread
 * listings, similarity search and duplicate removal. Callers obtain a store through open(), which
 * shares one per directory, so they also share its connection, and mu_ serialises their use of it.
 * Creating a thread or adding memories takes a touch number inside the transaction, writes it to
 * the thread's row and advances the cached maximum only after the commit. Embeddings are computed
 * before the lock is taken, and search() scores the stored vectors in C++, not in SQL.
 */
#include "taskloom/agents/memory/memory_store.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "taskloom/kgraph/provider.hpp"
#include "taskloom/store/paths.hpp"
#include "taskloom/vectorstore/hashing_embedder.hpp"
#include "vt/clock.hpp"
#include "vt/digest.hpp"
#include "vt/pyrepr.hpp"

namespace vt::taskloom::memory {

namespace {

// Each statement is IF NOT EXISTS, so the script can run on each open. AUTOINCREMENT keeps ids
// from being reused after compact() deletes rows, which lets the other queries treat a higher id
// as a newer memory. The threads key includes org and user, so the same thread id may exist
// separately for two users.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS threads (
  thread_id TEXT NOT NULL,
  org_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  touched INTEGER NOT NULL,
  PRIMARY KEY (org_id, user_id, thread_id)
);
CREATE TABLE IF NOT EXISTS memories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  org_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  thread_id TEXT NOT NULL,
  text TEXT NOT NULL,
  metadata TEXT NOT NULL,
  min_role_level INTEGER NOT NULL,
  embedding BLOB NOT NULL,
  created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS memories_by_user ON memories (org_id, user_id);
CREATE INDEX IF NOT EXISTS memories_by_thread ON memories (org_id, user_id, thread_id);
)sql";

// ?4 fills both created_at and updated_at on a first insert. On a conflict only updated_at and
// touched change, so the original creation time survives. Call it in the transaction that obtained
// the touch number.
void touch_thread(store::Database& db, const std::string& thread_id, const std::string& org_id,
                  const std::string& user_id, double now, std::int64_t touch) {
  auto stmt = db.cached(
      "INSERT INTO threads (thread_id, org_id, user_id, created_at, updated_at, touched) VALUES (?1, ?2, ?3, ?4, ?4, ?5) "
      "ON CONFLICT (org_id, user_id, thread_id) DO UPDATE SET updated_at = excluded.updated_at, "
      "touched = excluded.touched");
  stmt->bind(1, thread_id).bind(2, org_id).bind(3, user_id).bind(4, now).bind(5, touch);
  stmt->run();
}

constexpr const char* kInsertMemory =
    "INSERT INTO memories (org_id, user_id, thread_id, text, metadata, min_role_level, embedding, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id";

// The level is lifted out of the metadata into its own column so that search can filter on it in
// SQL. Absent or null gives 0, and a fraction is cut toward zero (2.9 becomes 2). Other types, the
// string "3" included, raise a TypeError before anything is written.
std::int64_t role_level_of(const vt::json::Value& metadata) {
  auto it = metadata.find("min_role_level");
  if (it == metadata.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number()) return static_cast<std::int64_t>(it->get<double>());
  throw vt::TypeError("metadata 'min_role_level' must be an integer");
}

void require(const std::string& value, const char* what) {
  if (value.empty()) throw vt::ValueError(std::string(what) + " must be a non-empty string");
}

// Reads columns by position: id, text, metadata, thread_id, created_at. Each SELECT passed here
// must begin with these five in this order; search() adds the embedding as column 5.
MemoryItem item_of(const store::Statement& row) {
  MemoryItem item;
  item.id = row.integer(0);
  item.text = row.text(1);
  item.metadata = vt::json::loads(row.text(2));
  item.thread_id = row.text(3);
  item.created_at = row.real(4);
  return item;
}

}  // namespace

// A counter shared by every process on the file: which thread was used last
// does not depend on clock resolution. Called inside a write transaction.
// The largest value is kept from this connection's own writes and read from
// the file again only when another connection has committed since (the
// file's data version moved), so a turn neither scans the threads nor keeps
// an index on them up to date.
std::int64_t MemoryStore::next_touch_locked() {
  std::int64_t version;
  {
    // SQLite moves data_version only for commits made by other connections. This connection's own
    // commits don't show in it, so every writer has to store its touch in touch_max_ itself.
    auto v = db_.cached("PRAGMA data_version");
    v->step();
    version = v->integer(0);
  }
  // With a cached maximum of 7 and an unchanged version, the result is 8 without a query on
  // threads. If another process has since committed 9, the version differs, 9 is read and the
  // result is 10.
  if (!touch_max_ || version != touch_version_) {
    auto m = db_.cached("SELECT coalesce(max(touched), 0) FROM threads");
    m->step();
    touch_max_ = m->integer(0);
    touch_version_ = version;
  }
  // The new number is returned but not cached. If the transaction rolls back, the caller never
  // reaches its assignment and touch_max_ still matches the file.
  return *touch_max_ + 1;
}

MemoryStore::MemoryStore(const std::filesystem::path& state_dir) : db_(db_path(state_dir)) { db_.exec(kSchema); }

std::filesystem::path MemoryStore::db_path(const std::filesystem::path& state_dir) {
  return state_dir / "memory" / "memory.db";
}

// The map holds weak pointers, so a database closes with its last handle and a later call opens it
// afresh. The lock stays held during construction, otherwise two threads could each open a store
// for one directory. Normalising the key makes "data" and "./data" the same entry; symbolic links
// are not resolved.
std::shared_ptr<MemoryStore> MemoryStore::open(const std::filesystem::path& state_dir) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<MemoryStore>> stores;
  std::lock_guard lock(mu);
  auto key = std::filesystem::absolute(state_dir).lexically_normal().string();
  if (auto existing = stores[key].lock()) return existing;
  auto created = std::make_shared<MemoryStore>(state_dir);
  stores[key] = created;
  return created;
}

// Orders by the touch counter, not updated_at, so two threads used within one clock tick still
// sort by use.
std::optional<std::string> MemoryStore::latest_thread(const std::string& user_id, const std::string& org_id) {
  std::lock_guard lock(mu_);
  auto stmt = db_.prepare(
      "SELECT thread_id FROM threads WHERE org_id = ? AND user_id = ? ORDER BY touched DESC, rowid DESC LIMIT 1");
  stmt.bind(1, org_id).bind(2, user_id);
  if (!stmt.step()) return std::nullopt;
  return stmt.text(0);
}

std::string MemoryStore::new_thread(const std::string& user_id, const std::string& org_id) {
  require(user_id, "user_id");
  // Twelve random bytes become 24 hex digits after the prefix. The temporary buffer lives until
  // the end of this full expression, so the span over it stays valid during the conversion.
  std::string id = "thread-" + vt::digest::to_hex(std::span(
                                   reinterpret_cast<const unsigned char*>(vt::digest::random_bytes(12).data()), 12));
  std::lock_guard lock(mu_);
  std::int64_t touch = 0;
  db_.transaction([&] {
    touch = next_touch_locked();
    touch_thread(db_, id, org_id, user_id, vt::clock::now_epoch(), touch);
  });
  touch_max_ = touch;  // committed
  return id;
}

std::int64_t MemoryStore::add(const std::string& user_id, const std::string& thread_id, const std::string& org_id,
                              const std::string& text, const vt::json::Value& metadata) {
  require(user_id, "user_id");
  require(thread_id, "thread_id");
  if (!metadata.is_object()) throw vt::TypeError("metadata must be a mapping");
  const std::int64_t level = role_level_of(metadata);
  // Validation and embedding come before the lock, so a bad argument leaves the database untouched
  // and other callers don't wait for the vector computation.
  auto vector = embed::embed(text);
  const double now = vt::clock::now_epoch();
  std::lock_guard lock(mu_);
  std::int64_t touch = 0;
  const std::int64_t id = db_.transaction([&] {
    touch = next_touch_locked();
    touch_thread(db_, thread_id, org_id, user_id, now, touch);
    auto stmt = db_.cached(kInsertMemory);
    stmt->bind(1, org_id)
        .bind(2, user_id)
        .bind(3, thread_id)
        .bind(4, text)
        .bind(5, vt::json::dumps(metadata))
        .bind(6, level)
        .bind_blob(7, vector.data(), sizeof(float) * vector.size())
        .bind(8, now);
    // The first step performs the insert and yields the RETURNING row, so the id is read before
    // run() finishes the statement.
    stmt->step();
    std::int64_t id = stmt->integer(0);
    stmt->run();
    return id;
  });
  touch_max_ = touch;  // committed
  return id;
}

std::vector<std::int64_t> MemoryStore::add_many(const std::string& user_id, const std::string& thread_id,
                                                const std::string& org_id, const std::vector<std::string>& texts,
                                                const vt::json::Value& metadata) {
  require(user_id, "user_id");
  require(thread_id, "thread_id");
  if (!metadata.is_object()) throw vt::TypeError("metadata must be a mapping");
  const std::int64_t level = role_level_of(metadata);
  // Arguments are validated even for an empty batch, but the thread is then neither created nor
  // touched.
  if (texts.empty()) return {};
  const std::string metadata_text = vt::json::dumps(metadata);
  std::vector<embed::Embedding> vectors;
  vectors.reserve(texts.size());
  for (const auto& text : texts) vectors.push_back(embed::embed(text));
  std::lock_guard lock(mu_);
  std::int64_t touch = 0;
  auto ids = db_.transaction([&] {
    std::vector<std::int64_t> ids;
    double now = 0.0;
    // One prepared insert for the batch, reset between rows.
    auto cached = db_.cached(kInsertMemory);
    store::Statement& stmt = *cached;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Each row gets its own timestamp, and the last one also becomes the thread's updated_at
      // below.
      now = vt::clock::now_epoch();
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      if (i > 0) stmt.reset();
      stmt.bind(1, org_id)
          .bind(2, user_id)
          .bind(3, thread_id)
          .bind(4, texts[i])
          .bind(5, metadata_text)
          .bind(6, level)
          .bind_blob(7, vectors[i].data(), sizeof(float) * vectors[i].size())
          .bind(8, now);
      stmt.step();
      ids.push_back(stmt.integer(0));
      stmt.run();
    }
    // One touch for the batch: the thread's order among the user's threads
    // comes out as after one add() per text.
    touch = next_touch_locked();
    touch_thread(db_, thread_id, org_id, user_id, now, touch);
    return ids;
  });
  touch_max_ = touch;  // committed
  return ids;
}

std::vector<MemoryItem> MemoryStore::thread_items(const std::string& user_id, const std::string& thread_id,
                                                  const std::string& org_id, int limit) {
  std::lock_guard lock(mu_);
  // Descending order makes LIMIT pick the newest rows, and the reversal afterwards restores
  // reading order: ids 1 to 5 with limit 2 are fetched as 5, 4 and returned as 4, 5.
  std::string sql =
      "SELECT id, text, metadata, thread_id, created_at FROM memories WHERE org_id = ? AND user_id = ? AND "
      "thread_id = ? ORDER BY id DESC";
  if (limit > 0) sql += " LIMIT " + std::to_string(limit);
  auto stmt = db_.prepare(sql);
  stmt.bind(1, org_id).bind(2, user_id).bind(3, thread_id);
  std::vector<MemoryItem> out;
  while (stmt.step()) out.push_back(item_of(stmt));
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<MemoryItem> MemoryStore::search(const std::string& user_id, const std::string& org_id,
                                            const std::string& query, int caller_role_level, int k) {
  std::vector<MemoryItem> hits;
  if (k <= 0) return hits;
  const auto q = embed::embed(query);
  {
    std::lock_guard lock(mu_);
    // The two IN lists combine, so the system user's rows in this tenant and in tenant "" are read
    // along with the user's own in both.
    auto stmt = db_.prepare(
        "SELECT id, text, metadata, thread_id, created_at, embedding FROM memories "
        "WHERE org_id IN (?1, '') AND user_id IN (?2, ?3) AND min_role_level <= ?4 ORDER BY id");
    stmt.bind(1, org_id).bind(2, user_id).bind(3, std::string(store::kSystemUserId)).bind(4, caller_role_level);
    while (stmt.step()) {
      auto [data, size] = stmt.blob(5);
      // Skips vectors of another length, which keeps the copy below within row.
      if (size != embed::kDimension * sizeof(float)) continue;
      float row[embed::kDimension];
      // SQLite does not promise float alignment for a blob pointer, hence the copy.
      std::memcpy(row, data, size);
      float score = embed::dot(q.data(), row);
      if (score <= 0.0f) continue;
      // Metadata is parsed only for rows that scored above zero.
      MemoryItem item = item_of(stmt);
      item.score = score;
      hits.push_back(std::move(item));
    }
  }
  // Best first; among equals the newer memory first.
  std::stable_sort(hits.begin(), hits.end(), [](const MemoryItem& a, const MemoryItem& b) {
    // Ids are unique, so the order is fully determined: scores 0.8 (id 3), 0.8 (id 9) and 0.5 (id
    // 12) come out as 9, 3, 12.
    return a.score > b.score || (a.score == b.score && a.id > b.id);
  });
  if (hits.size() > static_cast<std::size_t>(k)) hits.resize(static_cast<std::size_t>(k));
  return hits;
}

CompactionResult MemoryStore::compact(const std::string& user_id, const std::string& org_id, const std::string& scope,
                                      bool dry_run) {
  std::string where;
  if (scope == "user") {
    require(user_id, "user_id");
    where = "org_id = ?1 AND user_id = ?2";
  } else if (scope == "org") {
    // An empty org would select the global tenant, which has to be asked for by its own scope.
    require(org_id, "org_id");
    where = "org_id = ?1";
  } else if (scope == "global") {
    where = "org_id = ''";
  } else {
    throw vt::ValueError("Unknown memory scope " + vt::py::repr_str(scope) +
                         "; expected one of ['global', 'org', 'user']");
  }
  CompactionResult result{scope, 0, 0, dry_run};
  std::lock_guard lock(mu_);
  db_.transaction([&] {
    auto rows = db_.prepare("SELECT id, user_id, text FROM memories WHERE " + where + " ORDER BY id DESC");
    // The bindings follow the placeholders in where: none for "global", ?1 for "org", both for
    // "user".
    if (scope != "global") rows.bind(1, org_id);
    if (scope == "user") rows.bind(2, user_id);
    // The user is part of the key, so equal texts of two users in one org both stay. The thread is
    // not, so repeats across a user's threads collapse into one.
    std::set<std::pair<std::string, std::string>> seen;  // (user, normalised text)
    std::vector<std::int64_t> doomed;
    while (rows.step()) {
      ++result.examined;
      // Rows arrive newest first, so the first of each key is kept: for ids 9 "Buy milk", 7 "buy
      // milk" and 4 "Tea", only 7 is marked. Deletion waits until the scan has ended, so the table
      // isn't changed while it is being read.
      if (!seen.emplace(rows.text(1), kgraph::subject_key(rows.text(2))).second) doomed.push_back(rows.integer(0));
    }
    result.removed = static_cast<std::int64_t>(doomed.size());
    // The counts are already filled in, so a dry run reports what a real one would remove.
    if (dry_run) return;
    auto del = db_.prepare("DELETE FROM memories WHERE id = ?");
    for (auto id : doomed) {
      del.bind(1, id);
      del.run();
      del.reset();
    }
  });
  return result;
}

}  // namespace vt::taskloom::memory
