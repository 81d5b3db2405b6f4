/*
 * Builds and sends one bearer-token request, and makes the URL, error and clipped texts that go
 * with such calls. graph_call checks the URL and the token before it builds anything, so a value
 * it refuses stops the call before any network traffic.
 */
#include "core/auth/graph_client.hpp"

#include "core/auth/ms_hosts.hpp"
#include "vt/errors.hpp"
#include "vt/http.hpp"
#include "vt/utf8.hpp"

namespace vt::auth {

vt::ai::HttpResponse graph_call(const GraphCall& call) {
  check_secure_url(call.url, "Graph URL");
  vt::http::check_header_value(call.bearer, "access token");
  vt::ai::HttpRequest req;
  req.method = call.method;
  req.url = call.url;
  if (!call.query.empty()) {
    // A URL that brings its own query is extended: "/users?a=1" with one pair more becomes
    // "/users?a=1&b=2", not a second "?".
    req.url += (call.url.find('?') == std::string::npos ? "?" : "&");
    req.url += vt::ai::form_body(call.query);
  }
  req.headers.push_back("Authorization: Bearer " + call.bearer);
  if (call.json_body || call.content_type_header) req.headers.push_back("Content-Type: application/json");
  if (call.json_body) req.body = *call.json_body;
  req.timeout_s = call.timeout_s;
  req.check_interrupt = [] { vt::poll_interrupt(); };
  return vt::ai::send(req);
}

std::string graph_user_url(std::string_view user) {
  return graph_base() + "/v1.0/users/" + vt::ai::url_escape(user);
}

std::optional<std::string> status_error(const vt::ai::HttpResponse& reply) {
  // A status of 600 or more also gives nullopt.
  if (reply.status < 400 || reply.status >= 600) return std::nullopt;
  const char* kind = reply.status < 500 ? "Client" : "Server";
  return std::to_string(reply.status) + " " + kind + " Error: " + reply.reason + " for url: " + reply.url;
}

std::string first_chars(std::string_view text, std::size_t n) {
  return std::string(text.substr(0, vt::text::skip_code_points(text, 0, n)));
}

}  // namespace vt::auth
