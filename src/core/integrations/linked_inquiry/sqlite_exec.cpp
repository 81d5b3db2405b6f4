/*
 * Runs SQL against a SQLite file and collects the rows in flat form, as JSON maps, or as one row
 * count per table. Each public call opens its own connection, prepares one statement at a time and
 * steps it to the end. The owning handles are declared connection first, so statements are
 * finalized before it closes, also when an error is thrown. While a statement runs, a progress
 * handler polls the host, and an interrupt waits in a thread-local slot until the failed step
 * rethrows it.
 */
#include "core/integrations/linked_inquiry/sqlite_exec.hpp"

#include <sqlite3.h>

#include <exception>
#include <memory>
#include <utility>

#include "vt/base64.hpp"
#include "vt/errors.hpp"

namespace vt::linked {

SqliteError::~SqliteError() = default;

namespace {

using Db = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
using Stmt = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// A long statement asks the host for an interrupt (Ctrl-C) as it runs; the
// host's error waits here while SQLite unwinds, then is raised.
thread_local std::exception_ptr pending_interrupt;

// A C++ exception must not pass through SQLite's C frames, so it is stored here. The non-zero
// return makes the running step fail with SQLITE_INTERRUPT.
int check_interrupt(void*) {
  try {
    vt::poll_interrupt();
  } catch (...) {
    pending_interrupt = std::current_exception();
    return 1;
  }
  return 0;
}

[[noreturn]] void raise_step_error(sqlite3* db, int rc) {
  // The exchange empties the slot as it rethrows, so the same interrupt cannot be raised twice.
  if (rc == SQLITE_INTERRUPT && pending_interrupt) std::rethrow_exception(std::exchange(pending_interrupt, nullptr));
  throw SqliteError(sqlite3_errmsg(db));
}

Db open_read_only(const std::string& path) {
  sqlite3* raw = nullptr;
  // This SQLite reads a name starting "file:" as a URI, which may name
  // another file than the one checked: "./" keeps it a plain path.
  const std::string name = path.starts_with("file:") ? "./" + path : path;
  int rc = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite may hand out a handle even when opening fails, and it must still be closed, so it is
  // owned before the result is checked. Without a handle, the message comes from the result code
  // alone.
  Db db(raw, sqlite3_close_v2);
  if (rc != SQLITE_OK) throw SqliteError(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  // Defensive mode: no statement may corrupt the file (writable_schema and
  // the like). The two-argument fts3_tokenizer would take or hand out a
  // raw pointer into the library.
  if (sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK ||
      sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr) != SQLITE_OK)
    throw SqliteError(sqlite3_errmsg(raw));
  // Waits up to 5 seconds for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(raw, 5000);
  // Drops an interrupt left over on this thread before the new handler can run.
  pending_interrupt = nullptr;
  // Polls about every 100000 virtual machine instructions: a smaller number reacts sooner but
  // slows each statement.
  sqlite3_progress_handler(raw, 100000, &check_interrupt, nullptr);
  if (sqlite3_exec(raw, "PRAGMA query_only = ON", nullptr, nullptr, nullptr) != SQLITE_OK)
    throw SqliteError(sqlite3_errmsg(raw));
  return db;
}

// Skips whitespace and SQL comments, as the host's driver does before it
// decides whether a second statement follows.
const char* skip_blank(const char* p) {
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f') ++p;
    if (p[0] == '-' && p[1] == '-') {
      while (*p && *p != '\n') ++p;
    } else if (p[0] == '/' && p[1] == '*') {
      const char* end = std::strstr(p + 2, "*/");
      // An unclosed block comment runs to the end of the text, so nothing can follow it.
      if (!end) return p + std::strlen(p);
      p = end + 2;
    } else {
      return p;
    }
  }
}

Stmt prepare_one(sqlite3* db, const std::string& sql) {
  // SQLite reads the text up to a NUL: the statement would run cut short.
  if (sql.find('\0') != std::string::npos) throw SqliteError("the query contains a null character", true);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()) + 1, &raw, &tail);
  Stmt st(raw, sqlite3_finalize);
  if (rc != SQLITE_OK) throw SqliteError(sqlite3_errmsg(db));
  // "SELECT 1; -- done" passes because only blanks and a comment remain, while "SELECT 1; SELECT
  // 2" is refused.
  if (tail && *skip_blank(tail)) throw SqliteError("You can only execute one statement at a time.", true);
  return st;
}

