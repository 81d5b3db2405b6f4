/*
 * Keeps swarm checkpoints on disk as JSON files, one folder per owner, and finds them again by run
 * id or by listing. save, get and remove start from path_of, which joins owner_dir and file_stem,
 * so changing either naming step would orphan files already written. save stamps the owner into
 * the document; get and list_runs compare that stamp through owned_by before handing anything out,
 * and remove does so when the file parses to an object. save ends in prune, which shares the Dir
 * helper with list_runs. Nothing is cached between calls: the directory is the shared state.
 */
#include "core/ai/flock_checkpoint.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <system_error>

#include "vt/clock.hpp"
#include "vt/digest.hpp"
#include "vt/errors.hpp"
#include "vt/fileio.hpp"
#include "vt/log.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"
#include "vt/utf8.hpp"

namespace fs = std::filesystem;

namespace vt::swarm {
namespace {

// Built on first use; a function-local static is initialised once even when threads race to it.
const vt::log::Logger& logger() {
  static const vt::log::Logger log("core.ai.flock_checkpoint");
  return log;
}

// Checked before a character is appended, so a stem can reach 163 bytes (159 plus a four-byte
// character). With "~", 16 hex digits and ".json" that is 185, under the usual 255-byte limit on
// file names.
constexpr std::size_t kMaxStemBytes = 160;

// The numeric-type test also admits characters such as "½", as Python's isalnum does; an
// ASCII-only test would rename the files of such ids.
bool keeps(char32_t c) {
  if (c == '-' || c == '_' || c == '.') return true;
  const auto cp = static_cast<UChar32>(c);
  return u_isalpha(cp) || u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Python truthiness of a JSON value.
bool truthy(const vt::json::Value& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() != 0 || v.dump() != "0";
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;  // big integers are never zero
}

// Missing, null, 0, false and "" all come back as empty text, so callers need a single emptiness
// test for their fallbacks.
std::string text_or_empty(const vt::json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !truthy(*it)) return {};
  return vt::py::str(*it);
}

// The listing reads a handful of top-level members of files that can be
// large: the structure of the whole text is checked (strings closed,
// brackets matched, members separated), but only those members are parsed.
class TopLevel {
 public:
  // Holds a view, not a copy: the string passed in must outlive this object.
  explicit TopLevel(const std::string& s) : s_(s), n_(s.size()) {}

  // False when the text is not one JSON object; else `found` maps each
  // wanted key to its parsed value.
  bool read(std::initializer_list<std::string_view> wanted, vt::json::Value& found) {
    // Reset first, so values from an earlier read cannot linger; after a false return it may hold
    // some of the wanted members.
    found = vt::json::Value::object();
    std::size_t i = ws(0);
    if (i >= n_ || s_[i] != '{') return false;
    i = ws(i + 1);
    if (i < n_ && s_[i] == '}') return ws(i + 1) == n_;
    for (;;) {
      if (i >= n_ || s_[i] != '"') return false;
      const std::size_t key_end = skip_string(i);
      if (key_end == npos) return false;
      // key_end is one past the closing quote, hence the minus 2: for "ab" at i = 0 it is 4, and
      // substr(1, 2) gives ab.
      std::string key(s_.substr(i + 1, key_end - i - 2));
      if (key.find('\\') != std::string::npos) key = vt::json::loads(s_.substr(i, key_end - i)).get<std::string>();
      i = ws(key_end);
      if (i >= n_ || s_[i] != ':') return false;
      const std::size_t start = ws(i + 1);
      const std::size_t end = skip_value(start);
      if (end == npos) return false;
      for (auto w : wanted)
        if (key == w) {
          // Assignment means that a duplicate key's last value wins, as with Python's json.loads.
          found[key] = vt::json::loads(s_.substr(start, end - start));
          break;
        }
      i = ws(end);
      if (i < n_ && s_[i] == ',') {
        // The loop now demands a quote, so a trailing comma before "}" makes the text invalid.
        i = ws(i + 1);
        continue;
      }
      if (i < n_ && s_[i] == '}') return ws(i + 1) == n_;
      return false;
    }
  }

 private:
  static constexpr std::size_t npos = std::string_view::npos;

