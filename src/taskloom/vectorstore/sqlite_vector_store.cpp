#include "taskloom/vectorstore/sqlite_vector_store.hpp"

#include <fcntl.h>
#include <hnswlib/hnswlib.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <unordered_set>

#include "taskloom/store/paths.hpp"
#include "taskloom/vectorstore/hashing_embedder.hpp"
#include "vt/clock.hpp"
#include "vt/digest.hpp"
#include "vt/errors.hpp"
#include "vt/fileio.hpp"
#include "vt/log.hpp"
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
-- Updates and deletes per tenant: while this counter stands still a tenant
-- only gained rows, all past the rowids a reader already holds.
CREATE TABLE IF NOT EXISTS tenant_rewrites (
  org_id TEXT PRIMARY KEY,
  rewrites INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS vectors_rewrite_update AFTER UPDATE ON vectors BEGIN
  INSERT INTO tenant_rewrites (org_id, rewrites)
    SELECT OLD.org_id, 0 WHERE NOT EXISTS (SELECT 1 FROM tenant_rewrites WHERE org_id = OLD.org_id);
  INSERT INTO tenant_rewrites (org_id, rewrites)
    SELECT NEW.org_id, 0 WHERE NOT EXISTS (SELECT 1 FROM tenant_rewrites WHERE org_id = NEW.org_id);
  UPDATE tenant_rewrites SET rewrites = rewrites + 1 WHERE org_id IN (OLD.org_id, NEW.org_id);
END;
CREATE TRIGGER IF NOT EXISTS vectors_rewrite_delete AFTER DELETE ON vectors BEGIN
  INSERT INTO tenant_rewrites (org_id, rewrites)
    SELECT OLD.org_id, 0 WHERE NOT EXISTS (SELECT 1 FROM tenant_rewrites WHERE org_id = OLD.org_id);
  UPDATE tenant_rewrites SET rewrites = rewrites + 1 WHERE org_id = OLD.org_id;
END;
-- Names this file, so index files beside another store are never taken for ours.
CREATE TABLE IF NOT EXISTS vector_store_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// A random stamp per row, drawn again whenever the row is written: a saved
// file records a digest of the (rowid, stamp) pairs it covers, so rows that
// came back from a backup, a copy of the file, or another tenant's rows on
// the same rowids never pass for the rows it was made from, even where the
// counters above happen to agree. Kept by triggers, so every writer (a host's
// own SQL, an older build) keeps it. Created with the rows' stamps in one
// transaction (see the constructor). Plain DELETE + INSERT: a conflict clause
// inside a trigger gives way to the outer statement's.
constexpr const char* kStampSchema = R"sql(
CREATE TABLE IF NOT EXISTS vector_stamps (
  org_id TEXT NOT NULL,
  row INTEGER NOT NULL,
  stamp INTEGER NOT NULL,
  PRIMARY KEY (org_id, row)
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS vectors_stamp_insert AFTER INSERT ON vectors BEGIN
  DELETE FROM vector_stamps WHERE org_id = NEW.org_id AND row = NEW.rowid;
  INSERT INTO vector_stamps (org_id, row, stamp) VALUES (NEW.org_id, NEW.rowid, random());
END;
CREATE TRIGGER IF NOT EXISTS vectors_stamp_update AFTER UPDATE ON vectors BEGIN
  DELETE FROM vector_stamps WHERE org_id = OLD.org_id AND row = OLD.rowid;
  DELETE FROM vector_stamps WHERE org_id = NEW.org_id AND row = NEW.rowid;
  INSERT INTO vector_stamps (org_id, row, stamp) VALUES (NEW.org_id, NEW.rowid, random());
END;
CREATE TRIGGER IF NOT EXISTS vectors_stamp_delete AFTER DELETE ON vectors BEGIN
  DELETE FROM vector_stamps WHERE org_id = OLD.org_id AND row = OLD.rowid;
END;
)sql";

// The lexical index: FTS5 over the chunks' text, with the rows themselves as
// its external content (the text is not stored twice), kept by triggers in
// the transaction of every write, whoever writes. `_` joins words, so
// identifiers (asn1_der_decoding) are one token; a version number is a
// phrase of its parts.
//
// A store that had rows before the index existed reads them in in batches
// (rowids in (pending_from, pending_to]); the triggers leave those rows to
// the batches, which take them in order and move pending_from on in the
// same transaction, so a build cut short goes on where it stopped.
constexpr const char* kTextSchema = R"sql(
CREATE TABLE IF NOT EXISTS vector_text_state (
  one INTEGER PRIMARY KEY CHECK (one = 1),
  pending_from INTEGER NOT NULL,
  pending_to INTEGER NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS vector_text USING fts5(
  page_content, content = 'vectors', content_rowid = 'rowid', tokenize = "unicode61 tokenchars '_'"
);
CREATE TRIGGER IF NOT EXISTS vectors_text_insert AFTER INSERT ON vectors
WHEN NOT EXISTS (SELECT 1 FROM vector_text_state WHERE NEW.rowid > pending_from AND NEW.rowid <= pending_to) BEGIN
  INSERT INTO vector_text (rowid, page_content) VALUES (NEW.rowid, NEW.page_content);
END;
CREATE TRIGGER IF NOT EXISTS vectors_text_delete AFTER DELETE ON vectors
WHEN NOT EXISTS (SELECT 1 FROM vector_text_state WHERE OLD.rowid > pending_from AND OLD.rowid <= pending_to) BEGIN
  INSERT INTO vector_text (vector_text, rowid, page_content) VALUES ('delete', OLD.rowid, OLD.page_content);
END;
CREATE TRIGGER IF NOT EXISTS vectors_text_update AFTER UPDATE ON vectors
WHEN OLD.page_content IS NOT NEW.page_content OR OLD.rowid IS NOT NEW.rowid BEGIN
  INSERT INTO vector_text (vector_text, rowid, page_content)
    SELECT 'delete', OLD.rowid, OLD.page_content
    WHERE NOT EXISTS (SELECT 1 FROM vector_text_state WHERE OLD.rowid > pending_from AND OLD.rowid <= pending_to);
  INSERT INTO vector_text (rowid, page_content)
    SELECT NEW.rowid, NEW.page_content
    WHERE NOT EXISTS (SELECT 1 FROM vector_text_state WHERE NEW.rowid > pending_from AND NEW.rowid <= pending_to);
END;
)sql";

// Rows read into the lexical index per transaction (and per progress line).
constexpr std::int64_t kTextBatch = 10000;

// One FTS5 string: the text as data, never as query syntax.
std::string fts_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// An order-free digest of (rowid, stamp) pairs: two sums of 64-bit mixes.
struct RowsDigest {
  std::uint64_t a = 0, b = 0;
  static std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  }
  void add(std::int64_t row, std::int64_t stamp) {
    const auto r = static_cast<std::uint64_t>(row), s = static_cast<std::uint64_t>(stamp);
    a += mix((r * 0x9e3779b97f4a7c15ULL) ^ s);
    b += mix(s + mix(r ^ 0x5851f42d4c957f2dULL));
  }
  bool operator==(const RowsDigest&) const = default;
};
static_assert(sizeof(RowsDigest) == 16);

// vt_rows_digest(row, stamp): the digest of the rows it is given, as a blob.
void rows_digest_step(sqlite3_context* ctx, int, sqlite3_value** args) {
  auto* d = static_cast<RowsDigest*>(sqlite3_aggregate_context(ctx, sizeof(RowsDigest)));  // zeroed
  if (!d) return sqlite3_result_error_nomem(ctx);
  d->add(sqlite3_value_int64(args[0]), sqlite3_value_int64(args[1]));
}
void rows_digest_final(sqlite3_context* ctx) {
  auto* d = static_cast<RowsDigest*>(sqlite3_aggregate_context(ctx, 0));
  const RowsDigest out = d ? *d : RowsDigest{};
  sqlite3_result_blob(ctx, &out, sizeof out, SQLITE_TRANSIENT);
}
void register_functions(store::Database& db) {
  if (sqlite3_create_function_v2(db.handle(), "vt_rows_digest", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 nullptr, rows_digest_step, rows_digest_final, nullptr) != SQLITE_OK)
    throw vt::RuntimeError("Cannot register an SQL function on " + db.path().string());
}

// The digest of a tenant's rows up to a rowid; in a read transaction.
RowsDigest rows_digest(store::Database& db, const std::string& tenant, std::int64_t watermark) {
  auto stmt = db.prepare("SELECT vt_rows_digest(row, stamp) FROM vector_stamps WHERE org_id = ? AND row <= ?");
  stmt.bind(1, tenant).bind(2, watermark);
  RowsDigest out;
  if (stmt.step()) {
    auto [data, size] = stmt.blob(0);
    if (size == sizeof out) std::memcpy(&out, data, sizeof out);
  }
  return out;
}

// A 64-bit hash of bytes, to find damage in saved files (not a MAC: who can
// write them can write the database beside them). Four independent lanes,
// so it runs at memory speed; no allocation, so a read of a vanished mapped
// page may jump out of it (the bus guard below).
class SectionHash {
 public:
  void update(const void* data, std::size_t size) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    total_ += size;
    if (fill_) {
      const std::size_t take = std::min(size, sizeof buf_ - fill_);
      std::memcpy(buf_ + fill_, p, take);
      fill_ += take;
      p += take;
      size -= take;
      if (fill_ < sizeof buf_) return;
      block(buf_);
      fill_ = 0;
    }
    for (; size >= sizeof buf_; p += sizeof buf_, size -= sizeof buf_) block(p);
    std::memcpy(buf_, p, size);
    fill_ = size;
  }
  std::uint64_t value() const noexcept {
    std::uint64_t h = rotl(lane_[0], 1) + rotl(lane_[1], 7) + rotl(lane_[2], 12) + rotl(lane_[3], 18);
    for (std::uint64_t l : lane_) h = (h ^ round(0, l)) * kP1 + kP4;
    h += total_;
    for (std::size_t i = 0; i < fill_; ++i) h = rotl(h ^ (buf_[i] * kP5), 11) * kP1;
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    return h ^ (h >> 32);
  }

 private:
  static constexpr std::uint64_t kP1 = 0x9e3779b185ebca87ULL, kP2 = 0xc2b2ae3d27d4eb4fULL,
                                 kP3 = 0x165667b19e3779f9ULL, kP4 = 0x85ebca77c2b2ae63ULL,
                                 kP5 = 0x27d4eb2f165667c5ULL;
  static std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
  static std::uint64_t round(std::uint64_t acc, std::uint64_t w) { return rotl(acc + w * kP2, 31) * kP1; }
  void block(const unsigned char* p) noexcept {
    for (int i = 0; i < 4; ++i) {
      std::uint64_t w;
      std::memcpy(&w, p + 8 * i, 8);
      lane_[i] = round(lane_[i], w);
    }
  }
  std::uint64_t lane_[4] = {kP1 + kP2, kP2, 0, 0 - kP1};
  unsigned char buf_[32];
  std::size_t fill_ = 0;
  std::uint64_t total_ = 0;
};

std::uint64_t section_hash(const void* data, std::size_t size) noexcept {
  SectionHash h;
  h.update(data, size);
  return h.value();
}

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

constexpr std::size_t D = embed::kDimension;

// A search is split over threads by bytes: every thread gets at least this
// much of the matrix (smaller scans run on the caller alone), so from ~10k
// rows (15 MB) all threads stream memory: one core reads a fraction of
// what the machine can.
constexpr std::size_t kScanBytesPerThread = std::size_t{1} << 20;
constexpr std::size_t kMaxScanThreads = 8;
constexpr std::size_t kSlicesPerThread = 4;
// Rows scored together: 96 KB of vectors, read again from cache by each
// query of a batch.
constexpr std::size_t kScoreBlock = 64;
// Tenants smaller than this are cheap to read from SQLite: no files for them.
constexpr std::size_t kPersistMinRows = 2048;
// Rows another process appended that are added to a live graph in place;
// more go to the background job.
constexpr std::size_t kInlineGraphRows = 2000;
// Identifies the vectors a file holds: change it whenever the embedder does.
constexpr char kEmbedderId[16] = "vt-hash-384-v1";
constexpr std::uint32_t kFileFormat = 2;
constexpr std::size_t kMatrixHeader = 4096;
// A matrix's vectors carry one hash per this many rows (1.5 MB), checked
// the first time a search or a job reads them: a file is mapped, not read,
// when a tenant is loaded.
constexpr std::size_t kChunkRows = 1024;
// Threads a hybrid search's two rankings, and a lexical query's words, are
// worked on, the caller's included.
constexpr std::size_t kLexicalThreads = 4;
constexpr int kMaxGraphLevel = 40;

