// The operation catalogue of an OpenAPI document and the keyword planner over it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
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

// A catalogue prepared once for many questions: each operation's lower-cased
// text is cut into runs of [a-z0-9_] (a question token can only occur inside
// one), and every piece of three or more characters of a run maps to the
// operations holding it, so a token is scored by one look-up. Same plans as
// openapi_plan over the same operations.
class OpenApiIndex {
 public:
  explicit OpenApiIndex(std::vector<OpenApiOperation> ops);
  const std::vector<OpenApiOperation>& operations() const { return ops_; }
  std::optional<Plan> plan(std::string_view question) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Mask {
    std::uint64_t lo = 0, hi = 0;
  };
  std::vector<OpenApiOperation> ops_;
  std::vector<std::string> ids_;  // lower-cased operation ids
  std::vector<Mask> id_masks_;
  std::vector<char> is_get_;
  std::unordered_map<std::string, std::vector<std::uint32_t>, Hash, std::equal_to<>> pieces_;
  // Runs longer than the pieces cover, searched directly.
  std::vector<std::pair<std::string, std::uint32_t>> long_runs_;
};

}  // namespace vt::linked
