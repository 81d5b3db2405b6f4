/*
 * Stores delivery records as JSON text in SQLite tables scoped by organisation and project. A
 * reading call takes a Lock, prepares a cached statement, binds, steps and copies the rows out
 * before the Lock resets that statement. A writing call goes through Write, which wraps a lambda
 * in BEGIN IMMEDIATE and COMMIT or ROLLBACK. Statements are stepped through step(), so an
 * interrupt parked by the busy handler comes out as itself and not as a busy error. The
 * connection, the statement cache and the list of used statements are shared state, so new methods
 * must hold a Lock or a Write before calling prep() or run().
 */
#include "core/planning/engagement_store.hpp"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "vt/json.hpp"

namespace vt::planning {

using vt::taskloom::store::Statement;

namespace {

// Run in full on each open, so every entry needs IF NOT EXISTS. No foreign keys are declared:
// deleting a plan or a project has to name the dependent tables itself. The two log indexes end in
// id, which lets a scoped read come out in append order without a sort. Waves carry status and
// version as columns beside the JSON, because the update compares version in SQL.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS delivery_projects (\n"
    "    org_id TEXT NOT NULL,\n"
    "    project_id TEXT NOT NULL,\n"
    "    record TEXT NOT NULL,\n"
    "    created_at REAL NOT NULL,\n"
    "    updated_at REAL NOT NULL,\n"
    "    PRIMARY KEY (org_id, project_id)\n"
    ")",
    "CREATE TABLE IF NOT EXISTS delivery_repositories (\n"
    "    org_id TEXT NOT NULL,\n"
    "    project_id TEXT NOT NULL,\n"
    "    repo_id TEXT NOT NULL,\n"
    "    record TEXT NOT NULL,\n"
    "    updated_at REAL NOT NULL,\n"
    "    PRIMARY KEY (org_id, project_id, repo_id)\n"
    ")",
    "CREATE TABLE IF NOT EXISTS delivery_requirements (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    org_id TEXT NOT NULL,\n"
    "    project_id TEXT NOT NULL,\n"
    "    record TEXT NOT NULL,\n"
    "    created_at REAL NOT NULL\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_delivery_requirements_scope\n"
    "    ON delivery_requirements (org_id, project_id, id)",
    "CREATE TABLE IF NOT EXISTS delivery_decisions (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    org_id TEXT NOT NULL,\n"
    "    project_id TEXT NOT NULL,\n"
    "    record TEXT NOT NULL,\n"
    "    created_at REAL NOT NULL\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_delivery_decisions_scope\n"
    "    ON delivery_decisions (org_id, project_id, id)",
    "CREATE TABLE IF NOT EXISTS delivery_plans (\n"
    "    org_id TEXT NOT NULL,\n"
    "    project_id TEXT NOT NULL,\n"
    "    plan_id TEXT NOT NULL,\n"
    "    seq INTEGER NOT NULL,\n"
    "    record TEXT NOT NULL,\n"
    "    created_at REAL NOT NULL,\n"
    "    updated_at REAL NOT NULL,\n"
    "    PRIMARY KEY (org_id, project_id, plan_id)\n"
    ")",
    "CREATE TABLE IF NOT EXISTS delivery_waves (\n"
    "    org_id TEXT NOT NULL,\n"
    "    project_id TEXT NOT NULL,\n"
    "    wave_id TEXT NOT NULL,\n"
    "    plan_id TEXT NOT NULL,\n"
    "    status TEXT NOT NULL,\n"
    "    version INTEGER NOT NULL,\n"
    "    record TEXT NOT NULL,\n"
    "    created_at REAL NOT NULL,\n"
    "    updated_at REAL NOT NULL,\n"
    "    PRIMARY KEY (org_id, project_id, wave_id)\n"
    ")",
    "CREATE INDEX IF NOT EXISTS idx_delivery_waves_plan\n"
    "    ON delivery_waves (org_id, project_id, plan_id)",
};

// Dependants first.
constexpr const char* kTables[] = {"delivery_waves",        "delivery_plans",        "delivery_decisions",
                                   "delivery_requirements", "delivery_repositories", "delivery_projects"};

// An aggregate without GROUP BY gives exactly one row even for an empty scope, and COALESCE turns
// its NULL into 0. Callers can therefore read the result after one step, and the first plan gets
// seq 1.
constexpr const char* kMaxSeq =
    "SELECT COALESCE(MAX(seq), 0) AS seq FROM delivery_plans WHERE org_id = ? AND project_id = ?";
constexpr const char* kInsertPlan =
    "INSERT INTO delivery_plans (org_id, project_id, plan_id, seq, record, created_at, updated_at) VALUES (?, ?, ?, "
    "?, ?, ?, ?)";

// Seconds from the steady clock, so a change of the wall clock neither shortens nor stretches a
// busy wait.
double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Table names cannot be bound as SQL parameters, so they are joined into the text. Taking them
// from the enum limits them to these two constants.
const char* intake_table(IntakeLog log) {
  return log == IntakeLog::Requirements ? "delivery_requirements" : "delivery_decisions";
}


}  // namespace