// The threads a scan may use, the caller's included.
std::size_t scan_threads() {
  return std::min<std::size_t>(kMaxScanThreads, std::max(1u, std::thread::hardware_concurrency()));
}

std::size_t build_threads(std::size_t wanted) {
  if (wanted) return wanted;
  return std::min<std::size_t>(8, std::max(1u, std::thread::hardware_concurrency()));
}

const vt::log::Logger& logger() {
  static const vt::log::Logger log("taskloom.vectorstore.sqlite");
  return log;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

bool read_at(int fd, void* out, std::size_t size, std::size_t offset) {
  auto* p = static_cast<char*>(out);
  while (size) {
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes a file under a temporary name (atomic_write's form, so
// remove_stale_temporaries clears one a killed process left) and renames it
// into place: readers in any process see the old file or the new one. The
// data reaches the disk before the rename, so a power cut cannot leave a
// file whose header survived over pages that did not.
class AtomicFile {
 public:
  explicit AtomicFile(std::filesystem::path target) : target_(std::move(target)) {
    const std::string rnd = vt::digest::random_bytes(8);
    tmp_ = target_.parent_path() /
           ("." + target_.filename().string() + ".tmp-" +
            vt::digest::to_hex(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(rnd.data()),
                                                              rnd.size())));
    fd_ = open_retry(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("cannot create " + tmp_.string() + ": " + std::strerror(errno));
    guard_ = open_retry(tmp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (guard_ >= 0) ::flock(guard_, LOCK_EX);
    buf_.reserve(1u << 20);
  }
  ~AtomicFile() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(tmp_.c_str());
    }
    if (guard_ >= 0) ::close(guard_);
  }
  void write(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    if (buf_.size() + size > buf_.capacity()) flush();
    if (size >= buf_.capacity()) return put(p, size);
    buf_.append(p, size);
  }
  void pad_to(std::size_t offset) {
    if (offset > written_ + buf_.size()) buf_.append(offset - written_ - buf_.size(), '\0');
  }
  // Writes over bytes already written (a header whose sums come last).
  void write_at(std::size_t offset, const void* data, std::size_t size) {
    flush();
    const char* p = static_cast<const char*>(data);
    while (size) {
      ssize_t n = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("cannot write " + tmp_.string() + ": " + std::strerror(errno));
      p += n;
      size -= static_cast<std::size_t>(n);
      offset += static_cast<std::size_t>(n);
    }
  }
  void commit() {
    flush();
    if (::fdatasync(fd_) != 0 || ::close(std::exchange(fd_, -1)) != 0 || ::rename(tmp_.c_str(), target_.c_str()) != 0) {
      const int err = errno;
      ::unlink(tmp_.c_str());
      throw std::runtime_error("cannot write " + target_.string() + ": " + std::strerror(err));
    }
  }

 private:
  void flush() {
    put(buf_.data(), buf_.size());
    buf_.clear();
  }
  void put(const char* p, std::size_t size) {
    written_ += size;
    while (size) {
      ssize_t n = ::write(fd_, p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("cannot write " + tmp_.string() + ": " + std::strerror(errno));
      p += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  std::filesystem::path target_, tmp_;
  int fd_ = -1, guard_ = -1;
  std::string buf_;
  std::size_t written_ = 0;
};

// A mapped matrix that another process truncates in place (a careless `cp`
// over it, `truncate`) makes every read of a vanished page raise SIGBUS.
// Reads of mapped vectors run under a per-thread guard that turns that
// signal into a failed read, after which the tenant is read again; a SIGBUS
// anywhere else goes on to the handler that was there before, or ends the
// process as it would have.
//
// Volatile, and fenced where set: the compiler must neither drop nor move
// these stores around the reads they guard.
thread_local sigjmp_buf* volatile t_bus_guard = nullptr;
struct sigaction g_previous_bus {};

void set_bus_guard(sigjmp_buf* guard) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_bus_guard = guard;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void on_bus(int sig, siginfo_t* info, void* context) {
  if (sigjmp_buf* guard = t_bus_guard) {
    t_bus_guard = nullptr;
    siglongjmp(*guard, 1);
  }
  if (g_previous_bus.sa_flags & SA_SIGINFO) {
    if (g_previous_bus.sa_sigaction) return g_previous_bus.sa_sigaction(sig, info, context);
  } else if (g_previous_bus.sa_handler != SIG_DFL && g_previous_bus.sa_handler != SIG_IGN) {
    return g_previous_bus.sa_handler(sig);
  }
  ::signal(SIGBUS, SIG_DFL);  // the faulting read runs again and ends the process
}

void guard_mapped_reads() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = on_bus;
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_previous_bus);
  });
}

// Copies from a mapped file; false when the pages are gone.
[[gnu::noinline]] bool guarded_copy(void* out, const void* mapped, std::size_t size) {
  sigjmp_buf guard;
  if (sigsetjmp(guard, 0)) return false;
  set_bus_guard(&guard);
  std::memcpy(out, mapped, size);
  set_bus_guard(nullptr);
  return true;
}

struct MappedReadFailed : std::runtime_error {
  MappedReadFailed() : std::runtime_error("a saved vector file was cut short while in use") {}
};

// Copies a vector of a row, which may live in a mapped matrix.
void read_vector(float* out, const float* row) {
  if (!guarded_copy(out, row, D * sizeof(float))) throw MappedReadFailed();
}

}  // namespace


// The head of every file the store writes beside the database.
struct SQLiteVectorStore::FileKey {
  char magic[8];
  std::uint32_t format;
  std::uint32_t dim;
  char embedder[16];
  char store_id[40];
  unsigned char tenant[32];  // SHA-256 of the tenant key
  std::int64_t version;      // the tenant's counters when written
  std::int64_t rewrites;
  std::int64_t watermark;    // highest rowid covered
  std::int64_t seen;         // the tenant's SQLite rows with rowid <= watermark
  std::uint64_t count;       // vectors held
  std::uint64_t m;
  std::uint64_t ef_construction;
  std::uint64_t payload;     // bytes after the header
  unsigned char rows[16];    // matrix: RowsDigest of the tenant's rows up to the watermark
  std::uint64_t sections;    // SectionHash of what is read whole: a matrix's rowids and chunk sums, a graph's body
  unsigned char digest[32];  // SHA-256 of all the above
};
static_assert(std::is_trivially_copyable_v<SQLiteVectorStore::FileKey>);

namespace {

using FileKey = SQLiteVectorStore::FileKey;

std::array<unsigned char, 32> key_digest(const FileKey& k) {
  return vt::digest::sha256(std::string_view(reinterpret_cast<const char*>(&k), offsetof(FileKey, digest)));
}

}  // namespace

// The counters of a loaded tenant, as a file records them.
struct SQLiteVectorStore::Coverage {
  std::int64_t version = 0, rewrites = 0, watermark = 0, seen = 0;
};

namespace {

using Coverage = SQLiteVectorStore::Coverage;

// Which file a mapped block came from (device, inode, size, change time): a
// file found damaged is not mapped again until it is replaced.
using FileIdentity = std::array<std::int64_t, 4>;

FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::size_t chunks_for(std::size_t rows) { return (rows + kChunkRows - 1) / kChunkRows; }

}  // namespace

struct SQLiteVectorStore::Block {
  const std::int64_t* rowids = nullptr;
  const float* vecs = nullptr;
  std::size_t n = 0;
  std::vector<std::int64_t> own_rowids;
  std::vector<float> own_vecs;
  void* map = nullptr;
  std::size_t map_len = 0;
  // A mapped block: its file, the hash of each chunk of kChunkRows vectors,
  // and what checking them found (0 not yet, 1 good, 2 damaged).
  std::filesystem::path file;
  FileIdentity identity;
  std::vector<std::uint64_t> sums;
  std::unique_ptr<std::atomic<std::uint8_t>[]> checked;
  mutable std::atomic<bool> damaged{false};   // a chunk did not match its hash
  mutable std::atomic<bool> reported{false};  // and that was logged
  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() {
    if (map) ::munmap(map, map_len);
  }
  // Rowids ascend.
  std::optional<std::size_t> find(std::int64_t rowid) const {
    const std::int64_t* end = rowids + n;
    const std::int64_t* at = std::lower_bound(rowids, end, rowid);
    if (at == end || *at != rowid) return std::nullopt;
    return static_cast<std::size_t>(at - rowids);
  }
  // Whether the vectors of rows [from, to) match their chunks' hashes,
  // hashing a chunk the first time it is asked for; always true for rows
  // read from SQLite. Reads the map: under a bus guard. Threads may check
  // the same chunk at once: they find the same.
  bool rows_ok(std::size_t from, std::size_t to) const noexcept {
    if (!map || from >= to) return true;
    for (std::size_t c = from / kChunkRows, last = (to - 1) / kChunkRows; c <= last; ++c) {
      std::uint8_t state = checked[c].load(std::memory_order_acquire);
      if (state == 0) {
        const std::size_t begin = c * kChunkRows, rows = std::min(n, begin + kChunkRows) - begin;
        state = section_hash(vecs + begin * D, rows * D * sizeof(float)) == sums[c] ? 1 : 2;
        checked[c].store(state, std::memory_order_release);
      }
      if (state != 1) {
        damaged.store(true);
        return false;
      }
    }
    return true;
  }
};

namespace {

// Block::rows_ok under a bus guard: false when a chunk is damaged or its pages are gone.
[[gnu::noinline]] bool guarded_rows_ok(const SQLiteVectorStore::Block& b, std::size_t from, std::size_t to) {
  sigjmp_buf guard;
  if (sigsetjmp(guard, 0)) return false;
  set_bus_guard(&guard);
  const bool ok = b.rows_ok(from, to);
  set_bus_guard(nullptr);
  return ok;
}

}  // namespace

struct SQLiteVectorStore::Graph {
  hnswlib::InnerProductSpace space{D};
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> hnsw;

  void reserve(std::size_t more) {
    if (hnsw->cur_element_count + more > hnsw->max_elements_)
      hnsw->resizeIndex(std::max(hnsw->max_elements_ * 2, hnsw->cur_element_count + more + 1024));
  }
  // Live label (not marked deleted): its internal id.
  std::optional<hnswlib::tableint> live(std::int64_t rowid) const {
    auto it = hnsw->label_lookup_.find(static_cast<hnswlib::labeltype>(rowid));
    if (it == hnsw->label_lookup_.end() || hnsw->isMarkedDeleted(it->second)) return std::nullopt;
    return it->second;
  }
  void remove(std::int64_t rowid) {
    if (live(rowid)) hnsw->markDelete(static_cast<hnswlib::labeltype>(rowid));
  }
  void put(std::int64_t rowid, const float* v) {
    reserve(1);
    hnsw->addPoint(v, static_cast<hnswlib::labeltype>(rowid));  // an existing label gets the new vector
  }
};

struct SQLiteVectorStore::TenantIndex {
  std::string tenant;
  std::shared_ptr<const Block> base;  // never changed once made; a background job reads it unlocked
  std::vector<std::int64_t> tail_rowids;
  std::vector<float> tail_vecs;
  std::unordered_map<std::int64_t, std::size_t> tail_pos;  // rowid -> index in the tail
  std::vector<std::uint8_t> dead;                          // per position
  std::size_t dead_count = 0;
  bool metadata_loaded = false;
  std::vector<vt::json::Value> metadata;  // per position, once loaded
  std::unique_ptr<Graph> graph;           // "hnsw", once ready
  std::unique_ptr<Graph> spare;           // a graph to bring up to date in the background
  Coverage cover;
  bool stale = false;         // another connection changed the tenant since; under mu_
  bool broken = false;        // its mapped matrix was cut short: read it again; under mu_
  bool matrix_stale = false;  // the saved matrix would not serve the next open
  // Not written again before this: a steady stream of deletes must not
  // rewrite a large matrix after each one. Under mu_.
  std::chrono::steady_clock::time_point matrix_next{};
  bool recording = false;     // a job builds a graph apart: note what changes
  std::vector<std::int64_t> changed;

  std::size_t size() const { return base->n + tail_rowids.size(); }
  std::size_t live_rows() const { return size() - dead_count; }
  const float* vec(std::size_t p) const {
    return p < base->n ? base->vecs + p * D : tail_vecs.data() + (p - base->n) * D;
  }
  std::int64_t rowid(std::size_t p) const { return p < base->n ? base->rowids[p] : tail_rowids[p - base->n]; }
  std::optional<std::size_t> find(std::int64_t rowid) const {
    if (auto p = base->find(rowid); p && !dead[*p]) return p;
    if (auto it = tail_pos.find(rowid); it != tail_pos.end() && !dead[base->n + it->second])
      return base->n + it->second;
    return std::nullopt;
  }
  // Under an exclusive scan lock, like every change.
  void put(std::int64_t rowid, const float* v, const vt::json::Value* md) {
    auto p = find(rowid);
    if (p && *p >= base->n) {
      std::memcpy(tail_vecs.data() + (*p - base->n) * D, v, sizeof(float) * D);
    } else {
      if (p) kill(*p);  // the mapped base is read-only: an updated row moves to the tail
      p = size();
      tail_pos[rowid] = tail_rowids.size();
      tail_rowids.push_back(rowid);
      tail_vecs.insert(tail_vecs.end(), v, v + D);
      dead.push_back(0);
      if (metadata_loaded) metadata.emplace_back();
    }
    if (metadata_loaded && md) metadata[*p] = *md;
    if (graph) graph->put(rowid, v);
    if (recording) changed.push_back(rowid);
  }
  void remove(std::int64_t rowid) {
    if (auto p = find(rowid)) kill(*p);
    if (graph) graph->remove(rowid);
    if (recording) changed.push_back(rowid);
  }
  void kill(std::size_t p) {
    dead[p] = 1;
    ++dead_count;
  }
};

struct SQLiteVectorStore::Hit {
  float score;
  std::size_t order;  // earlier rows win ties
  std::size_t part;
  std::int64_t rowid;
};

namespace {

bool better(const SQLiteVectorStore::Hit& a, const SQLiteVectorStore::Hit& b) {
  return a.score > b.score || (a.score == b.score && a.order < b.order);
}

}  // namespace

namespace {

bool has_table(store::Database& db, const char* name) {
  auto stmt = db.prepare("SELECT 1 FROM sqlite_master WHERE name = ?");
  stmt.bind(1, name);
  return stmt.step();
}

// The file for reading and writing; else, when it exists, for reading only
// (read-only media, a file this process may not write).
store::Database open_database(const std::filesystem::path& path) {
  try {
    return store::Database(path);
  } catch (const vt::OSError&) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) throw;
    auto first = std::current_exception();
    try {
      return store::Database(path, store::Database::ReadOnly{});
    } catch (const std::exception&) {
    }
    std::rethrow_exception(first);
  }
}

}  // namespace

