/*
 * Writes and reads subject-predicate-object facts in one SQLite table, ranking them by embedding
 * in C++ rather than in SQL. upsert_fact derives the row id, tenant and vector first, then inserts
 * the fact and retires the ones it replaces in a single transaction. Reads share tenant_clause for
 * scoping and, except for the graph walk, fact_map for turning rows into JSON. After construction,
 * work on the connection happens with mu_ held, and db() turns use after close() into an
 * exception.
 */
#include "taskloom/kgraph/sqlite_kgraph.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "taskloom/store/paths.hpp"
#include "taskloom/vectorstore/hashing_embedder.hpp"
#include "vt/clock.hpp"
#include "vt/digest.hpp"
#include "vt/pyrepr.hpp"

namespace vt::taskloom::kgraph {

namespace {

// IF NOT EXISTS lets the constructor run this on each open. It leaves an existing table as it is,
// so a column added here would not appear in files created earlier.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS facts (
  id TEXT PRIMARY KEY,
  org_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  subject TEXT NOT NULL,
  predicate TEXT NOT NULL,
  object TEXT NOT NULL,
  subject_key TEXT NOT NULL,
  graph_slice_id TEXT,
  metadata TEXT NOT NULL,
  embedding BLOB NOT NULL,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  superseded_by TEXT,
  superseded_at REAL
);
CREATE INDEX IF NOT EXISTS facts_by_subject_key ON facts (org_id, subject_key);
CREATE INDEX IF NOT EXISTS facts_by_subject ON facts (subject);
CREATE INDEX IF NOT EXISTS facts_by_object ON facts (object);
CREATE INDEX IF NOT EXISTS facts_by_slice ON facts (org_id, graph_slice_id);
)sql";

// The order is a contract with fact_map, which reads these as columns 0 to 4; search appends the
// embedding as column 5.
constexpr const char* kColumns = "id, subject, predicate, object, metadata";

// Needs a statement standing on a row selected with kColumns. The score comes from the caller, and
// reads that do not rank pass 1.0.
vt::json::Value fact_map(const store::Statement& row, double score) {
  vt::json::Value fact = vt::json::Value::object();
  fact["id"] = row.text(0);
  fact["subject"] = row.text(1);
  fact["predicate"] = row.text(2);
  fact["object"] = row.text(3);
  fact["score"] = score;
  fact["metadata"] = vt::json::loads(row.text(4));
  return fact;
}

std::string text_of(const vt::json::Value& metadata, const char* key) {
  if (!metadata.is_object()) return "";
  auto it = metadata.find(key);
  return it == metadata.end() ? std::string() : store::tenant_tag(*it);
}

// "org_id = ?" for one tenant, or both the tenant and the global facts.
std::string tenant_clause(const std::string& tenant, bool with_global) {
  // An empty tenant is itself the tag of global facts, so one comparison covers both cases. The
  // parameter is numbered so that callers can append conditions using ?2 without shifting it.
  if (tenant.empty() || !with_global) return "org_id = ?1";
  return "org_id IN (?1, '')";
}

}  // namespace

SQLiteKGraph::SQLiteKGraph(const std::filesystem::path& db_path)
    : path_(db_path), db_(std::make_unique<store::Database>(db_path)) {
  db_->exec(kSchema);
}

std::filesystem::path SQLiteKGraph::default_path(const std::filesystem::path& state_dir) {
  return state_dir / "kgraph" / "kgraph.db";
}

store::Database& SQLiteKGraph::db() {
  // Call with mu_ held: close() resets the pointer under the same mutex, and the returned
  // reference is only good until then.
  if (!db_) throw vt::RuntimeError("Knowledge graph provider is closed");
  return *db_;
}

