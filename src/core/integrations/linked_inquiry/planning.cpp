/*
 * Chooses a query plan by fixed rules from a connection's settings and the words of a question,
 * and holds the checks on SQL and index patterns. heuristic_plan branches on system_type and
 * returns nullopt when a kind has no fitting rule, while fallback_plan has a default for any kind.
 * Unanet questions take their own route, through a direct ASCII scan or regular expressions, both
 * ending in the same plan builders. The Elastic builders put the checked result of index_pattern
 * into their paths or queries, so a bad pattern throws before a plan is returned. Constant request
 * bodies and parameters are built once and shared between plans.
 */
#include "core/integrations/linked_inquiry/planning.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <iterator>

#include "vt/errors.hpp"
#include "vt/pytext.hpp"
#include "vt/re.hpp"
#include "vt/utf8.hpp"

namespace vt::linked {

using vt::json::Value;

namespace {

// text.find(word) != npos. Questions are short and each rule asks for a few
// words, where the library's find spends more on its set-up: sixteen places
// are tried at a time for the word's first two bytes.
bool has(std::string_view text, std::string_view word) {
  const std::size_t n = text.size(), m = word.size();
  if (m == 0) return true;
  if (m > n) return false;
  const char* t = text.data();
  const char* w = word.data();
  auto rest_matches = [&](std::size_t i) {
    // Starts at 1 because both callers have already matched the first byte.
    std::size_t k = 1;
    while (k < m && t[i + k] == w[k]) ++k;
    return k == m;
  };
  // Cannot wrap, as m > n has returned above.
  const std::size_t last = n - m;  // the last place the word can start
  std::size_t i = 0;
  if (m >= 2) {
    const __m128i first = _mm_set1_epi8(w[0]), second = _mm_set1_epi8(w[1]);
    // Places i..i+15 read bytes i..i+16, all inside the text while i + 17 <= n.
    for (; i + 15 <= last && i + 17 <= n; i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i + 1));
      // Bit j is set when bytes i + j and i + j + 1 equal the word's first two, so the full
      // comparison runs only at those places.
      auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
      while (hits) {
        if (rest_matches(i + static_cast<std::size_t>(__builtin_ctz(hits)))) return true;
        // Clears the lowest set bit, the place just tried: binary 10100 becomes 10000.
        hits &= hits - 1;
      }
    }
  }
  // Takes the places left over after the last full block, and the whole search for a one-byte word
  // or a short text.
  for (; i <= last; ++i)
    if (t[i] == w[0] && rest_matches(i)) return true;
  return false;
}

// Plans of the fixed rules refer to their constant texts: no copy per plan.
PlanText lit(std::string_view s) { return PlanText::constant(s); }

// The four views are referred to and not copied, so they must outlive the plan: pass literals or
// static strings, never a local string.
Plan make(std::string_view intent, std::string_view source, std::string_view mode, std::string_view tool) {
  Plan p;
  p.intent = lit(intent);
  p.planner_source = lit(source);
  p.mode = lit(mode);
  p.tool_name = lit(tool);
  return p;
}

// The NOT LIKE keeps SQLite's internal tables, such as sqlite_sequence, out of the list.
const char* const kSqliteTablesSql =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name";
const char* const kSqliteSchemaSql = "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name";
const char* const kPostgresSchemasSql =
    "SELECT schema_name FROM information_schema.schemata WHERE schema_name NOT IN ('pg_catalog', "
    "'information_schema') ORDER BY schema_name";

// `method` and `path` are referred to like the texts of make. A path put together at run time must
// be assigned to the plan afterwards, as the Elastic search builders do.
Plan rest_plan(std::string_view intent, std::string_view source, std::string_view tool, std::string_view method,
               std::string_view path) {
  Plan p = make(intent, source, "rest", tool);
  p.method = lit(method);
  p.path = lit(path);
  return p;
}

