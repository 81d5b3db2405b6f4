// Bitemporal versions of logical records: every version carries event time
// (valid_from, valid_to: when the fact was true) and record time
// (recorded_at, superseded_at: when the system believed it). History is
// append-only; a store may change a stored version only by closing it
// (mark_superseded).
//
// The value type V of identities and contents is a parameter, so hosts keep
// their own values (the Python binding uses Python objects, compared with
// Python's ==). ValueTraits<V> says how values compare and what null is.
//
// A logical record is (kind, scope_key, identity key); the identity key is the
// identity mapping's entries sorted by key (freeze_identity), null-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vt/digest.hpp"
#include "vt/json.hpp"
#include "vt/log.hpp"

namespace vt::memory::bitemporal {

// A UTC instant, microsecond precision (as Python's datetime).
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// The module's only clock.
Instant utcnow();

// Specialise per value type: static bool equal(const V&, const V&) and
// static bool is_null(const V&). equal may throw (a host's == may fail).
template <class V>
struct ValueTraits;

template <>
struct ValueTraits<vt::json::Value> {
  static bool equal(const vt::json::Value& a, const vt::json::Value& b) { return a == b; }
  static bool is_null(const vt::json::Value& v) { return v.is_null(); }
};

// Ordered (key, value) entries: a frozen identity, or a content mapping in
// its iteration order.
template <class V>
using Entries = std::vector<std::pair<std::string, V>>;

// The identity key: the entries sorted ascending by key (code-point order,
// which is UTF-8 byte order). Keys of one mapping are distinct.
template <class V>
Entries<V> freeze_identity(Entries<V> identity) {
  std::stable_sort(identity.begin(), identity.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return identity;
}

// Pairwise equality of two identity keys; a null equals a null.
template <class V>
bool same_identity(const Entries<V>& a, const Entries<V>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first) return false;
    const bool na = ValueTraits<V>::is_null(a[i].second), nb = ValueTraits<V>::is_null(b[i].second);
    if (na || nb) {
      if (na != nb) return false;
      continue;
    }
    if (!ValueTraits<V>::equal(a[i].second, b[i].second)) return false;
  }
  return true;
}

// One immutable version of a logical record.
template <class V>
struct VersionRecord {
  std::string version_id;
  std::string kind;
  std::string scope_key;
  Entries<V> identity;  // the identity key (sorted)
  Entries<V> content;
  Instant valid_from{};
  std::optional<Instant> valid_to;  // exclusive; open while empty
  Instant recorded_at{};
  std::optional<Instant> superseded_at;  // exclusive; current while empty
};

template <class V>
using RecordPtr = std::shared_ptr<const VersionRecord<V>>;

// The storage a host implements. No state, no behaviour of its own.
template <class V>
class BitemporalStore {
 public:
  virtual ~BitemporalStore() = default;
  // The version of the logical record whose superseded_at is empty, or null.
  virtual RecordPtr<V> get_current(const std::string& kind, const std::string& scope_key,
                                   const Entries<V>& identity) = 0;
  virtual void append(RecordPtr<V> record) = 0;
  // Closes record time, and event time where it is still open. Bound to
  // scope_key: another partition's version is never touched.
  virtual void mark_superseded(const std::string& version_id, const std::string& scope_key, Instant superseded_at,
                               Instant valid_to) = 0;
  // Every version of the logical record, current and closed.
  virtual std::vector<RecordPtr<V>> get_versions(const std::string& kind, const std::string& scope_key,
                                                 const Entries<V>& identity) = 0;
};

// The reference store: one list in append order. Not synchronised.
template <class V>
class InMemoryBitemporalStore : public BitemporalStore<V> {
 public:
  RecordPtr<V> get_current(const std::string& kind, const std::string& scope_key,
                           const Entries<V>& identity) override {
    // A snapshot: comparing values may run host code that writes to this store.
    const std::vector<RecordPtr<V>> rows = rows_;
    for (const auto& row : rows)
      if (!row->superseded_at && matches(*row, kind, scope_key, identity)) return row;
    return nullptr;
  }

  void append(RecordPtr<V> record) override { rows_.push_back(std::move(record)); }

  void mark_superseded(const std::string& version_id, const std::string& scope_key, Instant superseded_at,
                       Instant valid_to) override {
    for (auto& row : rows_) {
      if (row->version_id != version_id || row->scope_key != scope_key) continue;
      auto closed = std::make_shared<VersionRecord<V>>(*row);
      closed->superseded_at = superseded_at;
      if (!closed->valid_to) closed->valid_to = valid_to;
      row = std::move(closed);
      return;
    }
  }

  std::vector<RecordPtr<V>> get_versions(const std::string& kind, const std::string& scope_key,
                                         const Entries<V>& identity) override {
    const std::vector<RecordPtr<V>> rows = rows_;  // a snapshot, as in get_current
    std::vector<RecordPtr<V>> out;
    for (const auto& row : rows)
      if (matches(*row, kind, scope_key, identity)) out.push_back(row);
    return out;
  }

  const std::vector<RecordPtr<V>>& rows() const { return rows_; }

 private:
  static bool matches(const VersionRecord<V>& row, const std::string& kind, const std::string& scope_key,
                      const Entries<V>& identity) {
    return row.kind == kind && row.scope_key == scope_key && same_identity(row.identity, identity);
  }

  std::vector<RecordPtr<V>> rows_;
};

