// Voice profiles and fine-tune jobs: the records, their JSON-lines stores and
// the enrolment rules. Records are validated JSON objects (vt::model); the
// Python modules wrap them in model classes.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vt/errors.hpp"
#include "vt/json.hpp"
#include "vt/log.hpp"
#include "vt/model.hpp"

namespace vt::voice {

using Record = std::shared_ptr<const vt::json::Value>;

const vt::model::Schema& voice_sample_schema();
const vt::model::Schema& voice_profile_schema();
const vt::model::Schema& voice_training_job_schema();

// Status members as (NAME, value) in declaration order.
const std::vector<std::pair<std::string, std::string>>& profile_statuses();
const std::vector<std::pair<std::string, std::string>>& training_statuses();
// QUEUED and RUNNING: a job in one of these when the process stopped never finished.
bool is_running_status(std::string_view status);

// The fixed enrolment prompts: objects with "id" and "text".
const vt::json::Value& enrollment_prompts();

// READY, consent recorded and a speaker reference to clone from.
bool profile_is_usable(const vt::json::Value& profile);

// datetime.now(timezone.utc).isoformat().
std::string iso_now();
// Letters, numeric characters, "-" and "_" of `text`, in order, cut to
// `limit` code points; "voice" when nothing is left.
std::string id_slug(std::string_view text, std::size_t limit);
std::string make_profile_id(std::string_view display_name);
std::string make_job_id(std::string_view profile_id);

// org ids name a directory of the audio and checkpoint trees.
class VoiceEnrollmentError : public vt::ValueError {
 public:
  using vt::ValueError::ValueError;
};
// Throws VoiceEnrollmentError unless `value` is one plain path segment.
void check_path_segment(std::string_view value, std::string_view what);
// `root` / `relative`, resolved lexically; nullopt when it leaves `root`.
std::optional<std::filesystem::path> contained_path(const std::filesystem::path& root, std::string_view relative);

// Tenant and owner scope of a call by id: a set member that differs makes
// the record unknown to the caller.
struct Scope {
  std::optional<std::string> org_id, owner_user_id;
  bool admits(const vt::json::Value& record) const;
};

// Records keyed by id, in first-insertion order, replayed from and appended
// to one JSON-lines file; every change and its line are written under one lock.
class RecordLog {
 public:
  struct Texts {
    const char* logger;
    const char* id_field;
    const char* persist_failed;  // "... %s" with the id
    const char* rewrite_failed;  // "... %s" with the path
    const char* reload_failed;   // "... %s" with the path
    const char* skipping_line;   // "... %d"
    const char* loaded;          // "... %d ... %s"
  };
  // strict: a failed append raises OSError and the change is not applied;
  // otherwise it is logged and the change stays in memory.
  RecordLog(const vt::model::Schema& schema, Texts texts, std::filesystem::path path, bool strict);

  const std::filesystem::path& path() const { return path_; }
  std::optional<Record> get(const std::string& id) const;
  std::vector<Record> snapshot() const;
  void insert(Record record);
  // Applies `fields` (validated against the schema; unknown names refused)
  // to the record under `id`; nullopt when it is not held.
  std::optional<Record> update(const std::string& id, const vt::json::Value& fields,
                               const char* stamp_field = nullptr);
  // Appends `item` to the list field `list_field` and stamps `stamp_field`.
  std::optional<Record> append_item(const std::string& id, const char* list_field, const vt::json::Value& item,
                                    const char* stamp_field);
  bool remove(const std::string& id);
  // Status values replaced after the replay (job store: running -> interrupted).
  void replay(const char* status_field = nullptr, bool (*is_stale)(std::string_view) = nullptr,
              const char* stale_value = nullptr, bool keep_backup = false);
  const vt::log::Logger& log() const { return log_; }

 private:
  void persist_locked(const Record& record, std::vector<std::string>& errors);
  void store_locked(Record record);
  vt::json::Value validated(const vt::json::Value& merged) const;

  const vt::model::Schema& schema_;
  Texts texts_;
  std::filesystem::path path_;
  bool strict_;
  vt::log::Logger log_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Record>> items_;
  std::unordered_map<std::string, std::size_t> index_;
};

class VoiceprintStore {
 public:
  explicit VoiceprintStore(std::filesystem::path store_path);
  Record create(const std::string& owner_user_id, const std::string& org_id, const std::string& display_name,
                bool consent_ack, const std::string& engine);
  std::optional<Record> update(const std::string& profile_id, const vt::json::Value& fields);
  std::optional<Record> add_sample(const std::string& profile_id, const vt::json::Value& sample);
  bool remove(const std::string& profile_id);
  std::optional<Record> get(const std::string& profile_id) const { return log_.get(profile_id); }
  std::vector<Record> list(const std::optional<std::string>& org_id,
                           const std::optional<std::string>& owner_user_id) const;
  const std::filesystem::path& path() const { return log_.path(); }

 private:
  RecordLog log_;
};

class TimbreJobStore {
 public:
  explicit TimbreJobStore(std::filesystem::path store_path);
  Record create(const std::string& profile_id, const std::string& org_id, const std::string& owner_user_id,
                const std::string& trainer);
  std::optional<Record> update(const std::string& job_id, const vt::json::Value& fields);
  std::optional<Record> get(const std::string& job_id) const { return log_.get(job_id); }
  std::vector<Record> list(const std::optional<std::string>& profile_id, const std::optional<std::string>& org_id,
                           long long limit) const {
    return list(profile_id, org_id, std::nullopt, limit);
  }
  // The same, of one owner too; the limit applies after every filter.
  std::vector<Record> list(const std::optional<std::string>& profile_id, const std::optional<std::string>& org_id,
                           const std::optional<std::string>& owner_user_id, long long limit) const;
  const std::filesystem::path& path() const { return log_.path(); }

 private:
  RecordLog log_;
};

// The enrolment settings, read afresh from the host's configuration per call.
struct EnrollmentSettings {
  bool require_consent = true;
  std::string engine = "xtts_local";
  long long min_sample_bytes = 0;
  long long min_samples = 1;
};

// File extension for a content type: "audio/wav; x=y" -> "wav"; "webm" otherwise.
std::string extension_for(std::string_view content_type);

class SpeakerEnrollment {
 public:
  SpeakerEnrollment(std::filesystem::path audio_root, std::shared_ptr<VoiceprintStore> store);
  const std::shared_ptr<VoiceprintStore>& store() const { return store_; }
  const std::filesystem::path& audio_root() const { return root_; }

  Record create_profile(const std::string& owner_user_id, const std::string& org_id,
                        const std::string& display_name, bool consent_ack, const EnrollmentSettings& s);
  std::optional<Record> add_sample(const std::string& profile_id, std::string_view audio,
                                   const std::string& content_type, const std::string& prompt_id,
                                   const EnrollmentSettings& s, const Scope& scope);
  std::optional<Record> get_profile(const std::string& profile_id, const Scope& scope) const;
  // Refuses the fields a caller may not change (VoiceEnrollmentError).
  std::optional<Record> update_profile(const std::string& profile_id, const vt::json::Value& fields,
                                       const Scope& scope);
  bool delete_profile(const std::string& profile_id, const Scope& scope);
  std::filesystem::path sample_path(const vt::json::Value& sample) const;

 private:
  std::filesystem::path root_;
  std::shared_ptr<VoiceprintStore> store_;
};

}  // namespace vt::voice