const vt::re::Pattern& search_shorthand() {
  // The term is a run without blanks up to the end, so it is the last word: "search purchase
  // orders 4711" splits into "purchase orders" and "4711".
  static const vt::re::Pattern p(R"(^search\s+(?P<subject>[a-z][a-z -]*?)\s+(?P<term>\S+)\s*$)", vt::re::IGNORECASE);
  return p;
}
const vt::re::Pattern& explicit_filter() {
  // DOTALL lets the braces span several lines.
  static const vt::re::Pattern p(R"(^(?P<path>\S+)\s+(?P<body>\{.*\})\s*$)", vt::re::DOTALL);
  return p;
}
const vt::re::Pattern& space_run() {
  static const vt::re::Pattern p(R"(\s+)");
  return p;
}

// The intents of the search subjects, made once.
const std::string& search_intent(std::size_t i) {
  // Entry i belongs to kUnanetSearchSubjects[i]. The strings are static because make keeps only
  // views of the intent.
  static const auto intents = [] {
    std::vector<std::string> v;
    for (const auto& s : kUnanetSearchSubjects)
      v.push_back(std::string("Search Unanet ") + s.subject + " by " + s.filter_key + ".");
    return v;
  }();
  return intents[i];
}

Plan search_shorthand_plan(std::string_view subject_group, std::string_view term) {
  const std::string subject_typed = vt::text::strip(subject_group);
  // The subject holds only letters, blanks and hyphens: each run of
  // blanks and hyphens becomes one blank.
  std::string subject;
  // Non-ASCII text can arrive only through the regular-expression route, since the direct scan
  // handles ASCII alone.
  const bool ascii = std::all_of(subject_typed.begin(), subject_typed.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lowered = ascii ? subject_typed : vt::text::lower(subject_typed);
  if (ascii)
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (char c : lowered) {
    const bool gap = c == ' ' || c == '-';
    // Skips a gap that follows another, so "Purchase - Orders", already lower-cased here, becomes
    // "purchase orders" and can equal a table entry.
    if (gap && !subject.empty() && subject.back() == ' ') continue;
    subject += gap ? ' ' : c;
  }
  for (std::size_t i = 0; i < std::size(kUnanetSearchSubjects); ++i) {
    const auto& s = kUnanetSearchSubjects[i];
    if (subject != s.subject) continue;
    Plan p = make(search_intent(i), "heuristic", "unanet_search", "unanet_search");
    p.path = lit(s.path);
    Value body = Value::object();
    // The term goes into the filter as typed; only the subject is lower-cased.
    body[s.filter_key] = std::string(term);
    p.json_body = std::make_shared<const Value>(std::move(body));
    return p;
  }
  // An unknown subject gives a plan with a mode of its own instead of nullopt, and the note
  // carries the subject in the user's spelling.
  Plan p = make("Refuse an unsupported Unanet search subject.", "heuristic", "unanet_unsupported_search",
                "unanet_search");
  p.notes.push_back(subject_typed);
  return p;
}

Plan explicit_filter_plan(std::string_view path, std::string_view filter_text) {
  const std::string filter(filter_text);
  Plan p = make("Run the provided Unanet search.", "heuristic", "unanet_search", "unanet_search");
  p.path = std::string(path);
  try {
    Value parsed = vt::json::loads(filter);
    // Valid JSON that is not a map leaves json_body unset too, so an unset body next to a note
    // marks an unusable filter.
    if (parsed.is_object()) p.json_body = std::make_shared<const Value>(std::move(parsed));
  } catch (const std::exception&) {
    // Not JSON: the executor reports it from the note.
  }
  p.notes.push_back(filter);
  return p;
}

Plan unanet_other_plan(std::string_view raw) {
  // A leading slash or a "://" anywhere makes the text a path. Everything else, an empty question
  // included, becomes the probe.
  if (raw.starts_with("/") || raw.find("://") != std::string_view::npos) {
    Plan p = make("Read the requested Unanet resource path.", "heuristic", "unanet_get", "unanet_get");
    p.path = std::string(raw);
    return p;
  }
  return make("Verify Unanet authentication without reading any data.", "heuristic", "unanet_probe", "unanet_probe");
}

bool ascii_space(char c) { return vt::text::is_space(static_cast<unsigned char>(c)); }

// The two ERP rules scanned directly over stripped ASCII text, as the
// regular expressions read it: "search", blanks, a subject of letters,
// spaces and hyphens, the blanks before the last word, that word; or a
// first word, blanks, then '{' ... '}' to the end.
std::optional<Plan> unanet_plan_ascii(std::string_view raw) {
  const std::size_t n = raw.size();
  // Setting bit 0x20 folds the case of a letter ('S' 0x53 becomes 's' 0x73). n > 6 has to be
  // tested first because raw[6] is read.
  if (n > 6 && (raw[0] | 0x20) == 's' && (raw[1] | 0x20) == 'e' && (raw[2] | 0x20) == 'a' &&
      (raw[3] | 0x20) == 'r' && (raw[4] | 0x20) == 'c' && (raw[5] | 0x20) == 'h' && ascii_space(raw[6])) {
    std::size_t p = 6;
    while (p < n && ascii_space(raw[p])) ++p;
    // For "search project 4711", p is 7, t is 15 and w is 14: the subject is bytes 7 to 13 and the
    // term starts at 15.
    std::size_t t = n;  // the last word starts at t, its blanks at w
    while (t > 0 && !ascii_space(raw[t - 1])) --t;
    std::size_t w = t;
    while (w > 0 && ascii_space(raw[w - 1])) --w;
    // In "search 4711" the last word is also the first after the verb: t is 7 and w falls back to
    // 6, below p, so there is no subject and the rule does not apply.
    bool ok = w > p && t < n;
    for (std::size_t i = p; ok && i < w; ++i) {
      const char c = static_cast<char>(raw[i] | 0x20);
      const bool letter = c >= 'a' && c <= 'z';
      // Mirrors the pattern's character class: a letter first, then letters, spaces and hyphens. A
      // tab or digit inside the subject turns the rule down.
      ok = letter || (i > p && (raw[i] == ' ' || raw[i] == '-'));
    }
    if (ok) return search_shorthand_plan(std::string_view(raw).substr(p, w - p), std::string_view(raw).substr(t));
  }
  std::size_t a = 0;
  while (a < n && !ascii_space(raw[a])) ++a;
  std::size_t b = a;
  while (b < n && ascii_space(raw[b])) ++b;
  // b + 1 < n makes the opening and the closing brace two different bytes; a lone "{" does not get
  // past it.
  if (a > 0 && b > a && b + 1 < n && raw[b] == '{' && raw[n - 1] == '}')
    return explicit_filter_plan(std::string_view(raw).substr(0, a), std::string_view(raw).substr(b));
  return unanet_other_plan(raw);
}

std::optional<Plan> unanet_plan(std::string_view question) {
  bool ascii = true;
  for (unsigned char c : question) ascii = ascii && c < 0x80;
  if (ascii) {
    // str.strip() of ASCII text, as a view: no copy of the question.
    std::size_t b = 0, e = question.size();
    while (b < e && ascii_space(question[b])) ++b;
    while (e > b && ascii_space(question[e - 1])) --e;
    return unanet_plan_ascii(question.substr(b, e - b));
  }
  const std::string raw = vt::text::strip(question);
  // Stripping may have removed the only non-ASCII characters, such as a no-break space at the end;
  // the quick scan then still applies. Otherwise the regular expressions decide.
  for (unsigned char c : raw)
    if (c >= 0x80) return unanet_plan_by_regex(question);
  return unanet_plan_ascii(raw);
}

}  // namespace