std::string SQLiteKGraph::fact_id(const std::string& tenant, const std::string& subject, const std::string& predicate,
                                  const std::string& object) {
  std::string key = tenant;
  for (const std::string* part : {&subject, &predicate, &object}) {
    // The separator keeps field boundaries in the hash input: without it, subject "ab" with
    // predicate "c" would give the same key as "a" with "bc".
    key += '\x1f';
    key += *part;
  }
  // The same tenant and triple give the same id each time, which is what makes upsert_fact update
  // instead of duplicate. 32 hex digits keep 128 bits of the digest.
  return "fact:" + vt::digest::sha256_hex(key).substr(0, 32);
}

// Null metadata counts as an empty mapping. The tenant, user and slice columns are all derived
// from the metadata, so they follow whatever this write supplies.
std::string SQLiteKGraph::upsert_fact(const std::string& subject, const std::string& predicate,
                                      const std::string& object, const vt::json::Value& metadata) {
  if (!metadata.is_null() && !metadata.is_object()) throw vt::TypeError("fact metadata must be a mapping");
  const vt::json::Value md = metadata.is_object() ? metadata : vt::json::Value::object();
  const std::string tenant = store::metadata_tenant(md);
  const std::string id = fact_id(tenant, subject, predicate, object);
  std::string slice = text_of(md, "graph_slice_id");
  auto vector = embed::embed(subject + " " + predicate + " " + object);
  const double now = vt::clock::now_epoch();
  std::lock_guard lock(mu_);
  auto& database = db();
  database.transaction([&] {
    // On conflict the triple is the same, since the id is a hash of it, so subject_key and
    // embedding need no update. created_at and the row's place in rowid order also stay. Clearing
    // the superseded columns brings a retired fact back when it is written again.
    auto upsert = database.prepare(
        "INSERT INTO facts (id, org_id, user_id, subject, predicate, object, subject_key, graph_slice_id, metadata, "
        "embedding, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11) "
        "ON CONFLICT (id) DO UPDATE SET user_id = excluded.user_id, graph_slice_id = excluded.graph_slice_id, "
        "metadata = excluded.metadata, updated_at = excluded.updated_at, superseded_by = NULL, superseded_at = NULL");
    upsert.bind(1, id)
        .bind(2, tenant)
        .bind(3, text_of(md, "user_id"))
        .bind(4, subject)
        .bind(5, predicate)
        .bind(6, object)
        .bind(7, subject_key(subject));
    // A fact without a slice stores NULL, which no equality test matches, so delete_context cannot
    // remove it even when given an empty slice id.
    if (slice.empty())
      upsert.bind_null(8);
    else
      upsert.bind(8, slice);
    upsert.bind(9, vt::json::dumps(md)).bind_blob(10, vector.data(), sizeof(float) * vector.size()).bind(11, now);
    upsert.run();
    auto it = md.find("supersedes_fact_ids");
    if (it != md.end() && it->is_array()) {
      // Only facts of the same tenant can be retired by this write.
      auto retire = database.prepare(
          "UPDATE facts SET superseded_by = ?1, superseded_at = ?2 "
          "WHERE id = ?3 AND org_id = ?4 AND id != ?1 AND superseded_by IS NULL");
      // The id != ?1 condition stops a fact from retiring itself when its own id is in the list.
      // Facts already superseded keep their first replacement and time, so naming them again does
      // not postpone their purge.
      for (const auto& old : *it) {
        if (!old.is_string()) continue;
        retire.bind(1, id).bind(2, now).bind(3, old.get<std::string>()).bind(4, tenant);
        retire.run();
        // SQLite does not accept new bindings on a statement that has been stepped until it is
        // reset.
        retire.reset();
      }
    }
  });
  return id;
}

