// One SQLite connection with the settings every embedded store uses: WAL
// journal (readers in other processes are not blocked by a writer), a busy
// timeout (writers in other processes wait instead of failing), foreign keys
// on. A Database is used by one thread at a time: each store guards its own
// with a mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <memory>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "vt/errors.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vt::taskloom::store {

// A failure the database library reported: its extended result code and its
// own message (sqlite3_errmsg), beside the "SQLite <step> failed: ..." text.
class VT_API SqliteError : public vt::RuntimeError {
 public:
  SqliteError(const std::string& what, int code, std::string message)
      : vt::RuntimeError(what), code_(code), message_(std::move(message)) {}
  int code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  int code_;
  std::string message_;
};

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;

  // Parameters are numbered from 1, as in SQL.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind_blob(int index, const void* data, std::size_t size);
  Statement& bind_null(int index);
  Statement& bind(int index, const std::optional<std::string>& text);

  // Next row: true while there is one. vt::RuntimeError on a failure.
  bool step();
  // Runs a statement that returns no rows.
  void run();
  void reset();

  std::string text(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  bool is_null(int column) const;
  int column_count() const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int column) const;
  // Pointer and size of a blob column, valid until the next step/reset.
  std::pair<const void*, std::size_t> blob(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  // Opens or creates the file (and its parent directories). vt::OSError when
  // the file cannot be opened as a database.
  explicit Database(const std::filesystem::path& path);
  // Opens an existing file for reading only, as it is (no journal mode set):
  // a file on read-only media, or one this process may not write. A file in
  // WAL mode whose -shm cannot be made there is read as immutable.
  struct ReadOnly {};
  Database(const std::filesystem::path& path, ReadOnly);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Runs one or more statements that return no rows.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql) { return Statement(db_, sql); }

  // A statement this connection prepares once and keeps (the hot ones: SQL
  // parsing costs more than a small write). Handed out unbound and reset; it
  // is reset again when the handle goes, so no half-read row keeps a read
  // transaction open. One handle per SQL text at a time.
  class Cached {
   public:
    explicit Cached(Statement& s) : s_(&s) {}
    ~Cached() { s_->reset(); }
    Cached(const Cached&) = delete;
    Cached& operator=(const Cached&) = delete;
    Statement* operator->() const { return s_; }
    Statement& operator*() const { return *s_; }

   private:
    Statement* s_;
  };
  Cached cached(const std::string& sql);
  // Rows changed by the last INSERT/UPDATE/DELETE.
  std::int64_t changes() const;

  // Changes whenever another connection (of this or another process) commits.
  std::int64_t data_version();

  // The connection itself, for what this class does not wrap (SQL functions).
  sqlite3* handle() const { return db_; }
  // Whether writes are refused (read-only media, or a file this process may not write).
  bool read_only() const;

  // Runs f between BEGIN IMMEDIATE and COMMIT; rolls back when f throws.
  template <class F>
  decltype(auto) transaction(F&& f) {
    exec_cached(begin_, "BEGIN IMMEDIATE");
    try {
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        exec_cached(commit_, "COMMIT");
      } else {
        auto result = f();
        exec_cached(commit_, "COMMIT");
        return result;
      }
    } catch (...) {
      rollback_quietly();
      throw;
    }
  }

 private:
  void rollback_quietly() noexcept;
  // As exec() for one statement, prepared on first use into `slot`.
  void exec_cached(sqlite3_stmt*& slot, const char* sql);

  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

}  // namespace vt::taskloom::store
