// Contract compatibility analysis: a structural diff of two parsed schema
// documents and the breaking-change rules of OpenAPI, GraphQL and SQL
// documents. Pure functions over insertion-ordered JSON values.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vt/json.hpp"

namespace vt::patch {

// {"added", "removed", "modified"}; TypeError when either side is not a map.
vt::json::Value dict_diff(const vt::json::Value& old_doc, const vt::json::Value& new_doc);

using Verdict = std::pair<bool, std::vector<std::string>>;
Verdict analyze_openapi(const vt::json::Value& diff);
Verdict analyze_graphql(const vt::json::Value& diff);
Verdict analyze_sql(const vt::json::Value& diff);

// {"is_compatible", "breaking_reasons", "details"}; `format_type` already
// lower-cased by the caller.
vt::json::Value analyze_backward_compatibility(const vt::json::Value& old_doc, const vt::json::Value& new_doc,
                                               const std::string& format_type);

}  // namespace vt::patch
