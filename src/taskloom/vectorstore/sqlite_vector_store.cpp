#include "taskloom/vectorstore/sqlite_vector_store.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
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

struct Candidate {
  float score;
  std::size_t order;  // earlier rows win ties
  const void* row;
};

bool better(const Candidate& a, const Candidate& b) {
  return a.score > b.score || (a.score == b.score && a.order < b.order);
}

}  // namespace

SQLiteVectorStore::SQLiteVectorStore(const std::filesystem::path& db_path) : db_(db_path) {
  db_.exec(kSchema);
  data_version_ = db_.data_version();
}

std::filesystem::path SQLiteVectorStore::default_path(const std::filesystem::path& state_dir) {
  return state_dir / "vectorstore" / "vectors.db";
}

void SQLiteVectorStore::refresh_if_changed() {
  auto version = db_.data_version();
  if (version != data_version_) {
    cache_.clear();
    data_version_ = version;
  }
}

std::shared_ptr<SQLiteVectorStore::TenantIndex> SQLiteVectorStore::index_for(const std::string& tenant) {
  if (auto it = cache_.find(tenant); it != cache_.end()) return it->second;
  auto index = std::make_shared<TenantIndex>();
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
  cache_[tenant] = index;
  return index;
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
    vectors.push_back(embed::embed(doc.page_content));
  }
  std::lock_guard lock(mu_);
  refresh_if_changed();
  db_.transaction([&] {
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
  });
  // Committed: bring a loaded copy up to date rather than reading it all again.
  if (auto it = cache_.find(tenant); it != cache_.end()) {
    std::unique_lock scanning(scan_mu_);
    TenantIndex& index = *it->second;
    for (std::size_t i = 0; i < documents.size(); ++i) {
      Row row{used[i], documents[i].page_content, metadata_of(documents[i])};
      std::size_t at;
      if (auto found = index.position.find(used[i]); found != index.position.end()) {
        at = found->second;
        index.rows[at] = std::move(row);
      } else {
        at = index.rows.size();
        index.rows.push_back(std::move(row));
        index.embeddings.resize(index.embeddings.size() + embed::kDimension);
        index.position[used[i]] = at;
      }
      std::memcpy(index.embeddings.data() + at * embed::kDimension, vectors[i].data(), sizeof(float) * embed::kDimension);
    }
  }
  return used;
}

std::vector<ScoredDocument> SQLiteVectorStore::similarity_search_with_score(const std::string& query, int k,
                                                                            const vt::json::Value& filter,
                                                                            const Tenant& org_id) {
  if (k <= 0) return {};
  const std::string tenant = store::tenant_key(org_id);
  std::shared_ptr<TenantIndex> own, global;
  {
    std::lock_guard lock(mu_);
    refresh_if_changed();
    own = index_for(tenant);
    if (!tenant.empty()) global = index_for("");
  }
  const auto q = embed::embed(query);
  const std::size_t want = static_cast<std::size_t>(k);
  std::shared_lock scanning(scan_mu_);
  // The rows to scan, tenant's first: positions in this order break ties.
  std::vector<const TenantIndex*> parts{own.get()};
  if (global) parts.push_back(global.get());
  std::size_t total = 0;
  for (const auto* p : parts) total += p->rows.size();

  // Scans positions [begin, end) into a min-heap of the best `want`: its
  // front is the weakest kept.
  auto scan = [&](std::size_t begin, std::size_t end, std::vector<Candidate>& heap) {
    std::size_t base = 0;
    for (const auto* index : parts) {
      const std::size_t n = index->rows.size();
      const std::size_t from = std::max(begin, base), to = std::min(end, base + n);
      const float* e = index->embeddings.data();
      for (std::size_t pos = from; pos < to; ++pos) {
        const std::size_t r = pos - base;
        Candidate c{embed::dot(q.data(), e + r * embed::kDimension), pos, &index->rows[r]};
        // The score is cheaper than the filter: test the filter only on rows that would be kept.
        if (heap.size() == want && !better(c, heap.front())) continue;
        if (!matches(index->rows[r].metadata, filter)) continue;
        if (heap.size() < want) {
          heap.push_back(c);
          std::push_heap(heap.begin(), heap.end(), better);
        } else {
          std::pop_heap(heap.begin(), heap.end(), better);
          heap.back() = c;
          std::push_heap(heap.begin(), heap.end(), better);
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
  std::vector<std::vector<Candidate>> heaps(workers);
  if (workers == 1) {
    scan(0, total, heaps[0]);
  } else {
    std::vector<std::thread> threads;
    const std::size_t step = (total + workers - 1) / workers;
    for (std::size_t w = 0; w < workers; ++w)
      threads.emplace_back(scan, w * step, std::min(total, (w + 1) * step), std::ref(heaps[w]));
    for (auto& t : threads) t.join();
  }
  std::vector<Candidate> heap;
  for (auto& h : heaps) heap.insert(heap.end(), h.begin(), h.end());
  std::sort(heap.begin(), heap.end(), better);
  if (heap.size() > want) heap.resize(want);
  std::vector<ScoredDocument> out;
  out.reserve(heap.size());
  for (const auto& c : heap) {
    const Row& row = *static_cast<const Row*>(c.row);
    out.push_back(ScoredDocument{Document{row.page_content, row.metadata, row.id}, static_cast<double>(c.score)});
  }
  return out;
}

std::size_t SQLiteVectorStore::delete_documents(const std::vector<std::string>& ids, const Tenant& org_id) {
  const std::string tenant = store::tenant_key(org_id);
  std::lock_guard lock(mu_);
  refresh_if_changed();
  std::size_t removed = db_.transaction([&] {
    std::size_t n = 0;
    auto del = db_.prepare("DELETE FROM vectors WHERE org_id = ? AND id = ?");
    for (const auto& id : ids) {
      del.bind(1, tenant).bind(2, id);
      del.run();
      n += static_cast<std::size_t>(db_.changes());
      del.reset();
    }
    return n;
  });
  if (auto it = cache_.find(tenant); it != cache_.end()) {
    std::unique_lock scanning(scan_mu_);
    TenantIndex& index = *it->second;
    for (const auto& id : ids) {
      auto found = index.position.find(id);
      if (found == index.position.end()) continue;
      // The last row moves into the gap.
      const std::size_t at = found->second, last = index.rows.size() - 1;
      index.position.erase(found);
      if (at != last) {
        index.rows[at] = std::move(index.rows[last]);
        std::memcpy(index.embeddings.data() + at * embed::kDimension,
                    index.embeddings.data() + last * embed::kDimension, sizeof(float) * embed::kDimension);
        index.position[index.rows[at].id] = at;
      }
      index.rows.pop_back();
      index.embeddings.resize(last * embed::kDimension);
    }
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

std::size_t SQLiteVectorStore::count(const Tenant& org_id) {
  std::lock_guard lock(mu_);
  auto stmt = db_.prepare("SELECT count(*) FROM vectors WHERE org_id = ?");
  stmt.bind(1, store::tenant_key(org_id));
  stmt.step();
  return static_cast<std::size_t>(stmt.integer(0));
}

}  // namespace vt::taskloom::vectorstore