// The store's lock, waited for in slices so the host's interrupt gets through.
class EngagementStore::Lock {
 public:
  // If poll_interrupt throws, the constructor ends without owning the mutex. The destructor then
  // does not run, so nothing is unlocked and depth_ keeps its value.
  explicit Lock(EngagementStore& s) : s_(s) {
    while (!s_.mu_.try_lock_for(std::chrono::milliseconds(100))) vt::poll_interrupt();
    ++s_.depth_;
  }
  ~Lock() {
    // A statement left stepping would keep its read snapshot open.
    if (--s_.depth_ == 0) s_.release_statements();
    s_.mu_.unlock();
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  // A reference only: the store must outlive the guard.
  EngagementStore& s_;
};

// One write transaction: the lock, BEGIN IMMEDIATE, then COMMIT, or
// ROLLBACK when the body fails. A failed COMMIT is rolled back too, so the
// connection never stays inside a transaction.
class EngagementStore::Write {
 public:
  // Member order matters: lock_ is built before BEGIN runs and destroyed after the transaction has
  // ended. If check_open or BEGIN throws, lock_ is already complete and is released during
  // unwinding. IMMEDIATE takes SQLite's write lock at once, so what the body reads cannot be
  // changed by another process before its own write.
  explicit Write(EngagementStore& s) : s_(s), lock_(s) {
    s_.check_open();
    s_.run("BEGIN IMMEDIATE");
  }
  template <class F>
  void operator()(F&& body) {
    try {
      body();
    } catch (...) {
      // Reset first, so no statement of the failed body is still stepping when the transaction is
      // undone.
      s_.release_statements();
      s_.run("ROLLBACK");  // its own failure, if any, is the one that leaves
      throw;
    }
    s_.release_statements();
    try {
      s_.run("COMMIT");
    } catch (...) {
      // A COMMIT refused as busy leaves the transaction open, which autocommit being off reveals.
      // SQLite may also have rolled back by itself, and then a second ROLLBACK would only fail.
      // The result is ignored so that the COMMIT error is the one the caller sees.
      if (s_.db_ && !sqlite3_get_autocommit(s_.db_)) sqlite3_exec(s_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

 private:
  EngagementStore& s_;
  Lock lock_;
};

// Opens the database, installs the busy handler, sets the journal mode and creates the schema. A
// destructor does not run for an object whose constructor threw, so each failure path after the
// open closes the connection itself.
EngagementStore::EngagementStore(const std::optional<std::string>& file_path) : memory_(!file_path) {
  if (file_path) {
    const std::filesystem::path p(*file_path);
    if (p.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(p.parent_path(), ec);
      if (ec) {
        // exists_ok: a directory that is there already is no error.
        if (!std::filesystem::is_directory(p.parent_path()))
          throw vt::OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" +
                            p.parent_path().string() + "'");
      }
    }
  }
  // The store's own lock serialises every use of the connection.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file_path ? file_path->c_str() : kMemoryPath, &db_, flags, nullptr) != SQLITE_OK) {
    // SQLite can hand back a connection even when the open fails, and the message belongs to that
    // connection. It is copied before the close below; without a connection, out of memory is
    // reported.
    const std::string raw = db_ ? sqlite3_errmsg(db_) : "out of memory";
    const int code = db_ ? sqlite3_extended_errcode(db_) : SQLITE_NOMEM;
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError("SQLite open failed: " + raw, code, raw);
  }
  // Error codes now carry their detail in the upper bits, for example 1555 for a primary key
  // clash. Code that needs the basic class masks with 0xff, which gives 19, SQLITE_CONSTRAINT.
  sqlite3_extended_result_codes(db_, 1);
  try {
    Lock lock(*this);
    // Installed before the first statement, so that a wait caused by another process already goes
    // through this handler.
    sqlite3_busy_handler(db_, &EngagementStore::busy_handler, this);
    if (!memory_) {
      // Prepared on its own and not through prep(), since it runs once. The block ends its life
      // before the remaining setup. An in-memory database skips it because WAL needs a file.
      Statement wal(db_, "PRAGMA journal_mode=WAL");
      while (step(wal)) {
      }
    }
    // The pragma's value stays readable; the waiting itself is the handler's
    // (same 30 s, woken often for the host's interrupt).
    run("PRAGMA busy_timeout=30000");
    sqlite3_busy_handler(db_, &EngagementStore::busy_handler, this);
    for (const char* sql : kSchema) run(sql);
  } catch (...) {
    // The Lock inside the try block has been released by now. Statements are finalized before the
    // connection they belong to is closed.
    finalize_statements();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

EngagementStore::~EngagementStore() {
  finalize_statements();
  if (db_) sqlite3_close_v2(db_);
}

// Called by SQLite while another connection holds a lock it needs; count is the number of earlier
// calls for the same wait. Returning 1 makes SQLite try again, returning 0 makes it give up with a
// busy error. self is the store passed at registration.
int EngagementStore::busy_handler(void* self, int count) {
  auto* s = static_cast<EngagementStore*>(self);
  const double now = monotonic();
  // A count of 0 marks a new wait, so the 30 seconds start again for each blocked operation and
  // are not shared by a whole transaction.
  if (count == 0) s->busy_started_ = now;
  const double remaining = kBusyTimeoutS - (now - s->busy_started_);
  if (remaining <= 0) return 0;
  try {
    vt::poll_interrupt();
  } catch (...) {
    // Exceptions must not cross SQLite's C frames. The interrupt is parked here, the 0 ends the
    // wait, and step() throws it again once SQLite has returned its error.
    s->pending_ = std::current_exception();
    return 0;
  }
  // Sleeps run 2, 4, 8 and 16 ms for counts 0 to 3, then 50 ms. The sleep is cut to the time
  // remaining, so the last one does not pass the limit.
  const int ms = count < 4 ? 2 << count : 50;
  std::this_thread::sleep_for(std::chrono::duration<double>(std::min(remaining, ms / 1000.0)));
  return 1;
}

bool EngagementStore::step(Statement& stmt) {
  try {
    return stmt.step();
  } catch (const SqliteError&) {
    // exchange empties pending_ while taking it, so a later unrelated error does not throw the
    // same interrupt a second time.
    if (pending_) std::rethrow_exception(std::exchange(pending_, nullptr));
    throw;
  }
}

// Steps until done and drops any rows, which suits statements without parameters. The text goes
// through the cache, so BEGIN IMMEDIATE and COMMIT are prepared once per connection.
void EngagementStore::run(const std::string& sql) {
  check_open();
  Statement& stmt = prep(sql);
  while (step(stmt)) {
  }
}

// Returns the cached statement for this exact SQL text, reset and ready for binding. Two requests
// for the same text share one object, so a nested use would restart the outer one. The reference
// is good until finalize_statements() runs.
Statement& EngagementStore::prep(const std::string& sql) {
  check_open();
  auto it = statements_.find(sql);
  if (it == statements_.end()) it = statements_.emplace(sql, std::make_unique<Statement>(db_, sql)).first;
  it->second->reset();
  // Recorded so that the end of the call or transaction can reset just the statements it used, not
  // the whole cache.
  used_.push_back(it->second.get());
  return *it->second;
}

void EngagementStore::release_statements() {
  for (auto* st : used_) st->reset();
  used_.clear();
}

// used_ holds plain pointers into statements_, so it is emptied before the owners are destroyed.
void EngagementStore::finalize_statements() {
  used_.clear();
  statements_.clear();
}

void EngagementStore::check_open() const {
  if (!db_) throw ClosedDatabaseError();
}

// A second close does nothing. With db_ null, check_open() makes later operations throw
// ClosedDatabaseError. The Lock waits for a call running in another thread, so its statements are
// not finalized under it.
void EngagementStore::close() {
  Lock lock(*this);
  if (db_) {
    finalize_statements();
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

bool EngagementStore::closed() const { return db_ == nullptr; }

// Empties the tables but keeps the schema. The logs use AUTOINCREMENT, so their ids go on rising
// after the delete instead of starting again at 1.
void EngagementStore::clear_all() {
  Write w(*this);
  w([&] {
    for (const char* t : kTables) run(std::string("DELETE FROM ") + t);
  });
}

// The statements share one transaction: if the third fails, the first two are rolled back with it.
void EngagementStore::execute_in_write(const std::vector<std::string>& statements) {
  Write w(*this);
  w([&] {
    for (const auto& sql : statements) run(sql);
  });
}

void EngagementStore::execute(const std::string& sql) {
  Lock lock(*this);
  run(sql);
}

namespace {

// A column can be read only while the statement stands on a row, so the caller passes what step()
// returned. The text is copied out before the Lock resets the statement.
std::optional<std::string> first_text(Statement& stmt, bool row) {
  if (!row) return std::nullopt;
  return stmt.text(0);
}

}  // namespace

// ---- projects and repositories ------------------------------------------------

void EngagementStore::put_project(const std::string& org, const std::string& project, const std::string& record,
                                  double now) {
  Write w(*this);
  w([&] {
    // On a conflict created_at is left out of the update. A project stored at time 100 and again
    // at 200 keeps created_at 100 and gets updated_at 200.
    Statement& st = prep("INSERT INTO delivery_projects (org_id, project_id, record, created_at, updated_at) VALUES (?, ?, "
                 "?, ?, ?) ON CONFLICT(org_id, project_id) DO UPDATE SET record = excluded.record, updated_at = "
                 "excluded.updated_at");
    st.bind(1, org).bind(2, project).bind(3, record).bind(4, now).bind(5, now);
    while (step(st)) {
    }
  });
}

std::optional<std::string> EngagementStore::get_project(const std::string& org, const std::string& project) {
  Lock lock(*this);
  check_open();
  Statement& st = prep("SELECT record FROM delivery_projects WHERE org_id = ? AND project_id = ?");
  st.bind(1, org).bind(2, project);
  return first_text(st, step(st));
}

std::vector<std::string> EngagementStore::list_projects(const std::string& org) {
  Lock lock(*this);
  check_open();
  Statement& st = prep("SELECT record FROM delivery_projects WHERE org_id = ? ORDER BY project_id");
  st.bind(1, org);
  std::vector<std::string> out;
  while (step(st)) out.push_back(st.text(0));
  return out;
}

void EngagementStore::upsert_repositories(const std::string& org, const std::string& project,
                                          const std::vector<Repo>& repos, double now) {
  Write w(*this);
  w([&] {
    // Merges by repo_id: repositories absent from the batch stay as they are, and if an id occurs
    // twice the later record wins. An empty batch commits without changing a row.
    Statement& st = prep("INSERT INTO delivery_repositories (org_id, project_id, repo_id, record, updated_at) VALUES (?, ?, "
                 "?, ?, ?) ON CONFLICT(org_id, project_id, repo_id) DO UPDATE SET record = excluded.record, "
                 "updated_at = excluded.updated_at");
    for (const auto& r : repos) {
      // A statement that has been stepped refuses new bindings until it is reset.
      st.reset();
      st.bind(1, org).bind(2, project).bind(3, r.repo_id).bind(4, r.record).bind(5, now);
      while (step(st)) {
      }
    }
  });
}

std::vector<std::string> EngagementStore::list_repositories(const std::string& org, const std::string& project) {
  Lock lock(*this);
  check_open();
  Statement& st = prep("SELECT record FROM delivery_repositories WHERE org_id = ? AND project_id = ? ORDER BY repo_id");
  st.bind(1, org).bind(2, project);
  std::vector<std::string> out;
  while (step(st)) out.push_back(st.text(0));
  return out;
}

void EngagementStore::clear_project(const std::string& org, const std::string& project) {
  Write w(*this);
  w([&] {
    for (const char* t : kTables) {
      // The six statements differ in text by table and are cached separately. They share a
      // transaction, so a failure part way leaves the project whole.
      Statement& st = prep(std::string("DELETE FROM ") + t + " WHERE org_id = ? AND project_id = ?");
      st.bind(1, org).bind(2, project);
      while (step(st)) {
      }
    }
  });
}

// ---- requirement and decision logs --------------------------------------------

void EngagementStore::append_intake(IntakeLog log, const std::string& org, const std::string& project,
                                    const std::vector<std::string>& records, double now) {
  Write w(*this);
  w([&] {
    // Rows are added and never merged, so equal records appear twice.
    Statement& st = prep(std::string("INSERT INTO ") + intake_table(log) +
                          " (org_id, project_id, record, created_at) VALUES (?, ?, ?, ?)");
    for (const auto& r : records) {
      st.reset();
      st.bind(1, org).bind(2, project).bind(3, r).bind(4, now);
      while (step(st)) {
      }
    }
  });
}

std::vector<std::string> EngagementStore::list_intake(IntakeLog log, const std::string& org,
                                                      const std::string& project) {
  Lock lock(*this);
  check_open();
  // Sorted by id, since a batch shares one created_at and time could not order it.
  Statement& st = prep(std::string("SELECT record FROM ") + intake_table(log) +
                        " WHERE org_id = ? AND project_id = ? ORDER BY id");
  st.bind(1, org).bind(2, project);
  std::vector<std::string> out;
  while (step(st)) out.push_back(st.text(0));
  return out;
}

// ---- plans ---------------------------------------------------------------------

std::string EngagementStore::allocate_plan_id(const std::string& org, const std::string& project, double now) {
  std::string plan_id;
  Write w(*this);
  w([&] {
    // Reading the maximum, looking for a free id and inserting the row share one write
    // transaction, so two processes cannot be given the same id.
    Statement& max = prep(kMaxSeq);
    max.bind(1, org).bind(2, project);
    step(max);
    std::int64_t seq = max.integer(0) + 1;
    // A caller may have stored "plan-<n>" itself: move on to the first free id.
    Statement& taken = prep("SELECT 1 FROM delivery_plans WHERE org_id = ? AND project_id = ? AND plan_id = ?");
    // Suppose a caller stored only "plan-2", which got seq 1. The search starts at 1 + 1 = 2,
    // finds "plan-2" taken, and settles on "plan-3" with seq 3.
    for (;; ++seq) {
      plan_id = "plan-" + std::to_string(seq);
      taken.reset();
      taken.bind(1, org).bind(2, project).bind(3, plan_id);
      if (!step(taken)) break;
    }
    // The row reserves the id at once and shows up in reads with status "planning" until put_plan
    // replaces its record.
    vt::json::Value placeholder = vt::json::Value::object();
    placeholder["plan_id"] = plan_id;
    placeholder["project_id"] = project;
    placeholder["status"] = "planning";
    vt::json::DumpOptions opts;
    opts.sort_keys = true;
    Statement& ins = prep(kInsertPlan);
    ins.bind(1, org).bind(2, project).bind(3, plan_id).bind(4, seq).bind(5, vt::json::dumps(placeholder, opts));
    ins.bind(6, now).bind(7, now);
    while (step(ins)) {
    }
  });
  return plan_id;
}

void EngagementStore::put_plan(const std::string& org, const std::string& project, const std::string& plan_id,
                               const std::string& record, double now) {
  Write w(*this);
  w([&] {
    // An existing plan keeps its seq and created_at, so its place in list_plans does not move when
    // it is stored again. A new one goes to the end with the highest seq plus one.
    Statement& find = prep("SELECT seq FROM delivery_plans WHERE org_id = ? AND project_id = ? AND plan_id = ?");
    find.bind(1, org).bind(2, project).bind(3, plan_id);
    if (!step(find)) {
      Statement& max = prep(kMaxSeq);
      max.bind(1, org).bind(2, project);
      step(max);
      const std::int64_t seq = max.integer(0) + 1;
      Statement& ins = prep(kInsertPlan);
      ins.bind(1, org).bind(2, project).bind(3, plan_id).bind(4, seq).bind(5, record).bind(6, now).bind(7, now);
      while (step(ins)) {
      }
    } else {
      Statement& up = prep("UPDATE delivery_plans SET record = ?, updated_at = ? WHERE org_id = ? AND project_id = ? AND "
                   "plan_id = ?");
      up.bind(1, record).bind(2, now).bind(3, org).bind(4, project).bind(5, plan_id);
      while (step(up)) {
      }
    }
  });
}

std::optional<std::string> EngagementStore::get_plan(const std::string& org, const std::string& project,
                                                     const std::string& plan_id) {
  Lock lock(*this);
  check_open();
  Statement& st = prep("SELECT record FROM delivery_plans WHERE org_id = ? AND project_id = ? AND plan_id = ?");
  st.bind(1, org).bind(2, project).bind(3, plan_id);
  return first_text(st, step(st));
}

std::vector<std::string> EngagementStore::list_plans(const std::string& org, const std::string& project) {
  Lock lock(*this);
  check_open();
  // seq gives order of creation; sorting by id as text would put "plan-10" before "plan-2".
  Statement& st = prep("SELECT record FROM delivery_plans WHERE org_id = ? AND project_id = ? ORDER BY seq");
  st.bind(1, org).bind(2, project);
  std::vector<std::string> out;
  while (step(st)) out.push_back(st.text(0));
  return out;
}

void EngagementStore::delete_plan(const std::string& org, const std::string& project, const std::string& plan_id) {
  Write w(*this);
  w([&] {
    // One transaction removes both, so no reader sees waves whose plan has just gone. An unknown
    // plan id deletes nothing and is no error.
    for (const char* sql : {"DELETE FROM delivery_waves WHERE org_id = ? AND project_id = ? AND plan_id = ?",
                            "DELETE FROM delivery_plans WHERE org_id = ? AND project_id = ? AND plan_id = ?"}) {
      Statement& st = prep(sql);
      st.bind(1, org).bind(2, project).bind(3, plan_id);
      while (step(st)) {
      }
    }
  });
}

// ---- waves ---------------------------------------------------------------------

void EngagementStore::put_wave(const std::string& org, const std::string& project, const std::string& wave_id,
                               const std::string& plan_id, const std::string& status, const std::string& record,
                               double now) {
  try {
    Write w(*this);
    w([&] {
      // A plain INSERT, not an upsert: a taken wave id has to fail on the primary key. The version
      // starts at 1 in the SQL itself.
      Statement& st = prep("INSERT INTO delivery_waves (org_id, project_id, wave_id, plan_id, status, version, record, "
                   "created_at, updated_at) VALUES (?, ?, ?, ?, ?, 1, ?, ?, ?)");
      st.bind(1, org).bind(2, project).bind(3, wave_id).bind(4, plan_id).bind(5, status).bind(6, record);
      st.bind(7, now).bind(8, now);
      while (step(st)) {
      }
    });
  } catch (const SqliteError& e) {
    // Write has already rolled back when the error arrives here. The mask reduces extended codes
    // to the basic one; errors other than constraint failures pass on unchanged.
    if ((e.code() & 0xff) != SQLITE_CONSTRAINT) throw;
    throw WaveExistsError("Wave '" + wave_id + "' already exists for project '" + project + "'.", e);
  }
}

namespace {
// Thrown inside the transaction to roll it back; never leaves the store.
struct NoRowChanged {};
}  // namespace

bool EngagementStore::update_wave(const std::string& org, const std::string& project, const std::string& wave_id,
                                  const std::string& record, const std::string& status,
                                  std::int64_t expected_version, double now) {
  try {
    Write w(*this);
    w([&] {
      // Compare and set: the version is tested and raised in one statement. Two writers that both
      // read version 3 both ask for 3; the first makes it 4, and the second matches no row. The
      // plan_id column stays as put_wave stored it.
      Statement& st = prep("UPDATE delivery_waves SET record = ?, status = ?, version = ?, updated_at = ? WHERE org_id = ? "
                   "AND project_id = ? AND wave_id = ? AND version = ?");
      st.bind(1, record).bind(2, status).bind(3, expected_version + 1).bind(4, now).bind(5, org).bind(6, project);
      st.bind(7, wave_id).bind(8, expected_version);
      while (step(st)) {
      }
      // The primary key allows one match at most, so the count is 1 or 0. Zero means either an
      // unknown wave or a different version; the caller cannot tell which.
      if (sqlite3_changes64(db_) != 1) throw NoRowChanged{};
    });
  } catch (const NoRowChanged&) {
    return false;
  }
  return true;
}

namespace {
// Relies on the column order record, status, version, which the wave SELECTs must keep.
WaveRow wave_row(Statement& st) { return WaveRow{st.text(0), st.text(1), st.integer(2)}; }
}  // namespace

std::optional<WaveRow> EngagementStore::get_wave(const std::string& org, const std::string& project,
                                                 const std::string& wave_id) {
  Lock lock(*this);
  check_open();
  Statement& st = prep("SELECT record, status, version FROM delivery_waves WHERE org_id = ? AND project_id = ? AND wave_id = "
               "?");
  st.bind(1, org).bind(2, project).bind(3, wave_id);
  if (!step(st)) return std::nullopt;
  return wave_row(st);
}

std::vector<WaveRow> EngagementStore::list_waves(const std::string& org, const std::string& project,
                                                 const std::optional<std::string>& plan_id) {
  Lock lock(*this);
  check_open();
  std::vector<WaveRow> out;
  // No value means the waves of the whole project. A value, even an empty one, is compared with
  // the stored plan_id.
  if (plan_id) {
    Statement& st = prep("SELECT record, status, version FROM delivery_waves WHERE org_id = ? AND project_id = ? AND plan_id "
                 "= ? ORDER BY wave_id");
    st.bind(1, org).bind(2, project).bind(3, *plan_id);
    while (step(st)) out.push_back(wave_row(st));
  } else {
    Statement& st = prep("SELECT record, status, version FROM delivery_waves WHERE org_id = ? AND project_id = ? ORDER BY "
                 "wave_id");
    st.bind(1, org).bind(2, project);
    while (step(st)) out.push_back(wave_row(st));
  }
  return out;
}

}  // namespace vt::planning
