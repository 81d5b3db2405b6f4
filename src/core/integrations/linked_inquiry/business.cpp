/*
 * Turns decoded answers into row arrays, counts and name lists, copying what it keeps. The
 * Salesforce and Power BI shapers read members through get, which throws on anything but a map,
 * judge presence by json_truthy and walk collections with items_of. The Unanet row functions test
 * types themselves and give an empty array instead of throwing. unanet_search_term and
 * unanet_exact_matches both fold codes through first_code, which is what makes their plain string
 * comparison meaningful.
 */
#include "core/integrations/linked_inquiry/business.hpp"

#include <cmath>
#include <cstdio>
#include <string_view>

#include "vt/errors.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::linked {

using vt::json::Value;

namespace {

std::string type_of(const Value& v) { return vt::py::type_name(v); }

[[noreturn]] void no_get(const Value& v) {
  throw vt::AttributeError("'" + type_of(v) + "' object has no attribute 'get'");
}

// dict.get(key) of a map, None when absent; AttributeError for any other value.
const Value& get(const Value& map, const char* key) {
  // Static, because the result is a reference: an absent key must refer to something that outlives
  // the call. A found value refers into `map`, which has to stay alive as long as the result is
  // used.
  static const Value none;
  if (!map.is_object()) no_get(map);
  auto it = map.find(key);
  return it == map.end() ? none : *it;
}

// list(value): a list's items, a map's keys, a text's characters.
std::vector<Value> items_of(const Value& v) {
  std::vector<Value> out;
  if (v.is_array()) {
    out.assign(v.begin(), v.end());
  } else if (v.is_object()) {
    // Only the keys come out, as strings. A caller that expects maps therefore skips them or fails
    // on them.
    for (auto it = v.begin(); it != v.end(); ++it) out.emplace_back(it.key());
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < s.size();) {
      const auto lead = static_cast<unsigned char>(s[i]);
      // The lead byte of a UTF-8 sequence tells its length: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives
      // 3, 0xF0 gives 4. The stepping relies on `i` standing on a lead byte.
      const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      out.emplace_back(s.substr(i, n));
      i += n;
    }
  } else {
    throw vt::TypeError("'" + type_of(v) + "' object is not iterable");
  }
  return out;
}

Value maps_of(const Value& list) {
  Value rows = Value::array();
  for (const auto& item : list)
    if (item.is_object()) rows.push_back(item);
  return rows;
}

// True for an empty list, so unanet_read_rows accepts an empty member as "no rows".
bool all_maps(const Value& list) {
  for (const auto& item : list)
    if (!item.is_object()) return false;
  return true;
}

// str(value).strip().casefold()
std::string folded(const Value& v) { return vt::text::casefold(vt::text::strip(vt::py::str(v))); }

// The first of `keys` whose value in `map` is non-empty, as folded text.
std::string first_code(const Value& map, std::initializer_list<const char*> keys) {
  // The order of `keys` is the precedence. The value is tested before it is folded, so a text of
  // blanks is still chosen and yields "".
  for (const char* k : keys) {
    auto it = map.find(k);
    if (it != map.end() && json_truthy(*it)) return folded(*it);
  }
  return {};
}

}  // namespace

bool json_truthy(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return false;
    case Value::value_t::boolean: return v.get<bool>();
    case Value::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Value::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Value::value_t::number_float: return v.get<double>() != 0.0;  // NaN is true
    case Value::value_t::string: return !v.get_ref<const std::string&>().empty();
    // Containers count by size alone: [0] is true, [] is false.
    case Value::value_t::array:
    case Value::value_t::object: return !v.empty();
    default: return true;  // a big integer is never zero
  }
}

Value json_int(const Value& v) {
  if (v.is_boolean()) return Value(v.get<bool>() ? 1 : 0);
  if (v.is_number_integer() || vt::json::is_bigint(v)) return v;
  if (v.is_number_float()) {
    const double x = v.get<double>();
    if (std::isnan(x)) throw vt::ValueError("cannot convert float NaN to integer");
    if (std::isinf(x)) throw vt::OverflowError("cannot convert float infinity to integer");
    const double t = std::trunc(x);
    // 9.2e18 lies just under 2^63 (about 9.223e18), so the cast stays in range; outside it the
    // conversion would be undefined.
    if (std::fabs(t) < 9.2e18) return Value(static_cast<std::int64_t>(t));
    // The largest double has 309 digits, so sign and terminator fit as well.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", t);  // exact: t is an integer
    return vt::json::bigint(buf);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    try {
      return Value(vt::text::parse_int(s));
    } catch (const vt::OverflowError&) {
      // Beyond 64 bits: Python's int() still succeeds.
      std::string digits;
      // A minus sign stays, while "+9_223_372_036_854_775_808" becomes "9223372036854775808".
      for (char c : vt::text::strip(s))
        if (c != '_' && c != '+') digits += c;
      return vt::json::bigint(digits);
    }
  }
  throw vt::TypeError("int() argument must be a string, a bytes-like object or a real number, not '" + type_of(v) +
                      "'");
}

