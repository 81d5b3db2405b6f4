// json.loads for large documents: simdjson's reader for what it takes (no
// NaN, no big integers, no escaped lone surrogates, no BOM), our exact
// reader, with json.loads's errors, for everything else.
#pragma once

#include <string>

#include "vt/json.hpp"

namespace vt::json {

Value loads_large(const std::string& text);

}  // namespace vt::json