SQLiteVectorStore::SQLiteVectorStore(const std::filesystem::path& db_path, IndexOptions options)
    : options_(std::move(options)),
      db_(open_database(db_path)),
      scan_pool_(scan_threads() - 1, "vt-scan"),
      text_pool_(kLexicalThreads - 1, "vt-lexical") {
  if (options_.kind != "exact" && options_.kind != "hnsw")
    throw vt::ValueError("Unknown vector index kind " + vt::py::repr_str(options_.kind) + "; use 'exact' or 'hnsw'");
  if (options_.search != "hybrid" && options_.search != "dense" && options_.search != "lexical")
    throw vt::ValueError("Unknown vector search " + vt::py::repr_str(options_.search) + "; use 'hybrid' or 'dense'");
  options_.m = std::clamp<std::size_t>(options_.m, 2, 10000);
  options_.ef_construction = std::max<std::size_t>(options_.ef_construction, 1);
  options_.ef_search = std::max<std::size_t>(options_.ef_search, 1);
  read_only_ = db_.read_only();
  if (read_only_ && !has_table(db_, "vectors"))
    throw vt::OSError("Cannot open vector store " + db_path.string() + ": it is read-only and holds no vectors table");
  if (!read_only_) db_.exec(kSchema);
  const std::string space =
      options_.embedder ? std::string(options_.embedder->runtime()) + " " + options_.embedder->fingerprint() : "hashing";
  auto held_space = [&]() -> std::optional<std::string> {
    if (!has_table(db_, "vector_space")) return std::nullopt;
    auto stmt = db_.prepare("SELECT embedder FROM vector_space WHERE one = 1");
    if (stmt.step()) return stmt.text(0);
    return std::nullopt;
  };
  std::optional<std::string> held = held_space();
  if (!held && !read_only_)
    held = db_.transaction([&] {
      db_.prepare("INSERT OR IGNORE INTO vector_space (one, embedder) VALUES (1, ?)").bind(1, space).run();
      return held_space();
    });
  if (held && *held != space)
    throw vt::ValueError("Vector store " + vt::py::repr_str(db_path.string()) + " holds vectors of the " +
                         vt::py::repr_str(*held) + " embedder; it cannot be used with the " +
                         vt::py::repr_str(space) + " embedder");
  register_functions(db_);
  auto read_store_id = [&] {
    if (!has_table(db_, "vector_store_meta")) return;
    auto get = db_.prepare("SELECT value FROM vector_store_meta WHERE key = 'store_id'");
    if (get.step()) store_id_ = get.text(0);
  };
  if (read_only_) {
    // Read as it is: nothing is added. Saved files are checked against the
    // rows only where the file keeps row stamps.
    read_store_id();
    stamped_ = !store_id_.empty() && has_table(db_, "vector_stamps");
  } else {
    db_.transaction([&] {
      db_.prepare("INSERT OR IGNORE INTO vector_store_meta (key, value) VALUES ('store_id', ?)")
          .bind(1, vt::digest::uuid4())
          .run();
      read_store_id();
      // A file from before row stamps: every row gets one, with the triggers
      // that keep them, in one transaction (writers in other processes wait).
      const bool had = has_table(db_, "vector_stamps");
      db_.exec(kStampSchema);
      if (!had) db_.exec("INSERT INTO vector_stamps (org_id, row, stamp) SELECT org_id, rowid, random() FROM vectors");
    });
    stamped_ = true;
  }
  index_dir_ = db_.path();
  index_dir_ += ".index";
  open_lexical();
  data_version_ = db_.data_version();
  flush_notes();
}

void SQLiteVectorStore::open_lexical() {
  if (options_.search == "dense") return;  // not made for a store that never asks it
  auto pending = [&] {
    if (!has_table(db_, "vector_text") || !has_table(db_, "vector_text_state")) return true;
    auto stmt = db_.prepare("SELECT pending_from < pending_to FROM vector_text_state WHERE one = 1");
    return stmt.step() && stmt.integer(0) != 0;
  };
  if (read_only_) {
    if (pending()) {
      notes_.push_back("Vector store " + db_.path().string() +
                       " is read-only and its lexical index is missing or incomplete; searching dense only");
      return;
    }
    lexical_ready_ = true;
    return;
  }
  try {
    db_.transaction([&] {
      const bool had = has_table(db_, "vector_text");
      db_.exec(kTextSchema);
      // Rows already here are read in by the build; later ones by the triggers.
      auto state = db_.prepare(had ? "INSERT OR IGNORE INTO vector_text_state VALUES (1, 0, 0)"
                                   : "INSERT OR REPLACE INTO vector_text_state "
                                     "SELECT 1, 0, coalesce(max(rowid), 0) FROM vectors");
      state.run();
    });
    build_lexical();
    lexical_ready_ = true;
  } catch (const std::exception& e) {
    if (vt::is_interrupt(e)) throw;
    notes_.push_back("Could not build the lexical index of " + db_.path().string() + ": " + e.what() +
                     "; searching dense only");
  }
}