std::optional<Plan> unanet_plan_by_regex(std::string_view question) {
  const std::string raw = vt::text::strip(question);
  // The order of the rules and the way the text is split must stay the same as in
  // unanet_plan_ascii, or a question's plan would depend on which route it took.
  if (auto m = search_shorthand().match(raw)) return search_shorthand_plan(*m->group("subject"), *m->group("term"));
  if (auto m = explicit_filter().match(raw)) return explicit_filter_plan(*m->group("path"), *m->group("body"));
  return unanet_other_plan(raw);
}

namespace {

// The pattern ends up in a URL path and in an ES|QL query: a slash, '?' or '#' would change the
// path, and a '|' would start another query stage. '*' is left out because wildcards are allowed,
// and the comma because index_pattern treats it as the separator.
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
  // An empty schema setting counts as none.
  std::string schema = default_schema && !default_schema->empty() ? *default_schema : "public";
  std::string quoted;
  for (char c : schema) {
    quoted += c;
    // A quote is doubled so that it stays inside the SQL literal: o'x is written as 'o''x'.
    if (c == '\'') quoted += '\'';
  }
  return "SELECT table_schema, table_name FROM information_schema.tables WHERE table_schema = '" + quoted +
         "' AND table_type = 'BASE TABLE' ORDER BY table_name";
}

