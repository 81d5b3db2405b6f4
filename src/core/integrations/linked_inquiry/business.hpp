// Result shaping of the business-system executors (Unanet, Salesforce,
// Power BI): which records of a decoded answer become rows, the exact-match
// count of a Unanet search, and the names of Power BI workspaces. A decoded
// value stands for the Python value json.loads makes (see vt/pyrepr.hpp), and
// errors are the ones Python raises on the same value.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vt/json.hpp"

namespace vt::linked {

// bool(value) of the Python value: None, False, 0, 0.0, "", [] and {} are false.
bool json_truthy(const vt::json::Value& v);

// int(value) of the Python value: bools as 0/1, floats truncated, text by
// Python's int() rules; TypeError, ValueError or OverflowError otherwise.
vt::json::Value json_int(const vt::json::Value& v);

// Rows of a Unanet read: the maps of a list; of a map, the first member
// whose value is a list of maps only (an empty list qualifies), else the map
// itself as the one row; nothing for any other value.
vt::json::Value unanet_read_rows(const vt::json::Value& payload);

// Rows of a Unanet search: the maps of a list; of a map, the maps of its
// "items" list, else the map itself as the one row; nothing otherwise.
vt::json::Value unanet_search_rows(const vt::json::Value& payload);

// The searched code of a search filter (a map): "projectCode", else
// "documentNumber", as trimmed and case-folded text; "" when neither is set.
std::string unanet_search_term(const vt::json::Value& filter);

// How many rows' own code ("code", else "documentNumber", else
// "projectCode"; trimmed, case-folded) equals `term`. 0 for an empty term.
std::size_t unanet_exact_matches(const vt::json::Value& rows, const std::string& term);

// The SOQL answer as a result map {"rows", "row_count", "done"}: records that
// are maps, without their top-level "attributes"; Salesforce's "totalSize"
// when set, else the number of rows; "done" true unless the answer says otherwise.
vt::json::Value salesforce_result(const vt::json::Value& payload);

// The decoded version list when it is a list, else an empty list.
vt::json::Value salesforce_versions(const vt::json::Value& body);
// Its trace preview: the last three entries of a list, else the body itself.
vt::json::Value salesforce_versions_preview(const vt::json::Value& body);

// One name per entry of the answer's "value": "name", else "id", else "?".
std::vector<std::string> powerbi_workspace_names(const vt::json::Value& body);

}  // namespace vt::linked
