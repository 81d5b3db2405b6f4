// The embedded vector store: one SQLite file, brute-force cosine search over
// the local hashing embedder (hashing_embedder.hpp).
//
// Rows are (tenant, id, page content, metadata JSON, float32 embedding blob).
// A search loads the embeddings of the tenant and of the global rows into
// memory once and scans them. This store's own writes update that copy; a
// commit by any other connection (SQLite's data_version) drops it, so a
// search always sees every committed write, also those of other processes.
// Thread-safe: searches scan side by side under a shared lock, which a write
// takes exclusively only to patch the loaded copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <string>
#include <vector>

#include "taskloom/store/sqlite_db.hpp"
#include "taskloom/vectorstore/provider.hpp"

namespace vt::taskloom::vectorstore {

class VT_API SQLiteVectorStore : public VectorStoreProvider {
 public:
  // Opens or creates the database file.
  explicit SQLiteVectorStore(const std::filesystem::path& db_path);

  // <state_dir>/vectorstore/vectors.db
  static std::filesystem::path default_path(const std::filesystem::path& state_dir);

  const std::filesystem::path& path() const { return db_.path(); }

  std::string provider_name() const override { return "sqlite"; }
  std::vector<std::string> add_documents(const std::vector<Document>& documents, const std::vector<OptionalId>& ids,
                                         const Tenant& org_id, bool allow_update) override;
  std::vector<ScoredDocument> similarity_search_with_score(const std::string& query, int k,
                                                           const vt::json::Value& filter,
                                                           const Tenant& org_id) override;
  std::size_t delete_documents(const std::vector<std::string>& ids, const Tenant& org_id) override;
  void verify_connectivity(const Tenant& org_id) override;
  vt::json::Value stats() override;

  // Documents the tenant itself holds (global ones not counted for a tenant).
  std::size_t count(const Tenant& org_id);

 private:
  struct Row {
    std::string id;
    std::string page_content;
    vt::json::Value metadata;
  };
  // One tenant's rows; embeddings row after row. Changed only under an
  // exclusive scan_mu_.
  struct TenantIndex {
    std::vector<float> embeddings;
    std::vector<Row> rows;
    std::unordered_map<std::string, std::size_t> position;  // id -> row
  };

  // Under mu_.
  void refresh_if_changed();
  std::shared_ptr<TenantIndex> index_for(const std::string& tenant);

  std::mutex mu_;               // the connection and the cache map; taken before scan_mu_
  std::shared_mutex scan_mu_;   // the contents of loaded indexes
  store::Database db_;
  std::int64_t data_version_ = 0;
  std::map<std::string, std::shared_ptr<TenantIndex>> cache_;
};

}  // namespace vt::taskloom::vectorstore
