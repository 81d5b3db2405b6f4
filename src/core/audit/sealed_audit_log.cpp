#include "core/audit/sealed_audit_log.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <set>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <thread>

#include "vt/clock.hpp"
#include "vt/errors.hpp"
#include "vt/fileio.hpp"
#include "vt/log.hpp"
#include "vt/posix.hpp"
#include "vt/pytext.hpp"

namespace vt::audit {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSuffix = ".jsonl";
constexpr std::string_view kEmptyTenantStem = "%";

bool safe_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case hex is never written, so never read
}

// Python's OSError text, raised as the vt:: type Python would pick.
[[noreturn]] void throw_os(int err, const fs::path& path) {
  std::string msg = posix::os_error_text(err, path);
  if (err == EACCES || err == EPERM) throw PermissionError(msg);
  if (err == ENOENT) throw FileNotFoundError(msg);
  throw OSError(msg);
}

using posix::Fd;

// A file this process locked, unlocked before it is closed: a child forked
// meanwhile holds the same open file, and closing ours alone would leave the
// lock with the child for as long as it lives.
class LockedFd {
 public:
  explicit LockedFd(int fd) : fd_(fd) {}
  LockedFd(LockedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LockedFd& operator=(LockedFd&&) = delete;
  ~LockedFd() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the file, still locked, to the caller.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens `path` and takes flock(`lock_op`) on it. The file may be replaced
// (renamed over, removed) while we wait for the lock; then the lock is on
// the wrong inode, so try again on what the path names now.
LockedFd open_locked(const fs::path& path, int flags, int lock_op) {
  for (int attempt = 0;; ++attempt) {
    const int raw = posix::open_retry(path.c_str(), flags | O_CLOEXEC, 0644);
    if (raw < 0) throw_os(errno, path);
    int rc;
    do {
      rc = ::flock(raw, lock_op);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      ::close(raw);
      throw_os(err, path);
    }
    LockedFd locked(raw);
    struct stat held {}, named {};
    if (::fstat(locked.get(), &held) != 0) throw_os(errno, path);
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      return locked;
    if (attempt >= 64) throw_os(ESTALE, path);
  }
}

// Counts this process's forks; a child's count differs from its parent's.
std::atomic<std::uint64_t> fork_count{0};
std::atomic<bool> forks_counted{false};

__attribute__((constructor)) void count_forks_from_load() {
  forks_counted.store(
      ::pthread_atfork(nullptr, nullptr, [] { fork_count.fetch_add(1, std::memory_order_relaxed); }) == 0,
      std::memory_order_release);
}

// Which process this is, as far as inherited state goes: the fork count, or,
// where no fork handler could be set, the process id.
std::uint64_t process_generation() {
  if (!forks_counted.load(std::memory_order_acquire)) return static_cast<std::uint64_t>(::getpid()) << 32;
  return fork_count.load(std::memory_order_relaxed);
}

std::string pread_range(int fd, off_t from, off_t to, const fs::path& path) {
  std::string out(static_cast<std::size_t>(to - from), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, from + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(errno, path);
    }
    if (n == 0) break;  // shrank under a writer that ignores the lock
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

// A new file's name is durable only once its directory is synced.
void sync_directory(const fs::path& dir) {
  int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) throw_os(errno, dir);
  Fd fd(raw);
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) throw_os(errno, dir);
}

// The first byte where `text` stops being UTF-8 (surrogates included, as
// Python's decoder refuses them); npos when it is all valid.
std::size_t invalid_utf8_at(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t at = i;
    char32_t cp;
    if (!json::decode_utf8(text, i, cp) || (cp >= 0xD800 && cp <= 0xDFFF)) return at;
  }
  return std::string_view::npos;
}

bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

