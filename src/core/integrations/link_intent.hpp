// What a free-text connection setup request says, read with fixed caseless
// patterns compiled once per process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::link_intent {

struct Extracted {
  std::string lowered;
  std::optional<std::string> base_url, resource_path, explicit_name, username, password, token, api_key, api_key_name,
      default_index, environment;
  std::vector<std::string> tags;
  bool shared = false;
};

// Every value the patterns find; the label forms win over the plain forms.
Extracted extract(std::string_view text);

// The tag list: split at runs of commas and blanks, trimmed, at most ten.
std::vector<std::string> parse_tags(std::string_view text);

// The connection kind's value text, or "" when the request names no kind or
// lacks what that kind needs.
std::string kind_of(const Extracted& e);

// "basic", "bearer_token", "api_key_header" or "none".
std::string auth_of(const Extracted& e);

// The request with every password, token and API key value the patterns
// recognise replaced by a mask, for text that leaves the process.
std::string mask_secrets(std::string_view text);

// The SQLite file's stem cleaned to a name ("sqlite-connection" when empty).
std::string sqlite_stem_name(std::string_view path);

}  // namespace vt::link_intent
