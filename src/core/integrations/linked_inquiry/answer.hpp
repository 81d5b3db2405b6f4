// The answer text of connected queries: the fixed sentence for each kind of
// connection and result shape, written once over any tree of values, so the
// service binding runs it on Python objects and the library on JSON.
//
// A value adapter V offers (errors are the host's built-in kinds):
//   bool is_none(), is_map(), is_list(), is_text(), truthy();
//   std::size_t size();                 list or map length
//   bool has(std::string_view key);     a map holding the key (false for others)
//   V get(key);                         lenient: an absent entry is None; wrong-type error on a non-map
//   V at(key);                          strict: missing-key error
//   V item(std::size_t i);              sequence element; index error past the end
//   std::string text();                 Python's str() of the value
//   void append_to(std::string& out);   out += text()
//   std::string int_text();             int() of the value, in decimal
//   std::string key_text(std::size_t);  str() of a map's i-th key, in the map's order
//   bool equals(std::string_view);      text equal to the argument
//   std::string lower();                text lower-cased; wrong-type error for anything else
//   const char* type_name();            the value's type name, for error texts
//   static [[noreturn]] void type_error(std::string message);
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/integrations/linked_inquiry/planning.hpp"
#include "vt/json.hpp"

namespace vt::linked {

namespace answer_detail {

// One text from pieces, sized once.
inline std::string cat(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out.append(p);
  return out;
}

// The entries of the first `n` items joined by ", ". `item(v, out)` appends
// one entry to out, or returns false for an item that gives none.
template <class V, class Item>
void join_into(std::string& out, const V& list, std::size_t n, Item&& item) {
  const std::size_t count = list.size() < n ? list.size() : n;
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t mark = out.size();
    if (mark != start) out += ", ";
    if (!item(list.item(i), out)) out.resize(mark);
  }
}

template <class V, class Item>
std::string join_first(const V& list, std::size_t n, Item&& item) {
  std::string out;
  out.reserve((list.size() < n ? list.size() : n) * 24);
  join_into(out, list, n, std::forward<Item>(item));
  return out;
}

// "Found <count><label>. The first results are: " with the list and "."
// written into one buffer.
template <class V, class Item>
std::string found_list(std::size_t count, std::string_view label, const V& list, std::size_t n, Item&& item) {
  std::string out;
  out.reserve(64 + label.size() + 24 * n);
  out += "Found ";
  out += std::to_string(count);
  out += label;
  join_into(out, list, n, std::forward<Item>(item));
  out += '.';
  return out;
}

template <class V>
std::string keys_first(const V& map, std::size_t n) {
  std::string out;
  const std::size_t count = map.size() < n ? map.size() : n;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += map.key_text(i);
  }
  return out;
}

// "label (second)", the labelled-count entry of the figures.
template <class V>
bool labelled(const V& label, const V& second, std::string& out) {
  label.append_to(out);
  out += " (";
  second.append_to(out);
  out += ')';
  return true;
}

template <class V>
std::optional<V> entry_if_present(const V& map, std::string_view key) {
  if (!map.is_map()) V::type_error("'" + std::string(map.type_name()) + "' object has no attribute 'get'");
  if (!map.has(key)) return std::nullopt;
  return map.at(key);
}

template <class V>
std::string int_or_zero(const V& v) {
  return v.truthy() ? v.int_text() : std::string("0");
}

template <class V>
std::optional<std::size_t> position(const std::vector<V>& names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i].equals(name)) return i;
  return std::nullopt;
}

