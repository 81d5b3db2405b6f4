// Planning for connected queries: the read plan a question becomes, the
// fixed rule planners, the search-cluster plan builders and the textual SQL
// pre-check. Plain C++; the service binding turns plans into QueryPlan records.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vt/json.hpp"

namespace vt::linked {

// A text of a plan: a constant of the program, referred to without a copy,
// or its own string (texts made from a question, a reply or a connection).
class PlanText {
 public:
  PlanText() = default;
  PlanText(std::string s) : own_(std::move(s)) {}
  PlanText(const char* s) : own_(s) {}
  // `s` must outlive every plan (a literal or a static constant).
  static PlanText constant(std::string_view s) {
    PlanText t;
    t.lit_ = s.data();
    t.lit_size_ = s.size();
    return t;
  }
  std::string_view view() const { return lit_ ? std::string_view(lit_, lit_size_) : std::string_view(own_); }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  bool empty() const { return view().empty(); }
  friend bool operator==(const PlanText& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const PlanText& t) { return os << t.view(); }

 private:
  std::string own_;
  const char* lit_ = nullptr;
  std::size_t lit_size_ = 0;
};

struct Plan {
  PlanText intent;
  PlanText planner_source;
  PlanText mode;
  PlanText tool_name;
  std::optional<PlanText> method;
  std::optional<PlanText> path;
  // Shared and immutable: the builders' constant parameters and bodies are
  // made once, not copied into every plan. No parameters: null.
  std::shared_ptr<const vt::json::Value> query_params;
  std::shared_ptr<const vt::json::Value> json_body;
  std::optional<PlanText> sql;
  std::optional<PlanText> esql;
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

// The ERP rules by their regular expressions: what heuristic_plan uses for
// text beyond ASCII, and the reference its ASCII scanner is checked against.
std::optional<Plan> unanet_plan_by_regex(std::string_view question);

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
