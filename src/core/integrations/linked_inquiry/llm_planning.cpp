/*
 * Builds the planning prompt and turns the model's reply into a Plan. The caller sends the text of
 * llm_prompt, passes the answer to extract_json_object and hands the resulting map to
 * plan_from_reply. Members are read through present, so null, empty and zero values behave like
 * absent ones and leave a default or an unset field. An unknown mode or refused SQL gives nullopt,
 * while a member of the wrong shape throws.
 */
#include "core/integrations/linked_inquiry/llm_planning.hpp"

#include "vt/errors.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::linked {

using vt::json::Value;

namespace {

// The text ends at "Connection: " because llm_prompt appends the dumped facts right there. The
// allowed modes are repeated in plan_from_reply, so a new mode has to be added in both places.
const char* const kInstructions =
    "You are planning a read-only external-system query.\n"
    "Return strict JSON only.\n"
    "Allowed modes: rest, sqlite_sql, postgres_sql, elastic_esql.\n"
    "For SQLite and Postgres, produce only read-only SELECT/PRAGMA/WITH SQL.\n"
    "For REST, path must begin with '/'. Never include credentials.\n"
    "Schema:\n"
    "{\"intent\": \"short description\", \"mode\": \"rest|sqlite_sql|postgres_sql|elastic_esql\", \"tool_name\": "
    "\"rest_api_tool|sqlite_query|postgres_query|gitlab_read_api\", \"method\": \"GET|POST|null\", \"path\": "
    "\"/optional/path\", \"query_params\": {}, \"json_body\": {}, \"sql\": null, \"esql\": null, \"operation_name\": "
    "null, \"notes\": []}\n"
    "Connection: ";

// Python truthiness of a reply member: absent, null, false, 0, "", [] and {} are missing.
const Value* present(const Value& obj, const char* key) {
  // The result points into `obj`, which must outlive its use.
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  const Value& v = *it;
  if (v.is_null()) return nullptr;
  if (v.is_boolean() && !v.get<bool>()) return nullptr;
  if (v.is_number_integer() && v.get<long long>() == 0 && !vt::json::is_bigint(v)) return nullptr;
  if (v.is_number_unsigned() && v.get<unsigned long long>() == 0) return nullptr;
  if (v.is_number_float() && v.get<double>() == 0.0) return nullptr;
  if ((v.is_string() || v.is_array() || v.is_object()) && v.empty()) return nullptr;
  return &v;
}

std::string text_of(const Value& v) { return v.is_string() ? v.get<std::string>() : vt::py::str(v); }

std::optional<std::string> opt_text(const Value& obj, const char* key) {
  const Value* v = present(obj, key);
  if (!v) return std::nullopt;
  // Numbers and other non-text values are accepted in their Python str() form; text made of blanks
  // ends up unset.
  std::string t = vt::text::strip(text_of(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

Value as_map(const Value& v, const char* key) {
  // Callers pass values that present let through, so an empty list or "" counts as missing and
  // only a non-empty non-map gets here to throw.
  if (!v.is_object()) throw vt::ValueError(std::string("Planner returned a non-object ") + key + ".");
  return v;
}

}  // namespace

std::string json_dumps(const Value& v) {
  vt::json::DumpOptions o;
  o.indent = 2;
  o.sort_keys = true;
  return vt::json::dumps(v, o);
}

std::string llm_prompt(const Value& facts, std::string_view question) {
  std::string out = kInstructions;
  out += json_dumps(facts);
  out += "\nQuestion: ";
  out += question;
  return out;
}

Value extract_json_object(std::string_view input) {
  std::string text = vt::text::strip(input);
  if (text.starts_with("```")) {
    // For "```json\n{...}\n```" the backticks go from both ends, then the first line with its
    // language tag is cut, leaving the object. A fence of backticks alone leaves empty text.
    std::size_t a = text.find_first_not_of('`');
    if (a == std::string::npos) {
      text.clear();
    } else {
      std::size_t b = text.find_last_not_of('`');
      text = text.substr(a, b - a + 1);
    }
    std::size_t nl = text.find('\n');
    if (nl != std::string::npos) text = text.substr(nl + 1);
  }
  // Taking the first '{' to the last '}' drops prose around the object and keeps nested maps
  // whole. Without such a pair the text goes to the parser as it is.
  std::size_t open = text.find('{');
  std::size_t close = text.rfind('}');
  if (open != std::string::npos && close != std::string::npos && close > open) text = text.substr(open, close - open + 1);
  Value v = vt::json::loads(text);
  if (!v.is_object()) throw vt::ValueError("Planner did not return a JSON object.");
  return v;
}

std::optional<Plan> plan_from_reply(const Value& reply) {
  const Value* m = present(reply, "mode");
  const std::string mode = m ? vt::text::strip(text_of(*m)) : "";
  const Value* t = present(reply, "tool_name");
  std::string tool = vt::text::strip(t ? text_of(*t) : "rest_api_tool");
  // The default is applied a second time because a tool name of blanks is present but strips to
  // nothing.
  if (tool.empty()) tool = "rest_api_tool";
  // Compared exactly, so "REST" is refused. The test precedes the member checks below, so an
  // unknown mode gives nullopt even when query_params has a wrong shape.
  if (mode != "rest" && mode != "sqlite_sql" && mode != "postgres_sql" && mode != "elastic_esql") return std::nullopt;
  Plan p;
  const Value* intent = present(reply, "intent");
  p.intent = vt::text::strip(intent ? text_of(*intent) : "Execute a read-only query.");
  p.planner_source = "llm";
  p.mode = mode;
  p.tool_name = tool;
  p.method = opt_text(reply, "method");
  p.path = opt_text(reply, "path");
  if (const Value* q = present(reply, "query_params")) p.query_params = std::make_shared<const Value>(as_map(*q, "query_params"));
  if (const Value* b = present(reply, "json_body")) p.json_body = std::make_shared<const Value>(as_map(*b, "json_body"));
  p.sql = opt_text(reply, "sql");
  p.esql = opt_text(reply, "esql");
  p.operation_name = opt_text(reply, "operation_name");
  if (const Value* n = present(reply, "notes")) {
    if (!n->is_array()) throw vt::ValueError("Planner returned non-list notes.");
    for (const Value& e : *n) {
      std::string s = vt::text::strip(text_of(e));
      if (!s.empty()) p.notes.push_back(std::move(s));
    }
  }
  // A refused statement drops the whole plan rather than just its SQL.
  if ((mode == "sqlite_sql" || mode == "postgres_sql") && p.sql && !is_safe_sql(*p.sql)) return std::nullopt;
  return p;
}

}  // namespace vt::linked
