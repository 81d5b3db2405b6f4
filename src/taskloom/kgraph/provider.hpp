// The framework's knowledge graph: the provider interface every back end
// implements, and the fact maps it hands out.
//
// A fact is (subject, predicate, object) with a metadata map. Its tenant tag
// is metadata["org_id"]; a fact without one (or with an empty one) is global
// and every tenant reads it. Reads take the requesting tenant and never hand
// out another tenant's facts. A fact map is
//   {"id", "subject", "predicate", "object", "score", "metadata"}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vt/errors.hpp"
#include "vt/json.hpp"

namespace vt::taskloom::kgraph {

using Tenant = std::optional<std::string>;

struct Health {
  std::string status;  // "healthy" or "unhealthy"
  vt::json::Value detail = vt::json::Value::object();
};

class VT_API KGraphProvider {
 public:
  virtual ~KGraphProvider();

  virtual std::string backend_name() const = 0;

  // Stores the fact and returns its id. The same triple of the same tenant
  // is one fact: writing it again updates its metadata and keeps its id.
  // metadata["supersedes_fact_ids"] retires those facts of the same tenant.
  virtual std::string upsert_fact(const std::string& subject, const std::string& predicate,
                                  const std::string& object, const vt::json::Value& metadata) = 0;

  // The k facts closest to the query among the tenant's and the global ones
  // (only global ones for no tenant), best first: a JSON array of fact maps.
  // A user id narrows to that user's facts; facts without a user belong to
  // the system user (store::kSystemUserId).
  virtual vt::json::Value search(const std::string& query, const Tenant& org_id, const Tenant& user_id, int k) = 0;

  // The tenant's current facts whose metadata holds every filter entry (by
  // text form), with the global ones when include_global.
  virtual vt::json::Value fetch_by_metadata(const Tenant& org_id, const vt::json::Value& filters,
                                            bool include_global) = 0;

  // Triples {"subject", "predicate", "object"} reachable from the entity in
  // at most `depth` steps, over the global facts and the tenant's own.
  virtual vt::json::Value get_neighbours(const std::string& entity, int depth, const Tenant& org_id) = 0;

  // Deletes the tenant's facts of one graph slice (metadata
  // "graph_slice_id"); returns how many.
  virtual std::int64_t delete_context(const Tenant& org_id, const std::string& graph_slice_id) = 0;

  // Drops facts that were superseded more than `days` days ago.
  virtual vt::json::Value purge_expired(int days) = 0;

  virtual Health health_check() = 0;
  virtual void close() = 0;

  // The current facts whose tenant tag is exactly `tenant` ("" = global) and
  // whose subject equals `subject` (case and spacing aside). The default
  // reads fetch_by_metadata and filters.
  virtual vt::json::Value facts_about(const std::string& subject, const std::string& tenant);

  // The Python object this provider stands for, when it wraps one.
  virtual void* host_handle() const { return nullptr; }
};

// Subject comparison key: casefolded, white space runs made one space.
std::string subject_key(const std::string& subject);

}  // namespace vt::taskloom::kgraph