// Scans every current fact in the tenant's scope and scores each against the query, so the cost
// grows with the number of facts, not with k. A k of zero or less returns an empty array before
// the database is touched.
vt::json::Value SQLiteKGraph::search(const std::string& query, const Tenant& org_id, const Tenant& user_id, int k) {
  vt::json::Value out = vt::json::Value::array();
  if (k <= 0) return out;
  const std::string tenant = store::tenant_key(org_id);
  const std::string user = user_id.value_or("");
  std::string sql = std::string("SELECT ") + kColumns + ", embedding FROM facts WHERE superseded_by IS NULL AND " +
                    tenant_clause(tenant, true);
  // Without a user, facts of all users in scope qualify. The system user also sees facts with no
  // user tag, while any other user sees only their own.
  if (!user.empty()) sql += user == store::kSystemUserId ? " AND user_id IN (?2, '')" : " AND user_id = ?2";
  sql += " ORDER BY rowid";
  const auto q = embed::embed(query);
  struct Hit {
    float score;
    vt::json::Value fact;
  };
  std::vector<Hit> hits;
  {
    std::lock_guard lock(mu_);
    auto stmt = db().prepare(sql);
    stmt.bind(1, tenant);
    // Bound only when the clause above added ?2, because SQLite rejects a bind to a parameter the
    // statement does not have.
    if (!user.empty()) stmt.bind(2, user);
    while (stmt.step()) {
      auto [data, size] = stmt.blob(5);
      // Skips vectors of another dimension, which could not be compared with the query; the check
      // also keeps the copy below within the fixed-size array.
      if (size != embed::kDimension * sizeof(float)) continue;
      float row[embed::kDimension];
      // Copied because the blob's bytes are not guaranteed to be aligned for float.
      std::memcpy(row, data, size);
      float score = embed::dot(q.data(), row);
      if (score <= 0.0f) continue;  // shares no word with the query
      hits.push_back(Hit{score, fact_map(stmt, score)});
    }
  }
  // The stable sort keeps rowid order among equal scores: 0.5, 0.8, 0.5 with k = 2 returns the 0.8
  // fact, then the earlier 0.5 one.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
  for (std::size_t i = 0; i < hits.size() && i < static_cast<std::size_t>(k); ++i) out.push_back(std::move(hits[i].fact));
  return out;
}

// The tenant is filtered in SQL, the metadata filters here after parsing each row. A fact must
// carry every filter key with a matching value; null or empty filters keep all facts in scope.
vt::json::Value SQLiteKGraph::fetch_by_metadata(const Tenant& org_id, const vt::json::Value& filters,
                                                bool include_global) {
  if (!filters.is_null() && !filters.is_object()) throw vt::TypeError("filters must be a mapping");
  const std::string tenant = store::tenant_key(org_id);
  std::string sql = std::string("SELECT ") + kColumns + " FROM facts WHERE superseded_by IS NULL AND " +
                    tenant_clause(tenant, include_global) + " ORDER BY rowid";
  vt::json::Value out = vt::json::Value::array();
  std::lock_guard lock(mu_);
  auto stmt = db().prepare(sql);
  stmt.bind(1, tenant);
  while (stmt.step()) {
    vt::json::Value fact = fact_map(stmt, 1.0);
    const auto& md = fact["metadata"];
    bool keep = true;
    if (filters.is_object()) {
      for (const auto& [key, want] : filters.items()) {
        auto it = md.is_object() ? md.find(key) : md.end();
        // Values are compared by their string form, so a number and a string that print alike
        // match.
        if (!md.is_object() || it == md.end() || vt::py::str(*it) != vt::py::str(want)) {
          keep = false;
          break;
        }
      }
    }
    if (keep) out.push_back(std::move(fact));
  }
  return out;
}

