/*
 * Serialises a JSON value in two forms: a compact one with sorted keys, which is hashed so that
 * member order cannot change the digest, and an indented one for storage.
 */
#include "core/tool_generation/manifest.hpp"

#include "vt/digest.hpp"

namespace vt::toolgen {

std::string canonical_json(const vt::json::Value& v) {
  vt::json::DumpOptions o;
  o.sort_keys = true;
  o.item_separator = ",";
  o.key_separator = ":";
  return vt::json::dumps(v, o);
}

std::string manifest_digest(const vt::json::Value& v) { return vt::digest::sha256_hex(canonical_json(v)); }

std::string store_text(const vt::json::Value& v) {
  vt::json::DumpOptions o;
  o.indent = 2;
  return vt::json::dumps(v, o);
}

}  // namespace vt::toolgen