  std::size_t ws(std::size_t i) const {
    while (i < n_ && (s_[i] == ' ' || s_[i] == '\n' || s_[i] == '\r' || s_[i] == '\t')) ++i;
    return i;
  }

  // Raw control characters are not allowed inside strings.
  bool has_control(std::size_t from, std::size_t to) const {
    unsigned char any = 0;
    // Without the unsigned cast, bytes of multi-byte UTF-8 characters would be negative where char
    // is signed and would count as control characters.
    for (std::size_t k = from; k < to; ++k) any |= static_cast<unsigned char>(s_[k]) < 0x20;
    return any != 0;
  }

  // Index just past the closing quote of the string opening at i (npos when
  // it is not closed or holds a raw control character).
  std::size_t skip_string(std::size_t i) const {
    std::size_t j = i + 1;
    for (;;) {
      const void* q = std::memchr(s_.data() + j, '"', n_ - j);
      if (!q) return npos;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(q) - s_.data());
      // An odd run of backslashes escapes the quote, an even run is made of escaped backslashes:
      // \" goes on, \\" closes. The count stops at i + 1, so it cannot run past the opening quote.
      std::size_t backslashes = 0;
      while (at - backslashes > i + 1 && s_[at - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return has_control(i + 1, at) ? npos : at + 1;
      j = at + 1;
    }
  }

  // Finds where a value ends without parsing it. The spelling of a bare word or number is not
  // checked here; loads does that for the wanted members.
  std::size_t skip_value(std::size_t i) const {
    if (i >= n_) return npos;
    const char c = s_[i];
    if (c == '"') return skip_string(i);
    if (c == '{' || c == '[') {
      // Structural bytes only; strings are skipped whole. The text is
      // NUL-terminated (a std::string's buffer) and a NUL inside is no JSON.
      static constexpr auto kClass = [] {
        std::array<unsigned char, 256> t{};
        t['"'] = 1;
        t['{'] = t['['] = 2;
        t['}'] = t[']'] = 3;
        t[0] = 4;
        return t;
      }();
      // Holds the closers still owed, innermost last: after "[{" it is "]}", so a "]" arriving
      // next is a mismatch and fails.
      std::string stack(1, c == '{' ? '}' : ']');
      const char* const base = s_.data();
      for (std::size_t j = i + 1; j < n_; ++j) {
        const char d = base[j];
        switch (kClass[static_cast<unsigned char>(d)]) {
          case 0:
            continue;
          case 1:
            j = skip_string(j);
            // Must be tested before the decrement, which would turn npos into an ordinary large
            // index.
            if (j == npos) return npos;
            // skip_string returns the index past the quote and the loop adds one, so without this
            // step the byte after the string would be missed.
            --j;
            continue;
          case 2:
            stack.push_back(d == '{' ? '}' : ']');
            continue;
          case 3:
            if (stack.back() != d) return npos;
            stack.pop_back();
            if (stack.empty()) return j + 1;
            continue;
          default:
            return npos;
        }
      }
      return npos;
    }
    std::size_t j = i;
    // A bare value ends at a comma, a closer or whitespace: "12," gives an end two past its start.
    // No progress at all means the value is missing, as in {"a":,}.
    while (j < n_ && s_[j] != ',' && s_[j] != '}' && s_[j] != ']' && s_[j] != ' ' && s_[j] != '\n' && s_[j] != '\r' &&
           s_[j] != '\t')
      ++j;
    return j == i ? npos : j;
  }

  std::string_view s_;
  std::size_t n_;
};

// An id that is missing or is not a string counts as a mismatch, not as an error.
bool owned_by(const vt::json::Value& doc, const Owner& owner) {
  if (!doc.is_object()) return false;
  auto org = doc.find("org_id");
  auto user = doc.find("user_id");
  return org != doc.end() && user != doc.end() && org->is_string() && user->is_string() &&
         org->get_ref<const std::string&>() == owner.org_id && user->get_ref<const std::string&>() == owner.user_id;
}

// owner_dir calls this, so every path derived from an owner passes through it and an empty id is
// refused before the disk is touched.
void check_owner(const Owner& owner) {
  if (owner.org_id.empty() || owner.user_id.empty())
    throw vt::ValueError("checkpoint owner requires org_id and user_id");
}

// Follows the text of Python's OSError, as in "[Errno 13] Permission denied: 'x'".
[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw vt::OSError("[Errno " + std::to_string(err) + "] " + std::generic_category().message(err) + ": '" + what + "'");
}

// An open directory, worked on by entry name (no path building per entry).
class Dir {
 public:
  // A missing folder is normal for an owner who has saved nothing: dir_ stays null and json_names
  // returns no names. mtime, read and unlink need an open directory, so call them with names that
  // came from json_names.
  explicit Dir(const fs::path& path) : path_(path), dir_(::opendir(path.c_str())) {
    if (!dir_ && errno != ENOENT) throw_errno(errno, path.string());
  }
  ~Dir() {
    if (dir_) ::closedir(dir_);
  }
  // A copy would close the same DIR twice.
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // Names matching "*.json", in directory order; none when the folder is missing.
  std::vector<std::string> json_names() const {
    std::vector<std::string> out;
    if (!dir_) return out;
    while (const dirent* e = ::readdir(dir_)) {
      const std::size_t n = std::strlen(e->d_name);
      // The length test comes first, as the comparison would otherwise start before the name.
      if (n >= 5 && std::memcmp(e->d_name + n - 5, ".json", 5) == 0) out.emplace_back(e->d_name, n);
    }
    return out;
  }

