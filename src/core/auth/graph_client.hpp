// One Microsoft Graph call with a bearer token: the Graph host is the
// VT_GRAPH_URL setting (ms_hosts.hpp); path segments from outside input are
// percent-encoded; the token never reaches a URL, a log or an error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ai/http_client.hpp"

namespace vt::auth {

struct GraphCall {
  std::string method = "GET";
  std::string url;
  std::string bearer;
  std::optional<std::string> json_body;  // sent with Content-Type application/json
  bool content_type_header = false;      // Content-Type even without a body
  std::vector<std::pair<std::string, std::string>> query;
  double timeout_s = 30.0;
};

// vt::ValueError for a URL that is not https (or loopback http), a token
// holding CR, LF or NUL; transport failures as vt::ai::send raises them.
vt::ai::HttpResponse graph_call(const GraphCall& call);

// "/v1.0/users/<segment>" with the segment percent-encoded.
std::string graph_user_url(std::string_view user);

// The text requests' raise_for_status gives ("404 Client Error: Not Found
// for url: ..."), or nullopt below 400.
std::optional<std::string> status_error(const vt::ai::HttpResponse& reply);

// The first `n` characters (code points) of `text`.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace vt::auth
