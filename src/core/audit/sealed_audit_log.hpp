// The append-only, per-tenant audit trail: one file of JSON lines per tenant,
// every row chained to the one before it by hash (see digest_chain.hpp).
//
// Invariants:
// - A tenant's head is the row_hash of the last row stored in its file. It
//   moves only after a row is written and fsynced; a failed append rolls the
//   file back to its previous length and leaves the head where it was.
// - Appends to one tenant are serialised within the process (a mutex per
//   tenant; concurrent appends are written as one batch with one fsync, each
//   caller answered only after the fsync that covers its row) and across
//   processes (flock on the tenant's file, taken for each batch; the file
//   itself stays open between batches). A forked child starts afresh: it
//   neither waits on its parent's batches nor unlocks its parent's file.
//   Under the lock the head is re-read from whatever another writer appended
//   since this store last looked, so concurrent writers never fork the chain.
// - Tenant ids map injectively to file names directly inside the directory:
//   the escaped id, or, when that would pass the file-name limit, a fixed
//   "%%" + SHA-256 name (see file_stem).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/crypto/digest_chain.hpp"
#include "vt/json.hpp"

namespace vt::audit {

inline constexpr std::string_view kLoggerName = "core.audit.sealed_audit_log";
inline constexpr std::string_view kWriteFailedMessage = "Failed to write audit event for tenant=%s";

// Current UTC time as datetime.isoformat() writes it ("...T18:19:32.123456+00:00").
std::string now_iso();

// One governance event, destined for its tenant's chain.
struct AuditEvent {
  std::string tenant;
  std::string scope;
  std::string actor;
  std::string action;
  std::string decision;
  std::string resource;
  json::Value detail = json::Value::object();
  std::string ts = now_iso();

  // The eight fields as a map, in field order.
  json::Value as_dict() const;
};

// File stem of a tenant: every byte outside [A-Za-z0-9._-] becomes "%XX"
// (upper-case hex); the empty id is "%", which no other id produces.
std::string encode_tenant(std::string_view tenant);
// The tenant whose stem this is; nullopt for a stem encode_tenant never makes.
std::optional<std::string> decode_tenant(std::string_view stem);
// The stem a tenant's chain file is named by: encode_tenant's when the file
// name fits the file-system limit, else "%%" and the SHA-256 of the id in
// lower-case hex, which encode_tenant never makes (its "%" is always
// followed by two upper-case hex digits).
std::string file_stem(std::string_view tenant);
// Whether `stem` is one of file_stem's digest names.
bool is_digest_stem(std::string_view stem);

// The rows of a chain file's text: lines split as Python's universal
// newlines, stripped, blank and unparsable lines skipped. Text that is not
// UTF-8 raises vt::ValueError.
std::vector<json::Value> parse_rows(std::string_view text, std::string_view source);

struct ChainLinks {
  std::string prev_hash;
  std::string row_hash;
};

struct TenantStatus {
  std::string tenant;
  bool ok = false;
  Commitment commitment;
};

class SealedAuditLog {
 public:
  // Makes the directory and its missing parents; vt::OSError (or a subclass)
  // when that fails. Reads nothing.
  explicit SealedAuditLog(std::filesystem::path base_dir, Key chain_key = std::nullopt);
  ~SealedAuditLog();
  SealedAuditLog(const SealedAuditLog&) = delete;
  SealedAuditLog& operator=(const SealedAuditLog&) = delete;

  const std::filesystem::path& base_dir() const { return base_; }
  const Key& chain_key() const { return key_; }

  std::filesystem::path path_for(std::string_view tenant) const;

  // Chains `payload` onto the tenant's chain and stores it durably. Throws on
  // any failure, with the file and the head as they were before the call.
  ChainLinks append(std::string_view tenant, const json::Value& payload);

  // As append, but never throws: a failure is logged at ERROR
  // ("Failed to write audit event for tenant=%s", with the error) and gives nullopt.
  std::optional<ChainLinks> try_append(std::string_view tenant, const json::Value& payload) noexcept;

  // The chained row (the event's map, then prev_hash and row_hash), or the
  // event's map alone when the append failed. Never throws.
  json::Value record(const AuditEvent& event) noexcept;

  // A copy of the tenant's chain head, read from its file on first use.
  DigestChain chain_for(std::string_view tenant);

  // Rows in file order; with a scope only those whose "scope" equals it (a
  // row that is not a map is then a vt::TypeError).
  std::vector<json::Value> events(std::string_view tenant,
                                  const std::optional<std::string>& scope = std::nullopt) const;
  bool verify(std::string_view tenant) const;
  Commitment head_commitment(std::string_view tenant) const;
  bool verify_with_commitment(std::string_view tenant, long long anchored_length,
                              std::string_view anchored_commitment) const;
  // Every chain file of the directory, by tenant id in code-point order. A
  // digest-named file is reported under the tenant its rows name; one whose
  // rows name no tenant of that digest under its file stem.
  std::vector<TenantStatus> verify_status() const;

  // Logs the write failure for `tenant` with the exception being handled.
  // Call it from a catch block, holding no lock.
  static void log_write_failure(std::string_view tenant) noexcept;

 private:
  struct Tenant;
  struct Pending;
  struct Tenants;
  Tenants& tenants();
  Tenant& tenant_state(std::string_view tenant);
  void lead_batch(Tenant& t, std::string_view tenant);
  std::uint32_t write_batch(Tenant& t, std::string_view tenant, std::vector<Pending*>& batch);

  std::filesystem::path base_;
  Key key_;
  // This process's tenants. A forked child starts on new ones: what it
  // inherits may be locked, led or waited on by threads it does not have.
  std::atomic<Tenants*> tenants_;
};

}  // namespace vt::audit
