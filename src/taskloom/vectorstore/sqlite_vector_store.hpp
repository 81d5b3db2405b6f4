// The embedded vector store: one SQLite file, brute-force cosine search over
// the local hashing embedder (hashing_embedder.hpp).
//
// Rows are (tenant, id, page content, metadata JSON, float32 embedding blob).
// A search loads the tenant's vectors (and the global rows') into memory once
// and scans them; texts and metadata stay in SQLite and are read for the hits
// only (metadata of every row once a filtered search asks for it). The rows
// in SQLite are the truth. Beside the file, in <file>.index/, each tenant's
// vectors are kept as one float32 matrix with the rowid watermark it covers,
// mapped (not read) when the tenant is loaded, so a large store opens at once;
// rows past the watermark are read from SQLite. A file is used only when it
// was made from these very rows: it names the store (an id kept in the
// database) and holds a digest of the (rowid, stamp) pairs it covers, every
// row carrying a random stamp drawn again on each write (a restored backup,
// a copy, or another tenant on the same rowids never matches). Its vectors
// carry a hash per chunk, checked when first read; a file that fails any
// check is ignored (one WARNING) and written again. One cut short by another
// process while mapped is read again from the rows (its pages are read under
// a SIGBUS guard).
//
// This store's own writes patch the loaded copy; another connection's commit
// (SQLite's data_version) makes the reader look at the per-tenant counters:
// a tenant that only gained rows reads just those rows, one whose rows were
// updated or deleted is loaded again, the others cost nothing.
// Thread-safe: searches scan side by side under a shared lock, which a write
// takes exclusively only to patch the loaded copy.
//
// Index kinds: "exact" scans the tenant's vectors (split over threads by
// bytes when large). "hnsw" also keeps a per-tenant HNSW graph (hnswlib)
// labelled by rowid, kept up to date by writes and saved beside the file.
// A graph is never built while the store opens or a search waits: a
// background job (at most one per tenant, also across processes) loads the
// saved graph and brings it up to date, or builds it; until then searches are
// exact. An unfiltered search walks the graph, a filtered one stays exact,
// since a graph walk cannot promise k hits that pass a filter.
//
// Search "hybrid" (the default) also ranks the rows by BM25 over their text
// (an FTS5 index in the same file, kept by triggers in every write's
// transaction) and fuses the two rankings by reciprocal rank fusion; a
// hit's score is then its fused score over the best possible, in (0, 1].
// The lexical ranking keeps the asking tenant's rows and the global ones,
// passing the filter, before anything is cut. A store whose lexical index
// is missing and cannot be made (read-only) searches dense.
#pragma once

#include <array>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <string>
#include <thread>
#include <vector>

#include "taskloom/store/sqlite_db.hpp"
#include "taskloom/vectorstore/embedder.hpp"
#include "taskloom/vectorstore/provider.hpp"
#include "vt/work_pool.hpp"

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
  // "hybrid": the dense and the lexical (BM25) rankings fused; "dense": the
  // vectors alone; "lexical": BM25 alone (for measurements).
  std::string search = "hybrid";
};

class VT_API SQLiteVectorStore : public VectorStoreProvider {
 public:
  // Opens or creates the database file. Nothing is loaded or built here.
  explicit SQLiteVectorStore(const std::filesystem::path& db_path, IndexOptions options = {});
  // Stops background jobs (a build in progress is abandoned) and waits for them.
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
  // How many times a tenant's index was set up from scratch (from its saved
  // matrix or from SQLite); rows another process appended do not count.
  std::size_t tenant_loads() const { return tenant_loads_; }
  // Vectors read from SQLite rows (not from a saved matrix).
  std::size_t rows_read() const { return rows_read_; }
  // HNSW graphs built from scratch, and graphs taken from a saved file.
  std::size_t graph_builds() const { return graph_builds_; }
  std::size_t graph_loads() const { return graph_loads_; }
  // Searches answered through HNSW graphs (the rest scanned every row).
  std::size_t graph_searches() const { return graph_searches_; }
  // Whether the tenant's loaded index searches through its graph now.
  bool graph_ready(const Tenant& org_id);
  // Waits until no background job runs (or `timeout_seconds` passed); true when idle.
  bool wait_for_background(double timeout_seconds);
  // Changes the HNSW search width of every loaded graph and of those built later.
  void set_search_width(std::size_t ef_search);
  // How searches rank now: options().search, or "dense" where the lexical
  // index cannot serve (a read-only store that has none).
  std::string search_mode() const;
  bool read_only() const { return read_only_; }

  // Public for the background job's helpers; not an API.
  struct Block;
  struct Graph;
  struct TenantIndex;
  struct FileKey;
  struct Coverage;
  struct Hit;

