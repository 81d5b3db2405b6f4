// Planning for connected queries: the read plan a question becomes, the
// fixed rule planners, the search-cluster plan builders and the textual SQL
// pre-check. Plain C++; the service binding turns plans into QueryPlan records.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vt/json.hpp"

namespace vt::linked {

struct Plan {
  std::string intent;
  std::string planner_source;
  std::string mode;
  std::string tool_name;
  std::optional<std::string> method;
  std::optional<std::string> path;
  // Shared and immutable: the builders' constant parameters and bodies are
  // made once, not copied into every plan. No parameters: null.
  std::shared_ptr<const vt::json::Value> query_params;
  std::shared_ptr<const vt::json::Value> json_body;
  std::optional<std::string> sql;
  std::optional<std::string> esql;
  std::optional<std::string> operation_name;
  std::vector<std::string> notes;
};

// The settings of a saved connection that planning reads.
struct ConnectionFacts {
  std::string system_type;  // the ConnectionSystemType value text, e.g. "sqlite"
  std::optional<std::string> default_schema;
  std::optional<std::string> default_index;
};

struct SearchSubject {
  const char* subject;
  const char* path;
  const char* filter_key;
};
inline constexpr SearchSubject kUnanetSearchSubjects[] = {
    {"project", "/projects/search", "projectCode"},
    {"projects", "/projects/search", "projectCode"},
    {"purchase order", "/purchase-orders/search", "documentNumber"},
    {"purchase orders", "/purchase-orders/search", "documentNumber"},
    {"po", "/purchase-orders/search", "documentNumber"},
    {"pos", "/purchase-orders/search", "documentNumber"},
};
inline constexpr const char* kUnanetSearchSubjectLabels[] = {"projects", "purchase orders"};

Plan fallback_plan(const ConnectionFacts& conn);
std::optional<Plan> heuristic_plan(const ConnectionFacts& conn, std::string_view question);
bool is_safe_sql(std::string_view sql);

// The base tables of one schema; the schema enters only as a quoted literal.
std::string postgres_tables_sql(const std::optional<std::string>& default_schema);

// Search-cluster builders. Those taking a connection raise vt::ValueError on
// an index pattern the cluster would not accept.
Plan elastic_indices_plan();
Plan elastic_cluster_health_plan();
Plan elastic_event_categories_rest_plan(const ConnectionFacts& conn);
Plan elastic_error_services_rest_plan(const ConnectionFacts& conn);
Plan elastic_indices_esql_plan();
Plan elastic_event_categories_esql_plan(const ConnectionFacts& conn);
Plan elastic_error_services_esql_plan(const ConnectionFacts& conn);
std::string index_pattern(const ConnectionFacts& conn);

// Text cut to `limit` code points with "..." added when it was longer.
std::string truncate_text(std::string_view value, std::size_t limit = 1200);

}  // namespace vt::linked