Plan fallback_plan(const ConnectionFacts& conn) {
  const std::string& k = conn.system_type;
  if (k == "sqlite") {
    Plan p = make("List the available SQLite tables.", "fallback", "sqlite_sql", "sqlite_query");
    p.sql = lit(kSqliteTablesSql);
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
    p.esql = lit("ROW 1 | LIMIT 1");
    return p;
  }
  // Any kind not named above ends here, so the function has a plan for whatever system_type holds.
  return rest_plan("Fetch the root resource of the selected connection.", "fallback", "rest_api_tool", "GET", "/");
}

std::optional<Plan> heuristic_plan(const ConnectionFacts& conn, std::string_view question) {
  // A view: each comparison with a literal below tests the length first.
  const std::string_view k = conn.system_type;
  if (k == "powerbi")
    return make("List reachable Power BI workspaces.", "heuristic", "powerbi_workspaces", "powerbi_workspaces");
  // Comes before the lower-casing because Unanet paths, terms and filters keep the case they were
  // typed in.
  if (k == "unanet") return unanet_plan(question);
  // ASCII is lower-cased into a local buffer; other text needs the full
  // Unicode mapping (it can yield ASCII letters).
  char buf[256];
  std::string full;
  std::string_view text;
  // Text over 256 bytes also takes the full mapping, which keeps the writes to buf in bounds.
  bool ascii = question.size() <= sizeof buf;
  for (std::size_t i = 0; ascii && i < question.size(); ++i) {
    const auto c = static_cast<unsigned char>(question[i]);
    if (c >= 0x80) ascii = false;
    buf[i] = static_cast<char>(c + ((static_cast<unsigned char>(c - 'A') < 26u) << 5));
  }
  if (ascii) {
    // The view refers to a local buffer, so `text` serves only for matching and must not be stored
    // in a plan.
    text = std::string_view(buf, question.size());
  } else {
    full = vt::text::lower(question);
    text = full;
  }
  if (k == "salesforce") {
    if (text.starts_with("select ")) {
      Plan p = make("Run the provided SOQL query.", "heuristic", "salesforce_soql", "salesforce_soql");
      // Taken from the question and not from `text`, so names and string values in the query keep
      // their case.
      p.sql = PlanText(vt::text::strip(question));
      return p;
    }
    return make("Check Salesforce reachability and API versions.", "heuristic", "salesforce_versions",
                "salesforce_versions");
  }
  if (k == "sqlite") {
    // Must precede the list rule: "list the top tables by row count" fits both and should give the
    // counts.
    if (has(text, "top tables") && has(text, "row"))
      return make("Find the tables with the highest row counts.", "heuristic", "sqlite_table_counts", "sqlite_query");
    // "list the tables in the schema" stops here; the schema rule below gets questions that lack
    // "list" or "table".
    if (has(text, "list") && has(text, "table")) {
      Plan p = make("List the available SQLite tables.", "heuristic", "sqlite_sql", "sqlite_query");
      p.sql = lit(kSqliteTablesSql);
      return p;
    }
    if (has(text, "schema")) {
      Plan p = make("Inspect the SQLite schema.", "heuristic", "sqlite_sql", "sqlite_query");
      p.sql = lit(kSqliteSchemaSql);
      return p;
    }
    return std::nullopt;
  }
  if (k == "postgres") {
    if (has(text, "top tables") && has(text, "row"))
      return make("Find the Postgres tables with the highest estimated row counts.", "heuristic",
                  "postgres_table_counts", "postgres_query");
    // Here the schema rule comes before the table rule, the reverse of SQLite: "list the tables of
    // each schema" lists schemas.
    if (has(text, "schema") && has(text, "list")) {
      Plan p = make("List the available Postgres schemas.", "heuristic", "postgres_sql", "postgres_query");
      p.sql = lit(kPostgresSchemasSql);
      return p;
    }
    if (has(text, "list") && has(text, "table")) {
      Plan p = make("List the available Postgres tables.", "heuristic", "postgres_sql", "postgres_query");
      p.sql = postgres_tables_sql(conn.default_schema);
      return p;
    }
    return std::nullopt;
  }
  // Read only by the two search-cluster kinds, after their other rules.
  auto categories = [&] {
    // The stem "categor" covers both "category" and "categories".
    return (has(text, "event categor") || has(text, "event type")) && (has(text, "top") || has(text, "count"));
  };
  if (k == "elastic_rest" || k == "opensearch") {
    if (has(text, "list") && has(text, "indice")) return elastic_indices_plan();
    if (has(text, "cluster") && has(text, "health")) return elastic_cluster_health_plan();
    if (has(text, "error") && has(text, "service")) return elastic_error_services_rest_plan(conn);
    if (categories()) return elastic_event_categories_rest_plan(conn);
    return std::nullopt;
  }
  if (k == "elastic_esql") {
    if (has(text, "list") && has(text, "indice")) return elastic_indices_esql_plan();
    // An invalid index setting makes this builder throw, so a matching question can end in an
    // error and not in a plan or nullopt.
    if (has(text, "error") && has(text, "service")) return elastic_error_services_esql_plan(conn);
    if (categories()) return elastic_event_categories_esql_plan(conn);
    return std::nullopt;
  }
  if (k == "generic_rest") {
    // One of these words is enough, and the plan is the same as the fallback request except for
    // its intent and source.
    for (const char* word : {"status", "health", "capabilities", "root"})
      if (has(text, word)) return rest_plan("Fetch the root status of the REST service.", "heuristic", "rest_api_tool", "GET", "/");
    return std::nullopt;
  }
  if (k == "gitlab_api") {
    if (has(text, "who am i") || has(text, "current user") || has(text, "my user"))
      return rest_plan("Fetch the current GitLab user.", "heuristic", "gitlab_read_api", "GET", "/api/v4/user");
    // Tested before "project", so "merge requests of my project" lists merge requests.
    if (has(text, "merge request")) {
      Plan p = rest_plan("List open merge requests visible to the current GitLab user.", "heuristic", "gitlab_read_api",
                         "GET", "/api/v4/merge_requests");
      // Built on first use and shared by all later plans, which is possible because the pointed-to
      // value is const.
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

namespace {

// Server functions whose effects a read-only transaction does not stop:
// large objects, connections of their own (dblink), signals to other
// sessions, notifications, reload and log rotation, advisory locks, and the
// functions that run SQL handed to them as a string (where an escaped name
// could hide: query_to_xml, cursor_to_xml, ts_stat, ts_rewrite). Sorted, for binary search.
constexpr std::string_view kSideEffectFunctions[] = {
    "cursor_to_xml", "cursor_to_xmlschema",
    "dblink", "dblink_build_sql_delete", "dblink_build_sql_insert", "dblink_build_sql_update",
    "dblink_cancel_query", "dblink_close", "dblink_connect", "dblink_connect_u", "dblink_disconnect",
    "dblink_error_message", "dblink_exec", "dblink_fetch", "dblink_get_connections", "dblink_get_notify",
    "dblink_get_pkey", "dblink_get_result", "dblink_is_busy", "dblink_open", "dblink_send_query",
    "lo_close", "lo_creat", "lo_create", "lo_export", "lo_from_bytea", "lo_get", "lo_import", "lo_lseek",
    "lo_lseek64", "lo_open", "lo_put", "lo_tell", "lo_tell64", "lo_truncate", "lo_truncate64", "lo_unlink",
    "loread", "lowrite",
    "pg_advisory_lock", "pg_advisory_lock_shared", "pg_advisory_unlock", "pg_advisory_unlock_all",
    "pg_advisory_unlock_shared", "pg_advisory_xact_lock", "pg_advisory_xact_lock_shared",
    "pg_cancel_backend", "pg_log_backend_memory_contexts", "pg_logfile_rotate", "pg_notify",
    "pg_reload_conf", "pg_rotate_logfile", "pg_rotate_logfile_old", "pg_terminate_backend",
    "pg_try_advisory_lock", "pg_try_advisory_lock_shared", "pg_try_advisory_xact_lock",
    "pg_try_advisory_xact_lock_shared",
    "query_to_xml", "query_to_xml_and_xmlschema", "query_to_xmlschema",
    "ts_rewrite", "ts_stat",
};

// An identifier character as the server reads one: letters (any script),
// digits, "_" and "$".
bool identifier_byte(unsigned char c) {
  // Bytes from 0x80 up count as part of a word, so a name with an accented letter is read as one
  // longer word and not cut at that letter.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}

// Whether any whole word of `lowered` names one of those functions. Words are
// read everywhere (quoted identifiers, schema-qualified names, strings and
// comments alike), never as parts of longer words.
bool names_side_effect_function(std::string_view lowered) {
  // The binary search below needs this order; a name inserted in the wrong place stops the build
  // instead of being missed at run time.
  static_assert(std::is_sorted(std::begin(kSideEffectFunctions), std::end(kSideEffectFunctions)));
  for (std::size_t i = 0; i < lowered.size();) {
    if (!identifier_byte(static_cast<unsigned char>(lowered[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < lowered.size() && identifier_byte(static_cast<unsigned char>(lowered[j]))) ++j;
    // The list is in lower case, so the input must be too. Whole words are compared: "pg_notify"
    // is found, "pg_notify_log" is not.
    if (std::binary_search(std::begin(kSideEffectFunctions), std::end(kSideEffectFunctions), lowered.substr(i, j - i)))
      return true;
    i = j;
  }
  return false;
}

}  // namespace

bool is_safe_sql(std::string_view sql) {
  // Each run of whitespace becomes one blank, and the word tests below depend on it: "x\n\tDROP
  // TABLE" turns into "x drop table", which contains " drop ".
  std::string normalized = vt::text::lower(space_run().sub(" ", vt::text::strip(sql)));
  if (normalized.empty()) return false;
  // Only semicolons at the very end are allowed. "select 1;;" gets past this step, while "select
  // 1; select 2" is refused, and so is a semicolon within a string.
  std::string_view body = normalized;
  while (!body.empty() && body.back() == ';') body.remove_suffix(1);
  if (body.find(';') != std::string_view::npos) return false;
  // The blanks on both sides keep names such as update_time from being refused, but a string value
  // containing one of these words between blanks is refused.
  for (const char* word : {" drop ", " delete ", " insert ", " update ", " alter ", " attach "})
    if (normalized.find(word) != std::string::npos) return false;
  if (names_side_effect_function(normalized)) return false;
  // Unicode escapes (U&"..." and U&'...') can spell any name out of sight.
  if (normalized.find("u&\"") != std::string::npos || normalized.find("u&'") != std::string::npos) return false;
  // The trailing blank makes the keyword a whole word, so "selected" does not qualify.
  return normalized.starts_with("select ") || normalized.starts_with("pragma ") || normalized.starts_with("with ");
}

std::string index_pattern(const ConnectionFacts& conn) {
  // An unset or empty setting means all indices.
  std::string pattern = conn.default_index && !conn.default_index->empty() ? *conn.default_index : "*";
  bool ascii = true;
  for (unsigned char c : pattern) ascii = ascii && c < 0x80;
  // ASCII is read byte by byte; other text by code point.
  const std::u32string cps = ascii ? std::u32string() : vt::text::to_u32(pattern);
  bool ok = true;
  // Characters since the last comma. Zero at a comma or at the end marks an empty entry, as in
  // ",a", "a,,b" or "a,".
  std::size_t item_len = 0;
  // Feeds the same check from bytes or from code points. Non-ASCII text must not be read by bytes:
  // the second byte of "à" is 0xA0, which could be taken for a no-break space.
  auto each = [&](auto&& fn) {
    if (ascii)
      for (unsigned char c : pattern) fn(static_cast<char32_t>(c));
    else
      for (char32_t c : cps) fn(c);
  };
  each([&](char32_t c) {
    if (c == U',') {
      if (item_len == 0) ok = false;
      item_len = 0;
      return;
    }
    if (forbidden_index_char(c)) ok = false;
    ++item_len;
  });
  // Catches a trailing comma, which no later comma would reveal.
  if (item_len == 0) ok = false;
  if (!ok)
    throw vt::ValueError("The index pattern '" + pattern +
                         "' is not a valid list of index names or patterns.");
  return pattern;
}

Plan elastic_indices_plan() {
  Plan p = rest_plan("List Elasticsearch indices.", "heuristic", "rest_api_tool", "GET", "/_cat/indices");
  // format=json asks for JSON in place of the plain-text table that _cat gives by default, and h
  // names the columns.
  static const auto params =
      std::make_shared<const Value>(Value{{"format", "json"}, {"h", "health,status,index,docs.count,store.size"}});
  p.query_params = params;
  return p;
}

Plan elastic_cluster_health_plan() {
  return rest_plan("Fetch Elasticsearch cluster health.", "heuristic", "rest_api_tool", "GET", "/_cluster/health");
}

namespace {
// "now-24h" is resolved by Elasticsearch when the query runs, so a body built once still means the
// last 24 hours on each use.
Value last_day_range() { return Value{{"range", {{"@timestamp", {{"gte", "now-24h"}}}}}}; }
}  // namespace

// The search bodies never change: built once, shared by every plan.
const std::shared_ptr<const Value>& event_categories_body() {
  static const auto body = std::make_shared<const Value>([] {
    Value b = Value::object();
    // Size 0 asks for no documents, only the aggregation result.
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
    // The explicit array keeps the single clause inside a list, where bare braces might be read as
    // the clause itself. As a filter, the time range limits the matches without taking part in
    // scoring.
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
  // Checked first, so a bad setting throws before any plan is built.
  const std::string pattern = index_pattern(conn);
  Plan p = rest_plan("Find the top event categories by count in the last 24 hours.", "heuristic", "rest_api_tool",
                     "POST", "");
  p.path = "/" + pattern + "/_search";
  p.json_body = event_categories_body();
  return p;
}

Plan elastic_error_services_rest_plan(const ConnectionFacts& conn) {
  const std::string pattern = index_pattern(conn);
  Plan p = rest_plan("Find top services producing errors in the last 24 hours.", "heuristic", "rest_api_tool", "POST",
                     "");
  // The checked pattern may hold commas and wildcards: "logs-*,app" gives "/logs-*,app/_search",
  // one request over several indices.
  p.path = "/" + pattern + "/_search";
  p.json_body = error_services_body();
  return p;
}

Plan elastic_indices_esql_plan() {
  Plan p = make("List Elasticsearch indices with ESQL metadata.", "heuristic", "elastic_esql", "rest_api_tool");
  // Grouping by _index without an aggregate yields one row per index, which serves as the list of
  // names.
  p.esql = lit("FROM * METADATA _index | STATS BY _index | RENAME _index AS name | SORT name | LIMIT 50");
  return p;
}

Plan elastic_event_categories_esql_plan(const ConnectionFacts& conn) {
  Plan p = make("Find the top event categories by count in the last 24 hours with ESQL.", "heuristic", "elastic_esql",
                "rest_api_tool");
  // The pattern goes unquoted into the FROM clause, which is why index_pattern has to refuse
  // blanks and '|'.
  p.esql = "FROM " + index_pattern(conn) +
           " | WHERE @timestamp >= NOW() - 24 HOURS | STATS count = COUNT(*) BY event.category | SORT count DESC | LIMIT 10";
  return p;
}

Plan elastic_error_services_esql_plan(const ConnectionFacts& conn) {
  Plan p = make("Find top services producing errors in the last 24 hours with ESQL.", "heuristic", "elastic_esql",
                "rest_api_tool");
  // The two WHERE stages both have to hold: a row must lie in the time window and also look like
  // an error.
  p.esql = "FROM " + index_pattern(conn) +
           " | WHERE @timestamp >= NOW() - 24 HOURS | WHERE message LIKE \"*error*\" OR error.message IS NOT NULL"
           " | STATS count = COUNT(*) BY service.name | SORT count DESC | LIMIT 10";
  return p;
}

std::string truncate_text(std::string_view value, std::size_t limit) {
  // Counts code points, not bytes, so a multi-byte character is never cut. The dots come on top of
  // the limit: "abcdef" with limit 4 becomes "abcd...".
  if (vt::text::cp_len(value) <= limit) return std::string(value);
  return vt::text::cp_slice(value, 0, static_cast<std::ptrdiff_t>(limit)) + "...";
}

}  // namespace vt::linked
