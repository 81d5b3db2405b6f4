// Environment variables from a TOML document: nested tables flattened into
// upper-cased names joined with "_", values as Python's str() writes them
// (True, 100.0, 1979-05-27 07:32:00+00:00, [1, 2], [{'a': 1}]).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/config/toml.hpp"

namespace vt::aws_env {

// (name, value text) for every leaf, depth first in document order. Names
// are upper-cased with full Unicode case mapping.
std::vector<std::pair<std::string, std::string>> flatten(const vt::config::TomlTable& table);

// str() and repr() of one TOML value as the host's tomllib would give it.
std::string str_of(const vt::config::TomlValue& value);
std::string repr_of(const vt::config::TomlValue& value);

}  // namespace vt::aws_env
