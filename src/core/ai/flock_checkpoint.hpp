// Swarm checkpoints: one JSON file per run, owned by one (org_id, user_id).
//
// Layout: <state_dir>/checkpoints/<owner key>/<file name>.json, where the
// owner key is a digest of the owner and the file name is the run id with
// characters other than letters, digits, "-", "_" and "." replaced by "_",
// plus a digest of the id whenever something was replaced (so distinct ids
// never share a file). Each file also records its owner, which every read
// checks. Files are JSON as json.dumps(indent=2, sort_keys=True) writes it,
// replaced whole through a temporary file and a rename, so readers never see
// a partial file. No lock: stores over one directory see each other's files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vt/json.hpp"

namespace vt::swarm {

struct Owner {
  std::string org_id;
  std::string user_id;
};

struct RunRow {
  std::string run_id, status, mode, summary;
  double updated_at = 0.0;
};

class CheckpointStore {
 public:
  // Creates checkpoint_dir and its parents. `retention` >= 1 files per owner.
  CheckpointStore(std::filesystem::path state_dir, long long retention);

  const std::filesystem::path& state_dir() const { return state_dir_; }
  const std::filesystem::path& checkpoint_dir() const { return checkpoint_dir_; }
  long long retention() const { return retention_; }

  // `run_id_text` is the text form of the payload's run_id (empty when it
  // is missing or empty); it is trimmed for the file name. The payload
  // (an object) is written with updated_at, org_id and user_id set, then
  // the owner's files are pruned to the retention.
  void save(const vt::json::Value& payload, std::string_view run_id_text, const Owner& owner) const;
  std::optional<vt::json::Value> get(std::string_view run_id, const Owner& owner) const;
  std::vector<RunRow> list_runs(const Owner& owner) const;
  bool remove(std::string_view run_id, const Owner& owner) const;

  std::filesystem::path path_of(std::string_view run_id, const Owner& owner) const;

  // The file name (without ".json") of a run id; exposed for tests.
  static std::string file_stem(std::string_view run_id);

 private:
  std::filesystem::path owner_dir(const Owner& owner) const;
  void prune(const std::filesystem::path& dir) const;

  std::filesystem::path state_dir_;
  std::filesystem::path checkpoint_dir_;
  long long retention_;
};

}  // namespace vt::swarm
