// The embedded knowledge graph: facts in one SQLite file, searched by cosine
// similarity of the local hashing embedder over "subject predicate object".
//
// Each fact row keeps its tenant tag and user tag in columns of their own
// (from its metadata), so every read filters by tenant in SQL. A superseded
// fact stays in the file, marked with the id of the fact that replaced it
// and the time, until purge_expired drops it; reads never return it.
// Thread-safe (one connection behind a mutex); other processes may use the
// same file at the same time.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "taskloom/kgraph/provider.hpp"
#include "taskloom/store/sqlite_db.hpp"

namespace vt::taskloom::kgraph {

class VT_API SQLiteKGraph : public KGraphProvider {
 public:
  explicit SQLiteKGraph(const std::filesystem::path& db_path);

  // <state_dir>/kgraph/kgraph.db
  static std::filesystem::path default_path(const std::filesystem::path& state_dir);

  const std::filesystem::path& path() const { return path_; }

  std::string backend_name() const override { return "sqlite"; }
  std::string upsert_fact(const std::string& subject, const std::string& predicate, const std::string& object,
                          const vt::json::Value& metadata) override;
  vt::json::Value search(const std::string& query, const Tenant& org_id, const Tenant& user_id, int k) override;
  vt::json::Value fetch_by_metadata(const Tenant& org_id, const vt::json::Value& filters,
                                    bool include_global) override;
  vt::json::Value get_neighbours(const std::string& entity, int depth, const Tenant& org_id) override;
  std::int64_t delete_context(const Tenant& org_id, const std::string& graph_slice_id) override;
  vt::json::Value purge_expired(int days) override;
  Health health_check() override;
  void close() override;
  vt::json::Value facts_about(const std::string& subject, const std::string& tenant) override;

  // The id a triple of a tenant is stored under.
  static std::string fact_id(const std::string& tenant, const std::string& subject, const std::string& predicate,
                             const std::string& object);

 private:
  store::Database& db();  // vt::RuntimeError once closed

  std::filesystem::path path_;
  std::mutex mu_;
  std::unique_ptr<store::Database> db_;
};

}  // namespace vt::taskloom::kgraph
