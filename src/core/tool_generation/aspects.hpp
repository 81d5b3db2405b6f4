// Request aspect extraction: operation and data-source keywords (whole
// words of the lower-cased request, sorted) and key/value entities.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::toolgen {

const std::vector<std::string>& operation_keywords();  // 14, sorted
const std::vector<std::string>& source_keywords();     // 12, sorted
inline constexpr std::string_view kEntityPattern = R"((\w+)\s*[:=]\s*"?([^\s",]+))";

struct Aspects {
  std::vector<std::string> data_sources, operations;
  std::vector<std::pair<std::string, std::string>> entities;  // first-match order, last value wins
};
Aspects extract_aspects(std::string_view request);

}  // namespace vt::toolgen
