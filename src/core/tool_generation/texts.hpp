// The fixed texts of tool generation: the generation prompt, the repair
// prompt, the smoke-test stub, the fence clean-up of model replies and the
// tool-name check. Pure functions over UTF-8 text; the values come in their
// str() form from the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::toolgen {

// "^```[a-zA-Z0-9]*\n|\n```$|```" in multi-line mode, line feed the only newline.
inline constexpr std::string_view kFencePattern = "^```[a-zA-Z0-9]*\n|\n```$|```";
// A whole identifier of at most 64 characters (ASCII): the name is used as a
// function name and as a file-name stem.
inline constexpr std::string_view kToolNamePattern = "[A-Za-z_][A-Za-z0-9_]{0,63}\\Z";

// Every fence removed, then Python's str.strip().
std::string strip_fences(std::string_view text);

// Whether `name` is acceptable as a tool name (the whole text matches).
bool valid_tool_name(std::string_view name);

struct PrimeInput {
  std::string name, description;
  std::optional<std::string> data_source, operation;  // nullopt or "" give "n/a"
  std::vector<std::pair<std::string, std::string>> parameters;  // str(key), str(value), in order
  std::string returns;
};
std::string prime(const PrimeInput& in);

std::string repair_prompt(std::string_view code, std::string_view errors);

// The smoke-test module. vt::ValueError when `name` is not a valid tool name;
// CR, LF and NUL in the operation are written as \r, \n, \x00 so it stays
// inside its comment.
std::string stub(std::string_view name, const std::optional<std::string>& operation);

}  // namespace vt::toolgen