// str.strip(), with a fast path for the usual line that is ASCII at both ends.
std::string_view strip_line(std::string_view line, std::string& storage) {
  if (line.empty()) return line;
  if (static_cast<unsigned char>(line.front()) >= 0x80 || static_cast<unsigned char>(line.back()) >= 0x80) {
    storage = text::strip(line);
    return storage;
  }
  while (!line.empty() && ascii_space(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
  while (!line.empty() && ascii_space(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  if (!line.empty() &&
      (static_cast<unsigned char>(line.front()) >= 0x80 || static_cast<unsigned char>(line.back()) >= 0x80)) {
    storage = text::strip(line);
    return storage;
  }
  return line;
}

}  // namespace

std::string now_iso() { return clock::now_isoformat_utc(); }

json::Value AuditEvent::as_dict() const {
  json::Value out = json::Value::object();
  json::Value::object_t::Container& members = out.get_ref<json::Value::object_t&>();
  members.reserve(8);
  members.emplace_back("tenant", tenant);
  members.emplace_back("scope", scope);
  members.emplace_back("actor", actor);
  members.emplace_back("action", action);
  members.emplace_back("decision", decision);
  members.emplace_back("resource", resource);
  members.emplace_back("detail", detail);
  members.emplace_back("ts", ts);
  return out;
}

std::string encode_tenant(std::string_view tenant) {
  if (tenant.empty()) return std::string(kEmptyTenantStem);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(tenant.size());
  for (char ch : tenant) {
    const auto c = static_cast<unsigned char>(ch);
    if (safe_byte(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> decode_tenant(std::string_view stem) {
  if (stem == kEmptyTenantStem) return std::string();
  if (stem.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    const auto c = static_cast<unsigned char>(stem[i]);
    if (safe_byte(c)) {
      out += stem[i];
      continue;
    }
    if (c != '%' || i + 2 >= stem.size()) return std::nullopt;
    const int hi = hex_value(stem[i + 1]);
    const int lo = hex_value(stem[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const auto byte = static_cast<unsigned char>(hi * 16 + lo);
    if (safe_byte(byte)) return std::nullopt;  // never escaped, so not our name
    out += static_cast<char>(byte);
    i += 2;
  }
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string file_stem(std::string_view tenant) {
  return fileio::fitted_name(encode_tenant(tenant), tenant, kSuffix.size());
}

bool is_digest_stem(std::string_view stem) { return fileio::is_digest_name(stem); }

std::vector<json::Value> parse_rows(std::string_view text, std::string_view source) {
  if (const std::size_t bad = invalid_utf8_at(text); bad != std::string_view::npos) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[bad]));
    throw ValueError("'utf-8' codec can't decode byte " + std::string(byte) + " in position " +
                     std::to_string(bad) + " of '" + std::string(source) + "'");
  }
  std::vector<json::Value> rows;
  std::string storage;
  std::size_t start = 0;
  while (start < text.size()) {
    // Python's universal newlines: "\n", "\r\n" and a lone "\r" all end a line.
    std::size_t end = text.find_first_of("\r\n", start);
    std::size_t next;
    if (end == std::string_view::npos) {
      end = next = text.size();
    } else {
      next = end + 1;
      if (text[end] == '\r' && next < text.size() && text[next] == '\n') ++next;
    }
    const std::string_view line = strip_line(text.substr(start, end - start), storage);
    start = next;
    if (line.empty()) continue;
    try {
      rows.push_back(json::loads(line));
    } catch (const ValueError&) {
      // A malformed or half-written line is no row.
    } catch (const RuntimeError&) {
      // Nested too deep to be a row either.
    }
  }
  return rows;
}

namespace {

// The longest a batch waits for callers still on their way, and the share of
// an fsync it may spend so (an fsync that costs nothing is never waited for).
constexpr std::chrono::microseconds kMaxGather{100};
constexpr int kGatherShare = 4;
// A waiting caller wakes this much before an fsync under way should end (and
// as much earlier as its sleeps overrun, kMaxOversleep at most), and keeps its
// processor until the fsync has taken twice as long as expected (between
// kMinSpinPast and kMaxSpinPast past the expected end); with no fsync under
// way, for kIdleSpin.
constexpr std::chrono::microseconds kWakeEarly{20};
constexpr std::chrono::microseconds kMinSpinPast{100};
constexpr std::chrono::microseconds kMaxSpinPast{1000};
constexpr std::chrono::microseconds kIdleSpin{100};
constexpr std::chrono::microseconds kMaxOversleep{200};
// File space allocated ahead of the rows at a time.
constexpr off_t kReserveAhead = 64 * 1024;
// Chain files a store keeps open between batches, over all its tenants; past
// that a batch closes its file when it is done.
constexpr int kMaxOpenFiles = 64;
// At most two batches are in flight (one being written, one forming); their
// completion words are used in turn from this many.
constexpr std::uint32_t kBatchWords = 4;

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// Sleeps while `word` still holds `seen`, until `deadline` if one is given;
// returns early on a wake-up, a signal or a change, which the caller sorts out.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen,
                std::optional<std::chrono::steady_clock::time_point> deadline) {
  struct timespec ts {};
  struct timespec* timeout = nullptr;
  if (deadline) {
    const auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    timeout = &ts;
  }
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, timeout, nullptr, 0);
}

// A value callers wait on to move, and how many of them sleep in the kernel
// (so moving it costs a system call only when one does).
struct WaitWord {
  std::atomic<std::uint32_t> value{0};
  std::atomic<std::uint32_t> sleepers{0};

  void publish(std::uint32_t v) {
    value.store(v, std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) != 0)
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&value), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  }
};

// Whether json::dumps writes `text` as it is, between quotes (a hash always is).
bool plain_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// Whether batch `seq` is complete, given the last completed batch `done` of
// its word (both counted modulo 2^32).
bool reached(std::uint32_t done, std::uint32_t seq) { return static_cast<std::int32_t>(done - seq) >= 0; }

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

// One caller's row waiting for its batch.
struct SealedAuditLog::Pending {
  explicit Pending(const json::Value& p) : payload(&p) {}
  const json::Value* payload;
  // Made by the caller before it queues, outside every lock: the canonical
  // body row_hash is taken over, and the row's JSON up to where the chain
  // fields go. A payload that already holds them keeps them in place, so it
  // is made under the lock as before.
  bool prepared = false;
  bool empty_map = false;
  std::string body;
  std::string text;  // json::dumps of the payload without its closing brace
  std::exception_ptr prep_error;
  // Written by the batch's leader before it marks the batch complete; read
  // by the caller only after.
  std::optional<ChainLinks> links;
  std::exception_ptr error;

  // Formatting and the canonical body need no lock: done here, by the caller.
  void prepare() noexcept {
    try {
      if (!payload->is_object() || payload->contains(kPrevHashKey) || payload->contains(kRowHashKey)) return;
      body = canonical(*payload);
      // row_hash_of_body appends the separator and the previous hash in place.
      body.reserve(body.size() + 1 + kGenesis.size());
      text = json::dumps(*payload);
      text.pop_back();  // '}': the chain fields go before it
      empty_map = payload->empty();
      prepared = true;
    } catch (...) {
      prep_error = std::current_exception();
    }
  }
};

// What this store knows of one tenant's chain. Guarded by `mu`, which a
// leader holds over the whole of a batch.
struct SealedAuditLog::Tenant {
  std::mutex mu;
  // Group commit: appends join the forming batch; one caller at a time (the
  // leader) takes it, writes it with one write and one fsync under `mu` and
  // the file lock, and marks it complete, which wakes its callers only (each
  // batch has its own completion word). Meanwhile the next batch forms. The
  // first caller to join it waits for the lead alone: the leader hands it the
  // lead as it finishes, so the next batch starts without anyone racing for
  // it; a leader that finds no batch formed leaves the lead free, and the next
  // caller takes it.
  std::mutex queue_mu;
  std::vector<Pending*> forming;  // the batch numbered forming_seq
  std::uint32_t forming_seq = 0;
  bool leading = false;
  std::array<WaitWord, kBatchWords> done_words;  // batch n completes on done_words[n % kBatchWords]
  WaitWord lead_word;                             // moved to hand the lead on
  // Read while gathering without queue_mu.
  std::atomic<std::size_t> queued{0};  // forming.size()
  std::atomic<std::size_t> expect{1};  // callers of the last batch and those queued behind it
  // Recent fsync duration, in ns: bounds how long a batch waits for callers
  // still on their way.
  std::atomic<std::int64_t> fsync_ns{0};
  // When the fsync under way began (steady clock, ns; 0: none), and by how
  // much a waiting caller's timed sleeps recently overran.
  std::atomic<std::int64_t> fsync_since{0};
  std::atomic<std::int64_t> oversleep_ns{50'000};
  bool loaded = false;
  std::string head = kGenesis;
  // The file as far as `head` accounts for it: identity and length.
  bool have_file = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t consumed = 0;
  bool ends_with_newline = true;
  // The file's last bytes up to `consumed` (its last row's hash, mostly).
  std::string tail;
  // Where the file's blocks allocated ahead of its end run to (this store's
  // doing, this file only).
  off_t reserved = 0;
  // The chain file kept open between batches (unlocked between them); -1
  // when none. Atomic so a forked child can close what it inherited without
  // the locks of threads it does not have.
  std::atomic<int> file{-1};
  std::atomic<int>& open_files;  // the store's count of files kept open
  Tenant* next = nullptr;        // the store's tenants of this process, newest first

  explicit Tenant(std::atomic<int>& open) : open_files(open) {
    for (std::uint32_t i = 0; i < kBatchWords; ++i) done_words[i].value.store(i - kBatchWords);
  }
  ~Tenant() { drop_file(); }

  // Waits until `w`'s value satisfies `over`. A caller that sleeps takes a
  // wake-up to run again, which on a busy or virtual machine costs about as
  // much as a fast fsync. So it sleeps through most of an fsync under way
  // (when that began and about how long it takes are known) and yields its
  // processor around the moment it should end; past that (a slow disk, the
  // file held by another process) it sleeps until woken. Signals only
  // interrupt a sleep: the wait goes on until the batch is answered.
  template <class Over>
  void await(WaitWord& w, Over over) {
    using Clock = std::chrono::steady_clock;
    using Ns = std::chrono::nanoseconds;
    auto sleep = [&](std::optional<Clock::time_point> until) {
      w.sleepers.fetch_add(1, std::memory_order_seq_cst);
      const std::uint32_t seen = w.value.load(std::memory_order_seq_cst);
      if (!over(seen)) futex_wait(w.value, seen, until);
      w.sleepers.fetch_sub(1, std::memory_order_relaxed);
    };
    Clock::time_point idle_from{};
    while (!over(w.value.load(std::memory_order_acquire))) {
      const auto now = Clock::now();
      const std::int64_t since = fsync_since.load(std::memory_order_relaxed);
      if (since != 0) {
        idle_from = {};
        const Ns typical{fsync_ns.load(std::memory_order_relaxed)};
        const Clock::time_point expected =
            Clock::time_point(std::chrono::duration_cast<Clock::duration>(Ns(since))) + typical;
        const auto wake_at = expected - Ns(oversleep_ns.load(std::memory_order_relaxed)) - kWakeEarly;
        if (now < wake_at) {
          sleep(wake_at);
          const auto woke = Clock::now();
          if (woke > wake_at && !over(w.value.load(std::memory_order_acquire))) {
            // Capped: one long stall must not leave callers spinning through
            // whole fsyncs (and so never sleeping again to learn better).
            const std::int64_t late = std::min<std::int64_t>(std::chrono::duration_cast<Ns>(woke - wake_at).count(),
                                                             std::chrono::duration_cast<Ns>(kMaxOversleep).count());
            oversleep_ns.store((oversleep_ns.load(std::memory_order_relaxed) * 3 + late) / 4,
                               std::memory_order_relaxed);
          }
          continue;
        }
        if (now > expected + std::clamp<Ns>(typical, kMinSpinPast, kMaxSpinPast)) {
          sleep(std::nullopt);
          continue;
        }
      } else if (idle_from == Clock::time_point{}) {
        idle_from = now;
      } else if (now - idle_from > kIdleSpin) {
        sleep(std::nullopt);
        continue;
      }
      std::this_thread::yield();
    }
  }

  // Takes the exclusive file lock on the chain file at `path` and gives its
  // stat. The file kept from the last batch serves while the path still names it.
  void lock_file(const fs::path& path, struct stat& st) {
    if (const int fd = file.load(std::memory_order_relaxed); fd >= 0) {
      int rc;
      do {
        rc = ::flock(fd, LOCK_EX);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) throw_os(errno, path);
      struct stat named {};
      if (::fstat(fd, &st) == 0 && ::stat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev &&
          named.st_ino == st.st_ino)
        return;
      // Renamed over or removed since: what the path names now is the chain.
      drop_file();
    }
    LockedFd opened = open_locked(path, O_RDWR | O_APPEND | O_CREAT, LOCK_EX);
    if (::fstat(opened.get(), &st) != 0) throw_os(errno, path);
    file.store(opened.release(), std::memory_order_relaxed);
    open_files.fetch_add(1, std::memory_order_relaxed);
  }

  // Lets other writers at the file; keeps it open unless the store holds too many.
  void unlock_file() noexcept {
    const int fd = file.load(std::memory_order_relaxed);
    if (fd < 0) return;
    if (open_files.load(std::memory_order_relaxed) > kMaxOpenFiles) drop_file();
    else ::flock(fd, LOCK_UN);
  }

  // Closes the kept file, unlocked first: a child forked meanwhile holds the
  // same open file, and closing ours alone would leave it the lock.
  void drop_file() noexcept {
    const int fd = file.exchange(-1, std::memory_order_relaxed);
    if (fd < 0) return;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    open_files.fetch_sub(1, std::memory_order_relaxed);
  }

  static constexpr std::size_t kTail = 64;
  static void keep_tail(std::string& tail, std::string_view more) {
    if (more.size() >= kTail) {
      tail.assign(more.substr(more.size() - kTail));
      return;
    }
    tail.append(more);
    if (tail.size() > kTail) tail.erase(0, tail.size() - kTail);
  }

  // Brings `head` up to date with the file `fd` (locked by the caller):
  // reads only what was appended since this store last looked, or all of it
  // when the file is another one, or was cut back since (shorter, or not
  // ending where it did).
  void sync(int fd, const struct stat& st, const fs::path& path) {
    bool same_file = loaded && have_file && dev == st.st_dev && ino == st.st_ino && st.st_size >= consumed;
    if (same_file && st.st_size == consumed) return;
    std::string bytes;
    if (same_file) {
      // Grown since: by appends only if what we read last is still there (a
      // file cut back and written again by another writer is read anew).
      const off_t back = static_cast<off_t>(tail.size());
      bytes = pread_range(fd, consumed - back, st.st_size, path);
      if (bytes.size() >= tail.size() && std::string_view(bytes).substr(0, tail.size()) == tail) {
        bytes.erase(0, tail.size());
      } else {
        same_file = false;
        bytes = pread_range(fd, 0, st.st_size, path);
      }
    } else {
      bytes = pread_range(fd, 0, st.st_size, path);
    }
    const off_t from = same_file ? consumed : 0;
    const std::vector<json::Value> rows = parse_rows(bytes, path.string());
    std::string new_head = head;
    if (from == 0 || !rows.empty()) new_head = chain_head(rows);
    std::string new_tail = from == 0 ? std::string() : tail;
    keep_tail(new_tail, bytes);
    // Only now, with nothing left to fail, does the state change.
    head = std::move(new_head);
    tail = std::move(new_tail);
    if (!same_file) reserved = 0;
    loaded = have_file = true;
    dev = st.st_dev;
    ino = st.st_ino;
    consumed = from + static_cast<off_t>(bytes.size());
    if (!bytes.empty()) ends_with_newline = bytes.back() == '\n';
    else if (from == 0) ends_with_newline = true;
  }
};

// The tenants of one process: a forked child leaves its parent's behind.
struct SealedAuditLog::Tenants {
  explicit Tenants(std::uint64_t g) : gen(g) {}
  const std::uint64_t gen;
  std::atomic<int> open_files{0};  // chain files kept open between batches
  std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<Tenant>> map;  // goes before the count it refers to
  // Every tenant of `map`, published whole (so readable in a child even if
  // `mu` was held when it was forked).
  std::atomic<Tenant*> all{nullptr};

  // In a forked child: the parent's threads that led, waited on or locked
  // these are gone, so nothing here is waited for, unlocked or freed. Only
  // the child's copies of the chain files are closed: unlocking them would
  // unlock the parent's.
  void abandon() noexcept {
    for (Tenant* t = all.load(std::memory_order_acquire); t != nullptr; t = t->next)
      if (const int fd = t->file.exchange(-1, std::memory_order_relaxed); fd >= 0) ::close(fd);
  }
};

SealedAuditLog::SealedAuditLog(fs::path base_dir, Key chain_key)
    : base_(std::move(base_dir)), key_(std::move(chain_key)), tenants_(new Tenants(process_generation())) {
  std::error_code ec;
  vt::fileio::create_private_directories(base_, ec);
  if (ec) {
    delete tenants_.load();
    throw_os(ec.value(), base_);
  }
}

SealedAuditLog::~SealedAuditLog() {
  Tenants* current = tenants_.load(std::memory_order_acquire);
  if (current->gen == process_generation()) {
    delete current;
  } else {
    current->abandon();  // inherited and never used here
  }
}

fs::path SealedAuditLog::path_for(std::string_view tenant) const {
  return base_ / (file_stem(tenant) + std::string(kSuffix));
}

SealedAuditLog::Tenants& SealedAuditLog::tenants() {
  const std::uint64_t gen = process_generation();
  Tenants* current = tenants_.load(std::memory_order_acquire);
  if (current->gen == gen) return *current;
  auto fresh = std::make_unique<Tenants>(gen);
  if (!tenants_.compare_exchange_strong(current, fresh.get(), std::memory_order_acq_rel)) return *current;
  current->abandon();  // and left allocated: its locks may be held for good
  return *fresh.release();
}

SealedAuditLog::Tenant& SealedAuditLog::tenant_state(std::string_view tenant) {
  Tenants& all = tenants();
  std::lock_guard<std::mutex> lock(all.mu);
  auto& slot = all.map[std::string(tenant)];
  if (!slot) {
    slot = std::make_unique<Tenant>(all.open_files);
    slot->next = all.all.load(std::memory_order_relaxed);
    all.all.store(slot.get(), std::memory_order_release);
  }
  return *slot;
}

ChainLinks SealedAuditLog::append(std::string_view tenant, const json::Value& payload) {
  Tenant& t = tenant_state(tenant);
  Pending me(payload);
  me.prepare();
  bool lead = false, next_lead = false;
  std::uint32_t seq = 0, lead_seen = 0;
  {
    std::lock_guard<std::mutex> q(t.queue_mu);
    t.forming.push_back(&me);
    t.queued.store(t.forming.size(), std::memory_order_relaxed);
    seq = t.forming_seq;
    if (!t.leading) {
      lead = t.leading = true;
    } else if (t.forming.size() == 1) {
      // First of the next batch: it leads that batch once the one under way is done.
      next_lead = true;
      lead_seen = t.lead_word.value.load(std::memory_order_relaxed);
    }
  }
  if (next_lead) {
    t.await(t.lead_word, [lead_seen](std::uint32_t v) { return v != lead_seen; });
    lead = true;
  }
  if (lead) lead_batch(t, tenant);
  else t.await(t.done_words[seq % kBatchWords], [seq](std::uint32_t v) { return reached(v, seq); });
  if (me.error) std::rethrow_exception(me.error);
  return std::move(*me.links);
}

void SealedAuditLog::lead_batch(Tenant& t, std::string_view tenant) {
  std::vector<Pending*> batch;
  const std::uint32_t seq = write_batch(t, tenant, batch);
  bool hand_on;
  {
    std::lock_guard<std::mutex> q(t.queue_mu);
    // Callers usually append again as soon as they are answered.
    t.expect.store(batch.size() + t.forming.size(), std::memory_order_relaxed);
    // The lead stays taken and goes to the first caller of the batch formed
    // meanwhile, which waits for nothing else.
    hand_on = !t.forming.empty();
    if (!hand_on) t.leading = false;
  }
  if (hand_on) t.lead_word.publish(t.lead_word.value.load(std::memory_order_relaxed) + 1);
  // From here the batch's callers may return: nothing of theirs is touched.
  t.done_words[seq % kBatchWords].publish(seq);
}

// The rows of one batch are chained in queue order and written with one
// write and one fsync; a caller is answered only after that fsync. A failure
// of the write or the fsync takes the whole batch back out of the file and
// fails every row in it; a row whose hash cannot be computed fails alone.
// `batch` always holds the batch taken, whatever fails; gives its number.
std::uint32_t SealedAuditLog::write_batch(Tenant& t, std::string_view tenant, std::vector<Pending*>& batch) {
  bool taken = false;
  std::uint32_t seq = 0;
  auto take = [&] {
    std::lock_guard<std::mutex> q(t.queue_mu);
    batch.swap(t.forming);
    seq = t.forming_seq++;
    t.queued.store(0, std::memory_order_relaxed);
    taken = true;
  };
  try {
    std::lock_guard<std::mutex> lock(t.mu);
    const fs::path path = path_for(tenant);
    struct stat st {};
    t.lock_file(path, st);
    struct Unlock {
      Tenant& t;
      ~Unlock() { t.unlock_file(); }
    } unlock{t};
    const int fd = t.file.load(std::memory_order_relaxed);
    t.sync(fd, st, path);
    // A head read back with a lone surrogate cannot be hashed as text (Python's
    // encode refuses it): a write failure, and verify reports the chain.
    if (invalid_utf8_at(t.head) != std::string_view::npos)
      throw ValueError("the chain's last row_hash is not text (a lone surrogate): surrogates not allowed");

    // The batch is taken only once the file is locked and read, after a
    // short wait for callers of the last batch still on their way: an fsync
    // costs much the same for one row as for several.
    const std::size_t want = t.expect.load(std::memory_order_relaxed);
    if (t.queued.load(std::memory_order_relaxed) < want) {
      const auto budget = std::min<std::chrono::nanoseconds>(
          std::chrono::nanoseconds(t.fsync_ns.load(std::memory_order_relaxed) / kGatherShare), kMaxGather);
      const auto until = std::chrono::steady_clock::now() + budget;
      while (t.queued.load(std::memory_order_relaxed) < want && std::chrono::steady_clock::now() < until)
        cpu_relax();
    }
    take();

    std::string buf;
    // A fragment left by a writer that died mid-line must not swallow our rows.
    if (!t.ends_with_newline) buf += '\n';
    std::string head = t.head;
    bool any = false;
    for (Pending* p : batch) {
      if (p->prep_error) {
        p->error = p->prep_error;
        continue;
      }
      const std::size_t mark = buf.size();
      try {
        ChainLinks links;
        if (p->prepared) {
          links = {head, row_hash_of_body(std::move(p->body), head, key_)};
          // The text json::dumps gives the payload with the two fields added.
          buf += p->text;
          if (!p->empty_map) buf += ", ";
          buf += "\"prev_hash\": ";
          if (plain_text(links.prev_hash)) {
            buf += '"';
            buf += links.prev_hash;
            buf += '"';
          } else {
            buf += json::dumps(json::Value(links.prev_hash));
          }
          buf += ", \"row_hash\": \"";
          buf += links.row_hash;
          buf += "\"}\n";
        } else {
          links = {head, compute_row_hash(*p->payload, head, key_)};
          json::Value row = *p->payload;
          row[std::string(kPrevHashKey)] = links.prev_hash;
          row[std::string(kRowHashKey)] = links.row_hash;
          buf += json::dumps(row);
          buf += '\n';
        }
        head = links.row_hash;
        p->links = std::move(links);
        any = true;
      } catch (...) {
        buf.resize(mark);
        p->error = std::current_exception();
      }
    }
    if (!any) return seq;

    const off_t end = st.st_size + static_cast<off_t>(buf.size());
    if (end > t.reserved) {
      // Blocks allocated ahead of the rows, the size left alone: the fsyncs
      // that follow commit no block allocation of their own, which for a
      // batch of rows is about a quarter of their cost. Where the file
      // system cannot, or space is short, the rows go as they would anyway.
      t.reserved = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, end - st.st_size + kReserveAhead) == 0
                       ? end + kReserveAhead
                       : end;
    }
    int err = posix::write_all(fd, buf);
    if (err == 0) {
      const auto began = std::chrono::steady_clock::now();
      t.fsync_since.store(std::chrono::duration_cast<std::chrono::nanoseconds>(began.time_since_epoch()).count(),
                          std::memory_order_relaxed);
      // Appends change only the data and the size, both of which fdatasync
      // makes durable; the times it skips are not what a reader relies on.
      if (::fdatasync(fd) != 0) err = errno;
      t.fsync_since.store(0, std::memory_order_relaxed);
      const std::int64_t took =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count();
      t.fsync_ns.store((t.fsync_ns.load(std::memory_order_relaxed) * 3 + took) / 4, std::memory_order_relaxed);
    }
    if (err != 0) {
      // Take back whatever part of the batch reached the file; the head stays.
      if (::ftruncate(fd, st.st_size) != 0) t.loaded = false;
      t.reserved = 0;  // truncating gave back the blocks beyond the end
      throw_os(err, path);
    }
    if (st.st_size == 0) sync_directory(base_);
    t.head = std::move(head);
    Tenant::keep_tail(t.tail, buf);
    t.consumed = st.st_size + static_cast<off_t>(buf.size());
    t.ends_with_newline = true;
  } catch (...) {
    if (!taken) take();
    const std::exception_ptr e = std::current_exception();
    for (Pending* p : batch)
      if (!p->error) {
        p->links.reset();
        p->error = e;
      }
  }
  return seq;
}

void SealedAuditLog::log_write_failure(std::string_view tenant) noexcept {
  static const log::Logger logger{std::string(kLoggerName)};
  try {
    logger.exception(kWriteFailedMessage, std::string(tenant));
  } catch (...) {
    // Logging never fails an audit caller.
  }
}

std::optional<ChainLinks> SealedAuditLog::try_append(std::string_view tenant, const json::Value& payload) noexcept {
  try {
    return append(tenant, payload);
  } catch (...) {
    log_write_failure(tenant);
    return std::nullopt;
  }
}

json::Value SealedAuditLog::record(const AuditEvent& event) noexcept {
  json::Value payload = event.as_dict();
  if (auto links = try_append(event.tenant, payload)) {
    payload[std::string(kPrevHashKey)] = std::move(links->prev_hash);
    payload[std::string(kRowHashKey)] = std::move(links->row_hash);
  }
  return payload;
}

DigestChain SealedAuditLog::chain_for(std::string_view tenant) {
  Tenant& t = tenant_state(tenant);
  std::lock_guard<std::mutex> lock(t.mu);
  const fs::path path = path_for(tenant);
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0 && errno == ENOENT) {
    // Nothing stored: the next append starts a new file at GENESIS.
    t.loaded = true;
    t.have_file = false;
    t.head = kGenesis;
    t.tail.clear();
    t.consumed = 0;
    t.ends_with_newline = true;
    return DigestChain(key_, t.head);
  }
  LockedFd fd = open_locked(path, O_RDONLY, LOCK_SH);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os(errno, path);
  t.sync(fd.get(), st, path);
  return DigestChain(key_, t.head);
}

namespace {

// A chain file's rows; none for a missing file.
std::vector<json::Value> read_rows(const fs::path& path) {
  std::string text;
  try {
    text = fileio::read_file(path);
  } catch (const FileNotFoundError&) {
    return {};
  }
  return parse_rows(text, path.string());
}

}  // namespace

std::vector<json::Value> SealedAuditLog::events(std::string_view tenant, const std::optional<std::string>& scope) const {
  std::vector<json::Value> rows = read_rows(path_for(tenant));
  if (!scope) return rows;
  std::vector<json::Value> kept;
  for (auto& row : rows) {
    if (!row.is_object()) throw TypeError("audit rows must be maps, not " + std::string(row.type_name()));
    auto it = row.find("scope");
    if (it != row.end() && it->is_string() && it->get_ref<const std::string&>() == *scope) kept.push_back(std::move(row));
  }
  return kept;
}

bool SealedAuditLog::verify(std::string_view tenant) const { return verify_chain(events(tenant), key_); }

Commitment SealedAuditLog::head_commitment(std::string_view tenant) const {
  return audit::head_commitment(events(tenant), key_);
}

bool SealedAuditLog::verify_with_commitment(std::string_view tenant, long long anchored_length,
                                            std::string_view anchored_commitment) const {
  return verify_commitment(events(tenant), anchored_length, anchored_commitment, key_);
}

namespace {

// The tenant a digest-named file belongs to: the first row's "tenant" whose
// own stem is this one.
std::optional<std::string> digest_file_tenant(const std::vector<json::Value>& rows, std::string_view stem) {
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto it = row.find("tenant");
    if (it == row.end() || !it->is_string()) continue;
    const auto& tenant = it->get_ref<const std::string&>();
    if (file_stem(tenant) == stem) return tenant;
  }
  return std::nullopt;
}

}  // namespace

std::vector<TenantStatus> SealedAuditLog::verify_status() const {
  struct Found {
    std::string tenant;
    fs::path path;
    bool named = true;  // false: a digest file no row of which names its tenant
  };
  std::vector<Found> found;
  std::error_code ec;
  fs::directory_iterator it(base_, ec);
  if (ec) throw_os(ec.value(), base_);
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
    const std::string_view stem = std::string_view(name).substr(0, name.size() - kSuffix.size());
    if (is_digest_stem(stem)) {
      // A file whose rows were changed so that none names its tenant still
      // shows, under a name of its file's, so a broken chain is never hidden.
      if (auto tenant = digest_file_tenant(read_rows(entry.path()), stem))
        found.push_back({std::move(*tenant), entry.path()});
      else
        found.push_back({std::string(stem), entry.path(), false});
      continue;
    }
    // Files this store would never name are no tenant's chain.
    if (auto tenant = decode_tenant(stem)) found.push_back({std::move(*tenant), entry.path()});
  }
  // Any string may be a tenant id, the name of a digest file too: a file
  // without a named tenant takes the first of its stem, its file name, and
  // its file name with a number that no tenant of the directory holds, so its
  // entry never shares a key with (and never hides or is hidden by) another.
  std::set<std::string> taken;
  for (const Found& f : found)
    if (f.named) taken.insert(f.tenant);
  for (Found& f : found) {
    if (f.named) continue;
    const std::string name = f.path.filename().string();
    std::string key = f.tenant;
    for (int n = 1; taken.contains(key); ++n) key = n == 1 ? name : name + "#" + std::to_string(n);
    f.tenant = key;
    taken.insert(std::move(key));
  }
  // UTF-8 byte order is code-point order.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.tenant < b.tenant; });
  std::vector<TenantStatus> out;
  out.reserve(found.size());
  for (auto& f : found) {
    const std::vector<json::Value> rows = read_rows(f.path);
    TenantStatus status;
    status.commitment = audit::head_commitment(rows, key_);
    status.ok = verify_chain(rows, key_);
    status.tenant = std::move(f.tenant);
    out.push_back(std::move(status));
  }
  return out;
}

}  // namespace vt::audit