// The as-of question over any store's rows. Windows are half-open. With no
// instant: the version whose valid_to and superseded_at are both empty.
// Among matches the latest recorded_at wins; ties go to the earliest in input.
template <class V>
RecordPtr<V> select_version(const std::vector<RecordPtr<V>>& versions, std::optional<Instant> valid_at,
                            std::optional<Instant> recorded_at) {
  RecordPtr<V> best;
  for (const auto& v : versions) {
    bool match;
    if (!valid_at && !recorded_at) {
      match = !v->valid_to && !v->superseded_at;
    } else {
      match = true;
      if (valid_at) match = v->valid_from <= *valid_at && (!v->valid_to || *valid_at < *v->valid_to);
      if (match && recorded_at)
        match = v->recorded_at <= *recorded_at && (!v->superseded_at || *recorded_at < *v->superseded_at);
    }
    if (match && (!best || v->recorded_at > best->recorded_at)) best = v;
  }
  return best;
}

struct VersionWrite {
  std::string version_id;
  bool created = false;
};

inline const vt::log::Logger& bitemporal_log() {
  static const vt::log::Logger log("core.memory.bitemporal");
  return log;
}

// Version-on-write over a store the host owns. Unchanged content reuses the
// current version; changed content closes it and appends a successor; retire
// closes it with none.
//
// Close-then-append is two store calls. Should the append fail, the closed
// version is put back as a fresh current version (same content and event
// window, recorded at the write's instant), so the logical record is never
// left without a current version by a failed write; the append's error is
// then raised unchanged.
template <class V>
class BitemporalVersioner {
 public:
  explicit BitemporalVersioner(BitemporalStore<V>& store) : store_(store) {}

  // `identity` is the plain mapping's entries, in any order.
  VersionWrite write_version(const std::string& kind, const std::string& scope_key, const Entries<V>& identity,
                             const Entries<V>& content, std::optional<Instant> valid_from = std::nullopt,
                             std::optional<Instant> now = std::nullopt) {
    const Instant at = now ? *now : utcnow();
    const Instant event_start = valid_from ? *valid_from : at;
    Entries<V> key = freeze_identity(identity);
    RecordPtr<V> current = store_.get_current(kind, scope_key, key);
    if (current && unchanged(current->content, content)) {
      bitemporal_log().debug("Unchanged %s in scope %s; reusing version", kind, scope_key);
      return {current->version_id, false};
    }
    if (current) {
      bitemporal_log().info("Superseding %s version in scope %s", kind, scope_key);
      store_.mark_superseded(current->version_id, scope_key, at, event_start);
    }
    auto record = std::make_shared<VersionRecord<V>>();
    record->version_id = vt::digest::uuid4();
    record->kind = kind;
    record->scope_key = scope_key;
    record->identity = std::move(key);
    record->content = content;
    record->valid_from = event_start;
    record->recorded_at = at;
    const std::string id = record->version_id;
    if (!current) {
      store_.append(std::move(record));
      return {id, true};
    }
    try {
      store_.append(std::move(record));
    } catch (...) {
      restore(*current, at);
      throw;
    }
    return {id, true};
  }

  RecordPtr<V> current(const std::string& kind, const std::string& scope_key, const Entries<V>& identity) {
    return store_.get_current(kind, scope_key, freeze_identity(identity));
  }

  RecordPtr<V> as_of(const std::string& kind, const std::string& scope_key, const Entries<V>& identity,
                     std::optional<Instant> valid_at = std::nullopt,
                     std::optional<Instant> recorded_at = std::nullopt) {
    return select_version(store_.get_versions(kind, scope_key, freeze_identity(identity)), valid_at, recorded_at);
  }

  bool retire(const std::string& kind, const std::string& scope_key, const Entries<V>& identity,
              std::optional<Instant> now = std::nullopt) {
    const Instant at = now ? *now : utcnow();
    RecordPtr<V> current = store_.get_current(kind, scope_key, freeze_identity(identity));
    if (!current) return false;
    bitemporal_log().info("Retiring %s version in scope %s", kind, scope_key);
    store_.mark_superseded(current->version_id, scope_key, at, at);
    return true;
  }

 private:
  // Unchanged when every new entry equals the current value under its key
  // (a missing key holds null). Keys only the current content has are not
  // compared, so an empty new content is always unchanged.
  static bool unchanged(const Entries<V>& current, const Entries<V>& next) {
    for (const auto& [k, v] : next) {
      const V* held = nullptr;
      for (const auto& entry : current)
        if (entry.first == k) {
          held = &entry.second;
          break;
        }
      if (!held) {
        if (!ValueTraits<V>::is_null(v)) return false;
        continue;
      }
      if (!ValueTraits<V>::equal(*held, v)) return false;
    }
    return true;
  }

  // Best effort: a store that refuses this append too leaves the record
  // without a current version, and the first error is the one raised.
  void restore(const VersionRecord<V>& closed, Instant at) noexcept {
    try {
      bitemporal_log().warning("Append failed for %s in scope %s; restoring the current version", closed.kind,
                               closed.scope_key);
      auto again = std::make_shared<VersionRecord<V>>(closed);
      again->version_id = vt::digest::uuid4();
      again->recorded_at = at;
      again->superseded_at.reset();
      store_.append(std::move(again));
    } catch (...) {
    }
  }

  BitemporalStore<V>& store_;
};

}  // namespace vt::memory::bitemporal
