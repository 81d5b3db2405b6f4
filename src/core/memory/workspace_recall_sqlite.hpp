// The durable project memory store: records and quarantined legacy records
// survive the process. One SQLite file per tenant,
// <base_dir>/<org_id>/workspace_recall.db, so tenants never share a file;
// the org id is therefore one directory name and anything else ("", ".",
// "..", a separator, NUL, an absolute path) is refused with vt::ValueError.
//
// Gives the results and refusals of InMemoryWorkspaceRecallStore, in the same
// order; records are handed out as fresh copies of what was stored.
#pragma once

#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/memory/workspace_recall.hpp"

namespace vt::memory {

inline constexpr std::string_view kRecallDbName = "workspace_recall.db";

class VT_API SqliteWorkspaceRecallStore final : public WorkspaceRecallStore {
 public:
  static constexpr std::size_t kDefaultMaxOpenTenants = 64;

  // Creates base_dir (and parents) when missing; tenant files are opened on
  // first use. At most `max_open_tenants` tenant files stay open between
  // calls (each holds a few file handles); the least recently used one is
  // closed to make room, and a call still using it keeps it until it ends.
  explicit SqliteWorkspaceRecallStore(std::filesystem::path base_dir,
                                      std::size_t max_open_tenants = kDefaultMaxOpenTenants);
  ~SqliteWorkspaceRecallStore() override;

  const std::filesystem::path& base_dir() const { return base_; }
  // Where a tenant's records live; vt::ValueError for an unsafe org id.
  std::filesystem::path path_for(const std::string& org_id) const;

  RecordPtr get(const std::string& org_id, const OptText& project_id, const std::string& record_id) override;
  void put(const std::string& org_id, const OptText& project_id, RecordPtr record) override;
  bool remove(const std::string& org_id, const OptText& project_id, const std::string& record_id) override;
  std::vector<RecordPtr> list_all(const std::string& org_id, const OptText& project_id) override;
  void add_quarantine(const std::string& org_id, const OptText& project_id, const json::Value& raw) override;
  std::int64_t quarantine_count(const std::string& org_id, const OptText& project_id) override;

 private:
  struct Tenant;
  struct Open {
    std::shared_ptr<Tenant> tenant;
    std::list<std::string>::iterator recent;  // its place in recent_
  };
  // The tenant's open file; without `create`, null when it has none yet.
  std::shared_ptr<Tenant> tenant(const std::string& org_id, bool create);

  std::filesystem::path base_;
  std::size_t max_open_;
  std::mutex mu_;
  std::list<std::string> recent_;  // most recently used first
  std::map<std::string, Open> tenants_;
};

}  // namespace vt::memory