Value unanet_read_rows(const Value& payload) {
  if (payload.is_array()) return maps_of(payload);
  if (!payload.is_object()) return Value::array();
  // A list holding even one non-map is passed over whole here, whereas a top-level list is merely
  // filtered.
  for (const auto& member : payload)
    if (member.is_array() && all_maps(member)) return member;
  Value rows = Value::array();
  rows.push_back(payload);
  return rows;
}

Value unanet_search_rows(const Value& payload) {
  if (payload.is_array()) return maps_of(payload);
  if (!payload.is_object()) return Value::array();
  auto items = payload.find("items");
  // Unlike the read, a mixed list is filtered: {"items": [{"a": 1}, 3]} gives one row, where
  // unanet_read_rows would give the whole payload as its row.
  if (items != payload.end() && items->is_array()) return maps_of(*items);
  Value rows = Value::array();
  rows.push_back(payload);
  return rows;
}

std::string unanet_search_term(const Value& filter) {
  if (!filter.is_object()) return {};
  return first_code(filter, {"projectCode", "documentNumber"});
}

std::size_t unanet_exact_matches(const Value& rows, const std::string& term) {
  // first_code gives "" for a row without a code, so an empty term would otherwise match all such
  // rows.
  if (term.empty()) return 0;
  std::size_t count = 0;
  for (const auto& row : rows)
    if (row.is_object() && first_code(row, {"code", "documentNumber", "projectCode"}) == term) ++count;
  return count;
}

Value salesforce_result(const Value& payload) {
  // Throws for a payload that is not a map, which the direct payload.find("done") below relies on.
  const Value& records = get(payload, "records");
  Value rows = Value::array();
  if (json_truthy(records)) {
    for (const auto& record : items_of(records)) {
      if (!record.is_object()) continue;
      Value row = Value::object();
      for (auto it = record.begin(); it != record.end(); ++it)
        if (it.key() != "attributes") row[it.key()] = it.value();
      rows.push_back(std::move(row));
    }
  }
  Value out = Value::object();
  const Value& total = get(payload, "totalSize");
  // Taken before the rows are moved away on the next line.
  const std::size_t n = rows.size();
  out["rows"] = std::move(rows);
  // A total of 2000 with 200 rows present reports 2000; a total of 0 or null falls back to the
  // rows counted.
  out["row_count"] = json_truthy(total) ? json_int(total) : Value(n);
  auto done = payload.find("done");
  // Absence means true, but a present null or 0 means false.
  out["done"] = done == payload.end() ? true : json_truthy(*done);
  return out;
}

Value salesforce_versions(const Value& body) { return body.is_array() ? body : Value::array(); }

Value salesforce_versions_preview(const Value& body) {
  if (!body.is_array()) return body;
  // Five entries keep the third to fifth, two entries keep both, and an empty list stays empty.
  const std::size_t keep = body.size() < 3 ? body.size() : 3;
  return Value(body.end() - static_cast<std::ptrdiff_t>(keep), body.end());
}

std::vector<std::string> powerbi_workspace_names(const Value& body) {
  const Value empty = Value::object();
  // A null or otherwise empty body counts as an empty map and gives no names; a non-empty body of
  // another type still throws in get.
  const Value& payload = json_truthy(body) ? body : empty;
  const Value& value = get(payload, "value");
  std::vector<std::string> names;
  if (!json_truthy(value)) return names;
  for (const auto& entry : items_of(value)) {
    const Value& name = get(entry, "name");
    if (json_truthy(name)) {
      names.push_back(vt::py::str(name));
      continue;
    }
    const Value& id = get(entry, "id");
    names.push_back(json_truthy(id) ? vt::py::str(id) : std::string("?"));
  }
  return names;
}

}  // namespace vt::linked