SqliteRows fetch_flat(sqlite3* db, sqlite3_stmt* st) {
  SqliteRows out;
  const int n = sqlite3_column_count(st);
  std::vector<int> kept;  // the statement column behind each kept name
  // For "SELECT a, b, a" the names are a and b and `kept` is {0, 1}; the third column is never
  // read.
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(st, i);
    std::string key = name ? name : "";
    bool seen = false;
    for (const auto& c : out.columns) seen = seen || c == key;
    if (seen) continue;
    out.columns.push_back(std::move(key));
    kept.push_back(i);
  }
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) raise_step_error(db, rc);
    // Without columns there are no cells to derive a row count from, so the rows are counted
    // directly.
    if (kept.empty()) ++out.rows_without_columns;
    for (int i : kept) {
      SqliteRows::Cell& cell = out.add();
      // SQLite types each value, not each column, and the type must be read before an accessor
      // converts the value.
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER:
          cell.kind = SqliteRows::Kind::Int;
          cell.i = sqlite3_column_int64(st, i);
          break;
        case SQLITE_FLOAT:
          cell.kind = SqliteRows::Kind::Real;
          cell.d = sqlite3_column_double(st, i);
          break;
        case SQLITE_TEXT: {
          // The text call comes before the byte count because it may convert the value to UTF-8,
          // which changes its length.
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
          const auto len = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
          cell.kind = SqliteRows::Kind::Text;
          // An offset stays valid when the shared buffer grows and moves; a pointer would not.
          cell.off = out.text.size();
          cell.len = static_cast<std::uint32_t>(len);
          out.text.append(p ? p : "", len);
          break;
        }
        case SQLITE_BLOB: {
          // SQLite returns a null pointer for an empty blob, hence the fallback to "".
          const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
          const std::string b64 =
              vt::base64::encode(std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
          cell.kind = SqliteRows::Kind::Text;
          cell.off = out.text.size();
          cell.len = static_cast<std::uint32_t>(b64.size());
          out.text += b64;
          break;
        }
        // A NULL adds nothing: the new cell already has the kind Null.
        default: break;
      }
    }
  }
  return out;
}

}  // namespace

vt::json::Value SqliteRows::to_json() const {
  vt::json::Value rows = vt::json::Value::array();
  const std::size_t width = columns.size();
  for (std::size_t r = 0, n = row_count(); r < n; ++r) {
    vt::json::Value row = vt::json::Value::object();
    for (std::size_t c = 0; c < width; ++c) {
      // With 3 columns, row 2 and column 1 is cell 2 * 3 + 1 = 7.
      const Cell& cell = this->cell(r * width + c);
      // Naming the key before the switch gives a NULL column its entry in the row too.
      vt::json::Value& v = row[columns[c]];
      switch (cell.kind) {
        case Kind::Int: v = cell.i; break;
        case Kind::Real: v = cell.d; break;
        case Kind::Text: v = std::string(text_of(cell)); break;
        case Kind::Null: break;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

SqliteRows sqlite_rows_flat(const std::string& path, const std::string& sql) {
  Db db = open_read_only(path);
  Stmt st = prepare_one(db.get(), sql);
  return fetch_flat(db.get(), st.get());
}

vt::json::Value sqlite_rows(const std::string& path, const std::string& sql) {
  return sqlite_rows_flat(path, sql).to_json();
}

vt::json::Value sqlite_table_counts(const std::string& path) {
  Db db = open_read_only(path);
  Stmt list = prepare_one(
      db.get(), "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  const SqliteRows names = fetch_flat(db.get(), list.get());
  vt::json::Value out = vt::json::Value::array();
  // The list has a single column, so the cell index is also the row index.
  for (std::size_t r = 0; r < names.cell_count; ++r) {
    const std::string name(names.text_of(names.cell(r)));
    std::string quoted = "\"";
    for (char c : name) {
      quoted += c;
      // Doubling the quote keeps the name one identifier: a"b becomes "a""b".
      if (c == '"') quoted += '"';
    }
    quoted += '"';
    Stmt count = prepare_one(db.get(), "SELECT COUNT(*) AS count FROM " + quoted);
    const SqliteRows rows = fetch_flat(db.get(), count.get());
    vt::json::Value entry = vt::json::Value::object();
    entry["table"] = name;
    // COUNT(*) yields exactly one integer row, also for an empty table, so cell 0 exists and holds
    // an Int.
    entry["row_count"] = rows.cell(0).i;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace vt::linked
