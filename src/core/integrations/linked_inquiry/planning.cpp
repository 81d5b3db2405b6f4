#include "core/integrations/linked_inquiry/planning.hpp"

#include "vt/errors.hpp"
#include "vt/pytext.hpp"
#include "vt/re.hpp"
#include "vt/utf8.hpp"

namespace vt::linked {

using vt::json::Value;

namespace {

bool has(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

Plan make(std::string intent, std::string source, std::string mode, std::string tool) {
  Plan p;
  p.intent = std::move(intent);
  p.planner_source = std::move(source);
  p.mode = std::move(mode);
  p.tool_name = std::move(tool);
  return p;
}

const char* const kSqliteTablesSql =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name";
const char* const kSqliteSchemaSql = "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name";
const char* const kPostgresSchemasSql =
    "SELECT schema_name FROM information_schema.schemata WHERE schema_name NOT IN ('pg_catalog', "
    "'information_schema') ORDER BY schema_name";

Plan rest_plan(std::string intent, std::string source, std::string tool, std::string method, std::string path) {
  Plan p = make(std::move(intent), std::move(source), "rest", std::move(tool));
  p.method = std::move(method);
  p.path = std::move(path);
  return p;
}

const vt::re::Pattern& search_shorthand() {
  static const vt::re::Pattern p(R"(^search\s+(?P<subject>[a-z][a-z -]*?)\s+(?P<term>\S+)\s*$)", vt::re::IGNORECASE);
  return p;
}
const vt::re::Pattern& explicit_filter() {
  static const vt::re::Pattern p(R"(^(?P<path>\S+)\s+(?P<body>\{.*\})\s*$)", vt::re::DOTALL);
  return p;
}
const vt::re::Pattern& space_run() {
  static const vt::re::Pattern p(R"(\s+)");
  return p;
}

std::optional<Plan> unanet_plan(std::string_view question) {
  const std::string raw = vt::text::strip(question);
  if (auto m = search_shorthand().match(raw)) {
    const std::string subject_typed = vt::text::strip(*m->group("subject"));
    // The subject holds only letters, blanks and hyphens: each run of
    // blanks and hyphens becomes one blank.
    std::string subject;
    for (char c : vt::text::lower(subject_typed)) {
      const bool gap = c == ' ' || c == '-';
      if (gap && !subject.empty() && subject.back() == ' ') continue;
      subject += gap ? ' ' : c;
    }
    for (const auto& s : kUnanetSearchSubjects) {
      if (subject != s.subject) continue;
      Plan p = make("Search Unanet " + subject + " by " + s.filter_key + ".", "heuristic", "unanet_search",
                    "unanet_search");
      p.path = s.path;
      Value body = Value::object();
      body[s.filter_key] = *m->group("term");
      p.json_body = std::make_shared<const Value>(std::move(body));
      return p;
    }
    Plan p = make("Refuse an unsupported Unanet search subject.", "heuristic", "unanet_unsupported_search",
                  "unanet_search");
    p.notes.push_back(subject_typed);
    return p;
  }
  if (auto m = explicit_filter().match(raw)) {
    const std::string filter = *m->group("body");
    Plan p = make("Run the provided Unanet search.", "heuristic", "unanet_search", "unanet_search");
    p.path = *m->group("path");
    try {
      Value parsed = vt::json::loads(filter);
      if (parsed.is_object()) p.json_body = std::make_shared<const Value>(std::move(parsed));
    } catch (const std::exception&) {
      // Not JSON: the executor reports it from the note.
    }
    p.notes.push_back(filter);
    return p;
  }
  if (raw.starts_with("/") || raw.find("://") != std::string::npos) {
    Plan p = make("Read the requested Unanet resource path.", "heuristic", "unanet_get", "unanet_get");
    p.path = raw;
    return p;
  }
  return make("Verify Unanet authentication without reading any data.", "heuristic", "unanet_probe", "unanet_probe");
}

bool forbidden_index_char(char32_t c) {
  switch (c) {
    case U'\\': case U'/': case U'?': case U'"': case U'<': case U'>': case U'|': case U'#':
      return true;
    default:
      return vt::text::is_space(c);
  }
}

}  // namespace

std::string postgres_tables_sql(const std::optional<std::string>& default_schema) {
  std::string schema = default_schema && !default_schema->empty() ? *default_schema : "public";
  std::string quoted;
  for (char c : schema) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return "SELECT table_schema, table_name FROM information_schema.tables WHERE table_schema = '" + quoted +
         "' AND table_type = 'BASE TABLE' ORDER BY table_name";
}

Plan fallback_plan(const ConnectionFacts& conn) {
  const std::string& k = conn.system_type;
  if (k == "sqlite") {
    Plan p = make("List the available SQLite tables.", "fallback", "sqlite_sql", "sqlite_query");
    p.sql = kSqliteTablesSql;
    return p;
  }
  if (k == "postgres") {
    Plan p = make("List the available Postgres tables.", "fallback", "postgres_sql", "postgres_query");
    p.sql = postgres_tables_sql(conn.default_schema);
    return p;
  }
  if (k == "gitlab_api") return rest_plan("Fetch the current GitLab user.", "fallback", "gitlab_read_api", "GET", "/api/v4/user");
  if (k == "elastic_esql") {
    Plan p = make("Run a minimal ESQL query to verify data access.", "fallback", "elastic_esql", "rest_api_tool");
    p.esql = "ROW 1 | LIMIT 1";
    return p;
  }
  return rest_plan("Fetch the root resource of the selected connection.", "fallback", "rest_api_tool", "GET", "/");
}

std::optional<Plan> heuristic_plan(const ConnectionFacts& conn, std::string_view question) {
  const std::string& k = conn.system_type;
  if (k == "powerbi")
    return make("List reachable Power BI workspaces.", "heuristic", "powerbi_workspaces", "powerbi_workspaces");
  if (k == "unanet") return unanet_plan(question);
  const std::string text = vt::text::lower(question);
  if (k == "salesforce") {
    if (text.starts_with("select ")) {
      Plan p = make("Run the provided SOQL query.", "heuristic", "salesforce_soql", "salesforce_soql");
      p.sql = vt::text::strip(question);
      return p;
    }
    return make("Check Salesforce reachability and API versions.", "heuristic", "salesforce_versions",
                "salesforce_versions");
  }
  if (k == "sqlite") {
    if (has(text, "top tables") && has(text, "row"))
      return make("Find the tables with the highest row counts.", "heuristic", "sqlite_table_counts", "sqlite_query");
    if (has(text, "list") && has(text, "table")) {
      Plan p = make("List the available SQLite tables.", "heuristic", "sqlite_sql", "sqlite_query");
      p.sql = kSqliteTablesSql;
      return p;
    }
    if (has(text, "schema")) {
      Plan p = make("Inspect the SQLite schema.", "heuristic", "sqlite_sql", "sqlite_query");
      p.sql = kSqliteSchemaSql;
      return p;
    }
    return std::nullopt;
  }
  if (k == "postgres") {
    if (has(text, "top tables") && has(text, "row"))
      return make("Find the Postgres tables with the highest estimated row counts.", "heuristic",
                  "postgres_table_counts", "postgres_query");
    if (has(text, "schema") && has(text, "list")) {
      Plan p = make("List the available Postgres schemas.", "heuristic", "postgres_sql", "postgres_query");
      p.sql = kPostgresSchemasSql;
      return p;
    }
    if (has(text, "list") && has(text, "table")) {
      Plan p = make("List the available Postgres tables.", "heuristic", "postgres_sql", "postgres_query");
      p.sql = postgres_tables_sql(conn.default_schema);
      return p;
    }
    return std::nullopt;
  }
  const bool categories = (has(text, "event categor") || has(text, "event type")) && (has(text, "top") || has(text, "count"));
  if (k == "elastic_rest" || k == "opensearch") {
    if (has(text, "list") && has(text, "indice")) return elastic_indices_plan();
    if (has(text, "cluster") && has(text, "health")) return elastic_cluster_health_plan();
    if (has(text, "error") && has(text, "service")) return elastic_error_services_rest_plan(conn);
    if (categories) return elastic_event_categories_rest_plan(conn);
    return std::nullopt;
  }
  if (k == "elastic_esql") {
    if (has(text, "list") && has(text, "indice")) return elastic_indices_esql_plan();
    if (has(text, "error") && has(text, "service")) return elastic_error_services_esql_plan(conn);
    if (categories) return elastic_event_categories_esql_plan(conn);
    return std::nullopt;
  }
  if (k == "generic_rest") {
    for (const char* word : {"status", "health", "capabilities", "root"})
      if (has(text, word)) return rest_plan("Fetch the root status of the REST service.", "heuristic", "rest_api_tool", "GET", "/");
    return std::nullopt;
  }
  if (k == "gitlab_api") {
    if (has(text, "who am i") || has(text, "current user") || has(text, "my user"))
      return rest_plan("Fetch the current GitLab user.", "heuristic", "gitlab_read_api", "GET", "/api/v4/user");
    if (has(text, "merge request")) {
      Plan p = rest_plan("List open merge requests visible to the current GitLab user.", "heuristic", "gitlab_read_api",
                         "GET", "/api/v4/merge_requests");
      static const auto params =
          std::make_shared<const Value>(Value{{"state", "opened"}, {"scope", "all"}, {"per_page", 20}});
      p.query_params = params;
      return p;
    }
    if (has(text, "project")) {
      Plan p = rest_plan("List the current GitLab projects.", "heuristic", "gitlab_read_api", "GET", "/api/v4/projects");
      static const auto params =
          std::make_shared<const Value>(Value{{"membership", "true"}, {"simple", "true"}, {"per_page", 20}});
      p.query_params = params;
      return p;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

bool is_safe_sql(std::string_view sql) {
  std::string normalized = vt::text::lower(space_run().sub(" ", vt::text::strip(sql)));
  if (normalized.empty()) return false;
  std::string_view body = normalized;
  while (!body.empty() && body.back() == ';') body.remove_suffix(1);
  if (body.find(';') != std::string_view::npos) return false;
  for (const char* word : {" drop ", " delete ", " insert ", " update ", " alter ", " attach "})
    if (normalized.find(word) != std::string::npos) return false;
  return normalized.starts_with("select ") || normalized.starts_with("pragma ") || normalized.starts_with("with ");
}

std::string index_pattern(const ConnectionFacts& conn) {
  std::string pattern = conn.default_index && !conn.default_index->empty() ? *conn.default_index : "*";
  const std::u32string cps = vt::text::to_u32(pattern);
  bool ok = true;
  std::size_t item_len = 0;
  for (char32_t c : cps) {
    if (c == U',') {
      if (item_len == 0) ok = false;
      item_len = 0;
      continue;
    }
    if (forbidden_index_char(c)) ok = false;
    ++item_len;
  }
  if (item_len == 0) ok = false;
  if (!ok)
    throw vt::ValueError("The index pattern '" + pattern +
                         "' is not a valid list of index names or patterns.");
  return pattern;
}

Plan elastic_indices_plan() {
  Plan p = rest_plan("List Elasticsearch indices.", "heuristic", "rest_api_tool", "GET", "/_cat/indices");
  static const auto params =
      std::make_shared<const Value>(Value{{"format", "json"}, {"h", "health,status,index,docs.count,store.size"}});
  p.query_params = params;
  return p;
}

Plan elastic_cluster_health_plan() {
  return rest_plan("Fetch Elasticsearch cluster health.", "heuristic", "rest_api_tool", "GET", "/_cluster/health");
}

namespace {
Value last_day_range() { return Value{{"range", {{"@timestamp", {{"gte", "now-24h"}}}}}}; }
}  // namespace

// The search bodies never change: built once, shared by every plan.
const std::shared_ptr<const Value>& event_categories_body() {
  static const auto body = std::make_shared<const Value>([] {
    Value b = Value::object();
    b["size"] = 0;
    b["query"] = last_day_range();
    b["aggs"] = Value{{"top_categories", {{"terms", {{"field", "event.category.keyword"}, {"size", 10}}}}}};
    return b;
  }());
  return body;
}

const std::shared_ptr<const Value>& error_services_body() {
  static const auto body = std::make_shared<const Value>([] {
    Value must = Value::object();
    must["query_string"] = Value{{"query", "error OR exception OR failed"},
                                 {"fields", Value::array({"message", "error.message", "event.outcome", "log.level"})}};
    Value boolq = Value::object();
    boolq["filter"] = Value::array({last_day_range()});
    boolq["must"] = Value::array({must});
    Value b = Value::object();
    b["size"] = 0;
    b["query"] = Value{{"bool", boolq}};
    b["aggs"] = Value{{"top_services", {{"terms", {{"field", "service.name.keyword"}, {"size", 10}}}}}};
    return b;
  }());
  return body;
}

Plan elastic_event_categories_rest_plan(const ConnectionFacts& conn) {
  const std::string pattern = index_pattern(conn);
  Plan p = rest_plan("Find the top event categories by count in the last 24 hours.", "heuristic", "rest_api_tool",
                     "POST", "/" + pattern + "/_search");
  p.json_body = event_categories_body();
  return p;
}

Plan elastic_error_services_rest_plan(const ConnectionFacts& conn) {
  const std::string pattern = index_pattern(conn);
  Plan p = rest_plan("Find top services producing errors in the last 24 hours.", "heuristic", "rest_api_tool", "POST",
                     "/" + pattern + "/_search");
  p.json_body = error_services_body();
  return p;
}

Plan elastic_indices_esql_plan() {
  Plan p = make("List Elasticsearch indices with ESQL metadata.", "heuristic", "elastic_esql", "rest_api_tool");
  p.esql = "FROM * METADATA _index | STATS BY _index | RENAME _index AS name | SORT name | LIMIT 50";
  return p;
}

Plan elastic_event_categories_esql_plan(const ConnectionFacts& conn) {
  Plan p = make("Find the top event categories by count in the last 24 hours with ESQL.", "heuristic", "elastic_esql",
                "rest_api_tool");
  p.esql = "FROM " + index_pattern(conn) +
           " | WHERE @timestamp >= NOW() - 24 HOURS | STATS count = COUNT(*) BY event.category | SORT count DESC | LIMIT 10";
  return p;
}

Plan elastic_error_services_esql_plan(const ConnectionFacts& conn) {
  Plan p = make("Find top services producing errors in the last 24 hours with ESQL.", "heuristic", "elastic_esql",
                "rest_api_tool");
  p.esql = "FROM " + index_pattern(conn) +
           " | WHERE @timestamp >= NOW() - 24 HOURS | WHERE message LIKE \"*error*\" OR error.message IS NOT NULL"
           " | STATS count = COUNT(*) BY service.name | SORT count DESC | LIMIT 10";
  return p;
}

std::string truncate_text(std::string_view value, std::size_t limit) {
  if (vt::text::cp_len(value) <= limit) return std::string(value);
  return vt::text::cp_slice(value, 0, static_cast<std::ptrdiff_t>(limit)) + "...";
}

}  // namespace vt::linked
