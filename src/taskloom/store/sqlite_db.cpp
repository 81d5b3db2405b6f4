/*
 * Wraps the SQLite C API so that result codes become exceptions and handles are released by
 * destructors. A Database opens the connection, and its settings are applied before a store sees
 * it; Statements are then prepared on it, bound, stepped and read column by column. Statements
 * used often are kept in a cache owned by the Database, while BEGIN and COMMIT have their own
 * slots, filled on first use. Errors are read from the connection itself, so the text and code
 * must be taken before another call replaces them.
 */
#include "taskloom/store/sqlite_db.hpp"

#include <sqlite3.h>

#include <system_error>

#include "vt/errors.hpp"

namespace vt::taskloom::store {

namespace {

// Reads the connection's latest error, so it must directly follow the failed call. A null
// connection is reported as out of memory.
[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  std::string message = "SQLite ";
  message += what;
  message += " failed: ";
  const std::string raw = db ? sqlite3_errmsg(db) : "out of memory";
  message += raw;
  throw SqliteError(message, db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM, raw);
}

}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  // The length is passed, so the view needs no terminating NUL. On failure SQLite leaves stmt_
  // null, so nothing leaks although the destructor of a half-built object does not run.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
    fail(db, "prepare");
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's buffer may go before
  // step().
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    fail(db_, "bind");
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_, "bind");
  return *this;
}

Statement& Statement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) fail(db_, "bind");
  return *this;
}

Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
  if (sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT) != SQLITE_OK) fail(db_, "bind");
  return *this;
}

Statement& Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_, "bind");
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, "step");
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  // The result is ignored because it repeats the error step() already threw. Resetting keeps the
  // bound values, hence the separate clearing.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::text(int column) const {
  // Text is fetched before its size: the fetch may convert the value, and the byte count must
  // describe the converted form. SQL NULL comes back as "", so callers that care must ask
  // is_null().
  const auto* data = sqlite3_column_text(stmt_, column);
  if (!data) return {};
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

std::pair<const void*, std::size_t> Statement::blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

Database::Database(const std::filesystem::path& path) : path_(path) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) throw vt::OSError("Cannot create the directory of " + path.string() + ": " + ec.message());
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  // SQLite usually hands back a connection even when opening fails; it carries the message and
  // still has to be closed.
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    std::string message = "Cannot open database " + path.string() + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    throw vt::OSError(message);
  }
  // Set before the journal mode, since that change can itself meet another process's lock; waits
  // last up to 10 seconds.
  sqlite3_busy_timeout(db_, 10000);
  try {
    // journal_mode answers with a row; a file that is not a database fails here.
    prepare("PRAGMA journal_mode=WAL").run();
    exec("PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
  } catch (const vt::Error& e) {
    // The destructor does not run when a constructor throws, so the connection is closed here. The
    // temporary statement is already finalized by then.
    sqlite3_close(db_);
    db_ = nullptr;
    throw vt::OSError("Cannot open database " + path.string() + ": " + e.what());
  }
}

namespace {

// A file: URI for a path, with the characters URIs reserve escaped.
std::string file_uri(const std::filesystem::path& path, const char* query) {
  std::string out = "file:";
  for (unsigned char c : path.string()) {
    // Escapes byte by byte: "a?b" becomes "a%3fb", as 0x3f splits into the digits 3 and f. Left
    // bare, the "?" would start the query part.
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "?" + query;
}

}  // namespace

Database::Database(const std::filesystem::path& path, ReadOnly) : path_(path) {
  std::string last;
  // Immutable only where no write-ahead log holds rows it would not read.
  std::error_code ec;
  const auto wal = std::filesystem::file_size(path.string() + "-wal", ec);
  // An error from file_size, as when there is no -wal file, counts like an empty log.
  const bool may_be_immutable = ec || wal == 0;
  for (const char* query : {"mode=ro", "mode=ro&immutable=1"}) {
    if (std::string_view(query).find("immutable") != std::string_view::npos && !may_be_immutable) break;
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(file_uri(path, query).c_str(), &db_, flags, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db_, 10000);
      try {
        // Opening alone may not touch the file, so this query forces a real read and brings
        // failures out while the second mode can still be tried.
        prepare("SELECT count(*) FROM sqlite_master").step();  // a WAL file needs its -shm here
        return;
      } catch (const vt::Error& e) {
        last = e.what();
      }
    } else {
      last = db_ ? sqlite3_errmsg(db_) : "out of memory";
    }
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }
  throw vt::OSError("Cannot open database " + path.string() + " for reading: " + last);
}

bool Database::read_only() const { return sqlite3_db_readonly(db_, "main") == 1; }

Database::~Database() {
  // Cached statements must be finalized while the connection still exists. sqlite3_close_v2 then
  // tolerates a Statement from prepare() that outlives the Database, putting off the real close
  // until it is finalized.
  cache_.clear();
  if (begin_) sqlite3_finalize(begin_);
  if (commit_) sqlite3_finalize(commit_);
  if (db_) sqlite3_close_v2(db_);
}

Database::Cached Database::cached(const std::string& sql) {
  auto it = cache_.find(sql);
  // The map holds pointers, so a Statement keeps its address when the table grows and handles
  // already given out stay valid.
  if (it == cache_.end()) it = cache_.emplace(sql, std::make_unique<Statement>(db_, sql)).first;
  return Cached(*it->second);
}

void Database::exec_cached(sqlite3_stmt*& slot, const char* sql) {
  // A failed prepare leaves the slot null, so the next call prepares again.
  int rc = slot ? SQLITE_OK : sqlite3_prepare_v2(db_, sql, -1, &slot, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(slot);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
      sqlite3_reset(slot);
      return;
    }
  }
  // The text and code exec() reports, taken before the reset.
  const std::string raw = sqlite3_errmsg(db_);
  const int code = sqlite3_extended_errcode(db_);
  if (slot) sqlite3_reset(slot);
  throw SqliteError("SQLite exec failed: " + raw, code, raw);
}

void Database::exec(std::string_view sql) {
  // sqlite3_exec needs a NUL-terminated string, which a view does not promise.
  std::string text(sql);
  char* error = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string raw = error ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    throw SqliteError("SQLite exec failed: " + raw, sqlite3_extended_errcode(db_), raw);
  }
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

std::int64_t Database::data_version() {
  // Only a comparison with an earlier value from this same connection means anything; its own
  // commits do not change the number.
  auto stmt = prepare("PRAGMA data_version");
  stmt.step();
  return stmt.integer(0);
}

void Database::rollback_quietly() noexcept {
  // The result is ignored: SQLite may already have rolled back by itself after a severe error, and
  // then ROLLBACK fails harmlessly. After a failed COMMIT this ends the transaction that may still
  // be open.
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace vt::taskloom::store