template <class V>
std::optional<std::string> search_rest(bool opensearch, const V& body) {
  using namespace std::string_literals;
  if (body.is_list() && body.size() > 0 && body.item(0).has("index")) {
    return found_list(body.size(),
                      opensearch ? " OpenSearch indices. The first results are: " : " indices. The first results are: ",
                      body, 10, [](const V& e, std::string& out) {
                        V index = e.get("index");
                        if (!index.truthy()) return false;
                        index.append_to(out);
                        return true;
                      });
  }
  if (body.is_map() && body.has("aggregations")) {
    V aggs = body.at("aggregations");
    auto buckets_of = [&](std::string_view name) -> std::optional<V> {
      std::optional<V> group = entry_if_present(aggs, name);
      if (!group) return std::nullopt;
      std::optional<V> buckets = entry_if_present(*group, "buckets");
      if (!buckets || !buckets->truthy()) return std::nullopt;
      return buckets;
    };
    auto bucket = [](const V& b, std::string& out) {
      V key = b.get("key");
      return labelled(key, b.get("doc_count"), out);
    };
    if (auto services = buckets_of("top_services"))
      return "Top services by error volume in the last 24 hours: "s + join_first(*services, 5, bucket) + ".";
    if (auto categories = buckets_of("top_categories"))
      return "Top event categories in the last 24 hours: "s + join_first(*categories, 5, bucket) + ".";
  }
  if (body.is_map() && body.has("cluster_name") && body.has("status"))
    return (opensearch ? "OpenSearch cluster"s : "Cluster"s) + " " + body.get("cluster_name").text() + " is " +
           body.get("status").text() + " with " + body.get("number_of_nodes").text() + " node(s) and " +
           body.get("active_shards").text() + " active shards.";
  if (body.is_map() && body.size() > 0)
    return "The service responded successfully. Key fields in the response are: "s + keys_first(body, 8) + ".";
  return std::nullopt;
}

template <class V>
std::optional<std::string> esql(const V& body) {
  using namespace std::string_literals;
  if (!body.is_map()) return std::nullopt;
  std::vector<V> names;
  V columns = body.get("columns");
  if (columns.truthy())
    for (std::size_t i = 0, n = columns.size(); i < n; ++i) {
      V name = columns.item(i).get("name");
      if (name.truthy()) names.push_back(std::move(name));
    }
  if (names.empty()) return std::nullopt;
  V values = body.get("values");
  const bool any_rows = values.truthy();
  const std::size_t row_count = any_rows ? values.size() : 0;
  auto pair_list = [&](std::size_t label_at, std::size_t count_at) {
    if (!any_rows) return std::string();
    return join_first(values, 5,
                      [&](const V& row, std::string& out) {
                        V label = row.item(label_at);
                        return labelled(label, row.item(count_at), out);
                      });
  };
  const auto count = position(names, "count");
  if (count) {
    auto service = position(names, "service.name");
    if (!service) service = position(names, "service.name.keyword");
    if (service) return "Top services by error volume in the last 24 hours: "s + pair_list(*service, *count) + ".";
    if (auto category = position(names, "event.category"))
      return "Top event categories in the last 24 hours: "s + pair_list(*category, *count) + ".";
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].lower() != "name") continue;
    if (!any_rows) return cat({"Found ", std::to_string(row_count), " indices. The first results are: ."});
    return found_list(row_count, " indices. The first results are: ", values, 10, [&](const V& row, std::string& out) {
      row.item(i).append_to(out);
      return true;
    });
  }
  std::string shown;
  for (std::size_t i = 0; i < names.size() && i < 10; ++i) {
    if (i) shown += ", ";
    shown += names[i].text();
  }
  return "The ESQL query returned "s + std::to_string(row_count) + " row(s) with columns: " + shown + ".";
}

template <class V>
std::optional<std::string> generic_rest(const V& operation_name, const V& body) {
  using namespace std::string_literals;
  if (operation_name.truthy()) {
    if (body.is_map() && body.size() > 0)
      return "OpenAPI operation "s + operation_name.text() + " completed successfully. Top-level fields include: " +
             keys_first(body, 8) + ".";
    if (body.is_list())
      return "OpenAPI operation "s + operation_name.text() + " returned " + std::to_string(body.size()) + " item(s).";
  }
  if (body.is_map() && body.size() > 0)
    return "The API responded successfully. Top-level fields include: "s + keys_first(body, 8) + ".";
  if (body.is_list()) return "The API returned "s + std::to_string(body.size()) + " item(s).";
  if (body.is_text()) return "The API responded with: "s + truncate_text(body.text(), 240);
  return std::nullopt;
}

