// The connection service: saved connections in one JSON registry file,
// their credentials in a credential store (a local owner-only JSON file or
// AWS Secrets Manager), question recipes, the connection audit log and the
// query history (JSON lines). Records are the validated values of the
// schemas in connection_models.hpp.
//
// Nothing is cached: every call reads its file afresh. Whole-file writes go
// through a temporary file and an atomic rename, and a file that could not
// be parsed is kept beside it as a backup before it is first replaced.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/integrations/connection_models.hpp"
#include "vt/json.hpp"

namespace vt::connections {

using Json = vt::json::Value;
using OptText = std::optional<std::string>;

// A credential store: one payload per connection, addressed by a reference
// whose prefix names the store ("local:", "aws:").
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::string put_secret(const std::string& connection_id, const Json& payload) = 0;
  virtual Json get_secret(const OptText& credential_ref) = 0;
  virtual void delete_secret(const OptText& credential_ref) = 0;
};

// All payloads in one JSON object file, mode 0600 from its creation.
class LocalSecretStore : public SecretStore {
 public:
  explicit LocalSecretStore(std::string path) : path_(std::move(path)) {}
  std::string put_secret(const std::string& connection_id, const Json& payload) override;
  Json get_secret(const OptText& credential_ref) override;
  void delete_secret(const OptText& credential_ref) override;

  const std::string& path() const { return path_; }
  Json load() const;
  void write(const Json& payload) const;

 private:
  std::string path_;
};

struct ServiceConfig {
  std::string registry_path;
  std::string audit_log_path;
  std::string recipe_registry_path;
  std::string query_history_path;
  std::string secret_backend;  // as configured; normalised by the service
};

// Reads a whole JSON file the way the service's files are read: nullopt when
// missing; a warning (`what` names the file's role) and `invalid` set when
// the text is not JSON; vt::ValueError when the bytes are not UTF-8.
std::optional<Json> read_json_file(const std::string& path, const char* what, bool* invalid = nullptr);
// Replaces `path` with `text` (0600), keeping an unparsable old content as a
// backup first. `what` names the file's role in the log line.
void write_json_file(const std::string& path, const std::string& text, const char* what);

// The text of the registry, recipe and local-store files: sorted keys,
// indent 2, ASCII only, no trailing line feed.
std::string dump_file(const Json& v);
// One line of the audit and history logs: sorted keys, ", " and ": ".
std::string dump_line(const Json& v);

OptText normalized_resource_path(const OptText& resource_path);
OptText normalize_user_id(const OptText& user_id);
// Shared publishers as the management rules compare them.
std::vector<std::string> normalize_publishers(const std::vector<std::string>& ids);

// The tail rule of the two logs: the last `limit` items (Python slicing:
// 0 keeps all, -n drops the n oldest), newest first.
Json tail_newest_first(std::vector<Json> items, long long limit);

// A PostgreSQL DSN (URI or keyword form) with its password taken out:
// {dsn without password, password or nullopt}.
std::pair<std::string, OptText> split_dsn_password(const std::string& dsn);
// The DSN as shown: its password replaced by "****".
std::string mask_dsn_password(const std::string& dsn);

// An exclusive flock(2) on `path` (created 0600), held for the object's
// life: serialises draft tests that share one credential store across
// processes.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// Serialises one read-modify-write of the JSON file at `path`: a mutex per
// path among this process's threads, then an flock on `<path>.lock` among
// processes. Taken without the GIL; never held while Python runs.
class StoreLock {
 public:
  explicit StoreLock(const std::string& path);
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  std::unique_lock<std::mutex> held_;
  FileLock file_;
};

class LinkRegistry {
 public:
  LinkRegistry(ServiceConfig config, std::shared_ptr<SecretStore> secrets);

  const ServiceConfig& config() const { return config_; }
  const std::string& secret_backend() const { return backend_; }
  SecretStore& secrets() { return *secrets_; }

  // Registry.
  void ensure_parent() const;
  Json load_registry() const;                 // array of connections
  void write_registry(const Json& records) const;
  std::optional<Json> get_connection(const std::string& connection_id) const;

  // Access rules.
  static bool can_access(const Json& record, const OptText& org_id, const OptText& owner_user_id);
  static bool can_manage_connection(const Json& c, const OptText& org_id, const OptText& owner_user_id,
                                    const std::vector<std::string>& publishers);
  static bool can_manage_recipe(const Json& r, const OptText& org_id, const OptText& owner_user_id,
                                const std::vector<std::string>& publishers);
  static bool is_shared_publisher(const OptText& user_id, const std::vector<std::string>& publishers);
  Json list_connections(const OptText& org_id, const OptText& owner_user_id) const;

  // Saving and credentials.
  static Json validate_plain_metadata_map(const Json& mapping, const std::string& field_name);
  static Json credential_payload_from_draft(const Json& draft);
  Json save_connection(const Json& draft, const OptText& connection_id);
  std::optional<Json> replace_connection_credentials(const std::string& connection_id, const std::string& auth_type,
                                                     const Json& material);
  std::optional<Json> clear_connection_credentials(const std::string& connection_id);
  // `may_manage` answers whether the clone's new owner may manage the source;
  // copying credentials needs that right (vt::PermissionError otherwise).
  std::optional<Json> clone_connection(const std::string& connection_id, const OptText& new_owner_user_id,
                                       const OptText& new_org_id, const OptText& new_name, bool include_credentials,
                                       const std::function<bool(const Json&)>& may_manage);
  bool delete_connection(const std::string& connection_id);
  Json resolve_credentials(const Json& connection);
  Json auth_kwargs(const Json& connection);
  static std::string postgres_dsn(const Json& connection);

  // Audit log.
  void audit(const std::string& action, const std::string& connection_id, const OptText& org_id,
             const OptText& owner_user_id, const std::string& status, const Json& detail) const;
  void append_audit_event(const Json& event) const;
  Json list_audit_events(const OptText& org_id, const OptText& owner_user_id, const OptText& connection_id,
                         long long limit) const;

  // Recipes.
  Json load_recipe_registry() const;
  void write_recipe_registry(const Json& records) const;
  Json save_recipe(const Json& connection, const std::string& title, const std::string& question,
                   const OptText& description, const OptText& owner_user_id, const OptText& org_id,
                   const OptText& sharing_scope);
  Json list_recipes(const OptText& connection_id, const OptText& org_id, const OptText& owner_user_id) const;
  std::optional<Json> update_recipe_sharing_scope(const std::string& recipe_id, const OptText& sharing_scope);
  bool delete_recipe(const std::string& recipe_id);

  // Query history.
  void append_query_history_entry(const Json& entry) const;
  Json list_query_history(const OptText& connection_id, const OptText& org_id, const OptText& owner_user_id,
                          long long limit) const;

  // Verdicts and views.
  std::optional<Json> update_result(const std::string& connection_id, bool ok, const std::string& message,
                                    bool verify);
  static Json health_summary(const Json& connection);
  std::optional<Json> escalation_context(const std::string& connection_id) const;
  // Counts and per-connection rows over what the caller may see.
  Json usage_summary(const OptText& org_id, const OptText& owner_user_id) const;

 private:
  ServiceConfig config_;
  std::string backend_;
  std::shared_ptr<SecretStore> secrets_;
};

}  // namespace vt::connections
