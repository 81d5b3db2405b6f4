// The canonical form of a manifest and its digest, and the store file's text.
#pragma once

#include <string>

#include "vt/json.hpp"

namespace vt::toolgen {

// json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=True).
std::string canonical_json(const vt::json::Value& v);
// SHA-256 of the canonical text, lower-case hex.
std::string manifest_digest(const vt::json::Value& v);
// json.dumps(v, indent=2, ensure_ascii=True), insertion order, no final newline.
std::string store_text(const vt::json::Value& v);

}  // namespace vt::toolgen