template <class V>
std::optional<std::string> gitlab(const V& body) {
  using namespace std::string_literals;
  if (body.is_map()) {
    V username = body.get("username");
    if (username.truthy()) {
      V name = body.get("name");
      return "You are authenticated to GitLab as "s + (name.truthy() ? name : username).text() + " (@" +
             username.text() + ").";
    }
  }
  if (body.is_list() && body.size() > 0) {
    V first = body.item(0);
    if (first.has("path_with_namespace")) {
      std::string list = join_first(body, 10, [](const V& e, std::string& out) {
        V path = e.get("path_with_namespace");
        if (!path.truthy()) return false;
        path.append_to(out);
        return true;
      });
      return "Found "s + std::to_string(body.size()) + " GitLab projects. The first results are: " + list + ".";
    }
    if (first.has("references")) {
      std::string list = join_first(body, 10, [](const V& e, std::string& out) {
        V refs = e.get("references");
        std::optional<V> full;
        if (refs.truthy()) full = refs.get("full");
        const bool use_full = full && !full->is_none() && !(full->is_text() && full->size() == 0);
        V ref = use_full ? *full : e.get("title");
        return labelled(ref, e.get("state"), out);
      });
      return "Found "s + std::to_string(body.size()) + " GitLab merge requests. The first results are: " + list + ".";
    }
  }
  if (body.is_list()) return "GitLab returned "s + std::to_string(body.size()) + " item(s).";
  if (body.is_map() && body.size() > 0)
    return "GitLab responded successfully. Top-level fields include: "s + keys_first(body, 8) + ".";
  return std::nullopt;
}

}  // namespace answer_detail

// The fixed answer for one executed query, or nothing when the result has a
// shape its kind does not know (the model summary answers then). `kind` is
// the connection's kind value text, `mode` the plan's mode (empty when not
// text), `operation_name` the plan's operation name, `result` the executor's
// result map.
template <class V>
std::optional<std::string> fixed_answer(std::string_view kind, std::string_view mode, const V& operation_name,
                                        const V& result) {
  using namespace std::string_literals;
  using namespace answer_detail;
  if (kind == "powerbi") {
    V names = result.get("workspaces");
    if (!names.truthy()) return "Power BI is reachable but no workspaces are visible to this principal."s;
    std::string list = join_first(names, 5, [](const V& n, std::string& out) {
      if (!n.is_text()) V::type_error("expected str instance, " + std::string(n.type_name()) + " found");
      n.append_to(out);
      return true;
    });
    return "Power BI is reachable: "s + std::to_string(names.size()) + " workspace(s) visible (" + list + ").";
  }
  if (kind == "salesforce") {
    if (mode == "salesforce_versions") {
      V versions = result.get("versions");
      if (!versions.truthy()) return "Salesforce is reachable but returned no API versions."s;
      V last = versions.item(versions.size() - 1);
      std::string latest = last.is_map() ? last.get("version").text() : last.text();
      return "Salesforce is reachable: "s + std::to_string(versions.size()) + " API versions available (latest " +
             latest + ").";
    }
    const bool more = result.has("done") && !result.at("done").truthy();
    return "Returned "s + int_or_zero(result.get("row_count")) + " Salesforce records" +
           (more ? " (more available)" : "") + ".";
  }
  if (kind == "unanet") {
    if (mode == "unanet_search") {
      std::string rows = int_or_zero(result.get("row_count"));
      std::string exact = int_or_zero(result.get("exact_match_count"));
      if (rows == "0") return "Unanet returned no matches for that search."s;
      return "Unanet returned "s + rows +
             " match(es); the filter is prefix-based, so results may include longer codes. " + exact +
             " row(s) match the term exactly.";
    }
    if (mode == "unanet_probe") return "Unanet authenticated; no data was read."s;
    std::string rows = int_or_zero(result.get("row_count"));
    if (rows == "0") return "Unanet returned no records for that path."s;
    return "Returned "s + rows + " Unanet record(s).";
  }
  if (kind == "sqlite" || kind == "postgres") {
    const bool sqlite = kind == "sqlite";
    V rows = result.get("rows");
    const bool any = rows.truthy();
    const std::size_t n = any ? rows.size() : 0;
    if (mode == (sqlite ? "sqlite_table_counts" : "postgres_table_counts")) {
      if (!any)
        return sqlite ? "No tables were found in the SQLite database."s
                      : "No Postgres tables were found for the selected schema."s;
      const char* label = sqlite ? "table" : "table_name";
      const char* second = sqlite ? "row_count" : "row_estimate";
      std::string list =
          join_first(rows, 5, [&](const V& r, std::string& out) {
            V first_value = r.at(label);
            return labelled(first_value, r.at(second), out);
          });
      return (sqlite ? "Top tables by row count: "s : "Top Postgres tables by estimated row count: "s) + list + ".";
    }
    if (!any) return sqlite ? "The SQLite query returned no rows."s : "The Postgres query returned no rows."s;
    V first = rows.item(0);
    if (sqlite) {
      if (first.has("name"))
        return found_list(n, " tables: ", rows, 10, [](const V& r, std::string& out) {
          r.at("name").append_to(out);
          return true;
        });
      return "Returned "s + std::to_string(n) + " rows from the SQLite database.";
    }
    if (first.has("table_name"))
      return "Found "s + std::to_string(n) + " Postgres tables: " +
             join_first(rows, 10,
                        [](const V& r, std::string& out) {
                          if (r.has("table_schema"))
                            r.at("table_schema").append_to(out);
                          else
                            out += "public";
                          out += '.';
                          r.at("table_name").append_to(out);
                          return true;
                        }) +
             ".";
    if (first.has("schema_name"))
      return "Available Postgres schemas: "s +
             join_first(rows, 10,
                        [](const V& r, std::string& out) {
                          r.at("schema_name").append_to(out);
                          return true;
                        }) +
             ".";
    return "Returned "s + std::to_string(n) + " rows from Postgres.";
  }
  if (kind == "elastic_rest" || kind == "opensearch") return search_rest(kind == "opensearch", result.get("payload"));
  if (kind == "elastic_esql") return esql(result.get("payload"));
  if (kind == "generic_rest") return generic_rest(operation_name, result.get("payload"));
  if (kind == "gitlab_api") return gitlab(result.get("payload"));
  return std::nullopt;
}