void SQLiteVectorStore::build_lexical() {
  auto state = [&] {
    auto stmt = db_.prepare("SELECT pending_from, pending_to FROM vector_text_state WHERE one = 1");
    return stmt.step() ? std::pair{stmt.integer(0), stmt.integer(1)} : std::pair<std::int64_t, std::int64_t>{0, 0};
  };
  auto [from, to] = state();
  if (from >= to) return;
  std::int64_t total = 0, done = 0;
  {
    auto count = db_.prepare("SELECT count(*) FROM vectors WHERE rowid > ? AND rowid <= ?");
    count.bind(1, from).bind(2, to).step();
    total = count.integer(0);
  }
  const auto started = std::chrono::steady_clock::now();
  logger().info("Building the lexical index of %s: %d chunks to read", db_.path().string(), total);
  for (;;) {
    vt::poll_interrupt();  // Ctrl-C stops between batches; the next open goes on
    const bool more = db_.transaction([&] {
      auto [lo, hi] = state();  // another process may have moved it on
      if (lo >= hi) return false;
      auto last = db_.prepare("SELECT rowid FROM vectors WHERE rowid > ? AND rowid <= ? ORDER BY rowid LIMIT 1 OFFSET ?");
      last.bind(1, lo).bind(2, hi).bind(3, kTextBatch - 1);
      const std::int64_t upto = last.step() ? last.integer(0) : hi;
      auto fill = db_.prepare(
          "INSERT INTO vector_text (rowid, page_content) SELECT rowid, page_content FROM vectors "
          "WHERE rowid > ? AND rowid <= ?");
      fill.bind(1, lo).bind(2, upto).run();
      done += db_.changes();
      auto move = db_.prepare(upto >= hi ? "UPDATE vector_text_state SET pending_from = 0, pending_to = 0"
                                         : "UPDATE vector_text_state SET pending_from = ?");
      if (upto < hi) move.bind(1, upto);
      move.run();
      return upto < hi;
    });
    if (!more) break;
    logger().info("Building the lexical index of %s: %d of %d chunks", db_.path().string(), std::min(done, total),
                  total);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  logger().info("Built the lexical index of %s: %d chunks in %.1f s", db_.path().string(), done, seconds);
}

SQLiteVectorStore::~SQLiteVectorStore() {
  stopping_ = true;
  decltype(jobs_) jobs;
  {
    std::lock_guard lock(mu_);
    jobs.swap(jobs_);
  }
  for (auto& [t, _] : jobs)
    if (t.joinable()) t.join();
}

std::filesystem::path SQLiteVectorStore::file_for(const std::string& tenant, const char* suffix) const {
  return index_dir_ / (vt::digest::sha256_hex(tenant).substr(0, 40) + suffix);
}

void SQLiteVectorStore::set_search_width(std::size_t ef_search) {
  std::lock_guard lock(mu_);
  std::unique_lock scanning(scan_mu_);
  options_.ef_search = std::max<std::size_t>(ef_search, 1);
  for (auto& [_, index] : cache_)
    if (index->graph) index->graph->hnsw->setEf(options_.ef_search);
}

std::filesystem::path SQLiteVectorStore::default_path(const std::filesystem::path& state_dir) {
  return state_dir / "vectorstore" / "vectors.db";
}

namespace {

std::int64_t counter(store::Database& db, const char* sql, const std::string& tenant) {
  auto stmt = db.prepare(sql);
  stmt.bind(1, tenant);
  return stmt.step() ? stmt.integer(0) : 0;
}
std::int64_t tenant_version(store::Database& db, const std::string& tenant) {
  return counter(db, "SELECT version FROM tenant_versions WHERE org_id = ?", tenant);
}
std::int64_t tenant_rewrites(store::Database& db, const std::string& tenant) {
  return counter(db, "SELECT rewrites FROM tenant_rewrites WHERE org_id = ?", tenant);
}

// A read transaction: counters and rows read inside it agree.
template <class F>
decltype(auto) reading(store::Database& db, F&& f) {
  db.exec("BEGIN");
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      db.exec("COMMIT");
    } else {
      auto r = f();
      db.exec("COMMIT");
      return r;
    }
  } catch (...) {
    try {
      db.exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

FileKey make_key(const char* magic, const std::string& store_id, const std::string& tenant, const Coverage& c,
                 std::uint64_t count, const IndexOptions& o, std::uint64_t payload, const RowsDigest& rows,
                 std::uint64_t sections) {
  FileKey k{};
  std::memcpy(k.magic, magic, 8);
  k.format = kFileFormat;
  k.dim = D;
  std::memcpy(k.embedder, kEmbedderId, sizeof k.embedder);
  std::memcpy(k.store_id, store_id.data(), std::min(store_id.size(), sizeof k.store_id));
  auto t = vt::digest::sha256(tenant);
  std::memcpy(k.tenant, t.data(), 32);
  k.version = c.version;
  k.rewrites = c.rewrites;
  k.watermark = c.watermark;
  k.seen = c.seen;
  k.count = count;
  k.m = o.m;
  k.ef_construction = o.ef_construction;
  k.payload = payload;
  std::memcpy(k.rows, &rows, sizeof k.rows);
  k.sections = sections;
  auto d = key_digest(k);
  std::memcpy(k.digest, d.data(), 32);
  return k;
}

// The checks a file's head must pass before anything else of it is read:
// ours, this embedder and store and tenant, sane counters. Empty when fine.
// A matrix holds live rows only; a graph also keeps the elements of deleted
// rows (marked), so its count may pass the rows it covers.
std::string check_key(const FileKey& k, const char* magic, const std::string& store_id, const std::string& tenant,
                      bool live_only) {
  if (std::memcmp(k.magic, magic, 8) != 0) return "not an index file";
  auto d = key_digest(k);
  if (std::memcmp(k.digest, d.data(), 32) != 0) return "damaged header";
  if (k.format != kFileFormat || k.dim != D || std::memcmp(k.embedder, kEmbedderId, sizeof k.embedder) != 0)
    return "another format or embedder";
  char want[40] = {};
  std::memcpy(want, store_id.data(), std::min(store_id.size(), sizeof want));
  auto t = vt::digest::sha256(tenant);
  if (std::memcmp(k.store_id, want, sizeof want) != 0 || std::memcmp(k.tenant, t.data(), 32) != 0)
    return "written for another store or tenant";
  if (k.watermark < 0 || k.seen < 0 || (live_only && k.count > static_cast<std::uint64_t>(k.seen)))
    return "inconsistent counters";
  return {};
}

// A matrix file: the header, the rowids, the vectors (64-byte aligned), then
// one SectionHash per chunk of kChunkRows vectors.
std::size_t matrix_vectors_offset(std::uint64_t count) {
  return (kMatrixHeader + count * sizeof(std::int64_t) + 63) / 64 * 64;
}
std::size_t matrix_sums_offset(std::uint64_t count) { return matrix_vectors_offset(count) + count * D * sizeof(float); }
std::size_t matrix_size(std::uint64_t count) {
  return matrix_sums_offset(count) + chunks_for(count) * sizeof(std::uint64_t);
}

// The tenant's live rows as (rowid, vector), by rowid.
using LiveRows = std::vector<std::pair<std::int64_t, const float*>>;

}  // namespace

// Maps a tenant's saved matrix when it serves the rows SQLite holds now
// (in the caller's read transaction, after `c` got the tenant's counters):
// this store's, this tenant's, and the rows it covers are the very rows
// here, by their stamps. Its vectors are checked chunk by chunk when first
// read. Null and the reason otherwise ("stale": rows changed since, which
// is no fault).
std::shared_ptr<SQLiteVectorStore::Block> SQLiteVectorStore::map_matrix(const std::string& tenant, Coverage& c,
                                                                        std::string& why) {
  const auto path = file_for(tenant, ".matrix");
  Fd fd(open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.fd < 0) return nullptr;
  struct stat st {};
  FileKey k{};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) < kMatrixHeader ||
      !read_at(fd.fd, &k, sizeof k, 0))
    return why = "too short", nullptr;
  if (distrusted_.count(identity_of(st))) return why = "stale", nullptr;  // found damaged before: said so then
  if (why = check_key(k, "VTMATRX1", store_id_, tenant, true); !why.empty()) return nullptr;
  if (k.count > static_cast<std::uint64_t>(st.st_size) / (D * sizeof(float)) ||
      static_cast<std::uint64_t>(st.st_size) != matrix_size(k.count) ||
      k.payload != static_cast<std::uint64_t>(st.st_size) - kMatrixHeader)
    return why = "size does not match its header", nullptr;
  // Counters behind the file's: the rows went back (a restore from a backup).
  if (k.rewrites > c.rewrites || k.version > c.version)
    return why = "made from later rows than the database holds (restored from a backup?)", nullptr;
  if (k.rewrites != c.rewrites) return why = "stale", nullptr;
  if (!stamped_) return why = "stale", nullptr;  // cannot be checked against the rows
  auto seen = db_.prepare("SELECT count(*) FROM vectors WHERE org_id = ? AND rowid <= ?");
  seen.bind(1, tenant).bind(2, k.watermark);
  seen.step();
  const RowsDigest here = rows_digest(db_, tenant, k.watermark);
  if (seen.integer(0) != k.seen || std::memcmp(&here, k.rows, sizeof here) != 0)
    return why = "does not match the rows (another copy or a backup of the database?)", nullptr;
  auto block = std::make_shared<Block>();
  void* map =
      k.count ? ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd.fd, 0) : nullptr;
  if (k.count && map == MAP_FAILED) return why = std::string("cannot map: ") + std::strerror(errno), nullptr;
  block->map = map;
  block->map_len = map ? static_cast<std::size_t>(st.st_size) : 0;
  block->file = path;
  block->identity = identity_of(st);
  const char* base = static_cast<const char*>(map);
  block->n = k.count;
  // The rowids and the chunks' hashes are copied (8 bytes a row), and
  // checked whole; only the vectors are read from the map.
  guard_mapped_reads();
  const std::size_t chunks = chunks_for(k.count);
  block->own_rowids.resize(k.count);
  block->sums.resize(chunks);
  if (k.count && (!guarded_copy(block->own_rowids.data(), base + kMatrixHeader, k.count * sizeof(std::int64_t)) ||
                  !guarded_copy(block->sums.data(), base + matrix_sums_offset(k.count),
                                chunks * sizeof(std::uint64_t))))
    return why = "cut short while read", nullptr;
  SectionHash sections;
  sections.update(block->own_rowids.data(), k.count * sizeof(std::int64_t));
  sections.update(block->sums.data(), chunks * sizeof(std::uint64_t));
  if (sections.value() != k.sections) return why = "damaged (a checksum does not match)", nullptr;
  block->rowids = block->own_rowids.data();
  block->vecs = map ? reinterpret_cast<const float*>(base + matrix_vectors_offset(k.count)) : nullptr;
  for (std::size_t i = 0; i < block->n; ++i)
    if (block->rowids[i] <= (i ? block->rowids[i - 1] : 0) || block->rowids[i] > k.watermark)
      return why = "rowids out of order", nullptr;
  block->checked = std::make_unique<std::atomic<std::uint8_t>[]>(chunks);
  for (std::size_t i = 0; i < chunks; ++i) block->checked[i].store(0, std::memory_order_relaxed);
  c.watermark = k.watermark;
  c.seen = k.seen;
  return block;
}

// Reads a tenant: the saved matrix when it checks out, else every row.
std::shared_ptr<SQLiteVectorStore::TenantIndex> SQLiteVectorStore::load_tenant(const std::string& tenant) {
  auto index = std::make_shared<TenantIndex>();
  index->tenant = tenant;
  std::size_t read = 0;
  reading(db_, [&] {
    Coverage& c = index->cover;
    c.version = tenant_version(db_, tenant);
    c.rewrites = tenant_rewrites(db_, tenant);
    std::string why;
    std::shared_ptr<Block> block = map_matrix(tenant, c, why);
    const bool from_file = block != nullptr;
    if (!why.empty() && why != "stale")
      notes_.push_back("Ignoring the saved vectors " + file_for(tenant, ".matrix").string() + ": " + why +
                       "; reading the rows");
    if (from_file) {
      // Rows past the watermark, by rowid (not through the tenant's index: few rows).
      auto stmt = db_.prepare(
          "SELECT rowid, embedding FROM vectors WHERE rowid > ? AND +org_id = ? ORDER BY rowid");
      stmt.bind(1, c.watermark).bind(2, tenant);
      while (stmt.step()) {
        ++c.seen;
        c.watermark = stmt.integer(0);
        auto [data, size] = stmt.blob(1);
        if (size != D * sizeof(float)) continue;  // not written by this store
        index->tail_pos[c.watermark] = index->tail_rowids.size();
        index->tail_rowids.push_back(c.watermark);
        index->tail_vecs.insert(index->tail_vecs.end(), static_cast<const float*>(data),
                                static_cast<const float*>(data) + D);
        ++read;
      }
    } else {
      block = std::make_shared<Block>();
      c.watermark = 0;
      c.seen = 0;
      auto stmt = db_.prepare("SELECT rowid, embedding FROM vectors WHERE org_id = ? ORDER BY rowid");
      stmt.bind(1, tenant);
      while (stmt.step()) {
        ++c.seen;
        c.watermark = stmt.integer(0);
        auto [data, size] = stmt.blob(1);
        if (size != D * sizeof(float)) continue;
        block->own_rowids.push_back(c.watermark);
        block->own_vecs.insert(block->own_vecs.end(), static_cast<const float*>(data),
                               static_cast<const float*>(data) + D);
        ++read;
      }
      block->n = block->own_rowids.size();
      block->rowids = block->own_rowids.data();
      block->vecs = block->own_vecs.data();
      index->matrix_stale = block->n >= kPersistMinRows;
    }
    index->base = std::move(block);
    index->dead.assign(index->size(), 0);
    if (index->tail_rowids.size() >= std::max(kPersistMinRows, index->base->n / 4)) index->matrix_stale = true;
  });
  ++tenant_loads_;
  rows_read_ += read;
  return index;
}

void SQLiteVectorStore::refresh_if_changed() {
  auto version = db_.data_version();
  if (version == data_version_) return;
  data_version_ = version;
  // Another connection committed: look only at the tenants whose counter moved.
  std::map<std::string, std::int64_t> versions;
  auto stmt = db_.prepare("SELECT org_id, version FROM tenant_versions");
  while (stmt.step()) versions[stmt.text(0)] = stmt.integer(1);
  // Each is brought up to date when next used, so a foreign tenant's write
  // costs this reader nothing.
  for (auto& [tenant, index] : cache_) {
    auto v = versions.find(tenant);
    if ((v == versions.end() ? 0 : v->second) != index->cover.version) index->stale = true;
  }
}

void SQLiteVectorStore::sync_tenant(std::map<std::string, std::shared_ptr<TenantIndex>>::iterator it) {
  TenantIndex& index = *it->second;
  const std::string& tenant = it->first;
  struct Added {
    std::int64_t rowid;
    std::vector<float> vec;
    vt::json::Value metadata;
  };
  std::vector<Added> added;
  Coverage c = index.cover;
  const bool appended_only = !index.broken && reading(db_, [&] {
    c.version = tenant_version(db_, tenant);
    c.rewrites = tenant_rewrites(db_, tenant);
    if (c.rewrites != index.cover.rewrites || c.version < index.cover.version) return false;
    auto stmt = db_.prepare(
        "SELECT rowid, embedding, metadata FROM vectors WHERE rowid > ? AND +org_id = ? ORDER BY rowid");
    stmt.bind(1, c.watermark).bind(2, tenant);
    while (stmt.step()) {
      ++c.seen;
      c.watermark = stmt.integer(0);
      auto [data, size] = stmt.blob(1);
      if (size != D * sizeof(float)) continue;
      const float* v = static_cast<const float*>(data);
      added.push_back(Added{c.watermark, std::vector<float>(v, v + D),
                            index.metadata_loaded ? vt::json::loads(stmt.text(2)) : vt::json::Value()});
    }
    return true;
  });
  if (appended_only) {
    rows_read_ += added.size();
    std::unique_lock scanning(scan_mu_);
    if (index.graph && added.size() > kInlineGraphRows) index.spare = std::move(index.graph);
    for (auto& a : added) index.put(a.rowid, a.vec.data(), &a.metadata);
    index.cover = c;
    index.stale = false;
    if (index.tail_rowids.size() >= std::max(kPersistMinRows, index.base->n / 4)) index.matrix_stale = true;
    return;
  }
  // Rows were updated or deleted: read the tenant again; its graph is kept
  // and brought up to date in the background.
  auto fresh = load_tenant(tenant);
  std::unique_lock scanning(scan_mu_);
  fresh->spare = index.graph ? std::move(index.graph) : std::move(index.spare);
  it->second = std::move(fresh);
}

std::shared_ptr<SQLiteVectorStore::TenantIndex> SQLiteVectorStore::index_for(const std::string& tenant) {
  if (auto it = cache_.find(tenant); it != cache_.end()) {
    if (it->second->stale || it->second->broken) sync_tenant(it);
    return it->second;
  }
  auto index = load_tenant(tenant);
  cache_[tenant] = index;
  return index;
}

void SQLiteVectorStore::ensure_metadata(TenantIndex& index) {
  if (index.metadata_loaded) return;
  std::vector<vt::json::Value> metadata(index.size());
  auto stmt = db_.prepare("SELECT rowid, metadata FROM vectors WHERE org_id = ?");
  stmt.bind(1, index.tenant);
  while (stmt.step())
    if (auto p = index.find(stmt.integer(0))) metadata[*p] = vt::json::loads(stmt.text(1));
  std::unique_lock scanning(scan_mu_);
  index.metadata = std::move(metadata);
  index.metadata_loaded = true;
}

