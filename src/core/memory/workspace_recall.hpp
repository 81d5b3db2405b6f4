// Project memory: the project as a first-class memory scope. The service
// owns authorisation, tenant and project isolation, scope stamping,
// retention and migration; a store only persists records and quarantined
// legacy records, under the trusted tenant the service hands it.
//
// Invariants:
// - Every operation passes the caller's trusted Authorization before the
//   store is touched, and the store only ever sees that authorization's
//   org_id (never a tenant the client named).
// - Cross-project reach exists only through discover, behind its own grant.
// - Records under legal hold are never compacted, expired or deleted.
// - Counters count; no id or content ever reaches a log line or a counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vt/errors.hpp"
#include "vt/json.hpp"

namespace vt::memory {

inline constexpr std::string_view kWorkspaceRecallLogger = "core.memory.workspace_recall";

using OptText = std::optional<std::string>;

// A point in time as a Python datetime holds it: aware (an offset from UTC,
// `micros` counted in UTC) or naive (`micros` counted on the wall clock).
struct Timestamp {
  std::int64_t micros = 0;                  // since 1970-01-01T00:00:00
  std::optional<std::int64_t> offset_us{};  // nullopt: naive

  static Timestamp now_utc();
  bool aware() const { return offset_us.has_value(); }
  bool operator==(const Timestamp& other) const;  // naive never equals aware
};
// a < b as datetimes compare: vt::TypeError when one is naive and one aware.
bool earlier(const Timestamp& a, const Timestamp& b);

// The trusted authorisation context of one caller, built by the host.
struct Authorization {
  std::string org_id;
  std::set<std::string> granted_project_ids;
  bool discovery_grant = false;
  bool global_admin = false;

  // Another org only for a global administrator; then an absent project is
  // the org-wide scope; an administrator reaches every project; else only
  // granted ones. discovery_grant plays no part.
  bool may_access(std::string_view org_id, const OptText& project_id) const;
  bool operator==(const Authorization&) const = default;
};

// One stored project memory. Mutable: the service replaces its metadata.
struct WorkspaceRecallRecord {
  std::string record_id;
  std::string org_id;
  OptText project_id;  // absent: an org-level record
  std::string content;
  json::Value metadata = json::Value::object();
  Timestamp created_at = Timestamp::now_utc();
  std::optional<Timestamp> retain_until{};
  bool legal_hold = false;
};
using RecordPtr = std::shared_ptr<WorkspaceRecallRecord>;

// Content-free counters. Atomic, so a service and a guard may share one
// between threads.
struct MemoryMetrics {
  std::atomic<std::int64_t> migrated{0};
  std::atomic<std::int64_t> quarantined{0};
  std::atomic<std::int64_t> denied{0};
  std::atomic<std::int64_t> compacted{0};
  std::atomic<std::int64_t> expired{0};
  std::atomic<std::int64_t> deleted{0};
};

// The refusal of project memory.
class VT_API MemoryAuthorizationError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// A refused access, reported to the host's audit hook after it was counted.
struct AccessDenial {
  std::string caller_org;  // the trusted authorization's tenant
  std::string operation;   // "write", "search", "discover", "authorize_scope", ...
  std::string org_id;      // the tenant asked for
  OptText project_id;      // the project asked for
  std::string reason;
};
using DenialHook = std::function<void(const AccessDenial&)>;

// The narrow backing-store contract. Every call names the trusted tenant and
// the project first; an absent project is the org level (list_all: every
// project of the org).
class VT_API WorkspaceRecallStore {
 public:
  virtual ~WorkspaceRecallStore();
  virtual RecordPtr get(const std::string& org_id, const OptText& project_id, const std::string& record_id) = 0;
  // Inserts or replaces. Refuses a record whose org or project differs from
  // the pair given (vt::ValueError) and an id held by another project of the
  // org (MemoryAuthorizationError).
  virtual void put(const std::string& org_id, const OptText& project_id, RecordPtr record) = 0;
  // True when a record was stored under the triple and is gone now.
  virtual bool remove(const std::string& org_id, const OptText& project_id, const std::string& record_id) = 0;
  // A snapshot in first-stored order; later puts and removes leave it alone.
  virtual std::vector<RecordPtr> list_all(const std::string& org_id, const OptText& project_id) = 0;
  virtual void add_quarantine(const std::string& org_id, const OptText& project_id, const json::Value& raw) = 0;
  virtual std::int64_t quarantine_count(const std::string& org_id, const OptText& project_id) = 0;
};

inline constexpr std::string_view kScopeMismatchMessage = "record scope does not match the trusted store scope";
// "record R1 already belongs to another project".
std::string id_conflict_message(std::string_view record_id);

// Process memory; the reference model of the contract. Hands out the very
// records it was given. Thread-safe.
class VT_API InMemoryWorkspaceRecallStore final : public WorkspaceRecallStore {
 public:
  RecordPtr get(const std::string& org_id, const OptText& project_id, const std::string& record_id) override;
  void put(const std::string& org_id, const OptText& project_id, RecordPtr record) override;
  bool remove(const std::string& org_id, const OptText& project_id, const std::string& record_id) override;
  std::vector<RecordPtr> list_all(const std::string& org_id, const OptText& project_id) override;
  void add_quarantine(const std::string& org_id, const OptText& project_id, const json::Value& raw) override;
  std::int64_t quarantine_count(const std::string& org_id, const OptText& project_id) override;

