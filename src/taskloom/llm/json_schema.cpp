/*
 * Checks JSON values against a JSON schema and builds sample values from one. Both jobs walk the
 * schema recursively, follow "$ref" through resolve_ref against the root schema, and stop at
 * kMaxDepth. The checker gathers messages, each led by the path of the value concerned, and an
 * empty list means the value fits. The filler returns a single value and places the caller's text
 * in the first string it fills. Neither keeps state between calls.
 */
#include "taskloom/llm/json_schema.hpp"

#include <cmath>

namespace vt::taskloom {

using vt::json::Value;

namespace {

constexpr int kMaxDepth = 64;  // a self-referencing schema must not recurse for ever

// Returns the schema itself when it has no "$ref", the node a local reference points to, or null
// when the reference is not local or leads nowhere. The result points into root or schema, so both
// must outlive it.
const Value* resolve_ref(const Value& root, const Value& schema) {
  if (!schema.is_object()) return &schema;
  auto ref = schema.find("$ref");
  if (ref == schema.end() || !ref->is_string()) return &schema;
  std::string path = ref->get<std::string>();
  if (path.rfind("#/", 0) != 0) return nullptr;
  const Value* node = &root;
  std::size_t pos = 2;
  // For "#/$defs/Item", 12 characters long, pos 2 finds the slash at 7 and gives "$defs"; pos 8
  // finds none, so next becomes 12 and gives "Item"; pos 13 ends the loop.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string key = path.substr(pos, next - pos);
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
    pos = next + 1;
  }
  return node;
}

// Accepts both a single name and a list of names. An empty result means that the schema does not
// restrict the type.
std::vector<std::string> types_of(const Value& schema) {
  std::vector<std::string> out;
  auto it = schema.find("type");
  if (it == schema.end()) return out;
  if (it->is_string()) out.push_back(it->get<std::string>());
  if (it->is_array())
    for (const Value& t : *it)
      if (t.is_string()) out.push_back(t.get<std::string>());
  return out;
}

bool has_type(const Value& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  if (type == "integer") {
    if (value.is_number_integer() || vt::json::is_bigint(value)) return true;
    if (value.is_number_float()) {
      double d = value.get<double>();
      // JSON writers may give a whole number as a float, so 3.0 passes as an integer while 3.5
      // does not.
      return std::isfinite(d) && d == std::floor(d);
    }
    return false;
  }
  if (type == "number") return value.is_number() || vt::json::is_bigint(value);
  return true;  // unknown type names do not restrict
}

std::string where(const std::string& path) { return path.empty() ? "(root)" : path; }

std::string join_path(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

// Appends to errors and mostly carries on after a failure, so one pass reports several problems.
// The path names the value being checked, such as "address.city", and is empty at the root.
void check(const Value& root, const Value& value, const Value& raw_schema, const std::string& path, int depth,
           std::vector<std::string>& errors) {
  // Beyond the limit the value is accepted without a message, so very deep parts go unchecked.
  if (depth > kMaxDepth) return;
  const Value* resolved = resolve_ref(root, raw_schema);
  if (!resolved) {
    errors.push_back(where(path) + ": unresolvable schema reference");
    return;
  }
  const Value& schema = *resolved;
  if (schema.is_boolean()) {
    if (!schema.get<bool>()) errors.push_back(where(path) + ": no value is allowed here");
    return;
  }
  if (!schema.is_object()) return;

  for (const char* key : {"anyOf", "oneOf"}) {
    auto alts = schema.find(key);
    if (alts == schema.end() || !alts->is_array() || alts->empty()) continue;
    bool any = false;
    for (const Value& alt : *alts) {
      // Each alternative gets a list of its own, so the complaints of a branch that did not match
      // never reach the caller. If all fail, one general message is added.
      std::vector<std::string> sub;
      check(root, value, alt, path, depth + 1, sub);
      if (sub.empty()) {
        any = true;
        break;
      }
    }
    if (!any) errors.push_back(where(path) + ": matches none of the allowed forms");
  }
  if (auto all = schema.find("allOf"); all != schema.end() && all->is_array())
    for (const Value& part : *all) check(root, value, part, path, depth + 1, errors);

  std::vector<std::string> types = types_of(schema);
  if (!types.empty()) {
    bool ok = false;
    for (const auto& t : types) ok = ok || has_type(value, t);
    if (!ok) {
      std::string expected;
      for (const auto& t : types) expected += (expected.empty() ? "" : " or ") + t;
      errors.push_back(where(path) + ": expected " + expected);
      // A value of the wrong type stops here, so one mistake does not also bring complaints about
      // enum values or required fields.
      return;
    }
  }
  if (auto en = schema.find("enum"); en != schema.end() && en->is_array()) {
    bool found = false;
    for (const Value& option : *en) found = found || option == value;
    if (!found) errors.push_back(where(path) + ": not one of the allowed values");
  }
  if (auto c = schema.find("const"); c != schema.end() && *c != value)
    errors.push_back(where(path) + ": must be " + vt::json::dumps(*c));

  if (value.is_object()) {
    auto props = schema.find("properties");
    if (auto req = schema.find("required"); req != schema.end() && req->is_array())
      for (const Value& name : *req)
        if (name.is_string() && !value.contains(name.get<std::string>()))
          errors.push_back(join_path(path, name.get<std::string>()) + ": field required");
    // A named property is checked against its own schema. Only the remaining keys fall to
    // additionalProperties, and without that keyword they are allowed.
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (props != schema.end() && props->is_object() && props->contains(it.key())) {
        check(root, it.value(), (*props)[it.key()], join_path(path, it.key()), depth + 1, errors);
        continue;
      }
      auto extra = schema.find("additionalProperties");
      if (extra == schema.end()) continue;
      if (extra->is_boolean() && !extra->get<bool>())
        errors.push_back(join_path(path, it.key()) + ": extra field not permitted");
      else if (extra->is_object())
        check(root, it.value(), *extra, join_path(path, it.key()), depth + 1, errors);
    }
  }
  if (value.is_array()) {
    if (auto items = schema.find("items"); items != schema.end() && (items->is_object() || items->is_boolean())) {
      std::size_t i = 0;
      // The index is added to the path, so a bad third entry of tags is reported as "tags[2]:
      // expected string".
      for (const Value& item : value) check(root, item, *items, path + "[" + std::to_string(i++) + "]", depth + 1, errors);
    }
  }
}

// Builds a sample value by recursion. text_used is shared by the whole walk, so the text appears
// once however many string fields there are. root is held by reference and must outlive the
// filler.
struct Filler {
  const Value& root;
  std::string text;
  bool text_used = false;

