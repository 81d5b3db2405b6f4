// The GitLab REST API (v4) for the assistant's named tools: reads, merge
// requests and issue writes. The address and token come from the call or
// from GITLAB_URL and GITLAB_TOKEN; GITLAB_TOKEN goes only to the scheme,
// host and port of GITLAB_URL. A token travels only over https or to a
// loopback host (never through a proxy there), in the PRIVATE-TOKEN header,
// and never appears in a result or an error, in whatever encoding a server
// echoes it. Every request stays under the address's /api/v4/.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vt/json.hpp"

namespace vt::taskloom::gitlab {

struct Target {
  std::optional<std::string> base_url;  // unset: GITLAB_URL
  std::optional<std::string> token;     // unset: GITLAB_TOKEN for GITLAB_URL's host; empty: none
  double timeout_s = 30.0;
};

using Query = std::vector<std::pair<std::string, std::string>>;

// One call: `path` below /api/v4 ("/api/v4/user" or "user"). Bad arguments
// (a path that any percent-decoding would take out of /api/v4/, an address
// with a user name, query or fragment), a missing address or a token bound
// for plain http elsewhere raise vt::ValueError before anything is sent. The map: {"ok", "status", "data"}
// (JSON, else text), with "error" (the reply's excerpt, scrubbed) when the
// server refused or could not be reached.
vt::json::Value call(const Target& target, const std::string& method, const std::string& path, const Query& query,
                     const std::optional<vt::json::Value>& body);

// "/projects/<id>", the id (a number, or a "group/project" path) encoded.
std::string project_path(const std::string& project_id);

}  // namespace vt::taskloom::gitlab
