// The deep agent's durable stores, each one SQLite file at the path it is
// given (the configuration names them *.duckdb; the format is SQLite).
//
// Checkpoint store: one checkpoint per run id, holding the run's state map
// and a metadata map {"run_id", "created_at", "updated_at", "status" when
// the state has one, plus what the saver adds}. Listing is newest first;
// pruning keeps the most recently updated ones.
//
// A checkpoint whose metadata names "org_id" and "user_id" belongs to that
// owner. Every read, delete and prune may name an owner: it then sees only
// that owner's checkpoints (another owner's run reads as absent), through
// an index, so its cost follows the owner's checkpoints, not the store's.
//
// Memory store: JSON values under (namespace, key), for the agent's memory
// files. Both are thread-safe and may be shared by processes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "taskloom/store/sqlite_db.hpp"
#include "vt/errors.hpp"
#include "vt/json.hpp"

namespace vt::taskloom::deep_agent {

struct CheckpointOwner {
  std::string org_id;
  std::string user_id;
};
using OptOwner = std::optional<CheckpointOwner>;

class VT_API CheckpointStore {
 public:
  explicit CheckpointStore(const std::filesystem::path& path);
  const std::filesystem::path& path() const { return db_.path(); }

  // Saves (or replaces) the run's checkpoint; returns its metadata map.
  // vt::ValueError for an empty run id; state and metadata must be objects.
  vt::json::Value save_checkpoint(const std::string& run_id, const vt::json::Value& state,
                                  const vt::json::Value& metadata);
  std::vector<vt::json::Value> list_checkpoint_metadata(const OptOwner& owner = std::nullopt);
  // vt::FileNotFoundError when the store holds no such run (for the owner).
  vt::json::Value get_checkpoint_metadata(const std::string& run_id, const OptOwner& owner = std::nullopt);
  vt::json::Value load_checkpoint(const std::string& run_id, const OptOwner& owner = std::nullopt);
  bool delete_checkpoint(const std::string& run_id, const OptOwner& owner = std::nullopt);
  // Keeps the max_entries most recently updated (of the owner's, when one
  // is named); returns how many went. vt::ValueError unless max_entries >= 1.
  std::size_t prune_checkpoints(long long max_entries, const OptOwner& owner = std::nullopt);

 private:
  std::mutex mu_;
  store::Database db_;
};

class VT_API MemoryStore {
 public:
  explicit MemoryStore(const std::filesystem::path& path);
  const std::filesystem::path& path() const { return db_.path(); }

  void put(const std::string& ns, const std::string& key, const vt::json::Value& value);
  std::optional<vt::json::Value> get(const std::string& ns, const std::string& key);
  // Keys of the namespace in ascending order.
  std::vector<std::string> list_keys(const std::string& ns);
  bool remove(const std::string& ns, const std::string& key);

 private:
  std::mutex mu_;
  store::Database db_;
};

}  // namespace vt::taskloom::deep_agent
