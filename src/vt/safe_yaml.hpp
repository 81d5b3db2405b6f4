// YAML documents as plain data, the way PyYAML's safe_load reads them: YAML
// 1.1 typing of plain scalars (yes/no/on/off are booleans, 017 is octal,
// 1:30 is sexagesimal, 1e3 without a dot stays text), merge keys, the
// last of duplicate keys wins. Operator-written files rely on this
// typing ("id: 7" is the integer 7).
#pragma once

#include <string_view>

#include "vt/json.hpp"

namespace vt::yaml {

// The value of the single document in `text`; null for an empty stream.
// Parsed by libyaml, the parser under PyYAML's C loader. Timestamps are kept
// as their text. Syntax errors, several documents, unhashable keys, aliases
// that lead back into their own node, documents that expand (through aliases
// and merges) beyond a million nodes or nest deeper than 1000, integers of
// more than 4300 digits and tags that are not plain data raise
// vt::ValueError with a message giving the position, never the content.
vt::json::Value safe_load_yaml(std::string_view text);

}  // namespace vt::yaml
