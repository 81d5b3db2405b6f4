// The delivery store: one SQLite file shared by every worker process (or a
// private in-memory database), holding per organisation and project the
// delivery projects, repositories, requirement and decision logs, plans and
// waves. Records arrive and leave as JSON text; the caller cleans scopes and
// ids and encodes records.
//
// One connection per store, used under one re-entrant lock. Writes run
// between "BEGIN IMMEDIATE" and "COMMIT" (or "ROLLBACK"), so writers of all
// processes take turns; a writer waits at most 30 s for another process.
// Waits (the lock, SQLite's busy wait) wake every 100 ms or so to let the
// host's Ctrl-C through.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "taskloom/store/sqlite_db.hpp"
#include "vt/errors.hpp"

struct sqlite3;

namespace vt::planning {

using vt::taskloom::store::SqliteError;

// An error of the store's own connection that is not SQLite's: use after
// close ("Cannot operate on a closed database.").
class VT_API ClosedDatabaseError : public vt::Error {
 public:
  ClosedDatabaseError() : vt::Error("Cannot operate on a closed database.") {}
};

// put_wave of a wave id the scope already holds (the database's integrity
// error is kept as the cause).
class VT_API WaveExistsError : public vt::Error {
 public:
  WaveExistsError(const std::string& message, SqliteError cause)
      : vt::Error(message), cause_(std::move(cause)) {}
  const SqliteError& cause() const { return cause_; }

 private:
  SqliteError cause_;
};

struct WaveRow {
  std::string record;
  std::string status;
  std::int64_t version = 0;
};

enum class IntakeLog { Requirements, Decisions };

inline constexpr const char* kMemoryPath = ":memory:";
inline constexpr double kBusyTimeoutS = 30.0;

class EngagementStore {
 public:
  // nullopt: a private in-memory database. A file path has its missing
  // parent directories created and is put in WAL mode. SqliteError (and
  // vt::OSError for the directories) on failure.
  explicit EngagementStore(const std::optional<std::string>& file_path);
  ~EngagementStore();
  EngagementStore(const EngagementStore&) = delete;
  EngagementStore& operator=(const EngagementStore&) = delete;

  bool is_memory() const { return memory_; }
  void close();
  bool closed() const;

  void clear_all();

  // Projects and repositories. `record` texts are encoded already.
  void put_project(const std::string& org, const std::string& project, const std::string& record, double now);
  std::optional<std::string> get_project(const std::string& org, const std::string& project);
  std::vector<std::string> list_projects(const std::string& org);
  struct Repo {
    std::string repo_id;
    std::string record;
  };
  void upsert_repositories(const std::string& org, const std::string& project, const std::vector<Repo>& repos,
                           double now);
  std::vector<std::string> list_repositories(const std::string& org, const std::string& project);
  void clear_project(const std::string& org, const std::string& project);

  // Requirement and decision logs: one prepared statement over the batch.
  void append_intake(IntakeLog log, const std::string& org, const std::string& project,
                     const std::vector<std::string>& records, double now);
  std::vector<std::string> list_intake(IntakeLog log, const std::string& org, const std::string& project);

  // Plans. allocate_plan_id skips numbers whose "plan-<n>" id a caller took.
  std::string allocate_plan_id(const std::string& org, const std::string& project, double now);
  void put_plan(const std::string& org, const std::string& project, const std::string& plan_id,
                const std::string& record, double now);
  std::optional<std::string> get_plan(const std::string& org, const std::string& project, const std::string& plan_id);
  std::vector<std::string> list_plans(const std::string& org, const std::string& project);
  void delete_plan(const std::string& org, const std::string& project, const std::string& plan_id);

  // Waves. put_wave: WaveExistsError for a taken id. update_wave: false when
  // no row had the expected version (nothing changed).
  void put_wave(const std::string& org, const std::string& project, const std::string& wave_id,
                const std::string& plan_id, const std::string& status, const std::string& record, double now);
  bool update_wave(const std::string& org, const std::string& project, const std::string& wave_id,
                   const std::string& record, const std::string& status, std::int64_t expected_version, double now);
  std::optional<WaveRow> get_wave(const std::string& org, const std::string& project, const std::string& wave_id);
  std::vector<WaveRow> list_waves(const std::string& org, const std::string& project,
                                  const std::optional<std::string>& plan_id);

  // Test seams: statements (no rows) inside one write transaction, or one
  // statement on its own (autocommit).
  void execute_in_write(const std::vector<std::string>& statements);
  void execute(const std::string& sql);

 private:
  class Lock;
  class Write;
  friend class Lock;
  friend class Write;
  void check_open() const;
  void run(const std::string& sql);
  // Steps a statement; a pending host interrupt from the busy wait wins
  // over SQLite's busy error.
  bool step(vt::taskloom::store::Statement& stmt);
  static int busy_handler(void* self, int count);
  // Prepared statements by SQL text, kept for the connection's life (reset
  // on each use), as Python's sqlite3 keeps its statement cache.
  vt::taskloom::store::Statement& prep(const std::string& sql);
  void finalize_statements();
  void release_statements();
  std::vector<vt::taskloom::store::Statement*> used_;
  int depth_ = 0;  // Lock nesting of the owning thread
  std::unordered_map<std::string, std::unique_ptr<vt::taskloom::store::Statement>> statements_;

  sqlite3* db_ = nullptr;
  bool memory_ = false;
  std::recursive_timed_mutex mu_;
  // An interrupt caught inside the busy handler (a C callback must not throw).
  std::exception_ptr pending_;
  double busy_started_ = 0.0;
};

}  // namespace vt::planning
