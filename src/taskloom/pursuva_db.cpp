/*
 * Runs one SQL statement with positional parameters on PostgreSQL or embedded SQLite and returns
 * the rows as variants. The environment is read on every call: a PostgreSQL URL sends execute() to
 * pg_execute(), anything else to the SQLite path. Each side keeps one process-wide connection
 * behind its own mutex, opens it on first use or when its URL or path changes, and then creates
 * the queue table. Statements on one side therefore run one at a time.
 */
#include "taskloom/pursuva_db.hpp"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdlib>

#include <memory>
#include <mutex>

#include "taskloom/store/sqlite_db.hpp"
#include "vt/env.hpp"
#include "vt/errors.hpp"
#include "vt/pyrepr.hpp"

namespace vt::pursuva {
namespace {

// Both databases run this same text, so a change has to stay within the SQL that both accept.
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

// Allocated once and not destroyed, so a call made during static teardown still finds a live
// mutex.
Connection& connection() {
  static auto* c = new Connection;
  return *c;
}

struct PgConnection {
  std::mutex mu;
  std::string url;
  PGconn* conn = nullptr;
};

PgConnection& pg_connection() {
  static auto* c = new PgConnection;
  return *c;
}

bool is_postgres(const std::string& url) {
  return url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
}

// Frees the result on every way out, including the throws that read its error text first.
struct PgResult {
  PGresult* r;
  ~PgResult() { PQclear(r); }
};

std::vector<Row> pg_execute(const std::string& url, const std::string& sql, const std::vector<Param>& params) {
  auto& c = pg_connection();
  std::lock_guard<std::mutex> lock(c.mu);
  // A lost connection is noticed here, on the call after the one that failed; the failed statement
  // is not run again.
  if (!c.conn || c.url != url || PQstatus(c.conn) != CONNECTION_OK) {
    if (c.conn) PQfinish(c.conn);
    c.conn = PQconnectdb(url.c_str());
    c.url = url;
    if (PQstatus(c.conn) != CONNECTION_OK) {
      // The text belongs to the connection, so it is copied before PQfinish frees it.
      std::string message = PQerrorMessage(c.conn);
      PQfinish(c.conn);
      c.conn = nullptr;
      throw vt::RuntimeError("could not connect to the product database: " + message);
    }
    // PQexec accepts the two statements of the schema in one string, which PQexecParams would
    // refuse.
    PgResult schema{PQexec(c.conn, kSchema)};
    if (PQresultStatus(schema.r) != PGRES_COMMAND_OK)
      throw vt::RuntimeError(std::string("could not create es_sync_queue: ") + PQresultErrorMessage(schema.r));
  }
  // Owns the bytes that values points into. It gets its full size up front because growing it
  // could move the strings and leave those pointers dangling.
  std::vector<std::string> texts(params.size());
  std::vector<const char*> values(params.size());
  std::vector<int> lengths(params.size()), formats(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    if (std::holds_alternative<std::monostate>(p)) {
      // libpq reads a null pointer as SQL NULL.
      values[i] = nullptr;
      continue;
    }
    // Numbers and strings travel as text; a Blob is sent in binary format (1), where libpq needs
    // the length because the bytes may contain zeros.
    if (auto* n = std::get_if<std::int64_t>(&p)) texts[i] = std::to_string(*n);
    else if (auto* d = std::get_if<double>(&p)) texts[i] = vt::py::float_repr(*d);
    else if (auto* t = std::get_if<std::string>(&p)) texts[i] = *t;
    else texts[i] = std::get<Blob>(p).bytes, formats[i] = 1;
    values[i] = texts[i].data();
    lengths[i] = static_cast<int>(texts[i].size());
  }
  const std::string text = numbered_markers(sql);
  PgResult res{PQexecParams(c.conn, text.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                            lengths.data(), formats.data(), 0)};
  const auto status = PQresultStatus(res.r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    throw vt::RuntimeError(PQresultErrorMessage(res.r));
  std::vector<Row> rows;
  for (int r = 0; r < PQntuples(res.r); ++r) {
    Row row;
    for (int f = 0; f < PQnfields(res.r); ++f) {
      if (PQgetisnull(res.r, r, f)) {
        row.emplace_back(std::monostate{});
        continue;
      }
      const char* v = PQgetvalue(res.r, r, f);
      // Results are requested as text, so the listed column types are parsed back into numbers and
      // every other type stays a string.
      switch (PQftype(res.r, f)) {
        case 20: case 21: case 23: row.emplace_back(static_cast<std::int64_t>(std::strtoll(v, nullptr, 10))); break;
        case 700: case 701: row.emplace_back(std::strtod(v, nullptr)); break;
        default: row.emplace_back(std::string(v, static_cast<std::size_t>(PQgetlength(res.r, r, f))));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

std::string database_path() {
  auto v = vt::env::get("PURSUVA_DB_PATH");
  return v && !v->empty() ? *v : "pursuva.db";
}

// A value without a PostgreSQL prefix counts as unset, which selects SQLite.
std::string database_url() {
  auto v = vt::env::get("PURSUVA_DATABASE_URL");
  return v && is_postgres(*v) ? *v : std::string();
}

// Copies the text while tracking the open quote. "a = %s AND b = '%s' AND c %% 2 = %s" becomes "a
// = $1 AND b = '%s' AND c % 2 = $2". A doubled quote closes and reopens the quoted text, so it
// needs no case of its own.
std::string numbered_markers(const std::string& sql) {
  std::string out;
  int n = 0;
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote) {
      out += c;
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '%' && i + 1 < sql.size() && sql[i + 1] == 's') {
      out += "$" + std::to_string(++n);
      ++i;
    } else if (c == '%' && i + 1 < sql.size() && sql[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

std::string placeholder() { return database_url().empty() ? "?" : "%s"; }

std::vector<Row> execute(const std::string& sql, const std::vector<Param>& params) {
  if (const std::string url = database_url(); !url.empty()) return pg_execute(url, sql, params);
  const std::string path = database_path();
  auto& c = connection();
  std::lock_guard<std::mutex> lock(c.mu);
  if (!c.db || c.path != path) {
    // Dropped before opening the new path; if opening or the schema throws, db stays null and the
    // next call tries again.
    c.db.reset();
    auto db = std::make_unique<vt::taskloom::store::Database>(path);
    db->exec(kSchema);
    c.db = std::move(db);
    c.path = path;
  }
  auto stmt = c.db->prepare(sql);
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers its parameters from 1.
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
      // SQLite types belong to the value rather than the column, so the type is asked for in every
      // row.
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
