// One HTTP exchange over libcurl, for the Azure clients and the token
// requests: method, URL, headers and body in; status, headers and body out.
// Transport failures raise vt::TimeoutError or vt::OSError (a reply over the
// ceiling too); a header holding CR, LF or NUL, or a time-out that is not
// finite and sane, raises vt::ValueError before anything is sent; an HTTP
// error status is the caller's to judge.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vt/http.hpp"

namespace vt::ai {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  double timeout_s = 60.0;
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
using vt::http::error_excerpt;
using vt::http::scrub;

}  // namespace vt::ai