  Value fill(const Value& raw_schema, int depth) {
    if (depth > kMaxDepth) return nullptr;
    const Value* resolved = resolve_ref(root, raw_schema);
    if (!resolved || !resolved->is_object()) return nullptr;
    const Value& schema = *resolved;
    // Values the schema itself offers win over invented ones: the default first, then const, then
    // the first enum entry.
    if (auto d = schema.find("default"); d != schema.end()) return *d;
    if (auto c = schema.find("const"); c != schema.end()) return *c;
    if (auto en = schema.find("enum"); en != schema.end() && en->is_array() && !en->empty()) return (*en)[0];
    for (const char* key : {"anyOf", "oneOf"}) {
      auto alts = schema.find(key);
      if (alts == schema.end() || !alts->is_array() || alts->empty()) continue;
      // Optional fields are written as anyOf [X, null]: take the first form
      // that is not null, so the field carries something useful.
      for (const Value& alt : *alts) {
        // The reference is resolved before the test, so a null type reached through "$ref" is
        // passed over too. If no other form remains, the result is null.
        const Value* r = resolve_ref(root, alt);
        if (r && r->is_object() && types_of(*r) == std::vector<std::string>{"null"}) continue;
        return fill(alt, depth + 1);
      }
      return nullptr;
    }
    if (auto all = schema.find("allOf"); all != schema.end() && all->is_array() && !all->empty())
      return fill((*all)[0], depth + 1);

    std::vector<std::string> types = types_of(schema);
    std::string type;
    for (const auto& t : types)
      if (t != "null") {
        type = t;
        break;
      }
    if (type.empty() && !types.empty()) return nullptr;
    // With no type given, the presence of "properties" marks an object; anything else is filled as
    // a string.
    if (type.empty()) type = schema.contains("properties") ? "object" : "string";
    if (type == "object") {
      Value out = Value::object();
      auto props = schema.find("properties");
      if (props != schema.end() && props->is_object())
        for (auto it = props->begin(); it != props->end(); ++it) out[it.key()] = fill(it.value(), depth + 1);
      return out;
    }
    if (type == "array") return Value::array();
    if (type == "string") {
      // The first string reached takes the text; later ones are empty.
      if (text_used) return "";
      text_used = true;
      return text;
    }
    if (type == "integer") return 0;
    if (type == "number") return 0.0;
    if (type == "boolean") return false;
    return nullptr;
  }
};

}  // namespace

std::vector<std::string> schema_errors(const Value& value, const Value& schema) {
  std::vector<std::string> errors;
  // The schema is passed twice: as the root that references are looked up in, and as the starting
  // point of the walk.
  check(schema, value, schema, "", 0, errors);
  return errors;
}

Value schema_example(const Value& schema, const std::string& text) {
  Filler filler{schema, text};
  return filler.fill(schema, 0);
}

std::string schema_name(const Value& schema) {
  if (schema.is_object()) {
    auto title = schema.find("title");
    if (title != schema.end() && title->is_string() && !title->get<std::string>().empty())
      return title->get<std::string>();
  }
  return "output";
}

}  // namespace vt::taskloom