std::vector<std::shared_ptr<SQLiteVectorStore::TenantIndex>> SQLiteVectorStore::parts_for(const Tenant& org_id,
                                                                                          bool need_metadata) {
  const std::string tenant = store::tenant_key(org_id);
  refresh_if_changed();
  std::vector<std::shared_ptr<TenantIndex>> parts{index_for(tenant)};
  if (!tenant.empty()) parts.push_back(index_for(""));
  for (auto& p : parts) {
    if (need_metadata) ensure_metadata(*p);
    maybe_schedule(p);
  }
  return parts;
}

void SQLiteVectorStore::maybe_schedule(const std::shared_ptr<TenantIndex>& index) {
  const bool want = (index->matrix_stale && std::chrono::steady_clock::now() >= index->matrix_next) ||
                    (options_.kind == "hnsw" && !index->graph && index->live_rows() > 0);
  if (!want || stopping_) return;
  auto& running = job_running_[index->tenant];
  if (running) return;
  if (auto r = job_retry_.find(index->tenant); r != job_retry_.end() && std::chrono::steady_clock::now() < r->second)
    return;
  running = true;
  std::erase_if(jobs_, [](auto& job) {
    if (!*job.second) return false;
    job.first.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  jobs_.emplace_back(std::thread([this, index, done] {
                       run_job(index);
                       *done = true;
                     }),
                     done);
}

bool SQLiteVectorStore::wait_for_background(double timeout_seconds) {
  std::unique_lock lock(mu_);
  auto idle = [&] {
    for (auto& [_, r] : job_running_)
      if (r) return false;
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(std::clamp(timeout_seconds, 0.0, 1e9)));
  bool done = idle();
  while (!done && std::chrono::steady_clock::now() < deadline) {
    jobs_done_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
    done = idle();
    if (!done) {
      lock.unlock();
      vt::poll_interrupt();  // Ctrl-C ends the wait
      lock.lock();
    }
  }
  lock.unlock();
  flush_notes();
  return done;
}

bool SQLiteVectorStore::graph_ready(const Tenant& org_id) {
  std::lock_guard lock(mu_);
  auto parts = parts_for(org_id, false);
  return parts[0]->graph != nullptr;
}

namespace {

// Adds rows to a graph on several threads; false when stopped.
bool add_points(hnswlib::HierarchicalNSW<float>& hnsw, const LiveRows& rows, std::size_t threads,
                const std::atomic<bool>& stop) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> cut_short{false};
  auto work = [&] {
    float v[D];
    for (std::size_t i = next++; i < rows.size() && !stop && !cut_short; i = next++) {
      if (!guarded_copy(v, rows[i].second, sizeof v)) {
        cut_short = true;
        break;
      }
      hnsw.addPoint(v, static_cast<hnswlib::labeltype>(rows[i].first));
    }
  };
  threads = std::min(threads, std::max<std::size_t>(1, rows.size() / 256));
  if (threads <= 1) {
    work();
  } else {
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(work);
    for (auto& t : pool) t.join();
  }
  if (cut_short) throw MappedReadFailed();
  return !stop;
}

// Makes the graph hold exactly `rows`: labels of gone rows are marked
// deleted, changed vectors replaced, missing rows added. Returns how many
// labels it touched, or nullopt when stopped.
std::optional<std::size_t> reconcile(SQLiteVectorStore::Graph& g, const LiveRows& rows, std::size_t threads,
                                     const std::atomic<bool>& stop) {
  auto& h = *g.hnsw;
  std::unordered_set<std::int64_t> wanted;
  wanted.reserve(rows.size());
  for (const auto& r : rows) wanted.insert(r.first);
  std::size_t touched = 0;
  for (const auto& [label, internal] : h.label_lookup_) {
    if (!wanted.count(static_cast<std::int64_t>(label)) && !h.isMarkedDeleted(internal)) {
      h.markDeletedInternal(internal);
      ++touched;
    }
  }
  LiveRows todo;
  float v[D];
  for (const auto& r : rows) {
    auto it = h.label_lookup_.find(static_cast<hnswlib::labeltype>(r.first));
    if (it == h.label_lookup_.end() || h.isMarkedDeleted(it->second) ||
        (read_vector(v, r.second), std::memcmp(h.getDataByInternalId(it->second), v, sizeof v) != 0))
      todo.push_back(r);
  }
  touched += todo.size();
  g.reserve(todo.size());
  if (!add_points(h, todo, threads, stop)) return std::nullopt;
  return touched;
}

// The head is made last, with the hash of the body it covers.
void save_graph(const std::filesystem::path& path, const std::function<FileKey(std::uint64_t)>& head,
                const hnswlib::HierarchicalNSW<float>& h) {
  AtomicFile out(path);
  SectionHash body;
  auto put = [&](const void* data, std::size_t size) {
    out.write(data, size);
    body.update(data, size);
  };
  const FileKey blank{};
  out.write(&blank, sizeof blank);
  const std::int32_t maxlevel = h.maxlevel_;
  const std::uint32_t enter = h.enterpoint_node_;
  const std::uint64_t count = h.cur_element_count;
  put(&maxlevel, sizeof maxlevel);
  put(&enter, sizeof enter);
  put(&count, sizeof count);
  put(h.data_level0_memory_, count * h.size_data_per_element_);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t level = static_cast<std::uint32_t>(h.element_levels_[i]);
    put(&level, sizeof level);
    if (level) put(h.linkLists_[i], level * h.size_links_per_element_);
  }
  const FileKey k = head(body.value());
  out.write_at(0, &k, sizeof k);
  out.commit();
}

std::uint64_t graph_payload(const hnswlib::HierarchicalNSW<float>& h) {
  std::uint64_t n = 16 + h.cur_element_count * h.size_data_per_element_;
  for (std::size_t i = 0; i < h.cur_element_count; ++i)
    n += 4 + static_cast<std::uint64_t>(h.element_levels_[i]) * h.size_links_per_element_;
  return n;
}

// Reads a saved graph after checking every size, count, link and label in
// it (hnswlib's own loader trusts them); nullptr and the reason otherwise.
std::unique_ptr<SQLiteVectorStore::Graph> load_graph(const std::filesystem::path& path, const std::string& store_id,
                                                     const std::string& tenant, const IndexOptions& o,
                                                     std::size_t max_count, std::string& why) {
  Fd fd(open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.fd < 0) {
    why = "missing";
    return nullptr;
  }
  struct stat st {};
  FileKey k{};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) < sizeof k + 16 ||
      !read_at(fd.fd, &k, sizeof k, 0)) {
    why = "too short";
    return nullptr;
  }
  if (why = check_key(k, "VTHNSWG1", store_id, tenant, false); !why.empty()) return nullptr;
  if (k.m != o.m || k.ef_construction != o.ef_construction) {
    why = "built with other parameters";
    return nullptr;
  }
  if (k.count > max_count) {  // far more than the tenant has rows: not read at all
    why = "more elements than rows";
    return nullptr;
  }
  if (k.payload != static_cast<std::uint64_t>(st.st_size) - sizeof k) {
    why = "size does not match its header";
    return nullptr;
  }
  std::string body(k.payload, '\0');
  if (!read_at(fd.fd, body.data(), body.size(), sizeof k)) {
    why = "unreadable";
    return nullptr;
  }
  if (section_hash(body.data(), body.size()) != k.sections) {
    why = "damaged (a checksum does not match)";
    return nullptr;
  }
  auto g = std::make_unique<SQLiteVectorStore::Graph>();
  std::int32_t maxlevel;
  std::uint32_t enter;
  std::uint64_t count;
  std::memcpy(&maxlevel, body.data(), 4);
  std::memcpy(&enter, body.data() + 4, 4);
  std::memcpy(&count, body.data() + 8, 8);
  // Sizes of a graph with these parameters, as hnswlib lays it out.
  const std::size_t max_m = o.m, max_m0 = o.m * 2;
  const std::size_t links0 = max_m0 * 4 + 4, links = max_m * 4 + 4;
  const std::size_t per_element = links0 + D * sizeof(float) + sizeof(hnswlib::labeltype);
  if (count == 0 || count != k.count || count > (body.size() - 16) / per_element) {
    why = "element count does not match the file";
    return nullptr;
  }
  const char* level0 = body.data() + 16;
  std::vector<int> levels(count);
  std::vector<const char*> upper(count, nullptr);
  std::size_t at = 16 + count * per_element;
  int top = -1;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t level;
    if (body.size() - at < 4) return why = "truncated", nullptr;
    std::memcpy(&level, body.data() + at, 4);
    at += 4;
    if (level > kMaxGraphLevel || (body.size() - at) / links < level) return why = "bad level", nullptr;
    levels[i] = static_cast<int>(level);
    upper[i] = body.data() + at;
    at += level * links;
    top = std::max(top, levels[i]);
  }
  if (at != body.size()) return why = "trailing bytes", nullptr;
  if (maxlevel != top || enter >= count || levels[enter] != maxlevel) return why = "bad entry point", nullptr;
  // Every link list: a count within bounds, no stray flag bits, neighbours
  // that exist and reach that level.
  auto check_list = [&](const char* list, std::size_t max, int level, bool level0_list) {
    std::uint32_t word;
    std::memcpy(&word, list, 4);
    const std::uint32_t n = word & 0xffff, flags = word >> 16;
    if (n > max || flags & ~(level0_list ? 1u : 0u)) return false;
    for (std::uint32_t j = 0; j < n; ++j) {
      std::uint32_t nb;
      std::memcpy(&nb, list + 4 + 4 * j, 4);
      if (nb >= count || levels[nb] < level) return false;
    }
    return true;
  };
  std::unordered_set<std::uint64_t> labels;
  labels.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const char* el = level0 + i * per_element;
    if (!check_list(el, max_m0, 0, true)) return why = "bad link list", nullptr;
    for (int l = 1; l <= levels[i]; ++l)
      if (!check_list(upper[i] + (l - 1) * links, max_m, l, false)) return why = "bad link list", nullptr;
    std::uint64_t label;
    std::uint32_t head;
    std::memcpy(&label, el + links0 + D * sizeof(float), 8);
    std::memcpy(&head, el, 4);
    // A deleted row's element may carry a rowid past the watermark (the
    // watermark falls when a tenant's last row goes).
    const bool deleted = head >> 16;
    if (label == 0 || (!deleted && label > static_cast<std::uint64_t>(k.watermark)) || !labels.insert(label).second)
      return why = "bad label", nullptr;
  }
  // Checked: now hand it to hnswlib, laid out as its own loader would.
  g->hnsw = std::make_unique<hnswlib::HierarchicalNSW<float>>(&g->space, count + count / 4 + 1024, o.m,
                                                              o.ef_construction);
  auto& h = *g->hnsw;
  if (h.size_data_per_element_ != per_element || h.size_links_per_element_ != links) {
    why = "unexpected layout";
    return nullptr;
  }
  std::memcpy(h.data_level0_memory_, level0, count * per_element);
  h.cur_element_count = count;
  h.maxlevel_ = maxlevel;
  h.enterpoint_node_ = enter;
  h.num_deleted_ = 0;
  for (std::size_t i = 0; i < count; ++i) {
    h.element_levels_[i] = levels[i];
    if (levels[i]) {
      h.linkLists_[i] = static_cast<char*>(std::malloc(levels[i] * links));
      if (!h.linkLists_[i]) throw std::bad_alloc();
      std::memcpy(h.linkLists_[i], upper[i], levels[i] * links);
    } else {
      h.linkLists_[i] = nullptr;
    }
    h.label_lookup_[h.getExternalLabel(static_cast<hnswlib::tableint>(i))] = static_cast<hnswlib::tableint>(i);
    if (h.isMarkedDeleted(static_cast<hnswlib::tableint>(i))) ++h.num_deleted_;
  }
  return g;
}

}  // namespace

void SQLiteVectorStore::flush_notes() {
  std::vector<std::string> notes;
  {
    std::lock_guard lock(mu_);
    notes.swap(notes_);
  }
  for (const auto& n : notes) logger().warning("%s", n);
}

