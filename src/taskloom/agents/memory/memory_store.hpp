// Conversation threads and agent memory, in one SQLite file per state
// directory: <state_dir>/memory/memory.db.
//
// Threads belong to one user of one tenant. Memories are texts with a
// metadata map, written to a thread; a user's memory is every memory of
// that user in the tenant, with the global ones (tenant "") and the system
// user's (kSystemUserId) beside them. Never another tenant's, never another
// user's. Search ranks by cosine similarity of the local hashing embedder.
// A memory whose metadata holds "min_role_level" n is shown only to callers
// of role level n or more (0 when absent).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "taskloom/store/sqlite_db.hpp"
#include "vt/errors.hpp"
#include "vt/json.hpp"

namespace vt::taskloom::memory {

struct MemoryItem {
  std::int64_t id = 0;
  std::string text;
  vt::json::Value metadata = vt::json::Value::object();
  std::string thread_id;
  double created_at = 0.0;
  double score = 0.0;
};

struct CompactionResult {
  std::string scope;
  std::int64_t examined = 0;
  std::int64_t removed = 0;
  bool dry_run = false;
};

// One memory database. Thread-safe; several processes may share the file.
class VT_API MemoryStore {
 public:
  explicit MemoryStore(const std::filesystem::path& state_dir);

  // The process's store for a state directory (opened once, then shared).
  static std::shared_ptr<MemoryStore> open(const std::filesystem::path& state_dir);
  static std::filesystem::path db_path(const std::filesystem::path& state_dir);

  // The user's most recently used thread in the tenant, if any.
  std::optional<std::string> latest_thread(const std::string& user_id, const std::string& org_id);
  // A new thread id, recorded as the user's latest thread.
  std::string new_thread(const std::string& user_id, const std::string& org_id);

  // Adds a memory to a thread (recording the thread when it is new) and
  // returns its id. metadata must be a JSON object.
  std::int64_t add(const std::string& user_id, const std::string& thread_id, const std::string& org_id,
                   const std::string& text, const vt::json::Value& metadata);
  // As add() for each text in order, in one transaction (one commit to
  // disk, the thread touched once): all are stored or none. Returns their ids.
  std::vector<std::int64_t> add_many(const std::string& user_id, const std::string& thread_id,
                                     const std::string& org_id, const std::vector<std::string>& texts,
                                     const vt::json::Value& metadata);

  // The thread's memories, oldest first; at most `limit` of the newest when
  // limit > 0.
  std::vector<MemoryItem> thread_items(const std::string& user_id, const std::string& thread_id,
                                       const std::string& org_id, int limit);

  // The user's memories closest to the query (see above), best first; only
  // those sharing a word with it.
  std::vector<MemoryItem> search(const std::string& user_id, const std::string& org_id, const std::string& query,
                                 int caller_role_level, int k);

  // Removes repeated memories (same text, case and spacing aside) in the
  // scope, keeping the newest of each: "user" (the user's in the tenant),
  // "org" (the tenant's), "global" (tenant ""). ValueError for other scopes.
  CompactionResult compact(const std::string& user_id, const std::string& org_id, const std::string& scope,
                           bool dry_run);

 private:
  std::int64_t next_touch_locked();

  std::mutex mu_;
  store::Database db_;
  // The largest touch on the file as of data version touch_version_ (mu_).
  std::optional<std::int64_t> touch_max_;
  std::int64_t touch_version_ = 0;
};

}  // namespace vt::taskloom::memory