 private:
  using Key = std::tuple<std::string, OptText, std::string>;  // org, project, record id
  struct Slot {
    Key key;
    RecordPtr record;  // null once removed
  };
  struct Filed {
    std::string org_id;
    OptText project_id;
    json::Value raw;
  };
  void drop_removed_slots();

  std::mutex mu_;
  std::vector<Slot> slots_;                  // first-stored order, with removed slots
  std::size_t removed_ = 0;
  std::map<Key, std::size_t> index_;         // key -> slot
  std::map<std::pair<std::string, std::string>, OptText> owners_;  // (org, record id) -> project
  std::vector<Filed> quarantine_;
};

struct DeleteResult {
  OptText project_id;
  std::int64_t deleted = 0;
};

struct MigrationTotals {
  std::int64_t migrated = 0;
  std::int64_t quarantined = 0;
};

class VT_API WorkspaceRecallService {
 public:
  explicit WorkspaceRecallService(std::shared_ptr<WorkspaceRecallStore> store, DenialHook on_denied = {});

  const std::shared_ptr<WorkspaceRecallStore>& store() const { return store_; }
  const std::shared_ptr<MemoryMetrics>& metrics() const { return metrics_; }
  void set_metrics(std::shared_ptr<MemoryMetrics> metrics) { metrics_ = std::move(metrics); }

  // denied + 1, WARNING "workspace-recall access denied: org=%s project=%s",
  // the hook, then MemoryAuthorizationError("not authorized for org=.. project=..").
  void authorize(const Authorization& auth, const std::string& org_id, const OptText& project_id,
                 std::string_view operation = "authorize");

  // Stamps "project_id" into the record's metadata and stores it.
  RecordPtr write(const Authorization& auth, const RecordPtr& record);
  RecordPtr retrieve(const Authorization& auth, const OptText& project_id, const std::string& record_id);
  // Unicode-lower-case substring match over the project's records, in order.
  std::vector<RecordPtr> search(const Authorization& auth, const OptText& project_id, std::string_view query);
  // Every project of the caller's tenant; needs discovery_grant or global_admin.
  std::vector<RecordPtr> discover(const Authorization& auth, std::string_view query);
  std::int64_t quarantined_count(const Authorization& auth, const OptText& project_id);

  // The lifecycle calls below remove each record under its own project (all
  // of the org's projects when project_id is absent) and count only the
  // removals the store reports.

  // Removes later records with the exact content of an earlier one; never a held one.
  std::int64_t compact(const Authorization& auth, const OptText& project_id);
  // Removes records whose retain_until is strictly before `now` (default:
  // the current UTC time); never a held one.
  std::int64_t expire(const Authorization& auth, const OptText& project_id, std::optional<Timestamp> now);
  // All or nothing: any legal hold refuses the whole deletion.
  DeleteResult delete_project(const Authorization& auth, const OptText& project_id);
  // Moves attributable legacy maps into the project, quarantines the rest;
  // returns the service's running totals.
  MigrationTotals migrate_legacy(const Authorization& auth, const OptText& project_id,
                                 const std::vector<json::Value>& legacy_records);

 private:
  [[noreturn]] void refuse(const Authorization& auth, const std::string& org_id, const OptText& project_id,
                           std::string_view operation, std::string reason);
  // The store's listing, every row re-checked: a row of another tenant (a
  // host store's fault) is refused as an unauthorised access.
  std::vector<RecordPtr> checked_listing(const Authorization& auth, const OptText& project_id,
                                         std::string_view operation);
  // Removes the listed record under the project it was listed in.
  bool remove_listed(const Authorization& auth, const OptText& project_id, const WorkspaceRecallRecord& rec);

  std::shared_ptr<WorkspaceRecallStore> store_;
  std::shared_ptr<MemoryMetrics> metrics_;
  DenialHook on_denied_;
};

// Python's str.lower() (full Unicode mapping), with an ASCII fast path.
std::string lower_text(std::string_view text);
// Python's str() of a JSON scalar; truthiness of a JSON value.
std::string text_form(const json::Value& v);
bool truthy(const json::Value& v);

}  // namespace vt::memory
