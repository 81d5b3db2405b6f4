/*
 * Turns two parsed schema documents into a tree of added, removed and modified keys, and turns
 * such a tree into a list of breaking-change sentences. analyze_backward_compatibility runs
 * dict_diff first, hands the result to the rules chosen by format, and returns the verdict
 * together with the diff. The three analysers walk the diff by fixed key chains, so they depend on
 * the exact shape dict_diff emits: a replaced value is an "old"/"new" pair, a changed map is a
 * nested diff. A missing link in a chain reads as "nothing changed", while a link of the wrong
 * type raises TypeError.
 */
#include "core/integrations/patch_tools.hpp"

#include "vt/errors.hpp"
#include "vt/pyrepr.hpp"

namespace vt::patch {

namespace {

using vt::json::Value;

// Values of different kinds never compare equal (a boolean is no number);
// numbers compare by value (1 == 1.0); maps ignore key order.
bool equal(const Value& a, const Value& b) {
  if (a.is_boolean() || b.is_boolean()) return a.is_boolean() && b.is_boolean() && a.get<bool>() == b.get<bool>();
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    // Exactly one side is unsigned here. The sign is tested before the cast because -1 cast to 64
    // unsigned bits becomes 18446744073709551615 and would equal that number.
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const Value& u = a.is_number_unsigned() ? a : b;
      const Value& s = a.is_number_unsigned() ? b : a;
      return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  if (a.type() != b.type()) return false;
  // Equal sizes plus every key of a found in b prove the same key set, so b needs no loop of its
  // own.
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto jt = b.find(it.key());
      if (jt == b.end() || !equal(*it, *jt)) return false;
    }
    return true;
  }
  // Elements are compared by position: [1, 2] and [2, 1] differ, unlike maps with reordered keys.
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!equal(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// Truth test for a diff entry that may be absent: a null pointer, JSON null, false, zero and an
// empty string, array or map all count as unset. It lets the analysers pass the result of at
// straight in without a null check.
bool is_set(const Value* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0.0;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return !v->empty();
  return true;
}

void require_map(const Value& v) {
  if (!v.is_object()) throw vt::TypeError(std::string("'") + vt::py::type_name(v) + "' object is not a mapping");
}

// A chain of keys read one after another; null (missing) when any link is
// missing. A link that is present but not a map is the caller's type error.
const Value* at(const Value& root, std::initializer_list<const char*> keys) {
  const Value* cur = &root;
  for (const char* k : keys) {
    // Checks the map about to be searched, not the value found, so the last value of the chain is
    // returned with its type unchecked. For "modified", "paths" both the root and its "modified"
    // entry must be maps, but "paths" may be anything; callers that iterate it go through or_empty
    // or require_map.
    require_map(*cur);
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Gives loops something to iterate when a part of the diff is missing. Only a null pointer becomes
// the shared empty map; a present value that is no map, JSON null included, still raises
// TypeError. The reference points into the caller's diff, so it must not outlive it.
const Value& or_empty(const Value* v) {
  static const Value empty = Value::object();
  if (!v) return empty;
  require_map(*v);
  return *v;
}

Verdict verdict(std::vector<std::string> reasons) {
  // Read before the move below, which may leave the vector empty and would then make each verdict
  // look compatible.
  const bool ok = reasons.empty();
  return {ok, std::move(reasons)};
}

}  // namespace

// One pass over the old document finds removed and modified keys, one over the new document finds
// added ones; two maps under the same key are diffed recursively. Old {"a": 1, "b": {"x": 1}}
// against new {"b": {"x": 2}, "c": 3} gives removed {"a": 1}, added {"c": 3}, and under modified
// "b" a nested diff whose own modified holds {"x": {"old": 1, "new": 2}}.
Value dict_diff(const Value& old_doc, const Value& new_doc) {
  require_map(old_doc);
  require_map(new_doc);
  Value added = Value::object(), removed = Value::object(), modified = Value::object();
  for (auto it = old_doc.begin(); it != old_doc.end(); ++it) {
    auto jt = new_doc.find(it.key());
    if (jt == new_doc.end()) {
      removed[it.key()] = *it;
    } else if (it->is_object() && jt->is_object()) {
      Value nested = dict_diff(*it, *jt);
      // A nested diff always has its three keys, so its own emptiness says nothing; the three
      // parts are tested instead, and equal maps leave no entry.
      if (!nested["added"].empty() || !nested["removed"].empty() || !nested["modified"].empty())
        modified[it.key()] = std::move(nested);
    } else if (!equal(*it, *jt)) {
      // Covers scalars, arrays (compared whole, never diffed by element) and a map replaced by
      // something else or the reverse.
      Value pair = Value::object();
      pair["old"] = *it;
      pair["new"] = *jt;
      modified[it.key()] = std::move(pair);
    }
  }
  for (auto jt = new_doc.begin(); jt != new_doc.end(); ++jt)
    if (old_doc.find(jt.key()) == old_doc.end()) added[jt.key()] = *jt;
  Value out = Value::object();
  out["added"] = std::move(added);
  out["removed"] = std::move(removed);
  out["modified"] = std::move(modified);
  return out;
}

// Follows paths, then methods, then parameters and responses; each document level costs one
// "modified" step in the diff. Additions give no reason except a required parameter. Reasons are
// appended in walking order and are not deduplicated.
Verdict analyze_openapi(const Value& diff) {
  std::vector<std::string> reasons;
  // Fires only when the whole "paths" section is gone. Single paths dropped from a surviving
  // section appear under "removed" inside the paths diff below.
  if (is_set(at(diff, {"removed", "paths"}))) reasons.push_back("Removed existing API paths.");
  const Value* paths_diff = at(diff, {"modified", "paths"});
  if (is_set(paths_diff)) {
    require_map(*paths_diff);
    const Value& removed_paths = or_empty(paths_diff->contains("removed") ? &(*paths_diff)["removed"] : nullptr);
    for (auto it = removed_paths.begin(); it != removed_paths.end(); ++it)
      reasons.push_back("Removed HTTP method(s) from path " + it.key() + ".");
    const Value& modified_paths = or_empty(paths_diff->contains("modified") ? &(*paths_diff)["modified"] : nullptr);
    for (auto p = modified_paths.begin(); p != modified_paths.end(); ++p) {
      const std::string& path = p.key();
      const Value& path_diff = *p;
      if (is_set(at(path_diff, {"removed"}))) reasons.push_back("Removed HTTP method(s) from path " + path + ".");
      const Value& methods = or_empty(at(path_diff, {"modified"}));
      for (auto mt = methods.begin(); mt != methods.end(); ++mt) {
        const std::string& method = mt.key();
        const Value& md = *mt;
        // dict_diff puts only maps here, but a diff can also come directly from a Python caller.
        if (!md.is_object()) continue;
        // Nested diffs never hold "old" and "new" at this level, so the pair marks a method whose
        // value was replaced rather than diffed. There are no nested parts left to inspect.
        if (md.contains("old") && md.contains("new")) {
          reasons.push_back("Method " + method + " at path " + path + " was completely redefined.");
          continue;
        }
        const Value& params_diff = or_empty(at(md, {"modified", "parameters"}));
        const Value& responses_diff = or_empty(at(md, {"modified", "responses"}));
        const std::string where = method + " " + path + ".";
        // Two places to look: here the method lost its whole "parameters" key, on the next line
        // single entries left a surviving map. dict_diff files a key under removed or modified,
        // never both, so its output triggers at most one of them. Responses are handled the same
        // way below.
        if (is_set(at(md, {"removed", "parameters"}))) reasons.push_back("Removed parameters from " + where);
        if (is_set(at(params_diff, {"removed"}))) reasons.push_back("Removed parameters from " + where);
        // Present only when the old method had no "parameters" key. Each listed parameter whose
        // "required" is the boolean true adds a reason; a string such as "true" does not count.
        const Value* added_params = at(md, {"added", "parameters"});
        if (is_set(added_params) && added_params->is_array())
          for (const auto& param : *added_params)
            if (param.is_object() && param.contains("required") && param["required"].is_boolean() &&
                param["required"].get<bool>())
              reasons.push_back("Added required parameter to " + where);
        if (is_set(at(params_diff, {"modified"})))
          reasons.push_back("Modified parameters in " + method + " " + path + " in a potentially breaking way.");
        if (is_set(at(md, {"removed", "responses"}))) reasons.push_back("Removed response codes from " + where);
        if (is_set(at(responses_diff, {"removed"}))) reasons.push_back("Removed response codes from " + where);
      }
    }
  }
  return verdict(std::move(reasons));
}

// Same walk as the OpenAPI rules, one level shorter: types, then the fields of each type. Added
// types and fields give no reason.
Verdict analyze_graphql(const Value& diff) {
  std::vector<std::string> reasons;
  if (is_set(at(diff, {"removed", "types"}))) reasons.push_back("Removed GraphQL types.");
  const Value* types_diff = at(diff, {"modified", "types"});
  if (is_set(types_diff)) {
    const Value& removed = or_empty(at(*types_diff, {"removed"}));
    for (auto it = removed.begin(); it != removed.end(); ++it)
      reasons.push_back("Removed GraphQL type " + it.key() + ".");
    const Value& modified = or_empty(at(*types_diff, {"modified"}));
    for (auto it = modified.begin(); it != modified.end(); ++it) {
      const Value& t = *it;
      if (!t.is_object()) continue;
      const Value& fields_diff = or_empty(at(t, {"modified", "fields"}));
      if (is_set(at(t, {"removed", "fields"}))) reasons.push_back("Removed fields from type " + it.key() + ".");
      if (is_set(at(fields_diff, {"removed"}))) reasons.push_back("Removed fields from type " + it.key() + ".");
      if (is_set(at(fields_diff, {"modified"})))
        reasons.push_back("Modified fields in type " + it.key() + " in a potentially breaking way.");
    }
  }
  return verdict(std::move(reasons));
}

// Walks tables, then columns. Unlike the GraphQL rules it also looks at additions, since a new
// column can break writers that do not supply it.
Verdict analyze_sql(const Value& diff) {
  std::vector<std::string> reasons;
  if (is_set(at(diff, {"removed", "tables"}))) reasons.push_back("Removed SQL tables.");
  const Value* tables_diff = at(diff, {"modified", "tables"});
  if (is_set(tables_diff)) {
    const Value& removed = or_empty(at(*tables_diff, {"removed"}));
    for (auto it = removed.begin(); it != removed.end(); ++it) reasons.push_back("Removed SQL table " + it.key() + ".");
    const Value& modified = or_empty(at(*tables_diff, {"modified"}));
    for (auto it = modified.begin(); it != modified.end(); ++it) {
      const std::string& table = it.key();
      const Value& t = *it;
      if (!t.is_object()) continue;
      const Value& cols_diff = or_empty(at(t, {"modified", "columns"}));
      if (is_set(at(t, {"removed", "columns"}))) reasons.push_back("Removed columns from table " + table + ".");
      if (is_set(at(cols_diff, {"removed"}))) reasons.push_back("Removed columns from table " + table + ".");
      // A column {"required": true} adds a reason, {"required": true, "default": "x"} does not. A
      // column described by something other than a map, such as a plain type name, is skipped.
      auto required_without_default = [&](const Value& cols) {
        for (auto c = cols.begin(); c != cols.end(); ++c) {
          const Value& props = *c;
          if (!props.is_object()) continue;
          if (is_set(at(props, {"required"})) && !is_set(at(props, {"default"})))
            reasons.push_back("Added required column " + c.key() + " without default to table " + table + ".");
        }
      };
      // Holds columns when the table had no "columns" section before; new columns in an existing
      // section come from cols_diff just below. Both go through the same test.
      const Value& added_cols = or_empty(at(t, {"added", "columns"}));
      if (is_set(&added_cols)) required_without_default(added_cols);
      const Value* cols_added = at(cols_diff, {"added"});
      if (is_set(cols_added)) required_without_default(or_empty(cols_added));
      if (is_set(at(cols_diff, {"modified"})))
        reasons.push_back("Modified column types or constraints in table " + table + ".");
    }
  }
  return verdict(std::move(reasons));
}

// The format name is matched exactly, and an unknown one falls back to a generic rule: only keys
// removed at the top level break compatibility. A key removed deeper down sits under "modified"
// and leaves the verdict compatible, though it still shows in the details.
Value analyze_backward_compatibility(const Value& old_doc, const Value& new_doc, const std::string& format_type) {
  Value details = dict_diff(old_doc, new_doc);
  Verdict v;
  if (format_type == "openapi")
    v = analyze_openapi(details);
  else if (format_type == "graphql")
    v = analyze_graphql(details);
  else if (format_type == "sql")
    v = analyze_sql(details);
  else if (!details["removed"].empty())
    v = {false, {"Removed existing fields from the schema."}};
  else
    v = {true, {}};
  Value out = Value::object();
  out["is_compatible"] = v.first;
  out["breaking_reasons"] = v.second;
  // Moved last, because the analysers and the generic rule read the diff by reference before this
  // point.
  out["details"] = std::move(details);
  return out;
}

}  // namespace vt::patch