// A JSON value seen through the adapter above, for the library's own callers.
class JsonNode {
 public:
  explicit JsonNode(const vt::json::Value* v) : v_(v) {}
  bool is_none() const { return v_->is_null(); }
  bool is_map() const { return v_->is_object(); }
  bool is_list() const { return v_->is_array(); }
  bool is_text() const { return v_->is_string(); }
  bool truthy() const;
  std::size_t size() const;
  // The hot accessors are inline: the sentences call them per row.
  bool has(std::string_view key) const { return v_->is_object() && member(*v_, key); }
  JsonNode get(std::string_view key) const {
    if (!v_->is_object()) not_a_map();
    const vt::json::Value* v = member(*v_, key);
    return JsonNode(v ? v : &null_value());
  }
  JsonNode at(std::string_view key) const {
    const vt::json::Value* v = v_->is_object() ? member(*v_, key) : nullptr;
    if (!v) no_member(key);
    return JsonNode(v);
  }
  JsonNode item(std::size_t i) const {
    if (!v_->is_array() || i >= v_->size()) bad_item(i);
    return JsonNode(&(*v_)[i]);
  }
  std::string text() const;
  void append_to(std::string& out) const {
    if (v_->is_string())
      out += v_->get_ref<const std::string&>();
    else
      append_other(out);
  }
  std::string int_text() const;
  std::string key_text(std::size_t i) const;
  bool equals(std::string_view s) const { return v_->is_string() && v_->get_ref<const std::string&>() == s; }
  std::string lower() const;
  const char* type_name() const;
  [[noreturn]] static void type_error(std::string message);

 private:
  // A member of an object by name: the few members of a result map are
  // compared in place, length first.
  static const vt::json::Value* member(const vt::json::Value& object, std::string_view key) {
    for (const auto& [name, value] : object.get_ref<const vt::json::Value::object_t&>())
      if (name.size() == key.size() && std::string_view(name) == key) return &value;
    return nullptr;
  }
  static const vt::json::Value& null_value();
  [[noreturn]] void not_a_map() const;
  [[noreturn]] void no_member(std::string_view key) const;
  [[noreturn]] void bad_item(std::size_t i) const;
  void append_other(std::string& out) const;
  const vt::json::Value* v_;
};

// fixed_answer over JSON values.
std::optional<std::string> fixed_answer_json(std::string_view kind, std::string_view mode,
                                             const std::optional<std::string>& operation_name,
                                             const vt::json::Value& result);

// The failure text of a plan asking Unanet to search a subject it cannot.
std::string unanet_unsupported_subject_text(std::string_view subject);

// An error text fit to record and show: URL query strings dropped, then the
// shared redaction of outside error text.
std::string recorded_error_text(std::string_view kind, std::string_view text);

}  // namespace vt::linked