  // Modification time; nullopt when the entry has gone.
  std::optional<double> mtime(const std::string& name) const {
    struct stat st {};
    if (::fstatat(::dirfd(dir_), name.c_str(), &st, 0) != 0) {
      if (errno == ENOENT) return std::nullopt;
      throw_errno(errno, (path_ / name).string());
    }
    // Seconds with a fraction: 10 s and 500000000 ns give 10.5. For present-day times a double
    // steps by about 0.24 microseconds, so closer files can compare equal.
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  }

  // The whole content of a regular file; throws for anything else.
  std::string read(const std::string& name) const {
    int fd;
    do {
      fd = ::openat(::dirfd(dir_), name.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_errno(errno, (path_ / name).string());
    std::string out;
    struct stat st {};
    // Errors are collected here instead of thrown at once, so that the descriptor is closed on the
    // way out.
    int err = 0;
    if (::fstat(fd, &st) != 0)
      err = errno;
    else if (!S_ISREG(st.st_mode))
      err = EISDIR;
    if (!err) {
      // The reported size is just a first guess, since the file may grow or shrink while it is
      // read; the loop runs until read returns 0.
      out.resize(static_cast<std::size_t>(st.st_size));
      std::size_t got = 0;
      for (;;) {
        // Keeps the requested length above zero, as a zero-length read would look like end of
        // file. A 300-byte file fills the buffer, grows it to 4396, reads 0 and is cut back to
        // 300.
        if (got == out.size()) out.resize(out.size() + 4096);
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = errno;
          break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      out.resize(got);
    }
    ::close(fd);
    if (err) throw_errno(err, (path_ / name).string());
    return out;
  }

  // Leaves errno as unlinkat set it; prune reads it straight after a false return.
  bool unlink(const std::string& name) const { return ::unlinkat(::dirfd(dir_), name.c_str(), 0) == 0; }

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  DIR* dir_;
};

}  // namespace

// Initialisers run in declaration order: state_dir_ must stay declared before checkpoint_dir_,
// which is built from it because the parameter has been moved from. A retention of 0 or less
// becomes 1, so pruning leaves at least one file.
CheckpointStore::CheckpointStore(fs::path state_dir, long long retention)
    : state_dir_(std::move(state_dir)),
      checkpoint_dir_(state_dir_ / "checkpoints"),
      retention_(std::max<long long>(1, retention)) {
  std::error_code ec;
  fs::create_directories(checkpoint_dir_, ec);
  if (ec)
    throw vt::OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" + checkpoint_dir_.string() +
                      "'");
}

// "a_b" stays "a_b", while "a/b" becomes "a_b~" plus 16 hex digits of the digest of the whole id.
// Cutting a long id counts as a change too, so two ids with the same first 160 bytes still get
// different names.
std::string CheckpointStore::file_stem(std::string_view run_id) {
  // Lone surrogates (a Python str may hold them) arrive in their three-byte
  // form; they are neither letters nor digits, so they become "_".
  std::string stem;
  bool changed = false;
  for (std::size_t i = 0; i < run_id.size();) {
    char32_t cp = 0;
    const std::size_t at = i;
    if (!vt::text::decode_utf8(run_id, i, cp)) {
      ++i;
      cp = U'_';
      changed = true;
    }
    // Tested after decoding, when another character is known to exist: an id of exactly 160 kept
    // ASCII characters stays plain, and a 161st triggers the cut and the digest.
    if (stem.size() >= kMaxStemBytes) {
      changed = true;
      break;
    }
    // A literal "_" takes the other branch, where it is written as itself without marking the name
    // as changed.
    if (keeps(cp) && cp != U'_') {
      stem.append(run_id.substr(at, i - at));
    } else {
      if (cp != U'_') changed = true;
      stem.push_back('_');
    }
  }
  // "~" is never kept, so a digested name cannot equal a plain one.
  if (changed) stem += "~" + vt::digest::sha256_hex(run_id).substr(0, 16);
  return stem;
}

fs::path CheckpointStore::owner_dir(const Owner& owner) const {
  check_owner(owner);
  std::string key = owner.org_id;
  // The separator keeps pairs apart that would join to the same text: ("ab", "c") and ("a", "bc")
  // hash differently.
  key.push_back('\0');
  key += owner.user_id;
  return checkpoint_dir_ / ("owner-" + vt::digest::sha256_hex(key).substr(0, 32));
}

// Computes names without touching the disk, so neither the file nor the owner's folder need exist.
fs::path CheckpointStore::path_of(std::string_view run_id, const Owner& owner) const {
  return owner_dir(owner) / (file_stem(run_id) + ".json");
}

void CheckpointStore::save(const vt::json::Value& payload, std::string_view run_id_text, const Owner& owner) const {
  const std::string run_id = vt::text::strip(run_id_text);
  if (run_id.empty()) throw vt::ValueError("checkpoint payload requires run_id");
  // Comes before the payload check, so an incomplete owner is reported ahead of a wrong payload
  // type.
  const fs::path path = path_of(run_id, owner);
  if (!payload.is_object()) throw vt::TypeError("checkpoint payload must be a dict");
  vt::json::Value copy = payload;
  // These three assignments replace whatever the payload held under the same keys; later reads
  // rely on the ids being the owner's.
  copy["updated_at"] = vt::clock::now_epoch();
  copy["org_id"] = owner.org_id;
  copy["user_id"] = owner.user_id;
  vt::json::DumpOptions opts;
  opts.indent = 2;
  opts.sort_keys = true;
  const std::string text = vt::json::dumps(copy, opts);  // before touching the file
  std::error_code ec;
  // The constructor makes just the common folder; the owner's own folder appears with the first
  // save.
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    throw vt::OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" +
                      path.parent_path().string() + "'");
  // Atomic against readers; not fsynced, as checkpoints are rewritten often.
  vt::fileio::atomic_write(path, text, std::nullopt, false);
  // Runs after the write, so the new file is counted towards the retention.
  prune(path.parent_path());
}

// With a retention of 3 and five files, the entries are sorted newest first and those at indexes 3
// and 4 are removed.
void CheckpointStore::prune(const fs::path& dir_path) const {
  struct Entry {
    std::string name;
    double mtime;
  };
  const Dir dir(dir_path);
  std::vector<std::string> names = dir.json_names();
  if (static_cast<long long>(names.size()) <= retention_) return;  // nothing to remove: no need to stat
  std::vector<Entry> entries;
  for (auto& name : names) {
    // An entry removed meanwhile (a concurrent save's pruning) has nothing to keep.
    if (auto t = dir.mtime(name)) entries.push_back({std::move(name), *t});
  }
  // Checked again because entries may have vanished between the listing and the stat calls.
  if (static_cast<long long>(entries.size()) <= retention_) return;
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
  // A failed removal is logged and not thrown: the checkpoint that led here is already written.
  for (std::size_t i = static_cast<std::size_t>(retention_); i < entries.size(); ++i)
    if (!dir.unlink(entries[i].name) && errno != ENOENT)
      logger().warning("Could not prune swarm checkpoint: %s", (dir_path / entries[i].name).string());
}

// Another owner's document looks the same to the caller as a missing one. Other read failures and
// invalid UTF-8 throw, so a damaged file is not mistaken for an absent run.
std::optional<vt::json::Value> CheckpointStore::get(std::string_view run_id, const Owner& owner) const {
  const fs::path path = path_of(run_id, owner);
  std::string text;
  try {
    text = vt::fileio::read_file(path);
  } catch (const vt::FileNotFoundError&) {
    return std::nullopt;
  }
  if (!vt::text::is_valid_utf8(text))
    throw vt::ValueError("'utf-8' codec can't decode checkpoint file: '" + path.string() + "'");
  vt::json::Value doc = vt::json::loads(text);
  if (!owned_by(doc, owner)) return std::nullopt;
  return doc;
}

// Unlike get, a file that cannot be read or parsed costs a warning and its own row, and the
// remaining files are still listed.
std::vector<RunRow> CheckpointStore::list_runs(const Owner& owner) const {
  std::vector<RunRow> rows;
  const Dir dir(owner_dir(owner));
  for (const auto& name : dir.json_names()) {
    vt::json::Value doc;
    bool readable = false;
    try {
      std::string text = dir.read(name);
      readable = vt::text::is_valid_utf8(text) &&
                 TopLevel(text).read({"run_id", "status", "mode", "summary", "updated_at", "org_id", "user_id"}, doc);
    } catch (const std::exception&) {
      readable = false;
    }
    if (!readable) {
      logger().warning("Skipping unreadable swarm checkpoint: %s", (dir.path() / name).string());
      continue;
    }
    if (!owned_by(doc, owner)) {
      logger().warning("Skipping swarm checkpoint of another owner: %s", (dir.path() / name).string());
      continue;
    }
    RunRow row;
    row.run_id = text_or_empty(doc, "run_id");
    // Falls back to the file name without its five-character ".json": "a_b.json" is listed as
    // "a_b".
    if (row.run_id.empty()) row.run_id = name.substr(0, name.size() - 5);
    row.status = text_or_empty(doc, "status");
    row.mode = text_or_empty(doc, "mode");
    row.summary = text_or_empty(doc, "summary");
    const auto& updated = doc["updated_at"];
    // A null, zero or empty time is replaced by the file's modification time.
    if (!truthy(updated)) {
      auto t = dir.mtime(name);
      if (!t) continue;  // removed since it was read
      row.updated_at = *t;
    } else if (updated.is_string()) {
      row.updated_at = vt::text::parse_float(updated.get_ref<const std::string&>());
    } else if (updated.is_boolean()) {
      // Python's float(True) is 1.0; false is falsy and was handled above.
      row.updated_at = 1.0;
    } else if (updated.is_number()) {
      row.updated_at = updated.get<double>();
    } else {
      // Reached by a non-empty array or object, as empty ones are falsy and took the modification
      // time.
      throw vt::TypeError(std::string("float() argument must be a string or a real number, not '") +
                          vt::py::type_name(updated) + "'");
    }
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const RunRow& a, const RunRow& b) { return a.updated_at > b.updated_at; });
  return rows;
}

bool CheckpointStore::remove(std::string_view run_id, const Owner& owner) const {
  const fs::path path = path_of(run_id, owner);
  std::string text;
  try {
    text = vt::fileio::read_file(path);
  } catch (const vt::FileNotFoundError&) {
    return false;
  }
  // Only a document that parses to an object naming a different owner, or none, is kept back;
  // other content goes on to removal.
  try {
    vt::json::Value doc = vt::json::loads(text);
    if (doc.is_object() && !owned_by(doc, owner)) return false;
  } catch (const std::exception&) {
    // An unreadable file in the owner's own folder is still the owner's.
  }
  std::error_code ec;
  // False without an error code means the file vanished after it was read, so this call removed
  // nothing.
  if (!fs::remove(path, ec)) {
    if (!ec) return false;
    throw vt::OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" + path.string() + "'");
  }
  return true;
}

}  // namespace vt::swarm
