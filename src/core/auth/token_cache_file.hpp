// The sign-in token cache on disk: read whole once, written whole through a
// temporary file and a rename with mode 0600 (it holds refresh tokens),
// saves of one cache serialised. Plus the small pure steps of the sign-in
// provider that need no Python.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/auth/identity_client.hpp"

namespace vt::auth {

struct CacheLoad {
  bool present = false;      // something exists at the path
  std::size_t chars = 0;     // length of the text read, in characters
};

// Fills `cache` from `path`. Nothing there: present false. A file that
// cannot be read or does not deserialise raises (the caller logs it).
CacheLoad load_cache_file(const std::string& path, TokenCache& cache);

// Writes the cache when it changed: the characters written, or nullopt
// when it had not changed. vt::OSError (and the like) on failure.
std::optional<std::size_t> save_cache_file(const std::string& path, TokenCache& cache);
// Writes `text` as the cache file (0600, temporary file and rename).
void write_cache_text(const std::string& path, const std::string& text);

// The scopes a sign-in request names: the reserved ones dropped, "User.Read"
// when none is left.
std::vector<std::string> request_scopes(const std::vector<std::string>& scopes);
// The last four characters (all of a shorter text).
std::string last4(const std::string& text);
// A copy with secret-looking values ("password", "secret", "token", ...
// keys, and the redactor's secret patterns in text) replaced by "***".
Json masked_for_log(const Json& value);

}  // namespace vt::auth
