// Request types: the process-wide, insertion-ordered registry of the kinds of
// work a request can be (keywords that route free text to a type, the
// backend that runs it) and the keyword classifier. Nine types are seeded on
// first use; hosts add or replace types at run time. Every operation takes
// the registry's lock, so registering while other threads classify is safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::ai {

struct RequestTypeSpec {
  std::string value;                  // normalised name, the registry key
  std::vector<std::string> keywords;  // lower-cased, in registration order
  std::string backend = "flat";
  std::optional<std::string> default_role;
};

// Trimmed (Python's whitespace) and lower-cased (full Unicode mapping).
std::string normalize_request_type(std::string_view text);

// Adds or replaces (in place) the type; returns the normalised name.
// ValueError "request type value must be a non-empty string" when empty.
std::string register_request_type(std::string_view value, const std::vector<std::string>& keywords,
                                   std::string backend, std::optional<std::string> default_role);

// The spec registered under `key` exactly (callers normalise first).
std::optional<RequestTypeSpec> find_request_type(std::string_view key);

// Every spec, in priority order.
std::vector<RequestTypeSpec> all_request_types();

// The first type (in priority order) one of whose keywords occurs in the
// lower-cased text; "assistant" when none does.
std::string classify_request_type(std::string_view task);

}  // namespace vt::ai
