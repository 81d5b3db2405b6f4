/*
 * Keeps voice profiles and training jobs in memory, writes each change to a JSON-lines file, and
 * stores recorded audio in a directory tree. SpeakerEnrollment checks the caller's input and
 * scope, writes the audio, then goes through VoiceprintStore to a RecordLog; TimbreJobStore sits
 * on a RecordLog of its own. A held record is a shared pointer to constant JSON: a change builds
 * and validates a new object and swaps the pointer, so records handed out earlier never change
 * under their reader. Each store replays its file in its constructor, and the last line for an id
 * wins.
 */
#include "core/voice/voiceprints.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vt/clock.hpp"
#include "vt/digest.hpp"
#include "vt/fileio.hpp"
#include "vt/pytext.hpp"
#include "vt/utf8.hpp"

namespace vt::voice {

namespace fs = std::filesystem;
using vt::json::Value;
using vt::model::Field;
using vt::model::Schema;

namespace {

// Feeds the status lists below to the schemas' choice fields, so the allowed values are written
// down once.
std::vector<std::string> values_of(const std::vector<std::pair<std::string, std::string>>& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.second);
  return out;
}

// An absent field and one that is not text both read as "", so callers compare the result directly
// and cannot tell the two apart.
std::string text_field(const Value& record, const char* name) {
  auto it = record.find(name);
  if (it == record.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The text of a field without a copy; empty when absent or not text.
std::string_view text_view(const Value& record, const char* name) {
  // The view points into the record's own string, so it may be used only while that record is
  // alive.
  auto it = record.find(name);
  if (it == record.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// str.strip(): Python's whitespace set, the Unicode blanks (NBSP, NEL,
// U+2028, U+3000, ...) included.
std::string_view strip(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  char32_t c = 0;
  // decode_utf8 moves i past the character it read, so begin advances by whole blanks and stays
  // put at the first other character or malformed byte.
  for (std::size_t i = begin; i < end && vt::text::decode_utf8(s, i, c) && vt::text::is_space(c);) begin = i;
  while (end > begin) {
    // Going backwards, the start of the last character must be found first. U+3000 is three bytes,
    // E3 80 80, so start steps back over two continuation bytes to E3.
    std::size_t start = end - 1;
    while (start > begin && vt::text::is_continuation(static_cast<unsigned char>(s[start]))) --start;
    std::size_t i = start;
    // The decoded character must end exactly at end; otherwise the tail is malformed and is left
    // in the text.
    if (!vt::text::decode_utf8(s, i, c) || i != end || !vt::text::is_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Lines end at LF, CR LF or a lone CR, as a text-mode read splits them.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The pieces are views into text, which must outlive them. Blank lines inside the text are kept,
  // because replay counts lines to report their numbers.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      out.push_back(text.substr(start, i - start));
      // CR LF counts as one line end: for "a\r\nb" the CR at 1 closes "a", i skips to 2, and the
      // next line starts at 3.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // Only a last line without a line end is added here, so "a\n" gives one line, not two.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// ASCII lines: a lone surrogate in a name travels escaped and reads back.
std::string one_line(const Value& record) {
  // JSON escapes line breaks inside strings, so a record fills exactly one line, which is what
  // replay splits on.
  vt::json::DumpOptions opts;
  opts.item_separator = ",";
  opts.key_separator = ":";
  return vt::json::dumps(record, opts);
}

}  // namespace

// ---- records ----

const std::vector<std::pair<std::string, std::string>>& profile_statuses() {
  // Built on first call, so the list is ready whenever a schema asks for it, whatever the order of
  // static initialisation.
  static const std::vector<std::pair<std::string, std::string>> v{
      {"ENROLLING", "enrolling"}, {"READY", "ready"}, {"TRAINING", "training"}, {"FAILED", "failed"}};
  return v;
}

const std::vector<std::pair<std::string, std::string>>& training_statuses() {
  static const std::vector<std::pair<std::string, std::string>> v{{"QUEUED", "queued"},
                                                                   {"RUNNING", "running"},
                                                                   {"SUCCEEDED", "succeeded"},
                                                                   {"FAILED", "failed"},
                                                                   {"INTERRUPTED", "interrupted"}};
  return v;
}

// Also handed to replay by TimbreJobStore, as the test for jobs whose status must be replaced at
// load.
bool is_running_status(std::string_view status) { return status == "queued" || status == "running"; }

const Schema& voice_sample_schema() {
  // The filename field holds a path relative to the audio root, as SpeakerEnrollment::add_sample
  // builds it, not a bare file name.
  static const Schema schema{"VoiceSample", {
      Field::text("sample_id", nullptr).no_default(),
      Field::text("prompt_id", ""),
      Field::text("filename", nullptr).no_default(),
      Field::text("content_type", "audio/webm"),
      Field::integer("byte_size", 0).min(0),
  }};
  return schema;
}

const Schema& voice_profile_schema() {
  // RecordLog keeps only a reference to its schema, so this must be a static object and not a
  // temporary. VoiceprintStore::create passes no status, which leaves a new profile at
  // "enrolling", the state that add_sample later looks for.
  static const Schema schema{"VoiceProfile", {
      Field::text("profile_id", nullptr).no_default(),
      Field::text("owner_user_id", nullptr).no_default(),
      Field::text("org_id", nullptr).no_default(),
      Field::text("display_name", nullptr).no_default(),
      Field::boolean("consent_ack", false),
      Field::text("engine", "xtts"),
      Field::choice("status", values_of(profile_statuses()), "enrolling"),
      Field::records("samples", voice_sample_schema()),
      // Filled with the current time when a record is made (see the module).
      Field::text("created_at", nullptr).optional(),
      Field::text("updated_at", nullptr).optional(),
      Field::text("checkpoint_ref", nullptr).optional(),
      Field::text("embedding_ref", nullptr).optional(),
      Field::text("error", nullptr).optional(),
  }};
  return schema;
}

const Schema& voice_training_job_schema() {
  // Values outside the range of progress, 0.0 to 1.0, are for validation to refuse. There is no
  // updated_at field here, unlike in the profile schema.
  static const Schema schema{"VoiceTrainingJob", {
      Field::text("job_id", nullptr).no_default(),
      Field::text("profile_id", nullptr).no_default(),
      Field::text("org_id", nullptr).no_default(),
      Field::text("owner_user_id", nullptr).no_default(),
      Field::text("trainer", nullptr).no_default(),
      Field::choice("status", values_of(training_statuses()), "queued"),
      Field::number("progress", 0.0).min(0.0).max(1.0),
      Field::text("message", ""),
      Field::text("started_at", nullptr).optional(),
      Field::text("finished_at", nullptr).optional(),
      Field::text("checkpoint_ref", nullptr).optional(),
      Field::text("error", nullptr).optional(),
      Field::text("created_at", nullptr).optional(),
  }};
  return schema;
}

const Value& enrollment_prompts() {
  static const Value prompts = Value::array({
      {{"id", "p1"}, {"text", "The quick brown fox jumps over the lazy dog."}},
      {{"id", "p2"}, {"text", "Please call Stella and ask her to bring these things with her from the store."}},
      {{"id", "p3"}, {"text", "I would like to schedule a meeting for next Tuesday at three in the afternoon."}},
      {{"id", "p4"}, {"text", "Numbers like one, two, three and forty-five should sound natural."}},
      {{"id", "p5"}, {"text", "Thank you for listening; this recording helps build my voice."}},
  });
  return prompts;
}

bool profile_is_usable(const Value& profile) {
  // A "ready" status is not enough by itself: add_sample sets it once enough recordings are in,
  // without setting either reference.
  if (text_field(profile, "status") != "ready") return false;
  // Consent must be a real boolean true; a missing field, a number or the text "true" counts as no
  // consent.
  auto consent = profile.find("consent_ack");
  if (consent == profile.end() || !consent->is_boolean() || !consent->get<bool>()) return false;
  // Either reference will do, and an empty string counts as none.
  return !text_field(profile, "embedding_ref").empty() || !text_field(profile, "checkpoint_ref").empty();
}

std::string iso_now() { return vt::clock::now_isoformat_utc(); }

std::string id_slug(std::string_view text, std::size_t limit) {
  std::string out;
  // Counts kept characters, not bytes or characters read, so dropped ones do not use up the limit.
  // "Ana M. 2" becomes "AnaM2" with five kept.
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < text.size() && kept < limit) {
    std::size_t start = i;
    char32_t cp = 0;
    if (!vt::text::decode_utf8(text, i, cp)) {
      ++i;  // not a character of the name (a lone surrogate's bytes)
      continue;
    }
    const auto c = static_cast<UChar32>(cp);
    // The numeric type admits more than decimal digits, for instance a fraction such as ½.
    // Slashes, dots and colons are dropped, so the slug can serve as a directory name and as a
    // part of a colon-separated job id.
    if (c == '-' || c == '_' || u_isalpha(c) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE) {
      // Copies the character's original bytes, so a multi-byte letter is never cut in half.
      out.append(text.substr(start, i - start));
      ++kept;
    }
  }
  return out.empty() ? std::string("voice") : out;
}

// The random tail keeps profiles with equal display names apart: "Ana M." gives "vp_AnaM_" and
// eight characters of a UUID.
std::string make_profile_id(std::string_view display_name) {
  return "vp_" + id_slug(display_name, 24) + "_" + vt::digest::uuid4().substr(0, 8);
}

std::string make_job_id(std::string_view profile_id) {
  // Whole milliseconds, rounded down: a clock reading ending in .1239 seconds gives 123 as the
  // last three digits.
  const auto ms = static_cast<long long>(std::floor(vt::clock::now_epoch() * 1000.0));
  // A profile id can reach 3 + 24 + 1 + 8 = 36 characters, so the limit of 32 may cut its end. The
  // job's profile_id field carries the full id; do not parse it back out of the job id.
  std::string cleaned = id_slug(profile_id, 32);
  return "voicetrain:" + cleaned + ":" + std::to_string(ms) + ":" + vt::digest::uuid4().substr(0, 6);
}

// Both slash kinds are refused on every platform, and so is NUL, which would end the path early in
// a system call. Only exactly "." and ".." are refused as dot names; "a..b" passes.
void check_path_segment(std::string_view value, std::string_view what) {
  if (value.empty() || value == "." || value == ".." || value.find('/') != std::string_view::npos ||
      value.find('\\') != std::string_view::npos || value.find('\0') != std::string_view::npos)
    throw VoiceEnrollmentError(std::string(what) + " must be a single path segment.");
}

std::optional<fs::path> contained_path(const fs::path& root, std::string_view relative) {
  if (relative.empty() || relative.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path rel{std::string(relative)};
  // Joining an absolute path with operator/ would discard the root altogether.
  if (rel.is_absolute()) return std::nullopt;
  // Root and result are both made absolute and normalised, so they can be compared part by part.
  // The target does not have to exist yet.
  fs::path base = fs::absolute(root).lexically_normal();
  fs::path full = (base / rel).lexically_normal();
  auto b = base.begin(), f = full.begin();
  // Compares whole components, not string prefixes. With root /data/audio, "../audio2/x" becomes
  // /data/audio2/x and fails at "audio" against "audio2", where a plain prefix test would let it
  // through.
  for (; b != base.end(); ++b, ++f) {
    if (b->empty()) continue;  // trailing separator of the root
    if (f == full.end() || *b != *f) return std::nullopt;
  }
  if (f == full.end() || full.filename().empty()) return std::nullopt;  // the root itself, or a directory
  return full;
}

bool Scope::admits(const Value& record) const {
  // An unset member sets no limit, so an empty Scope admits every record. A record without the
  // field reads as "" and fails against any non-empty value.
  if (org_id && text_field(record, "org_id") != *org_id) return false;
  if (owner_user_id && text_field(record, "owner_user_id") != *owner_user_id) return false;
  return true;
}

// ---- the JSON-lines log ----

RecordLog::RecordLog(const Schema& schema, Texts texts, fs::path path, bool strict)
    : schema_(schema), texts_(texts), path_(std::move(path)), strict_(strict), log_(texts.logger) {
  // Only the directory is made here; a store file that does not exist yet is a normal start for
  // replay.
  if (path_.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    if (ec) throw vt::OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" +
                              path_.parent_path().string() + "'");
  }
}

std::optional<Record> RecordLog::get(const std::string& id) const {
  // The returned pointer shares ownership, so it stays valid after the lock is released and after
  // the record is replaced or removed.
  std::lock_guard lk(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  return items_[it->second].second;
}

std::vector<Record> RecordLog::snapshot() const {
  // Copies pointers, not records, which keeps the lock short and lets the stores filter and sort
  // without holding it.
  std::lock_guard lk(mu_);
  std::vector<Record> out;
  out.reserve(items_.size());
  for (const auto& kv : items_) out.push_back(kv.second);
  return out;
}

// The caller must hold mu_. index_ maps each id to its position in items_, and the two must change
// together.
void RecordLog::store_locked(Record record) {
  std::string id = text_field(*record, texts_.id_field);
  auto it = index_.find(id);
  if (it != index_.end()) {
    // A known id keeps its place, which preserves first-insertion order.
    items_[it->second].second = std::move(record);
  } else {
    // Must come before the next line: size() is still the new record's position, and id has not
    // been moved from yet.
    index_.emplace(id, items_.size());
    items_.emplace_back(std::move(id), std::move(record));
  }
}

namespace {

// Whether the file's last byte is not a line end: a process killed in the
// middle of an append leaves half a line, and a record appended right behind
// it would be glued to it and lost at the next load.
bool ends_mid_line(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO; the regular-file test below then
  // rules it out.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // A file that cannot be opened, such as one not created yet, has no half line to close.
  if (fd < 0) return false;
  struct stat st {};
  char last = '\n';
  // Reads one byte at offset size - 1. An empty file, or a failed read, leaves last at a line end,
  // so no separator is added.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1)
    last = '\n';
  ::close(fd);
  return last != '\n';
}

}  // namespace

// The caller must hold mu_, so that lines reach the file in the order of the changes. When not
// strict, the failure text is collected in errors, to be logged by the caller once the lock is
// gone.
void RecordLog::persist_locked(const Record& record, std::vector<std::string>& errors) {
  try {
    std::string line = one_line(*record);
    // The added line break closes the fragment. At the next load the fragment is judged as a line
    // by itself, and the new record is read whole.
    if (ends_mid_line(path_)) line.insert(0, "\n");
    vt::fileio::append_line(path_, line);
  } catch (const std::exception& e) {
    if (strict_) throw;
    errors.push_back(e.what());
  }
}

Value RecordLog::validated(const Value& merged) const { return vt::model::validate(schema_, merged); }

void RecordLog::insert(Record record) {
  std::vector<std::string> errors;
  const std::string id = text_field(*record, texts_.id_field);
  try {
    std::lock_guard lk(mu_);
    // The order decides what a failed append leaves behind. Strict writes first, so the throw
    // comes before memory changes; otherwise memory goes first and keeps the record whatever the
    // disk does.
    if (strict_) {
      persist_locked(record, errors);
      store_locked(record);
    } else {
      store_locked(record);
      persist_locked(record, errors);
    }
  } catch (const std::exception&) {
    // The lock_guard belongs to the try block, so mu_ is already released when this logs.
    log_.exception(texts_.persist_failed, id);
    throw;
  }
  for (const auto& e : errors) {
    try {
      // The saved text is thrown and caught on the spot so that log_.exception runs inside a
      // handler, as it does for a live failure.
      throw vt::OSError(e);
    } catch (const std::exception&) {
      log_.exception(texts_.persist_failed, id);
    }
  }
}

std::optional<Record> RecordLog::update(const std::string& id, const Value& fields, const char* stamp_field) {
  if (!fields.is_object()) throw vt::TypeError("fields must be a mapping");
  // Names are checked before the lookup, so an unknown field throws even when the id is not held.
  for (const auto& [k, v] : fields.items()) {
    (void)v;
    if (!schema_.find(k)) throw vt::ValueError(schema_.name + " has no field \"" + k + "\"");
  }
  std::vector<std::string> errors;
  Record result;
  try {
    std::lock_guard lk(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return std::nullopt;
    // Works on a copy, since the held record is constant and may be shared with readers.
    Value merged = *items_[it->second].second;
    // Replaces top-level values whole; a list or object in fields is not merged with the old one.
    for (const auto& [k, v] : fields.items()) merged[k] = v;
    // A stamp given by the caller wins over the current time.
    if (stamp_field && !fields.contains(stamp_field)) merged[stamp_field] = iso_now();
    // Validation runs before file or memory is touched, so a refused change leaves both as they
    // were.
    result = std::make_shared<const Value>(validated(merged));
    // The same order rule as in insert; it is still valid because the lock has been held since the
    // lookup.
    if (strict_) {
      persist_locked(result, errors);
      items_[it->second].second = result;
    } else {
      items_[it->second].second = result;
      persist_locked(result, errors);
    }
  } catch (const vt::model::ValidationError&) {
    // A bad value is the caller's error, not a failed write, so it passes on without the persist
    // message. This handler must stay ahead of the general one.
    throw;
  } catch (const std::exception&) {
    log_.exception(texts_.persist_failed, id);
    throw;
  }
  for (const auto& e : errors) {
    try {
      throw vt::OSError(e);
    } catch (const std::exception&) {
      log_.exception(texts_.persist_failed, id);
    }
  }
  return result;
}

std::optional<Record> RecordLog::append_item(const std::string& id, const char* list_field, const Value& item,
                                             const char* stamp_field) {
  std::vector<std::string> errors;
  Record result;
  try {
    std::lock_guard lk(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return std::nullopt;
    // Reading the list and writing it back happen under one lock, so two samples added at the same
    // time both survive.
    Value merged = *items_[it->second].second;
    merged[list_field].push_back(item);
    merged[stamp_field] = iso_now();
    result = std::make_shared<const Value>(validated(merged));
    // The file comes first whatever strict_ says. VoiceprintStore, which calls this, uses a strict
    // log, so a failed append throws before the swap below. The line holds the whole record, not
    // just the new item.
    persist_locked(result, errors);
    items_[it->second].second = result;
  } catch (const vt::model::ValidationError&) {
    throw;
  } catch (const std::exception&) {
    log_.exception(texts_.persist_failed, id);
    throw;
  }
  return result;
}

bool RecordLog::remove(const std::string& id) {
  bool failed = false;
  {
    std::lock_guard lk(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(it->second));
    // The erase moves every later record down by one, so all stored positions are rebuilt.
    index_.clear();
    for (std::size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].first, i);
    std::string text;
    // The file is written anew from memory with one line per record, which also drops lines that
    // later changes had replaced.
    for (const auto& kv : items_) text += one_line(*kv.second) + "\n";
    try {
      // A scratch file beside the store, renamed over it in one step.
      fs::path tmp = path_;
      tmp += ".tmp";
      {
        vt::fileio::atomic_write(tmp, text, std::nullopt, false);
      }
      // The rename swaps the whole file at once, so a reader of path_ finds either the old content
      // or the new, never a part.
      fs::rename(tmp, path_);
    } catch (const std::exception&) {
      // The removal in memory stands and the method still returns true; the failure is only
      // logged, after the lock is released.
      failed = true;
      std::error_code ec;
      fs::path tmp = path_;
      tmp += ".tmp";
      // Takes an error code so that the clean-up itself cannot throw.
      fs::remove(tmp, ec);
    }
  }
  if (failed) {
    try {
      throw vt::OSError("rewrite failed");
    } catch (const std::exception&) {
      log_.exception(texts_.rewrite_failed, path_.string());
    }
  }
  return true;
}

void RecordLog::replay(const char* status_field, bool (*is_stale)(std::string_view), const char* stale_value,
                       bool keep_backup) {
  std::error_code ec;
  bool exists = fs::exists(path_, ec);
  // Failing to find out whether the file exists is not the same as its absence: this throws, so
  // the store's constructor fails instead of starting empty.
  if (ec) throw vt::OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" + path_.string() + "'");
  if (!exists) return;
  // Everything is gathered in local containers and moved in at the end, so a read that fails
  // halfway leaves the log's contents untouched.
  std::vector<std::pair<std::string, Record>> loaded;
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::size_t> bad_lines;
  try {
    std::string data = vt::fileio::read_file(path_);
    // Checked for the file as a whole, so bad encoding goes to the outer handler and is not
    // treated as a single malformed line.
    if (!vt::text::is_valid_utf8(data)) throw vt::ValueError("'utf-8' codec can't decode the store file");
    std::size_t lineno = 0;
    for (std::string_view raw : split_lines(data)) {
      // Counted before blank lines are skipped, so a reported number matches the line in the file.
      ++lineno;
      std::string_view line = strip(raw);
      if (line.empty()) continue;
      try {
        Value v = vt::model::validate(schema_, vt::json::loads(line));
        // Applied to every line as it is read, but later lines still win: queued, running,
        // succeeded ends as succeeded, while queued, running ends as interrupted. The new value is
        // set in memory only; nothing is written to the file here.
        if (status_field && is_stale && is_stale(text_field(v, status_field))) v[status_field] = stale_value;
        std::string id = text_field(v, texts_.id_field);
        auto rec = std::make_shared<const Value>(std::move(v));
        auto it = index.find(id);
        if (it != index.end()) {
          // A later line replaces the record but keeps its first position, the same rule as
          // store_locked.
          loaded[it->second].second = std::move(rec);
        } else {
          index.emplace(id, loaded.size());
          loaded.emplace_back(std::move(id), std::move(rec));
        }
      } catch (const std::exception&) {
        // One malformed line costs only itself; the lines around it still load.
        bad_lines.push_back(lineno);
      }
    }
  } catch (const std::exception&) {
    std::string kept;
    if (keep_backup) {
      // Kept before any rewrite can replace what could not be read.
      fs::path backup = path_;
      // The time in milliseconds goes into the name, which keeps the copies of separate failures
      // apart.
      backup += ".corrupt-" + std::to_string(static_cast<long long>(vt::clock::now_epoch() * 1000.0));
      std::error_code cec;
      // Copies instead of moving, so the original stays in place. If the copy fails, kept stays
      // empty and the log message does not mention it.
      fs::copy_file(path_, backup, fs::copy_options::overwrite_existing, cec);
      if (!cec) kept = backup.string();
    }
    if (!kept.empty()) {
      std::string fmt = std::string(texts_.reload_failed) + "; its content is kept in %s";
      log_.exception(fmt, path_.string(), kept);
    } else {
      log_.exception(texts_.reload_failed, path_.string());
    }
    // The log keeps what it held before, which is nothing when called from a store's constructor,
    // and the store goes on working.
    return;
  }
  for (std::size_t n : bad_lines) log_.warning(texts_.skipping_line, static_cast<long long>(n));
  const auto count = static_cast<long long>(loaded.size());
  {
    std::lock_guard lk(mu_);
    items_ = std::move(loaded);
    index_ = std::move(index);
  }
  log_.info(texts_.loaded, count, path_.string());
}

// ---- profile store ----

namespace {
constexpr RecordLog::Texts kProfileTexts{
    "core.voice.voiceprint_store", "profile_id", "Failed to persist voice profile %s",
    "Failed to rewrite voice profile store at %s", "Failed to reload voice profile store from %s",
    "Skipping malformed voice profile line %d", "Loaded %d voice profiles from %s"};
constexpr RecordLog::Texts kJobTexts{
    "core.voice.timbre_job_store", "job_id", "Failed to persist voice training job %s", "",
    "Failed to reload voice training job store from %s", "Skipping malformed voice training job line %d",
    "Loaded %d voice training jobs from %s"};

// Newest created_at first, then the greater id; absent created_at last.
void sort_newest(std::vector<Record>& v, const char* id_field) {
  // Views into the records, which the vector keeps alive while sorting.
  std::vector<std::pair<std::pair<std::string_view, std::string_view>, Record>> keyed;
  keyed.reserve(v.size());
  for (auto& r : v) {
    // The key is taken before the pointer is moved. Moving a shared pointer leaves the JSON where
    // it is, so the views stay valid.
    auto key = std::make_pair(text_view(*r, "created_at"), text_view(*r, id_field));
    keyed.emplace_back(key, std::move(r));
  }
  // The pair compares created_at first and the id only on a tie. Using > puts the greatest first,
  // and an absent stamp reads as empty text, which is less than any other.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  v.clear();
  for (auto& k : keyed) v.push_back(std::move(k.second));
}
}  // namespace

VoiceprintStore::VoiceprintStore(fs::path store_path)
    : log_(voice_profile_schema(), kProfileTexts, std::move(store_path), true) {
  // Profiles have no status to replace at load. The backup is asked for because remove rewrites
  // this file from memory.
  log_.replay(nullptr, nullptr, nullptr, true);
}

Record VoiceprintStore::create(const std::string& owner_user_id, const std::string& org_id,
                               const std::string& display_name, bool consent_ack, const std::string& engine) {
  // Read once, so created_at and updated_at are equal in a new profile.
  const std::string now = iso_now();
  Value input = {{"profile_id", make_profile_id(display_name)},
                 {"owner_user_id", owner_user_id},
                 {"org_id", org_id},
                 {"display_name", display_name},
                 {"consent_ack", consent_ack},
                 {"engine", engine},
                 {"created_at", now},
                 {"updated_at", now}};
  auto rec = std::make_shared<const Value>(vt::model::validate(voice_profile_schema(), input));
  // Throws if the line cannot be written, so a record returned from here has been appended to the
  // file.
  log_.insert(rec);
  log_.log().info("Created voice profile %s for user=%s org=%s", text_field(*rec, "profile_id"), owner_user_id,
                  org_id);
  return rec;
}

std::optional<Record> VoiceprintStore::update(const std::string& profile_id, const Value& fields) {
  return log_.update(profile_id, fields, "updated_at");
}

std::optional<Record> VoiceprintStore::add_sample(const std::string& profile_id, const Value& sample) {
  // The sample is checked on its own first, so a malformed one is refused before the profile is
  // looked up.
  Value checked = vt::model::validate(voice_sample_schema(), sample);
  return log_.append_item(profile_id, "samples", checked, "updated_at");
}

bool VoiceprintStore::remove(const std::string& profile_id) {
  if (!log_.remove(profile_id)) return false;
  log_.log().info("Deleted voice profile %s", profile_id);
  return true;
}

std::vector<Record> VoiceprintStore::list(const std::optional<std::string>& org_id,
                                          const std::optional<std::string>& owner_user_id) const {
  std::vector<Record> all = log_.snapshot();
  std::vector<Record> out;
  out.reserve(all.size());
  for (auto& r : all) {
    // An unset filter matches everything. The pointers can be moved out because the snapshot
    // belongs to this call.
    if (org_id && text_view(*r, "org_id") != *org_id) continue;
    if (owner_user_id && text_view(*r, "owner_user_id") != *owner_user_id) continue;
    out.push_back(std::move(r));
  }
  sort_newest(out, "profile_id");
  return out;
}

// ---- job store ----

TimbreJobStore::TimbreJobStore(fs::path store_path)
    : log_(voice_training_job_schema(), kJobTexts, std::move(store_path), false) {
  // Jobs left queued or running by an earlier process load as "interrupted". No backup is asked
  // for, and this store has no method that rewrites the file.
  log_.replay("status", &is_running_status, "interrupted", false);
}

Record TimbreJobStore::create(const std::string& profile_id, const std::string& org_id,
                              const std::string& owner_user_id, const std::string& trainer) {
  Value input = {{"job_id", make_job_id(profile_id)}, {"profile_id", profile_id}, {"org_id", org_id},
                 {"owner_user_id", owner_user_id},    {"trainer", trainer},       {"status", "queued"},
                 {"created_at", iso_now()}};
  auto rec = std::make_shared<const Value>(vt::model::validate(voice_training_job_schema(), input));
  // This log is not strict: if the append fails, the job is still held in memory and returned, and
  // the failure is logged.
  log_.insert(rec);
  log_.log().info("Created voice training job %s for profile=%s org=%s trainer=%s", text_field(*rec, "job_id"),
                  profile_id, org_id, trainer);
  return rec;
}

std::optional<Record> TimbreJobStore::update(const std::string& job_id, const Value& fields) {
  // No stamp is passed, since the job schema has no field for the time of the last change.
  return log_.update(job_id, fields, nullptr);
}

std::vector<Record> TimbreJobStore::list(const std::optional<std::string>& profile_id,
                                         const std::optional<std::string>& org_id,
                                         const std::optional<std::string>& owner_user_id, long long limit) const {
  std::vector<Record> all = log_.snapshot();
  std::vector<Record> out;
  for (auto& r : all) {
    if (profile_id && text_view(*r, "profile_id") != *profile_id) continue;
    if (org_id && text_view(*r, "org_id") != *org_id) continue;
    if (owner_user_id && text_view(*r, "owner_user_id") != *owner_user_id) continue;
    out.push_back(std::move(r));
  }
  sort_newest(out, "job_id");
  const auto n = static_cast<long long>(out.size());
  // A negative limit leaves that many off the end, like a Python slice. With five jobs, 3 keeps 3,
  // 9 keeps 5, -2 keeps 3 and -7 keeps none.
  long long end = limit >= 0 ? std::min(limit, n) : std::max(0LL, n + limit);
  out.resize(static_cast<std::size_t>(end));
  return out;
}

// ---- enrolment ----

std::string extension_for(std::string_view content_type) {
  // Without a ";" find returns npos and the whole text is taken. " Audio/WAV ; x=y" is cut,
  // stripped and lowered to "audio/wav", which gives "wav".
  std::string_view t = content_type.substr(0, content_type.find(';'));
  std::string lowered(strip(t));
  // The character is taken as unsigned because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<const char*, const char*> kExt[] = {{"audio/webm", "webm"}, {"audio/ogg", "ogg"},
                                                             {"audio/wav", "wav"},   {"audio/x-wav", "wav"},
                                                             {"audio/mpeg", "mp3"},  {"audio/mp4", "m4a"}};
  for (const auto& [type, ext] : kExt)
    if (lowered == type) return ext;
  return "webm";
}

SpeakerEnrollment::SpeakerEnrollment(fs::path audio_root, std::shared_ptr<VoiceprintStore> store)
    : root_(std::move(audio_root)), store_(std::move(store)) {
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (ec) throw vt::OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" + root_.string() + "'");
}

Record SpeakerEnrollment::create_profile(const std::string& owner_user_id, const std::string& org_id,
                                         const std::string& display_name, bool consent_ack,
                                         const EnrollmentSettings& s) {
  // Stripping comes first, so a name of blanks alone is refused and the stored name has no blanks
  // at its ends.
  std::string name(strip(display_name));
  if (name.empty()) throw VoiceEnrollmentError("display_name is required.");
  if (s.require_consent && !consent_ack) throw VoiceEnrollmentError("Consent is required to enroll a voice profile.");
  // The org id later becomes a directory name in add_sample, so a bad one is stopped before a
  // profile exists.
  check_path_segment(org_id, "org_id");
  return store_->create(owner_user_id, org_id, name, consent_ack, s.engine);
}

std::optional<Record> SpeakerEnrollment::add_sample(const std::string& profile_id, std::string_view audio,
                                                    const std::string& content_type, const std::string& prompt_id,
                                                    const EnrollmentSettings& s, const Scope& scope) {
  auto profile = store_->get(profile_id);
  // A missing profile and one outside the scope give the same message, so a caller cannot learn
  // that another tenant's id exists.
  if (!profile || !scope.admits(**profile)) throw VoiceEnrollmentError("Unknown profile: " + profile_id);
  // Empty audio is refused even when min_sample_bytes is 0.
  if (audio.empty() || static_cast<long long>(audio.size()) < s.min_sample_bytes)
    throw VoiceEnrollmentError("Recording too short (" + std::to_string(audio.size()) + " bytes; need >= " +
                               std::to_string(s.min_sample_bytes) + ").");
  const std::string sample_id = "s_" + vt::digest::uuid4().substr(0, 10);
  const std::string org = text_field(**profile, "org_id");
  // Checked again at this point because the record may have been loaded from the file and not made
  // by create_profile.
  check_path_segment(org, "org_id");
  check_path_segment(profile_id, "profile_id");
  // Gives paths such as acme/vp_Ana_1a2b3c4d/s_....wav. This relative form is what the sample
  // stores, so the records do not depend on where the root lies.
  const std::string rel = org + "/" + profile_id + "/" + sample_id + "." + extension_for(content_type);
  auto full = contained_path(root_, rel);
  if (!full) throw VoiceEnrollmentError("Sample path escapes the audio root.");
  std::error_code ec;
  fs::create_directories(full->parent_path(), ec);
  if (ec) throw vt::OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" +
                            full->parent_path().string() + "'");
  // The audio is written before its record, so a sample never enters the profile when its file
  // could not be written.
  vt::fileio::atomic_write(*full, audio, std::nullopt, false);
  Value sample = {{"sample_id", sample_id},
                  {"prompt_id", prompt_id},
                  {"filename", rel},
                  {"content_type", content_type.empty() ? std::string("audio/webm") : content_type},
                  {"byte_size", static_cast<long long>(audio.size())}};
  auto updated = store_->add_sample(profile_id, sample);
  // Only an "enrolling" profile is moved on; more samples do not change one that is training or
  // failed. The count includes the new sample, so with min_samples at 3 the third one makes the
  // profile ready.
  if (updated && text_field(**updated, "status") == "enrolling" &&
      static_cast<long long>((**updated)["samples"].size()) >= s.min_samples) {
    auto ready = store_->update(profile_id, Value{{"status", "ready"}});
    // If the profile was removed between the two calls, the record from the sample step is
    // returned instead.
    if (ready) return ready;
  }
  return updated;
}

std::optional<Record> SpeakerEnrollment::get_profile(const std::string& profile_id, const Scope& scope) const {
  auto p = store_->get(profile_id);
  if (!p || !scope.admits(**p)) return std::nullopt;
  return p;
}

std::optional<Record> SpeakerEnrollment::update_profile(const std::string& profile_id, const Value& fields,
                                                        const Scope& scope) {
  // These stay fixed for every caller, even one with an empty scope: they carry identity,
  // ownership, consent and the sample list, which changes through add_sample.
  static const char* const kFixed[] = {"profile_id", "org_id", "owner_user_id", "consent_ack", "samples",
                                       "created_at"};
  if (!fields.is_object()) throw vt::TypeError("fields must be a mapping");
  // All names are checked before anything is written, so one refused field means none are applied.
  for (const auto& [k, v] : fields.items()) {
    (void)v;
    for (const char* f : kFixed)
      if (k == f) throw VoiceEnrollmentError("Field cannot be updated: " + k);
    if (!voice_profile_schema().find(k)) throw VoiceEnrollmentError("Unknown profile field: " + k);
    // The voice a clone speaks with: set by training only. A tenant-scoped
    // caller could otherwise point its own consented profile at another
    // tenant's recording or checkpoint.
    if ((scope.org_id || scope.owner_user_id) && (k == "embedding_ref" || k == "checkpoint_ref"))
      throw VoiceEnrollmentError("Field cannot be updated: " + k);
  }
  // The store knows nothing of scopes, so the check has to happen here before its update is
  // called.
  if (!get_profile(profile_id, scope)) return std::nullopt;
  return store_->update(profile_id, fields);
}

bool SpeakerEnrollment::delete_profile(const std::string& profile_id, const Scope& scope) {
  auto p = get_profile(profile_id, scope);
  if (!p) return false;
  static const vt::log::Logger log("core.voice.speaker_enrollment_service");
  const std::string rel = text_field(**p, "org_id") + "/" + profile_id;
  auto dir = contained_path(root_, rel);
  // The directory must lie exactly two levels below the root, as org/profile. For root
  // /data/audio, an org of "a/b" gives /data/audio/a/b/vp_1, whose grandparent is /data/audio/a,
  // so nothing is deleted.
  bool one_level = dir && dir->parent_path().parent_path() == fs::absolute(root_).lexically_normal();
  if (!dir || !one_level) {
    try {
      throw vt::ValueError("directory outside the audio root");
    } catch (const std::exception&) {
      log.exception("Failed to remove audio dir %s", (root_ / rel).string());
    }
  } else {
    try {
      std::error_code ec;
      bool exists = fs::exists(*dir, ec);
      // Error codes are turned into exceptions so that both failures end in the one handler below.
      if (ec) throw vt::OSError(ec.message());
      if (exists) {
        fs::remove_all(*dir, ec);
        if (ec) throw vt::OSError(ec.message());
      }
    } catch (const std::exception&) {
      log.exception("Failed to remove audio dir %s", dir->string());
    }
  }
  // Reached even when the audio could not be removed; that is only logged. The result is false if
  // another call removed the record in the meantime.
  return store_->remove(profile_id);
}

fs::path SpeakerEnrollment::sample_path(const Value& sample) const {
  std::string filename = text_field(sample, "filename");
  // The filename comes from stored data, so it is checked against the root again. A sample without
  // one reads as "" and throws too. Whether the file exists is not tested.
  auto full = contained_path(root_, filename);
  if (!full) throw VoiceEnrollmentError("Sample path escapes the audio root: " + filename);
  return *full;
}

}  // namespace vt::voice