 private:
  // Under mu_.
  void refresh_if_changed();
  std::shared_ptr<TenantIndex> index_for(const std::string& tenant);
  std::shared_ptr<TenantIndex> load_tenant(const std::string& tenant);
  std::shared_ptr<Block> map_matrix(const std::string& tenant, Coverage& cover, std::string& why);
  // Notes a mapped block found damaged (once) and keeps its file from being mapped again.
  void distrust(const Block& block);
  // Brings a loaded tenant up to what SQLite holds after another connection wrote it.
  void sync_tenant(std::map<std::string, std::shared_ptr<TenantIndex>>::iterator it);
  std::vector<std::shared_ptr<TenantIndex>> parts_for(const Tenant& org_id, bool need_metadata);
  void ensure_metadata(TenantIndex& index);
  void maybe_schedule(const std::shared_ptr<TenantIndex>& index);
  std::vector<ScoredDocument> fetch(const std::vector<std::shared_ptr<TenantIndex>>& parts,
                                    const std::vector<Hit>& hits);
  std::vector<std::vector<Hit>> scan(const std::vector<std::shared_ptr<TenantIndex>>& parts,
                                     const std::vector<const float*>& queries, std::size_t want,
                                     const vt::json::Value& filter);
  void retry_cut_short(const std::vector<std::shared_ptr<TenantIndex>>& parts, int attempt);
  std::vector<std::vector<ScoredDocument>> exact(const std::vector<std::string>& queries, int k,
                                                 const vt::json::Value& filter, const Tenant& org_id);

  // The rowids (with their parts) nearest the query's vector, best first.
  std::vector<Hit> nearest(const embed::Embedding& q, std::size_t want, const vt::json::Value& filter,
                           const Tenant& org_id, std::vector<std::shared_ptr<TenantIndex>>& parts);
  // The lexical index: created (and filled from the rows it lacks) on open.
  void open_lexical();
  void build_lexical();
  // The rowids of the rows the query's words match, best first by BM25.
  std::vector<std::int64_t> lexical(const std::string& query);
  // A read connection for one thread, and back to the idle ones.
  std::unique_ptr<store::Database> borrow_reader();
  void return_reader(std::unique_ptr<store::Database> reader);

  // The background job of one tenant.
  void run_job(std::shared_ptr<TenantIndex> index);
  // Logs what jobs and loads noted, outside every lock.
  void flush_notes();
  std::filesystem::path file_for(const std::string& tenant, const char* suffix) const;

  IndexOptions options_;
  std::mutex mu_;               // the connection, the cache map, job bookkeeping; taken before scan_mu_
  std::shared_mutex scan_mu_;   // the contents of loaded indexes
  store::Database db_;
  std::filesystem::path index_dir_;
  std::string store_id_;
  std::int64_t data_version_ = 0;
  std::map<std::string, std::shared_ptr<TenantIndex>> cache_;
  std::atomic<std::size_t> tenant_loads_{0}, rows_read_{0}, graph_builds_{0}, graph_loads_{0}, graph_searches_{0};

  // Background jobs: one per tenant at a time.
  std::atomic<bool> stopping_{false};
  std::map<std::string, std::chrono::steady_clock::time_point> job_retry_;  // not before; under mu_
  std::map<std::string, bool> job_running_;                                  // under mu_
  // Under mu_; each job's flag is set as its last act, so it can be joined at once.
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> jobs_;
  std::condition_variable_any jobs_done_;
  std::vector<std::string> notes_;  // under mu_
  // Saved matrices found damaged (device, inode, size, change time): read
  // from the rows instead until the file is written again. Under mu_.
  std::set<std::array<std::int64_t, 4>> distrusted_;
  bool stamped_ = false;  // the file keeps row stamps: saved files can be checked against the rows
  bool read_only_ = false;
  std::atomic<bool> lexical_ready_{false};  // the lexical index holds every row
  // Idle read connections for lexical queries, which run side by side.
  std::mutex readers_mu_;
  std::vector<std::unique_ptr<store::Database>> readers_;
  // Rows each query word matches (counted up to a budget), while the rows
  // number about words_at_rows_. Under text_mu_.
  std::mutex text_mu_;
  std::unordered_map<std::string, std::int64_t> word_rows_;
  std::int64_t words_at_rows_ = 0;

  // Search state; after db_, so it goes before the connection closes.
  std::optional<store::Statement> fetch_stmt_;  // under mu_
  vt::WorkPool scan_pool_;                      // the other threads of a large scan
  vt::WorkPool text_pool_;                      // the other threads of a lexical query
};

}  // namespace vt::taskloom::vectorstore