void SQLiteVectorStore::run_job(std::shared_ptr<TenantIndex> index) {
  const std::string tenant = index->tenant;
  // Never logs itself: the log may need the interpreter, whose lock a
  // closing store's owner can hold while it waits for this job.
  auto note = [&](std::string text) {
    std::lock_guard l(mu_);
    notes_.push_back(std::move(text));
  };
  bool retry = false, busy = false, cut_short = false;
  std::shared_ptr<const Block> checked_base;  // a mapped matrix this job checked
  try {
    std::error_code ec;
    std::filesystem::create_directories(index_dir_, ec);
    vt::fileio::remove_stale_temporaries(index_dir_);
    // One job per tenant, also across processes and store objects.
    Fd lock(open_retry(file_for(tenant, ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd >= 0 && ::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
      busy = true;
      throw std::runtime_error("busy");
    }
    // Without a writable index directory the graph still serves this process, unsaved.
    const bool can_save = lock.fd >= 0;
    // A snapshot: the base block is shared (never changed), the tail copied.
    std::shared_ptr<const Block> base;
    std::vector<std::int64_t> tail_rowids;
    std::vector<float> tail_vecs;
    std::vector<std::uint8_t> dead;
    Coverage cover;
    bool write_matrix, need_graph;
    std::unique_ptr<Graph> graph;
    {
      std::lock_guard l(mu_);
      std::unique_lock scanning(scan_mu_);
      base = index->base;
      tail_rowids = index->tail_rowids;
      tail_vecs = index->tail_vecs;
      dead = index->dead;
      cover = index->cover;
      write_matrix = index->matrix_stale && std::chrono::steady_clock::now() >= index->matrix_next;
      if (write_matrix) index->matrix_stale = false;
      need_graph = options_.kind == "hnsw" && !index->graph;
      if (need_graph) {
        graph = std::move(index->spare);
        index->recording = true;
        index->changed.clear();
      }
    }
    LiveRows rows;
    rows.reserve(base->n + tail_rowids.size());
    for (std::size_t i = 0; i < base->n; ++i)
      if (!dead[i]) rows.emplace_back(base->rowids[i], base->vecs + i * D);
    for (std::size_t i = 0; i < tail_rowids.size(); ++i)
      if (!dead[base->n + i]) rows.emplace_back(tail_rowids[i], tail_vecs.data() + i * D);
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Vectors of a mapped matrix are checked before anything is made of them.
    if (base->map && (write_matrix || need_graph) && !stopping_) {
      checked_base = base;
      if (!guarded_rows_ok(*base, 0, base->n)) throw MappedReadFailed();
    }

    if (write_matrix && can_save && !stopping_) {
      const auto started = std::chrono::steady_clock::now();
      try {
        // The stamps of the rows the snapshot holds, read on a connection
        // of its own (searches go on meanwhile); rows written since make
        // it wait for a later snapshot.
        std::optional<RowsDigest> stamps;
        {
          store::Database conn = open_database(db_.path());
          register_functions(conn);
          reading(conn, [&] {
            if (tenant_version(conn, tenant) == cover.version && tenant_rewrites(conn, tenant) == cover.rewrites)
              stamps = rows_digest(conn, tenant, cover.watermark);
          });
        }
        if (!stamps) {
          std::lock_guard l(mu_);
          index->matrix_stale = true;
          index->matrix_next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        } else {
          const std::size_t n = rows.size(), chunks = chunks_for(n);
          AtomicFile out(file_for(tenant, ".matrix"));
          out.pad_to(kMatrixHeader);
          for (const auto& r : rows) out.write(&r.first, sizeof r.first);
          out.pad_to(matrix_vectors_offset(n));
          std::vector<std::uint64_t> sums(chunks);
          SectionHash chunk;
          float v[D];
          for (std::size_t i = 0; i < n; ++i) {
            if (i % 65536 == 0 && stopping_) throw std::runtime_error("stopped");  // the temporary is removed
            read_vector(v, rows[i].second);
            out.write(v, sizeof v);
            chunk.update(v, sizeof v);
            if ((i + 1) % kChunkRows == 0 || i + 1 == n) {
              sums[i / kChunkRows] = chunk.value();
              chunk = SectionHash();
            }
          }
          out.write(sums.data(), chunks * sizeof(std::uint64_t));
          SectionHash sections;
          for (const auto& r : rows) sections.update(&r.first, sizeof r.first);
          sections.update(sums.data(), chunks * sizeof(std::uint64_t));
          const auto head = make_key("VTMATRX1", store_id_, tenant, cover, n, options_, matrix_size(n) - kMatrixHeader,
                                     *stamps, sections.value());
          out.write_at(0, &head, sizeof head);
          out.commit();
          const auto took = std::chrono::steady_clock::now() - started;
          std::lock_guard l(mu_);
          index->matrix_next = std::chrono::steady_clock::now() + std::max<std::chrono::steady_clock::duration>(
                                                                       std::chrono::seconds(5), took * 20);
        }
      } catch (const std::exception& e) {
        std::lock_guard l(mu_);
        index->matrix_stale = true;
        if (stopping_ || dynamic_cast<const MappedReadFailed*>(&e)) throw;
        // A full disk or a failed write: the graph is still built for this
        // process; the matrix is tried again later, not on every search.
        index->matrix_next = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        notes_.push_back("Could not save the vectors of a tenant of " + db_.path().string() + ": " + e.what());
      }
    }

    if (need_graph && !stopping_) {
      const std::size_t threads = build_threads(options_.build_threads);
      const auto gpath = file_for(tenant, ".hnsw");
      bool built = false;
      std::size_t touched = 0;
      if (!graph && rows.size() >= kPersistMinRows) {  // read-only index directories too
        std::string why;
        graph = load_graph(gpath, store_id_, tenant, options_, rows.size() * 2 + 1024, why);
        if (graph) {
          ++graph_loads_;
        } else if (why != "missing") {
          note("Ignoring the saved graph " + gpath.string() + ": " + why + "; building it again");
        }
      }
      if (graph) {
        auto t = reconcile(*graph, rows, threads, stopping_);
        if (!t) throw std::runtime_error("stopped");
        touched = *t;
      } else {
        graph = std::make_unique<Graph>();
        graph->hnsw = std::make_unique<hnswlib::HierarchicalNSW<float>>(
            &graph->space, std::max<std::size_t>(1024, rows.size() + rows.size() / 4), options_.m,
            options_.ef_construction);
        if (!add_points(*graph->hnsw, rows, threads, stopping_)) throw std::runtime_error("stopped");
        ++graph_builds_;
        built = true;
      }
      if (can_save && rows.size() >= kPersistMinRows &&
          (built || touched > std::max<std::size_t>(1000, rows.size() / 10))) {
        const auto& h = *graph->hnsw;
        try {
          save_graph(gpath,
                     [&](std::uint64_t body) {
                       return make_key("VTHNSWG1", store_id_, tenant, cover, h.cur_element_count, options_,
                                       graph_payload(h), RowsDigest{}, body);
                     },
                     h);
        } catch (const std::exception& e) {
          // Unsaved (a full disk): it still serves this process.
          note("Could not save the graph " + gpath.string() + ": " + e.what());
        }
      }
      // Install, with what changed since the snapshot.
      std::lock_guard l(mu_);
      std::unique_lock scanning(scan_mu_);
      index->recording = false;
      graph->hnsw->setEf(options_.ef_search);
      float v[D];
      for (std::int64_t r : index->changed) {
        if (auto p = index->find(r)) {
          read_vector(v, index->vec(*p));
          graph->put(r, v);
        } else {
          graph->remove(r);
        }
      }
      index->changed.clear();
      auto current = cache_.find(tenant);
      if (current != cache_.end() && current->second == index) {
        index->graph = std::move(graph);
      } else if (current != cache_.end() && !current->second->graph && !current->second->spare) {
        current->second->spare = std::move(graph);  // read again meanwhile: its job brings this up to date
      }
    }
  } catch (const std::exception& e) {
    if (!busy && !(checked_base && checked_base->damaged))
      note("Vector index job for a tenant of " + db_.path().string() + " failed: " + e.what());
    retry = true;
    cut_short = dynamic_cast<const MappedReadFailed*>(&e) != nullptr;
    std::lock_guard l(mu_);
    std::unique_lock scanning(scan_mu_);
    index->recording = false;
    index->changed.clear();
    if (cut_short) index->broken = true;  // the next search reads the tenant again
    if (checked_base && checked_base->damaged) distrust(*checked_base);
  }
  std::lock_guard l(mu_);
  job_running_[tenant] = false;
  // Another job holds the tenant: look again soon. A failure (a read-only
  // directory, a full disk) is not retried on every search.
  if (retry)
    job_retry_[tenant] = std::chrono::steady_clock::now() + std::chrono::seconds(busy || cut_short ? 1 : 60);
  jobs_done_.notify_all();
}

std::vector<std::string> SQLiteVectorStore::add_documents(const std::vector<Document>& documents,
                                                          const std::vector<OptionalId>& ids, const Tenant& org_id,
                                                          bool allow_update) {
  const std::string tenant = store::tenant_key(org_id);
  std::vector<std::string> used;
  std::vector<embed::Embedding> vectors;
  std::vector<vt::json::Value> metadata;
  used.reserve(documents.size());
  vectors.reserve(documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const Document& doc = documents[i];
    used.push_back(i < ids.size() && ids[i] ? *ids[i] : doc.id ? *doc.id : vt::digest::uuid4());
    vectors.push_back(embed::embed_with(options_.embedder.get(), doc.page_content));
    metadata.push_back(metadata_of(doc));
  }
  std::lock_guard lock(mu_);
  refresh_if_changed();
  Coverage before, after;
  std::vector<std::int64_t> rowids(documents.size());
  std::size_t inserted = 0;
  db_.transaction([&] {
    before.version = tenant_version(db_, tenant);
    // The new rows of a batch reach the lexical index in one statement at the
    // end, not one each through the trigger: FTS5 writes out what it holds at
    // every statement, and many small writes cost several times one large.
    // The rowids past the highest one now are left to that statement (they
    // are the new rows), unless a build already holds a range.
    std::optional<std::int64_t> text_after;
    if (documents.size() > 1 && has_table(db_, "vector_text_state")) {
      auto state = db_.prepare("SELECT pending_from < pending_to FROM vector_text_state WHERE one = 1");
      if (state.step() && state.integer(0) == 0) {
        auto top = db_.prepare("SELECT coalesce(max(rowid), 0) FROM vectors");
        text_after = top.step() ? top.integer(0) : 0;
        db_.prepare("UPDATE vector_text_state SET pending_from = ?, pending_to = 9223372036854775807")
            .bind(1, *text_after)
            .run();
      }
    }
    auto exists = db_.prepare("SELECT 1 FROM vectors WHERE org_id = ? AND id = ?");
    auto upsert = db_.prepare(
        "INSERT INTO vectors (org_id, id, page_content, metadata, embedding, created_at) VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (org_id, id) DO UPDATE SET page_content = excluded.page_content, "
        "metadata = excluded.metadata, embedding = excluded.embedding, created_at = excluded.created_at "
        "RETURNING rowid");
    const double now = vt::clock::now_epoch();
    for (std::size_t i = 0; i < documents.size(); ++i) {
      const std::string& id = used[i];
      exists.bind(1, tenant).bind(2, id);
      bool found = exists.step();
      exists.reset();
      if (found && !allow_update)
        throw vt::ValueError("Document id " + vt::py::repr_str(id) +
                             " already exists in this store; pass allow_update=True to replace it");
      inserted += found ? 0 : 1;
      upsert.bind(1, tenant)
          .bind(2, id)
          .bind(3, documents[i].page_content)
          .bind(4, vt::json::dumps(metadata[i]))
          .bind_blob(5, vectors[i].data(), sizeof(float) * D)
          .bind(6, now);
      if (!upsert.step()) throw vt::RuntimeError("SQLite gave no rowid for an inserted row");
      rowids[i] = upsert.integer(0);
      upsert.reset();
    }
    if (text_after) {
      db_.prepare("INSERT INTO vector_text (rowid, page_content) SELECT rowid, page_content FROM vectors WHERE rowid > ?")
          .bind(1, *text_after)
          .run();
      db_.exec("UPDATE vector_text_state SET pending_from = 0, pending_to = 0");
    }
    after.version = tenant_version(db_, tenant);
    after.rewrites = tenant_rewrites(db_, tenant);
  });
  // Committed: bring a loaded copy up to date rather than reading it again,
  // unless another process wrote this tenant since it was loaded.
  auto it = cache_.find(tenant);
  if (it == cache_.end()) return used;
  TenantIndex& index = *it->second;
  if (index.cover.version != before.version) {
    sync_tenant(it);
    return used;
  }
  std::unique_lock scanning(scan_mu_);
  for (std::size_t i = 0; i < documents.size(); ++i) index.put(rowids[i], vectors[i].data(), &metadata[i]);
  if (after.rewrites != index.cover.rewrites && index.live_rows() >= kPersistMinRows) index.matrix_stale = true;
  if (index.tail_rowids.size() >= std::max(kPersistMinRows, index.base->n / 4)) index.matrix_stale = true;
  index.cover.version = after.version;
  index.cover.rewrites = after.rewrites;
  index.cover.seen += static_cast<std::int64_t>(inserted);
  for (auto r : rowids) index.cover.watermark = std::max(index.cover.watermark, r);
  return used;
}

std::size_t SQLiteVectorStore::delete_documents(const std::vector<std::string>& ids, const Tenant& org_id) {
  const std::string tenant = store::tenant_key(org_id);
  std::lock_guard lock(mu_);
  refresh_if_changed();
  Coverage before, after;
  std::vector<std::int64_t> gone;
  auto cached = cache_.find(tenant);
  db_.transaction([&] {
    before.version = tenant_version(db_, tenant);
    auto del = db_.prepare("DELETE FROM vectors WHERE org_id = ? AND id = ? RETURNING rowid");
    for (const auto& id : ids) {
      del.bind(1, tenant).bind(2, id);
      while (del.step()) gone.push_back(del.integer(0));
      del.reset();
    }
    after.version = tenant_version(db_, tenant);
    after.rewrites = tenant_rewrites(db_, tenant);
    // SQLite hands the rowid of a deleted last row to the next insert: the
    // watermark must fall to the tenant's highest remaining row, or a row
    // another process adds under that rowid would be taken as already held.
    after.watermark = -1;
    if (cached != cache_.end() && std::any_of(gone.begin(), gone.end(), [&](std::int64_t r) {
          return r >= cached->second->cover.watermark;
        }))
      after.watermark = counter(db_, "SELECT coalesce(max(rowid), 0) FROM vectors WHERE org_id = ?", tenant);
  });
  auto it = cache_.find(tenant);
  if (it == cache_.end() || gone.empty()) return gone.size();
  TenantIndex& index = *it->second;
  if (index.cover.version != before.version) {
    sync_tenant(it);
    return gone.size();
  }
  std::unique_lock scanning(scan_mu_);
  for (auto r : gone) index.remove(r);
  index.cover.version = after.version;
  index.cover.rewrites = after.rewrites;
  if (after.watermark >= 0) index.cover.watermark = std::min(index.cover.watermark, after.watermark);
  index.cover.seen -= static_cast<std::int64_t>(gone.size());
  if (index.live_rows() >= kPersistMinRows || index.base->map) index.matrix_stale = true;
  return gone.size();
}

std::vector<std::vector<SQLiteVectorStore::Hit>> SQLiteVectorStore::scan(
    const std::vector<std::shared_ptr<TenantIndex>>& parts, const std::vector<const float*>& queries,
    std::size_t want, const vt::json::Value& filter) {
  const std::size_t nq = queries.size();
  const bool filtered = filter.is_object() && !filter.empty();
  std::size_t total = 0;
  for (const auto& p : parts) total += p->size();

  // Scans positions [begin, end) into one min-heap per query of the best
  // `want`: its front is the weakest kept. Rows are read once for all
  // queries: a block of rows is scored for each query (the block stays in
  // cache meanwhile), then its rows are taken in order, one at a time.
  std::atomic<bool> damaged{false};
  auto scan_range = [&](std::size_t begin, std::size_t end, std::vector<std::vector<Hit>>& heaps,
                        std::vector<float>& scores) {
    std::size_t base = 0;
    for (std::size_t pi = 0; pi < parts.size(); ++pi) {
      const TenantIndex& index = *parts[pi];
      const std::size_t n = index.size(), bn = index.base->n;
      const std::size_t from = std::max(begin, base), to = std::min(end, base + n);
      const std::uint8_t* dead = index.dead.data();
      for (std::size_t block = from; block < to;) {
        // A block does not cross from the base rows into the tail.
        const std::size_t r0 = block - base;
        const std::size_t stop = r0 < bn ? std::min(to - base, bn) : to - base;
        const std::size_t m = std::min(kScoreBlock, stop - r0);
        const float* rows = r0 < bn ? index.base->vecs + r0 * D : index.tail_vecs.data() + (r0 - bn) * D;
        if (r0 < bn && !index.base->rows_ok(r0, r0 + m)) {  // a saved vector that is not what was written
          damaged = true;
          return;
        }
        for (std::size_t q = 0; q < nq; ++q) embed::dot_rows(queries[q], rows, m, scores.data() + q * kScoreBlock);
        for (std::size_t pos = block; pos < block + m; ++pos) {
          const std::size_t r = pos - base;
          if (dead[r]) continue;
          int passes = filtered ? -1 : 1;  // the filter is tested at most once per row
          for (std::size_t q = 0; q < nq; ++q) {
            auto& heap = heaps[q];
            Hit c{scores[q * kScoreBlock + (pos - block)], pos, pi, 0};
            // The score is cheaper than the filter: test the filter only on rows that would be kept.
            if (heap.size() == want && !better(c, heap.front())) continue;
            if (passes < 0) passes = matches(index.metadata[r], filter) ? 1 : 0;
            if (!passes) break;
            c.rowid = index.rowid(r);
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
        block += m;
      }
      base += n;
    }
  };
  std::atomic<bool> cut_short{false};
  auto run = [&](std::size_t begin, std::size_t end, std::vector<std::vector<Hit>>& heaps) {
    heaps.assign(nq, {});
    std::vector<float> scores(nq * kScoreBlock);
    // Mapped rows are read under the guard (nothing past it owns resources
    // that the jump out of a failed read would skip).
    sigjmp_buf guard;
    if (sigsetjmp(guard, 0)) {
      cut_short = true;
      return;
    }
    set_bus_guard(&guard);
    try {
      scan_range(begin, end, heaps, scores);
    } catch (...) {
      set_bus_guard(nullptr);
      throw;
    }
    set_bus_guard(nullptr);
  };

  // A large index is scanned in slices of equal bytes on several threads:
  // the scan is bound by memory bandwidth, which one core does not use up.
  const std::size_t bytes = total * D * sizeof(float) * std::max<std::size_t>(1, nq / 4 + 1);
  // The other threads come from the store's pool: starting threads for each
  // search cost more than scanning a small table. A few slices per thread,
  // taken as threads come free, so a thread the machine is slow to run
  // holds up one small slice rather than its whole share.
  const std::size_t workers = std::min<std::size_t>(
      {scan_pool_.workers() + 1, std::max<std::size_t>(1, bytes / kScanBytesPerThread),
       std::max<std::size_t>(1, total / 64)});
  const std::size_t slices = workers == 1 ? 1 : std::min<std::size_t>(workers * kSlicesPerThread, total / 64);
  std::vector<std::vector<std::vector<Hit>>> partial(slices);
  const std::size_t step = (total + slices - 1) / slices;
  scan_pool_.run(
      slices, [&](std::size_t w) { run(std::min(total, w * step), std::min(total, (w + 1) * step), partial[w]); },
      workers);
  if (cut_short || damaged) throw MappedReadFailed();
  std::vector<std::vector<Hit>> out(nq);
  for (std::size_t q = 0; q < nq; ++q) {
    auto& hits = out[q];
    for (auto& w : partial) hits.insert(hits.end(), w[q].begin(), w[q].end());
    std::sort(hits.begin(), hits.end(), better);
    if (hits.size() > want) hits.resize(want);
  }
  return out;
}

// The hits' documents, read from SQLite; a row deleted since the scan is left out.
std::vector<ScoredDocument> SQLiteVectorStore::fetch(const std::vector<std::shared_ptr<TenantIndex>>& parts,
                                                     const std::vector<Hit>& hits) {
  std::vector<ScoredDocument> out;
  out.reserve(hits.size());
  std::lock_guard lock(mu_);
  if (!fetch_stmt_)
    fetch_stmt_.emplace(db_.prepare("SELECT id, page_content, metadata FROM vectors WHERE rowid = ? AND org_id = ?"));
  auto& stmt = *fetch_stmt_;
  // The kept statement is left reset whatever happens, so it holds no read open.
  struct Reset {
    store::Statement& s;
    ~Reset() { s.reset(); }
  } reset{stmt};
  auto read = [&] {
    for (const auto& h : hits) {
      stmt.reset();
      stmt.bind(1, h.rowid).bind(2, parts[h.part]->tenant);
      if (stmt.step())
        out.push_back(ScoredDocument{Document{stmt.text(1), vt::json::loads(stmt.text(2)), stmt.text(0)},
                                     static_cast<double>(h.score)});
    }
    stmt.reset();  // before the transaction ends
  };
  // One read transaction for all hits: each lookup on its own took and let
  // go of the file's locks, which cost more than the lookup.
  if (hits.size() > 1)
    reading(db_, read);
  else
    read();
  return out;
}

// A mapped matrix was cut short under a scan: its tenants are read again
// (the file no longer passes its checks) before the search runs again.
// A damaged one is read from the rows, and its file is not mapped again.
void SQLiteVectorStore::retry_cut_short(const std::vector<std::shared_ptr<TenantIndex>>& parts, int attempt) {
  if (attempt >= 2) throw vt::RuntimeError("Vector search failed: " + std::string(MappedReadFailed().what()));
  std::lock_guard lock(mu_);
  bool damaged = false;
  for (const auto& p : parts) {
    if (p->base->map && p->base->damaged) {
      distrust(*p->base);
      p->broken = damaged = true;
    }
  }
  if (damaged) return;
  for (const auto& p : parts)
    if (p->base->map) p->broken = true;
  notes_.push_back("A saved vector file of " + db_.path().string() +
                   " was cut short while mapped (changed outside this store); reading the rows");
}

void SQLiteVectorStore::distrust(const Block& block) {
  distrusted_.insert(block.identity);
  if (!block.reported.exchange(true))
    notes_.push_back("Ignoring the saved vectors " + block.file.string() +
                     ": damaged (a checksum does not match); reading the rows");
}

std::vector<SQLiteVectorStore::Hit> SQLiteVectorStore::nearest(const embed::Embedding& q, std::size_t want,
                                                               const vt::json::Value& filter, const Tenant& org_id,
                                                               std::vector<std::shared_ptr<TenantIndex>>& parts) {
  const bool filtered = filter.is_object() && !filter.empty();
  std::vector<Hit> hits;
  for (int attempt = 0;; ++attempt) {
    hits.clear();
    {
      std::lock_guard lock(mu_);
      parts = parts_for(org_id, filtered);
    }
    try {
      std::shared_lock scanning(scan_mu_);
      bool any_graph = false;
      for (const auto& p : parts) any_graph = any_graph || p->graph;
      if (filtered || !any_graph) {
        hits = std::move(scan(parts, {q.data()}, want, filter)[0]);
      } else {
        // Each part's graph gives its best `want` (a part still without one,
        // such as a few global rows, is scanned); the merge keeps the best of all.
        ++graph_searches_;
        std::size_t base = 0;
        for (std::size_t pi = 0; pi < parts.size(); ++pi) {
          const TenantIndex& p = *parts[pi];
          if (!p.graph) {
            auto scanned = scan({parts[pi]}, {q.data()}, want, filter);
            for (Hit h : scanned[0]) {
              h.order += base;
              h.part = pi;
              hits.push_back(h);
            }
          } else {
            auto found = p.graph->hnsw->searchKnn(q.data(), want);
            while (!found.empty()) {
              auto [dist, label] = found.top();
              found.pop();
              const auto rowid = static_cast<std::int64_t>(label);
              auto pos = p.find(rowid);
              if (!pos) continue;
              hits.push_back(Hit{1.0f - dist, base + *pos, pi, rowid});
            }
          }
          base += p.size();
        }
        std::sort(hits.begin(), hits.end(), better);
        if (hits.size() > want) hits.resize(want);
      }
      return hits;
    } catch (const MappedReadFailed&) {
      retry_cut_short(parts, attempt);
    }
  }
}

namespace {

// Common English words: a query's other words find its page, these every page.
bool common_word(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "a", "about", "after", "all", "also", "an", "and", "any", "are", "as", "at", "be", "been", "but", "by",
      "can", "could", "did", "do", "does", "for", "from", "had", "has", "have", "how", "i", "if", "in", "into",
      "is", "it", "its", "may", "me", "more", "my", "no", "not", "of", "on", "one", "or", "other", "our",
      "should", "so", "some", "such", "than", "that", "the", "their", "them", "then", "there", "these", "they",
      "this", "to", "up", "us", "was", "we", "were", "what", "when", "where", "which", "who", "why", "will",
      "with", "would", "you", "your"};
  return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

constexpr std::size_t kMaxQueryWords = 32;
// Rows a lexical query may match (see lexical()), and words whose counts are kept.
constexpr std::int64_t kTextBudget = 500;
constexpr std::size_t kMaxReaders = 16;
constexpr std::size_t kMaxCountedWords = 100000;

// A query's words as FTS5 strings, for an OR of them: split at blanks;
// a word with no letter, digit or '_' is left out, and so are common words
// while others remain; each word once.
std::vector<std::string> query_words(const std::string& query) {
  std::vector<std::string> words, common;
  std::unordered_set<std::string> seen;
  std::size_t i = 0;
  // Control characters split words too: FTS5 reads its query up to a NUL.
  auto gap = [](unsigned char c) { return c <= 0x20 || c == 0x7f; };
  while (i < query.size() && words.size() < kMaxQueryWords) {
    while (i < query.size() && gap(static_cast<unsigned char>(query[i]))) ++i;
    std::size_t j = i;
    while (j < query.size() && !gap(static_cast<unsigned char>(query[j]))) ++j;
    std::string_view word(query.data() + i, j - i);
    i = j;
    // The word as the tokenizer sees it, for the checks: ASCII letters folded, edge punctuation gone.
    std::string bare;
    bool wordy = false;
    for (unsigned char c : word) {
      const bool letter = std::isalnum(c) || c == '_' || c >= 0x80;
      wordy = wordy || letter;
      bare += static_cast<char>(std::tolower(c));
    }
    if (!wordy) continue;
    auto edge = [](unsigned char c) { return !(std::isalnum(c) || c == '_' || c >= 0x80); };
    while (!bare.empty() && edge(bare.back())) bare.pop_back();
    std::size_t lead = 0;
    while (lead < bare.size() && edge(bare[lead])) ++lead;
    bare.erase(0, lead);
    if (!seen.insert(bare).second) continue;
    (common_word(bare) ? common : words).push_back(fts_string(word));
  }
  return words.empty() ? common : words;
}

// Reciprocal rank fusion: a row's fused score is the sum over the rankings
// it is in of 1 / (kRrf + rank), ranks from 1.
constexpr double kRrf = 60.0;
// Candidates each ranking gives the fusion (at least k).
constexpr std::size_t kFusionPool = 50;

// The fused top k of best-first rankings; a hit's score is its fused score
// over the best one can get (first in both rankings), so it lies in (0, 1].
// Equal scores: the row ranked higher in a ranking first, then the row of
// the later ranking (the lexical one, the more precise at its top for
// known-item questions: names, identifiers, a sentence of the page).
std::vector<SQLiteVectorStore::Hit> fuse(const std::vector<std::vector<SQLiteVectorStore::Hit>>& rankings,
                                         std::size_t k) {
  struct Fused {
    double score = 0;
    std::size_t best = SIZE_MAX;  // its best rank, and in which ranking
    std::size_t from = 0;
    SQLiteVectorStore::Hit hit;
  };
  std::map<std::pair<std::size_t, std::int64_t>, Fused> by_row;
  for (std::size_t li = 0; li < rankings.size(); ++li) {
    const auto& ranking = rankings[li];
    for (std::size_t r = 0; r < ranking.size(); ++r) {
      Fused& f = by_row[{ranking[r].part, ranking[r].rowid}];
      if (f.best == SIZE_MAX) f.hit = ranking[r];
      f.score += 1.0 / (kRrf + static_cast<double>(r + 1));
      if (r <= f.best) {
        f.best = r;
        f.from = li;
      }
    }
  }
  std::vector<Fused> all;
  all.reserve(by_row.size());
  for (auto& [_, f] : by_row) all.push_back(f);
  std::sort(all.begin(), all.end(), [](const Fused& a, const Fused& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.best != b.best) return a.best < b.best;
    if (a.from != b.from) return a.from > b.from;
    return std::pair{a.hit.part, a.hit.rowid} < std::pair{b.hit.part, b.hit.rowid};
  });
  if (all.size() > k) all.resize(k);
  const double top = 2.0 / (kRrf + 1.0);
  std::vector<SQLiteVectorStore::Hit> out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    SQLiteVectorStore::Hit h = all[i].hit;
    h.score = static_cast<float>(all[i].score / top);
    h.order = i;
    out.push_back(h);
  }
  return out;
}

}  // namespace

std::unique_ptr<store::Database> SQLiteVectorStore::borrow_reader() {
  {
    std::lock_guard lock(readers_mu_);
    if (!readers_.empty()) {
      auto reader = std::move(readers_.back());
      readers_.pop_back();
      return reader;
    }
  }
  return std::unique_ptr<store::Database>(new store::Database(open_database(db_.path())));
}

void SQLiteVectorStore::return_reader(std::unique_ptr<store::Database> reader) {
  std::lock_guard lock(readers_mu_);
  if (readers_.size() < kMaxReaders) readers_.push_back(std::move(reader));
}

std::vector<std::int64_t> SQLiteVectorStore::lexical(const std::string& query) {
  const auto words = query_words(query);
  if (words.empty()) return {};
  struct Lease {
    SQLiteVectorStore& self;
    std::unique_ptr<store::Database> db;
    explicit Lease(SQLiteVectorStore& s) : self(s), db(s.borrow_reader()) {}
    ~Lease() { self.return_reader(std::move(db)); }
  };

  // BM25 costs microseconds a matching row and a common word matches most
  // rows: a query keeps the words that match at most a budget of rows each,
  // rarest first, while they match at most the budget together (a fiftieth
  // of the rows, at least kTextBudget). Words are counted over
  // all rows (as bm25() weighs them) up to the budget, and the counts kept
  // while the rows grow by less than a tenth.
  std::int64_t rows = 0;
  {
    Lease r(*this);
    auto top = r.db->cached("SELECT coalesce(max(rowid), 0) FROM vectors");
    rows = top->step() ? top->integer(0) : 0;
  }
  const std::int64_t budget = std::max<std::int64_t>(kTextBudget, rows / 50);
  std::vector<std::int64_t> counts(words.size(), -1);
  {
    std::lock_guard lock(text_mu_);
    if (rows > words_at_rows_ + words_at_rows_ / 10 || rows < words_at_rows_ || word_rows_.size() > kMaxCountedWords) {
      word_rows_.clear();
      words_at_rows_ = rows;
    }
    for (std::size_t i = 0; i < words.size(); ++i)
      if (auto it = word_rows_.find(words[i]); it != word_rows_.end()) counts[i] = it->second;
  }
  std::vector<std::size_t> unknown;
  for (std::size_t i = 0; i < words.size(); ++i)
    if (counts[i] < 0) unknown.push_back(i);
  // Words not counted yet are counted side by side.
  text_pool_.run(unknown.size(), [&](std::size_t t) {
    Lease r(*this);
    auto probe = r.db->cached("SELECT count(*) FROM (SELECT 1 FROM vector_text WHERE vector_text MATCH ?1 LIMIT ?2)");
    probe->bind(1, "page_content : " + words[unknown[t]]).bind(2, budget + 1);
    counts[unknown[t]] = probe->step() ? probe->integer(0) : 0;
  });
  {
    std::lock_guard lock(text_mu_);
    for (std::size_t i : unknown) word_rows_[words[i]] = counts[i];
  }
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < words.size(); ++i)
    if (counts[i] > 0 && counts[i] <= budget) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return counts[a] < counts[b]; });
  std::int64_t matched = 0;
  std::size_t keep = 0;
  while (keep < order.size() && (keep == 0 || matched + counts[order[keep]] <= budget)) matched += counts[order[keep++]];
  order.resize(keep);
  if (order.empty()) return {};
  std::string match = "page_content : (";
  for (std::size_t i = 0; i < order.size(); ++i) match += (i ? " OR " : "") + words[order[i]];
  match += ")";
  // Every matching row is ranked, with no cut: the caller keeps the rows of
  // its tenants in this order, which is the order of ranking them alone (a
  // row's BM25 does not depend on which other rows match).
  std::vector<std::int64_t> out;
  Lease r(*this);
  auto stmt = r.db->cached("SELECT rowid FROM vector_text WHERE vector_text MATCH ?1 ORDER BY bm25(vector_text)");
  stmt->bind(1, match);
  while (stmt->step()) out.push_back(stmt->integer(0));
  return out;
}

