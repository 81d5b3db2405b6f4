#include "taskloom/vectorstore/sqlite_vector_store.hpp"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "taskloom/store/paths.hpp"
#include "taskloom/vectorstore/hashing_embedder.hpp"
#include "vt/clock.hpp"
#include "vt/digest.hpp"
#include "vt/pyrepr.hpp"

namespace vt::taskloom::vectorstore {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS vectors (
  org_id TEXT NOT NULL,
  id TEXT NOT NULL,
  page_content TEXT NOT NULL,
  metadata TEXT NOT NULL,
  embedding BLOB NOT NULL,
  created_at REAL NOT NULL,
  PRIMARY KEY (org_id, id)
);
-- A change counter per tenant, bumped by every writer in the same
-- transaction, so a reader reloads only the tenants that changed. (No OR
-- IGNORE here: an outer statement's conflict clause would override it.)
CREATE TABLE IF NOT EXISTS tenant_versions (
  org_id TEXT PRIMARY KEY,
  version INTEGER NOT NULL
);
-- The embedder whose vectors the file holds, set by the first opener: the
-- vectors of two embedders are not comparable, so a file keeps one.
CREATE TABLE IF NOT EXISTS vector_space (
  one INTEGER PRIMARY KEY CHECK (one = 1),
  embedder TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS vectors_version_insert AFTER INSERT ON vectors BEGIN
  INSERT INTO tenant_versions (org_id, version)
    SELECT NEW.org_id, 0 WHERE NOT EXISTS (SELECT 1 FROM tenant_versions WHERE org_id = NEW.org_id);
  UPDATE tenant_versions SET version = version + 1 WHERE org_id = NEW.org_id;
END;
CREATE TRIGGER IF NOT EXISTS vectors_version_update AFTER UPDATE ON vectors BEGIN
  INSERT INTO tenant_versions (org_id, version)
    SELECT NEW.org_id, 0 WHERE NOT EXISTS (SELECT 1 FROM tenant_versions WHERE org_id = NEW.org_id);
  UPDATE tenant_versions SET version = version + 1 WHERE org_id IN (OLD.org_id, NEW.org_id);
END;
CREATE TRIGGER IF NOT EXISTS vectors_version_delete AFTER DELETE ON vectors BEGIN
  INSERT INTO tenant_versions (org_id, version)
    SELECT OLD.org_id, 0 WHERE NOT EXISTS (SELECT 1 FROM tenant_versions WHERE org_id = OLD.org_id);
  UPDATE tenant_versions SET version = version + 1 WHERE org_id = OLD.org_id;
END;
)sql";

vt::json::Value metadata_of(const Document& doc) {
  return doc.metadata.is_object() ? doc.metadata : vt::json::Value::object();
}

// Every entry of the filter must be present with an equal value.
bool matches(const vt::json::Value& metadata, const vt::json::Value& filter) {
  if (!filter.is_object() || filter.empty()) return true;
  if (!metadata.is_object()) return false;
  for (const auto& [key, want] : filter.items()) {
    auto it = metadata.find(key);
    if (it == metadata.end() || *it != want) return false;
  }
  return true;
}

// Above this many rows per thread a search is split over threads.
constexpr std::size_t kRowsPerScanThread = 16384;
constexpr std::size_t kMaxScanThreads = 8;

struct Hit {
  float score;
  std::size_t order;  // earlier rows win ties
  const void* row;
};

bool better(const Hit& a, const Hit& b) {
  return a.score > b.score || (a.score == b.score && a.order < b.order);
}

std::size_t build_threads(std::size_t wanted) {
  if (wanted) return wanted;
  return std::min<std::size_t>(8, std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

struct SQLiteVectorStore::Graph {
  hnswlib::InnerProductSpace space{embed::kDimension};
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> hnsw;
  std::vector<std::size_t> row_of_label;  // kNoRow once deleted
  std::vector<std::size_t> label_of_row;
  static constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);
};

SQLiteVectorStore::TenantIndex::~TenantIndex() = default;

SQLiteVectorStore::SQLiteVectorStore(const std::filesystem::path& db_path, IndexOptions options)
    : options_(std::move(options)), db_(db_path) {
  if (options_.kind != "exact" && options_.kind != "hnsw")
    throw vt::ValueError("Unknown vector index kind " + vt::py::repr_str(options_.kind) + "; use 'exact' or 'hnsw'");
  options_.m = std::max<std::size_t>(options_.m, 2);
  options_.ef_construction = std::max<std::size_t>(options_.ef_construction, 1);
  options_.ef_search = std::max<std::size_t>(options_.ef_search, 1);
  db_.exec(kSchema);
  const std::string space =
      options_.embedder ? std::string(options_.embedder->runtime()) + " " + options_.embedder->fingerprint() : "hashing";
  auto held_space = [&]() -> std::optional<std::string> {
    auto stmt = db_.prepare("SELECT embedder FROM vector_space WHERE one = 1");
    if (stmt.step()) return stmt.text(0);
    return std::nullopt;
  };
  std::optional<std::string> held = held_space();
  if (!held)
    held = db_.transaction([&] {
      db_.prepare("INSERT OR IGNORE INTO vector_space (one, embedder) VALUES (1, ?)").bind(1, space).run();
      return held_space();
    });
  if (held && *held != space)
    throw vt::ValueError("Vector store " + vt::py::repr_str(db_path.string()) + " holds vectors of the " +
                         vt::py::repr_str(*held) + " embedder; it cannot be used with the " +
                         vt::py::repr_str(space) + " embedder");
  data_version_ = db_.data_version();
  if (options_.kind == "hnsw") {
    std::lock_guard lock(mu_);
    std::vector<std::string> tenants;
    auto stmt = db_.prepare("SELECT DISTINCT org_id FROM vectors");
    while (stmt.step()) tenants.push_back(stmt.text(0));
    for (const auto& t : tenants) index_for(t);
  }
}

SQLiteVectorStore::~SQLiteVectorStore() = default;

void SQLiteVectorStore::set_search_width(std::size_t ef_search) {
  std::lock_guard lock(mu_);
  std::unique_lock scanning(scan_mu_);
  options_.ef_search = std::max<std::size_t>(ef_search, 1);
  for (auto& [_, index] : cache_)
    if (index->graph) index->graph->hnsw->setEf(options_.ef_search);
}

void SQLiteVectorStore::build_graph(TenantIndex& index) {
  auto graph = std::make_unique<Graph>();
  const std::size_t n = index.rows.size();
  graph->hnsw = std::make_unique<hnswlib::HierarchicalNSW<float>>(&graph->space, std::max<std::size_t>(1024, n + n / 4),
                                                                   options_.m, options_.ef_construction);
  graph->hnsw->setEf(options_.ef_search);
  graph->row_of_label.resize(n);
  graph->label_of_row.resize(n);
  for (std::size_t i = 0; i < n; ++i) graph->row_of_label[i] = graph->label_of_row[i] = i;
  // Insertion is thread-safe in hnswlib; rows are handed out in order.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < n; i = next++)
      graph->hnsw->addPoint(index.embeddings.data() + i * embed::kDimension, i);
  };
  const std::size_t threads = std::min(build_threads(options_.build_threads), std::max<std::size_t>(1, n / 256));
  if (threads <= 1) {
    work();
  } else {
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(work);
    for (auto& t : pool) t.join();
  }
  index.graph = std::move(graph);
}

void SQLiteVectorStore::put_row(TenantIndex& index, Row row, const float* vector) {
  std::size_t at;
  bool fresh = false;
  if (auto found = index.position.find(row.id); found != index.position.end()) {
    at = found->second;
    index.rows[at] = std::move(row);
  } else {
    at = index.rows.size();
    index.position[row.id] = at;
    index.rows.push_back(std::move(row));
    index.embeddings.resize(index.embeddings.size() + embed::kDimension);
    fresh = true;
  }
  std::memcpy(index.embeddings.data() + at * embed::kDimension, vector, sizeof(float) * embed::kDimension);
  if (!index.graph) return;
  Graph& g = *index.graph;
  std::size_t label;
  if (fresh) {
    label = g.row_of_label.size();
    g.row_of_label.push_back(at);
    g.label_of_row.push_back(label);
    if (g.hnsw->cur_element_count >= g.hnsw->max_elements_) g.hnsw->resizeIndex(g.hnsw->max_elements_ * 2);
  } else {
    label = g.label_of_row[at];
  }
  g.hnsw->addPoint(vector, label);  // an existing label gets its new vector
}

void SQLiteVectorStore::remove_row(TenantIndex& index, const std::string& id) {
  auto found = index.position.find(id);
  if (found == index.position.end()) return;
  // The last row moves into the gap.
  const std::size_t at = found->second, last = index.rows.size() - 1;
  index.position.erase(found);
  if (index.graph) {
    Graph& g = *index.graph;
    const std::size_t label = g.label_of_row[at];
    g.hnsw->markDelete(label);
    g.row_of_label[label] = Graph::kNoRow;
    if (at != last) {
      g.label_of_row[at] = g.label_of_row[last];
      g.row_of_label[g.label_of_row[at]] = at;
    }
    g.label_of_row.pop_back();
  }
  if (at != last) {
    index.rows[at] = std::move(index.rows[last]);
    std::memcpy(index.embeddings.data() + at * embed::kDimension, index.embeddings.data() + last * embed::kDimension,
                sizeof(float) * embed::kDimension);
    index.position[index.rows[at].id] = at;
  }
  index.rows.pop_back();
  index.embeddings.resize(last * embed::kDimension);
}

std::filesystem::path SQLiteVectorStore::default_path(const std::filesystem::path& state_dir) {
  return state_dir / "vectorstore" / "vectors.db";
}

std::int64_t SQLiteVectorStore::tenant_version(const std::string& tenant) {
  auto stmt = db_.prepare("SELECT version FROM tenant_versions WHERE org_id = ?");
  stmt.bind(1, tenant);
  return stmt.step() ? stmt.integer(0) : 0;
}

void SQLiteVectorStore::refresh_if_changed() {
  auto version = db_.data_version();
  if (version == data_version_) return;
  data_version_ = version;
  // Another connection committed: drop only the tenants whose counter moved.
  std::map<std::string, std::int64_t> versions;
  auto stmt = db_.prepare("SELECT org_id, version FROM tenant_versions");
  while (stmt.step()) versions[stmt.text(0)] = stmt.integer(1);
  for (auto it = cache_.begin(); it != cache_.end();) {
    auto v = versions.find(it->first);
    if ((v == versions.end() ? 0 : v->second) != it->second->version)
      it = cache_.erase(it);
    else
      ++it;
  }
}

std::shared_ptr<SQLiteVectorStore::TenantIndex> SQLiteVectorStore::index_for(const std::string& tenant) {
  if (auto it = cache_.find(tenant); it != cache_.end()) return it->second;
  auto index = std::make_shared<TenantIndex>();
  // The counter and the rows are read in one transaction, so they agree.
  db_.exec("BEGIN");
  try {
    index->version = tenant_version(tenant);
    load_rows(*index, tenant);
    db_.exec("COMMIT");
  } catch (...) {
    db_.exec("ROLLBACK");
    throw;
  }
  ++tenant_loads_;
  if (options_.kind == "hnsw") build_graph(*index);
  cache_[tenant] = index;
  return index;
}

void SQLiteVectorStore::load_rows(TenantIndex& index_ref, const std::string& tenant) {
  TenantIndex* index = &index_ref;
  auto stmt = db_.prepare("SELECT id, page_content, metadata, embedding FROM vectors WHERE org_id = ? ORDER BY rowid");
  stmt.bind(1, tenant);
  while (stmt.step()) {
    auto [data, size] = stmt.blob(3);
    if (size != embed::kDimension * sizeof(float)) continue;  // not written by this store
    std::size_t at = index->embeddings.size();
    index->embeddings.resize(at + embed::kDimension);
    std::memcpy(index->embeddings.data() + at, data, size);
    index->position[stmt.text(0)] = index->rows.size();
    index->rows.push_back(Row{stmt.text(0), stmt.text(1), vt::json::loads(stmt.text(2))});
  }
}

std::vector<std::string> SQLiteVectorStore::add_documents(const std::vector<Document>& documents,
                                                          const std::vector<OptionalId>& ids, const Tenant& org_id,
                                                          bool allow_update) {
  const std::string tenant = store::tenant_key(org_id);
  std::vector<std::string> used;
  std::vector<embed::Embedding> vectors;
  used.reserve(documents.size());
  vectors.reserve(documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const Document& doc = documents[i];
    used.push_back(i < ids.size() && ids[i] ? *ids[i] : doc.id ? *doc.id : vt::digest::uuid4());
    vectors.push_back(embed::embed_with(options_.embedder.get(), doc.page_content));
  }
  std::lock_guard lock(mu_);
  refresh_if_changed();
  std::int64_t before = 0, after = 0;
  db_.transaction([&] {
    before = tenant_version(tenant);
    auto exists = db_.prepare("SELECT 1 FROM vectors WHERE org_id = ? AND id = ?");
    auto upsert = db_.prepare(
        "INSERT INTO vectors (org_id, id, page_content, metadata, embedding, created_at) VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (org_id, id) DO UPDATE SET page_content = excluded.page_content, "
        "metadata = excluded.metadata, embedding = excluded.embedding, created_at = excluded.created_at");
    const double now = vt::clock::now_epoch();
    for (std::size_t i = 0; i < documents.size(); ++i) {
      const std::string& id = used[i];
      if (!allow_update) {
        exists.bind(1, tenant).bind(2, id);
        bool found = exists.step();
        exists.reset();
        if (found)
          throw vt::ValueError("Document id " + vt::py::repr_str(id) +
                               " already exists in this store; pass allow_update=True to replace it");
      }
      upsert.bind(1, tenant)
          .bind(2, id)
          .bind(3, documents[i].page_content)
          .bind(4, vt::json::dumps(metadata_of(documents[i])))
          .bind_blob(5, vectors[i].data(), sizeof(float) * embed::kDimension)
          .bind(6, now);
      upsert.run();
      upsert.reset();
    }
    after = tenant_version(tenant);
  });
  // Committed: bring a loaded copy up to date rather than reading it all
  // again, unless another process wrote this tenant since it was loaded.
  if (auto it = cache_.find(tenant); it != cache_.end() && !adopt_own_write(it, before, after)) {
    std::unique_lock scanning(scan_mu_);
    for (std::size_t i = 0; i < documents.size(); ++i)
      put_row(*it->second, Row{used[i], documents[i].page_content, metadata_of(documents[i])}, vectors[i].data());
  }
  return used;
}

bool SQLiteVectorStore::adopt_own_write(std::map<std::string, std::shared_ptr<TenantIndex>>::iterator it,
                                        std::int64_t before, std::int64_t after) {
  if (it->second->version == before) {
    it->second->version = after;
    return false;  // the caller applies the write to the loaded copy
  }
  cache_.erase(it);  // stale: the next search reloads this tenant
  return true;
}

std::vector<std::shared_ptr<SQLiteVectorStore::TenantIndex>> SQLiteVectorStore::parts_for(const Tenant& org_id) {
  const std::string tenant = store::tenant_key(org_id);
  refresh_if_changed();
  std::vector<std::shared_ptr<TenantIndex>> parts{index_for(tenant)};
  if (!tenant.empty()) parts.push_back(index_for(""));
  return parts;
}

std::vector<std::vector<ScoredDocument>> SQLiteVectorStore::scan(
    const std::vector<std::shared_ptr<TenantIndex>>& parts, const std::vector<const float*>& queries,
    std::size_t want, const vt::json::Value& filter) {
  const std::size_t nq = queries.size();
  std::size_t total = 0;
  for (const auto& p : parts) total += p->rows.size();

  // Scans positions [begin, end) into one min-heap per query of the best
  // `want`: its front is the weakest kept. Rows are read once for all queries.
  auto run = [&](std::size_t begin, std::size_t end, std::vector<std::vector<Hit>>& heaps) {
    heaps.assign(nq, {});
    std::size_t base = 0;
    for (const auto& index : parts) {
      const std::size_t n = index->rows.size();
      const std::size_t from = std::max(begin, base), to = std::min(end, base + n);
      const float* e = index->embeddings.data();
      for (std::size_t pos = from; pos < to; ++pos) {
        const std::size_t r = pos - base;
        const float* row = e + r * embed::kDimension;
        int passes = -1;  // the filter is tested at most once per row
        for (std::size_t q = 0; q < nq; ++q) {
          auto& heap = heaps[q];
          Hit c{embed::dot(queries[q], row), pos, &index->rows[r]};
          // The score is cheaper than the filter: test the filter only on rows that would be kept.
          if (heap.size() == want && !better(c, heap.front())) continue;
          if (passes < 0) passes = matches(index->rows[r].metadata, filter) ? 1 : 0;
          if (!passes) break;
          if (heap.size() < want) {
            heap.push_back(c);
            std::push_heap(heap.begin(), heap.end(), better);
          } else {
            std::pop_heap(heap.begin(), heap.end(), better);
            heap.back() = c;
            std::push_heap(heap.begin(), heap.end(), better);
          }
        }
      }
      base += n;
    }
  };

  // A large index is scanned in slices on several threads: the scan is bound
  // by memory bandwidth, which one core does not use up.
  const std::size_t workers =
      std::min<std::size_t>({kMaxScanThreads, std::max(1u, std::thread::hardware_concurrency()),
                             std::max<std::size_t>(1, total / kRowsPerScanThread)});
  std::vector<std::vector<std::vector<Hit>>> partial(workers);
  if (workers == 1) {
    run(0, total, partial[0]);
  } else {
    std::vector<std::thread> threads;
    const std::size_t step = (total + workers - 1) / workers;
    for (std::size_t w = 0; w < workers; ++w)
      threads.emplace_back(run, w * step, std::min(total, (w + 1) * step), std::ref(partial[w]));
    for (auto& t : threads) t.join();
  }
  std::vector<std::vector<ScoredDocument>> out(nq);
  for (std::size_t q = 0; q < nq; ++q) {
    std::vector<Hit> hits;
    for (auto& w : partial) hits.insert(hits.end(), w[q].begin(), w[q].end());
    std::sort(hits.begin(), hits.end(), better);
    if (hits.size() > want) hits.resize(want);
    out[q].reserve(hits.size());
    for (const auto& c : hits) {
      const Row& row = *static_cast<const Row*>(c.row);
      out[q].push_back(
          ScoredDocument{Document{row.page_content, row.metadata, row.id}, static_cast<double>(c.score)});
    }
  }
  return out;
}

std::vector<ScoredDocument> SQLiteVectorStore::similarity_search_with_score(const std::string& query, int k,
                                                                            const vt::json::Value& filter,
                                                                            const Tenant& org_id) {
  if (k <= 0) return {};
  std::vector<std::shared_ptr<TenantIndex>> parts;
  {
    std::lock_guard lock(mu_);
    parts = parts_for(org_id);
  }
  const auto q = embed::embed_with(options_.embedder.get(), query);
  const std::size_t want = static_cast<std::size_t>(k);
  std::shared_lock scanning(scan_mu_);
  const bool unfiltered = !filter.is_object() || filter.empty();
  bool graphs = unfiltered;
  for (const auto& p : parts) graphs = graphs && p->graph;
  if (!graphs) return std::move(scan(parts, {q.data()}, want, filter)[0]);

  // Each part's graph gives its best `want`; the merge keeps the best of all.
  std::vector<Hit> hits;
  std::size_t base = 0;
  for (const auto& p : parts) {
    auto found = p->graph->hnsw->searchKnn(q.data(), want);
    while (!found.empty()) {
      auto [dist, label] = found.top();
      found.pop();
      const std::size_t row = p->graph->row_of_label[label];
      if (row == Graph::kNoRow) continue;
      hits.push_back(Hit{1.0f - dist, base + row, &p->rows[row]});
    }
    base += p->rows.size();
  }
  std::sort(hits.begin(), hits.end(), better);
  if (hits.size() > want) hits.resize(want);
  std::vector<ScoredDocument> out;
  for (const auto& c : hits) {
    const Row& row = *static_cast<const Row*>(c.row);
    out.push_back(ScoredDocument{Document{row.page_content, row.metadata, row.id}, static_cast<double>(c.score)});
  }
  return out;
}

std::vector<ScoredDocument> SQLiteVectorStore::exact_search(const std::string& query, int k,
                                                            const vt::json::Value& filter, const Tenant& org_id) {
  if (k <= 0) return {};
  std::vector<std::shared_ptr<TenantIndex>> parts;
  {
    std::lock_guard lock(mu_);
    parts = parts_for(org_id);
  }
  const auto q = embed::embed_with(options_.embedder.get(), query);
  std::shared_lock scanning(scan_mu_);
  return std::move(scan(parts, {q.data()}, static_cast<std::size_t>(k), filter)[0]);
}

std::vector<std::vector<ScoredDocument>> SQLiteVectorStore::similarity_search_many(
    const std::vector<std::string>& queries, int k, const vt::json::Value& filter, const Tenant& org_id) {
  if (k <= 0 || queries.empty()) return std::vector<std::vector<ScoredDocument>>(queries.size());
  std::vector<std::shared_ptr<TenantIndex>> parts;
  {
    std::lock_guard lock(mu_);
    parts = parts_for(org_id);
  }
  std::vector<embed::Embedding> embedded;
  embedded.reserve(queries.size());
  for (const auto& q : queries) embedded.push_back(embed::embed_with(options_.embedder.get(), q));
  std::vector<const float*> pointers;
  for (const auto& e : embedded) pointers.push_back(e.data());
  std::shared_lock scanning(scan_mu_);
  return scan(parts, pointers, static_cast<std::size_t>(k), filter);
}

std::size_t SQLiteVectorStore::delete_documents(const std::vector<std::string>& ids, const Tenant& org_id) {
  const std::string tenant = store::tenant_key(org_id);
  std::lock_guard lock(mu_);
  refresh_if_changed();
  std::int64_t before = 0, after = 0;
  std::size_t removed = db_.transaction([&] {
    before = tenant_version(tenant);
    std::size_t n = 0;
    auto del = db_.prepare("DELETE FROM vectors WHERE org_id = ? AND id = ?");
    for (const auto& id : ids) {
      del.bind(1, tenant).bind(2, id);
      del.run();
      n += static_cast<std::size_t>(db_.changes());
      del.reset();
    }
    after = tenant_version(tenant);
    return n;
  });
  if (auto it = cache_.find(tenant); it != cache_.end() && !adopt_own_write(it, before, after)) {
    std::unique_lock scanning(scan_mu_);
    for (const auto& id : ids) remove_row(*it->second, id);
  }
  return removed;
}

void SQLiteVectorStore::verify_connectivity(const Tenant& org_id) {
  std::lock_guard lock(mu_);
  auto stmt = db_.prepare("SELECT count(*) FROM vectors WHERE org_id = ?");
  stmt.bind(1, store::tenant_key(org_id));
  stmt.step();
}

vt::json::Value SQLiteVectorStore::stats() {
  std::lock_guard lock(mu_);
  auto stmt = db_.prepare("SELECT count(*) FROM vectors");
  stmt.step();
  vt::json::Value out = vt::json::Value::object();
  out["provider"] = "sqlite";
  out["path"] = db_.path().string();
  out["collections"] = vt::json::Value::array({"vectors"});
  out["total_entities"] = stmt.integer(0);
  out["dimension"] = embed::kDimension;
  return out;
}

vt::json::Value SQLiteVectorStore::tenant_stats(const Tenant& org_id) {
  vt::json::Value out = vt::json::Value::object();
  out["provider"] = "sqlite";
  out["collections"] = vt::json::Value::array({"vectors"});
  out["total_entities"] = count(org_id);
  out["dimension"] = embed::kDimension;
  return out;
}

std::size_t SQLiteVectorStore::count(const Tenant& org_id) {
  std::lock_guard lock(mu_);
  auto stmt = db_.prepare("SELECT count(*) FROM vectors WHERE org_id = ?");
  stmt.bind(1, store::tenant_key(org_id));
  stmt.step();
  return static_cast<std::size_t>(stmt.integer(0));
}

}  // namespace vt::taskloom::vectorstore