// Breadth-first walk that follows facts in both directions, one hop per step. With facts A-B and
// B-C, starting at A, depth 1 returns A-B and depth 2 adds B-C. The mutex is held throughout, so
// writes through this object cannot land between hops.
vt::json::Value SQLiteKGraph::get_neighbours(const std::string& entity, int depth, const Tenant& org_id) {
  const std::string tenant = store::tenant_key(org_id);
  vt::json::Value out = vt::json::Value::array();
  std::set<std::string> seen_facts;
  std::set<std::string> visited{entity};
  std::vector<std::string> frontier{entity};
  std::lock_guard lock(mu_);
  auto stmt = db().prepare(
      "SELECT id, subject, predicate, object FROM facts WHERE superseded_by IS NULL AND " +
      tenant_clause(tenant, true) + " AND (subject = ?2 OR object = ?2) ORDER BY rowid");
  for (int step = 0; step < depth && !frontier.empty(); ++step) {
    std::vector<std::string> next;
    for (const auto& node : frontier) {
      stmt.bind(1, tenant).bind(2, node);
      while (stmt.step()) {
        // A fact turns up again when its other end is expanded; the id set reports it once.
        if (!seen_facts.insert(stmt.text(0)).second) continue;
        std::string subject = stmt.text(1), object = stmt.text(3);
        out.push_back({{"subject", subject}, {"predicate", stmt.text(2)}, {"object", object}});
        // Only entities not met before join the next frontier, so cycles end and no entity is
        // queried twice.
        for (auto* end : {&subject, &object})
          if (visited.insert(*end).second) next.push_back(*end);
      }
      stmt.reset();
    }
    frontier = std::move(next);
  }
  return out;
}

// Removes superseded facts of the slice as well as current ones.
std::int64_t SQLiteKGraph::delete_context(const Tenant& org_id, const std::string& graph_slice_id) {
  // Global facts belong to no tenant, so no tenant's clean-up removes them.
  if (!org_id || org_id->empty()) throw vt::ValueError("delete_context requires a tenant org_id");
  std::lock_guard lock(mu_);
  auto stmt = db().prepare("DELETE FROM facts WHERE org_id = ? AND graph_slice_id = ?");
  stmt.bind(1, *org_id).bind(2, graph_slice_id);
  stmt.run();
  // Read under the same lock as the delete, so another thread's write cannot replace the count.
  return db().changes();
}

vt::json::Value SQLiteKGraph::purge_expired(int days) {
  if (days < 0) throw vt::ValueError("days must not be negative");
  // With days = 7 the cutoff lies 604800 seconds back; with 0, everything superseded up to now
  // goes. Current facts have no superseded_at and are never touched.
  const double cutoff = vt::clock::now_epoch() - static_cast<double>(days) * 86400.0;
  std::lock_guard lock(mu_);
  auto stmt = db().prepare("DELETE FROM facts WHERE superseded_at IS NOT NULL AND superseded_at <= ?");
  stmt.bind(1, cutoff);
  stmt.run();
  return db().changes();
}

Health SQLiteKGraph::health_check() {
  std::lock_guard lock(mu_);
  // Tests db_ directly instead of calling db(), so a closed provider is reported rather than
  // thrown.
  if (!db_) return Health{"unhealthy", {{"backend", "sqlite"}, {"error", "closed"}}};
  try {
    auto stmt = db_->prepare("SELECT count(*) FROM facts WHERE superseded_by IS NULL");
    stmt.step();
    return Health{"healthy", {{"backend", "sqlite"}, {"facts", stmt.integer(0)}}};
  } catch (const std::exception& e) {
    return Health{"unhealthy", {{"backend", "sqlite"}, {"error", e.what()}}};
  }
}

// Calling it again is harmless, since resetting an empty pointer does nothing.
void SQLiteKGraph::close() {
  std::lock_guard lock(mu_);
  db_.reset();
}

// Matches the tenant exactly, so global facts are left out unless the tenant is empty. The subject
// goes through the same subject_key mapping that upsert_fact stored.
vt::json::Value SQLiteKGraph::facts_about(const std::string& subject, const std::string& tenant) {
  vt::json::Value out = vt::json::Value::array();
  std::lock_guard lock(mu_);
  auto stmt = db().prepare(std::string("SELECT ") + kColumns +
                           " FROM facts WHERE superseded_by IS NULL AND org_id = ? AND subject_key = ? ORDER BY rowid");
  stmt.bind(1, tenant).bind(2, subject_key(subject));
  while (stmt.step()) out.push_back(fact_map(stmt, 1.0));
  return out;
}

}  // namespace vt::taskloom::kgraph