std::vector<ScoredDocument> SQLiteVectorStore::similarity_search_with_score(const std::string& query, int k,
                                                                            const vt::json::Value& filter,
                                                                            const Tenant& org_id) {
  if (k <= 0) return {};
  const bool lexical_on = options_.search != "dense" && lexical_ready_;
  const bool filtered = filter.is_object() && !filter.empty();
  const std::size_t want = static_cast<std::size_t>(k);
  std::vector<std::shared_ptr<TenantIndex>> parts;
  std::vector<Hit> hits;
  if (!lexical_on) {
    hits = nearest(embed::embed_with(options_.embedder.get(), query), want, filter, org_id, parts);
  } else {
    // The lexical ranking runs beside the dense one (on a worker of the
    // lexical pool when one is free, else after it on this thread).
    const std::size_t pool = std::max(want, kFusionPool);
    std::vector<std::vector<Hit>> rankings;
    std::vector<std::int64_t> rowids;
    text_pool_.run(
        2,
        [&](std::size_t task) {
          if (task == 1) {
            rowids = lexical(query);
          } else if (options_.search == "hybrid") {
            rankings.push_back(nearest(embed::embed_with(options_.embedder.get(), query), pool, filter, org_id, parts));
          } else {
            std::lock_guard lock(mu_);
            parts = parts_for(org_id, filtered);
          }
        },
        2);
    // Rows of these parts that pass the filter, in BM25's order.
    std::vector<Hit> lexical_hits;
    std::shared_lock scanning(scan_mu_);
    for (std::size_t i = 0; i < rowids.size() && lexical_hits.size() < pool; ++i) {
      for (std::size_t pi = 0; pi < parts.size(); ++pi) {
        auto pos = parts[pi]->find(rowids[i]);
        if (!pos) continue;  // another part's rowid, or a row written since this copy was read
        if (!filtered || matches(parts[pi]->metadata[*pos], filter))
          lexical_hits.push_back(Hit{0.0f, lexical_hits.size(), pi, rowids[i]});
        break;
      }
    }
    scanning.unlock();
    rankings.push_back(std::move(lexical_hits));
    hits = fuse(rankings, want);
  }
  auto out = fetch(parts, hits);
  flush_notes();
  return out;
}

