// The operation catalogue of an OpenAPI document and the keyword planner over it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/integrations/linked_inquiry/planning.hpp"
#include "vt/json.hpp"

namespace vt::linked {

struct OpenApiOperation {
  std::string operation_id;
  std::string method;
  std::string path;
  std::string summary;
  std::string description;
  std::vector<std::string> tags;
};

// JSON first, then YAML with YAML 1.1 scalar typing; vt::ValueError when the
// document is not a mapping.
vt::json::Value parse_openapi_text(std::string_view text);

// The get/post/put/patch/delete operations of "paths", in document order.
std::vector<OpenApiOperation> openapi_catalogue(const vt::json::Value& document);

// The best-scoring operation as a plan, or nullopt when none scores above zero.
std::optional<Plan> openapi_plan(const std::vector<OpenApiOperation>& ops, std::string_view question);

}  // namespace vt::linked
