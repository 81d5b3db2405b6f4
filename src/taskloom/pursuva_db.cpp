#include "taskloom/pursuva_db.hpp"

#include <sqlite3.h>

#include <memory>
#include <mutex>

#include "taskloom/store/sqlite_db.hpp"
#include "vt/env.hpp"

namespace vt::pursuva {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS es_sync_queue ("
    " id TEXT PRIMARY KEY, entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, operation TEXT NOT NULL,"
    " payload TEXT, attempts INTEGER NOT NULL DEFAULT 0, next_retry_at TEXT, dead INTEGER NOT NULL DEFAULT 0,"
    " created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS es_sync_queue_due ON es_sync_queue (dead, next_retry_at);";

struct Connection {
  std::mutex mu;
  std::string path;
  std::unique_ptr<vt::taskloom::store::Database> db;
};

Connection& connection() {
  static auto* c = new Connection;
  return *c;
}

}  // namespace

std::string database_path() {
  auto v = vt::env::get("PURSUVA_DB_PATH");
  return v && !v->empty() ? *v : "pursuva.db";
}

std::string placeholder() { return "?"; }

std::vector<Row> execute(const std::string& sql, const std::vector<Param>& params) {
  const std::string path = database_path();
  auto& c = connection();
  std::lock_guard<std::mutex> lock(c.mu);
  if (!c.db || c.path != path) {
    c.db.reset();
    auto db = std::make_unique<vt::taskloom::store::Database>(path);
    db->exec(kSchema);
    c.db = std::move(db);
    c.path = path;
  }
  auto stmt = c.db->prepare(sql);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int n = static_cast<int>(i + 1);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) stmt.bind_null(n);
          else if constexpr (std::is_same_v<T, Blob>) stmt.bind_blob(n, v.bytes.data(), v.bytes.size());
          else stmt.bind(n, v);
        },
        params[i]);
  }
  std::vector<Row> rows;
  while (stmt.step()) {
    Row row;
    for (int col = 0; col < stmt.column_count(); ++col) {
      switch (stmt.column_type(col)) {
        case SQLITE_INTEGER: row.emplace_back(stmt.integer(col)); break;
        case SQLITE_FLOAT: row.emplace_back(stmt.real(col)); break;
        case SQLITE_TEXT: row.emplace_back(stmt.text(col)); break;
        case SQLITE_BLOB: {
          auto [data, size] = stmt.blob(col);
          row.emplace_back(Blob{std::string(static_cast<const char*>(data), size)});
          break;
        }
        default: row.emplace_back(std::monostate{});
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vt::pursuva
