// One HTTP exchange over libcurl, for the Azure clients and the token
// requests: method, URL, headers and body in; status, headers and body out.
// Transport failures raise vt::TimeoutError or vt::OSError; an HTTP error
// status is the caller's to judge.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::ai {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  double timeout_s = 60.0;
  std::size_t max_body = std::size_t{64} << 20;  // a longer response body fails the request
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased; the last value wins
  std::string body;
};

HttpResponse send(const HttpRequest& request);

// Percent-encoding of one query or form value (RFC 3986 unreserved kept).
std::string url_escape(std::string_view s);
// application/x-www-form-urlencoded body of the pairs, in order.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);
// `text` with every occurrence of each non-empty secret replaced by "***".
std::string scrub(std::string text, const std::vector<std::string>& secrets);

}  // namespace vt::ai
