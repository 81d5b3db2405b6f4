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
//
// Index kinds: "exact" scans the tenant's contiguous float32 vectors (on
// several threads when large). "hnsw" also keeps a per-tenant HNSW graph
// (hnswlib), built from SQLite when the tenant's rows are loaded (every
// tenant at open) and kept up to date by this store's writes; an unfiltered
// search walks the graph, a filtered one stays exact, since a graph walk
// cannot promise k hits that pass a filter.
#pragma once

#include <cstdint>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <string>
#include <vector>

#include "taskloom/store/sqlite_db.hpp"
#include "taskloom/vectorstore/embedder.hpp"
#include "taskloom/vectorstore/provider.hpp"

namespace vt::taskloom::vectorstore {

struct IndexOptions {
  std::string kind = "exact";       // "exact" or "hnsw"
  std::size_t m = 16;               // graph degree
  std::size_t ef_construction = 200;
  // Search width (at least k). 400 keeps recall@10 near 0.97 on 60k chunks of
  // real text from the hashing embedder, whose vectors sit closer together
  // than random ones (64 gave 0.86); a wider search costs far less than a
  // denser graph, which would slow every build.
  std::size_t ef_search = 400;
  std::size_t build_threads = 0;    // 0: up to 8, as the machine has cores
  // Null: the hashing embedder. Vectors of another embedder are stored
  // zero-padded to the store's width (embedder.hpp).
  std::shared_ptr<const embed::TextEmbedder> embedder;
};

class VT_API SQLiteVectorStore : public VectorStoreProvider {
 public:
  // Opens or creates the database file. With an HNSW index every tenant's
  // graph is built now, from the rows in the file.
  explicit SQLiteVectorStore(const std::filesystem::path& db_path, IndexOptions options = {});
  ~SQLiteVectorStore() override;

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
  vt::json::Value tenant_stats(const Tenant& org_id) override;

  // Documents the tenant itself holds (global ones not counted for a tenant).
  std::size_t count(const Tenant& org_id);

  // Several queries in one pass over the rows (exact), each answered as
  // similarity_search_with_score would answer it alone.
  std::vector<std::vector<ScoredDocument>> similarity_search_many(const std::vector<std::string>& queries, int k,
                                                                  const vt::json::Value& filter,
                                                                  const Tenant& org_id);
  // The exact answer whatever the index kind (for recall measurements).
  std::vector<ScoredDocument> exact_search(const std::string& query, int k, const vt::json::Value& filter,
                                           const Tenant& org_id);

  const IndexOptions& index_options() const { return options_; }
  // How many times a tenant's rows were read from the file into memory.
  std::size_t tenant_loads() const { return tenant_loads_; }
  // Changes the HNSW search width of every loaded graph and of those built later.
  void set_search_width(std::size_t ef_search);

 private:
  struct Row {
    std::string id;
    std::string page_content;
    vt::json::Value metadata;
  };
  // One tenant's rows; embeddings row after row. Changed only under an
  // exclusive scan_mu_.
  struct Graph;  // the HNSW graph of one tenant; labels are stable row serials
  struct TenantIndex {
    std::vector<float> embeddings;
    std::vector<Row> rows;
    std::unordered_map<std::string, std::size_t> position;  // id -> row
    std::unique_ptr<Graph> graph;                           // "hnsw" only
    std::int64_t version = 0;                               // the tenant's change counter it reflects
    ~TenantIndex();
  };

  // Under mu_.
  void refresh_if_changed();
  std::int64_t tenant_version(const std::string& tenant);
  void load_rows(TenantIndex& index, const std::string& tenant);
  // After this connection's write moved a loaded tenant from `before` to
  // `after`: true when the loaded copy was stale and has been dropped.
  bool adopt_own_write(std::map<std::string, std::shared_ptr<TenantIndex>>::iterator it, std::int64_t before,
                       std::int64_t after);
  std::shared_ptr<TenantIndex> index_for(const std::string& tenant);
  // Under mu_: the tenant's rows and, for a tenant, the global ones.
  std::vector<std::shared_ptr<TenantIndex>> parts_for(const Tenant& org_id);
  std::vector<std::vector<ScoredDocument>> scan(const std::vector<std::shared_ptr<TenantIndex>>& parts,
                                                const std::vector<const float*>& queries, std::size_t want,
                                                const vt::json::Value& filter);
  void build_graph(TenantIndex& index);
  // Under an exclusive scan_mu_.
  void put_row(TenantIndex& index, Row row, const float* vector);
  void remove_row(TenantIndex& index, const std::string& id);


  IndexOptions options_;
  std::mutex mu_;               // the connection and the cache map; taken before scan_mu_
  std::shared_mutex scan_mu_;   // the contents of loaded indexes
  store::Database db_;
  std::int64_t data_version_ = 0;
  std::map<std::string, std::shared_ptr<TenantIndex>> cache_;
  std::atomic<std::size_t> tenant_loads_{0};
};

}  // namespace vt::taskloom::vectorstore