std::string SQLiteVectorStore::search_mode() const {
  return options_.search != "dense" && !lexical_ready_ ? "dense" : options_.search;
}

std::vector<std::vector<ScoredDocument>> SQLiteVectorStore::exact(const std::vector<std::string>& queries, int k,
                                                                  const vt::json::Value& filter,
                                                                  const Tenant& org_id) {
  if (k <= 0 || queries.empty()) return std::vector<std::vector<ScoredDocument>>(queries.size());
  const bool filtered = filter.is_object() && !filter.empty();
  std::vector<std::shared_ptr<TenantIndex>> parts;
  {
    std::lock_guard lock(mu_);
    parts = parts_for(org_id, filtered);
  }
  std::vector<embed::Embedding> embedded;
  embedded.reserve(queries.size());
  for (const auto& q : queries) embedded.push_back(embed::embed_with(options_.embedder.get(), q));
  std::vector<const float*> pointers;
  for (const auto& e : embedded) pointers.push_back(e.data());
  std::vector<std::vector<Hit>> hits;
  for (int attempt = 0;; ++attempt) {
    try {
      std::shared_lock scanning(scan_mu_);
      hits = scan(parts, pointers, static_cast<std::size_t>(k), filter);
      break;
    } catch (const MappedReadFailed&) {
      retry_cut_short(parts, attempt);
    }
    std::lock_guard lock(mu_);
    parts = parts_for(org_id, filtered);
  }
  std::vector<std::vector<ScoredDocument>> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.push_back(fetch(parts, h));
  flush_notes();
  return out;
}

std::vector<ScoredDocument> SQLiteVectorStore::exact_search(const std::string& query, int k,
                                                            const vt::json::Value& filter, const Tenant& org_id) {
  if (k <= 0) return {};
  return std::move(exact({query}, k, filter, org_id)[0]);
}

std::vector<std::vector<ScoredDocument>> SQLiteVectorStore::similarity_search_many(
    const std::vector<std::string>& queries, int k, const vt::json::Value& filter, const Tenant& org_id) {
  if (options_.search == "dense" || !lexical_ready_) return exact(queries, k, filter, org_id);
  std::vector<std::vector<ScoredDocument>> out;
  out.reserve(queries.size());
  for (const auto& q : queries) out.push_back(similarity_search_with_score(q, k, filter, org_id));
  return out;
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
