// The tenant re-check and the scope match of core.tenancy_scope over JSON
// values, for C++ services that hold a provider's results as JSON.
//
// An item's tenant tag is metadata["org_id"] when the item has a "metadata"
// map, else the item's own "org_id"; a missing, null or empty tag marks a
// global item. A tag that is not text is compared in its text form (42 is
// tenant "42").
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/tenancy_scope.hpp"
#include "vt/json.hpp"

namespace vt::tenancy {

// The map an item's tenant and scope keys are read from: its "metadata"
// map when it has one, else the item itself. The item must be a map.
const vt::json::Value& item_metadata(const vt::json::Value& item);

// The tenant tag of an item in text form; nullopt for a global item.
std::optional<std::string> item_tenant(const vt::json::Value& item);

// Kept items (a new array, in order) and the number refused. The requested
// tenant is org_id, none when null or "". A non-map item is refused; a global
// item is kept when include_global or no tenant is requested; a tagged item
// only when its tag equals the requested tenant exactly. Null items count as
// no items. Kept items are moved, not copied: pass an rvalue to save the copy.
std::pair<vt::json::Value, long long> partition_by_tenant(vt::json::Value items,
                                                          const std::optional<std::string>& org_id,
                                                          bool include_global);

// True when every set scope key equals the item's value under that key.
bool item_matches_scope(const vt::json::Value& item, const ProjectScope& scope);

}  // namespace vt::tenancy
