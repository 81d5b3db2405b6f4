/*
 * Splits a provider's JSON results by tenant and tests items against a project scope.
 * partition_by_tenant takes each map item's tag from item_tenant; that function and
 * item_matches_scope both look their keys up through item_metadata, so tag and scope are read from
 * the same map. No state is kept between calls.
 */
#include "core/tenancy_scope_json.hpp"

#include "vt/pyrepr.hpp"

namespace vt::tenancy {

const vt::json::Value& item_metadata(const vt::json::Value& item) {
  auto it = item.find("metadata");
  // The result refers into item and must not outlive it.
  return (it != item.end() && it->is_object()) ? *it : item;
}

std::optional<std::string> item_tenant(const vt::json::Value& item) {
  const auto& md = item_metadata(item);
  auto it = md.find(std::string(kOrgIdKey));
  if (it == md.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) {
    if (it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  }
  return vt::py::str(*it);
}

std::pair<vt::json::Value, long long> partition_by_tenant(vt::json::Value items,
                                                          const std::optional<std::string>& org_id,
                                                          bool include_global) {
  std::pair<vt::json::Value, long long> out{vt::json::Value::array(), 0};
  if (items.is_null()) return out;
  const bool requested = org_id && !org_id->empty();
  auto judge = [&](vt::json::Value& item) {
    if (!item.is_object()) {
      ++out.second;
      return;
    }
    auto tag = item_tenant(item);
    // With org_id "a" and include_global false, tag "a" is kept while tag "b" and an untagged item
    // are refused. With no tenant requested, tagged items are refused.
    bool ok = tag ? (requested && *tag == *org_id) : (!requested || include_global);
    if (ok)
      out.first.push_back(std::move(item));
    else
      ++out.second;
  };
  if (items.is_array()) {
    out.first.get_ref<vt::json::Value::array_t&>().reserve(items.size());
    for (auto& item : items) judge(item);
  } else if (items.is_object()) {
    // Iterating a map yields its keys, none of which is a fact.
    out.second += static_cast<long long>(items.size());
  } else {
    // Only a scalar gets here, so judge refuses it and the count becomes 1.
    judge(items);
  }
  return out;
}

bool item_matches_scope(const vt::json::Value& item, const ProjectScope& scope) {
  auto expected = scope.to_metadata();
  // Tested before the type check: a scope without fields matches even a non-map item.
  if (expected.empty()) return true;
  if (!item.is_object()) return false;
  const auto& md = item_metadata(item);
  for (const auto& [key, value] : expected) {
    auto it = md.find(std::string(key));
    if (it == md.end() || !it->is_string() || it->get_ref<const std::string&>() != value) return false;
  }
  return true;
}

}  // namespace vt::tenancy
