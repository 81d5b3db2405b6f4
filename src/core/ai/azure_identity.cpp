/*
 * Obtains Entra ID access tokens over HTTP and caches them. Two credentials build different
 * requests, a form POST with a client secret or a GET to the host's identity endpoint, and both
 * hand the reply to read_token(), which turns it into a token with an absolute expiry or throws.
 * BearerTokenProvider sits on top of either one and calls get_token() only when its cached token
 * is missing or near expiry. The credentials keep no token themselves, so the provider's mutex
 * guards the only state that changes after construction.
 */
#include "core/ai/azure_identity.hpp"

#include <cctype>
#include <cmath>
#include <string_view>
#include <utility>

#include "core/ai/http_client.hpp"
#include "vt/clock.hpp"
#include "vt/env.hpp"
#include "vt/errors.hpp"
#include "vt/json.hpp"
#include "vt/pyrepr.hpp"

namespace vt::ai {

using vt::json::Value;

TokenCredential::~TokenCredential() = default;

namespace {

// Seconds taken off a token's expiry before it is compared with the clock, so a request started
// with a cached token does not outlive it.
constexpr double kRefreshMargin = 300.0;

// Keeps out characters such as '/', '?' and '%' that would change the token URL's path or query;
// "a/b" fails at the slash. The loop variable is unsigned because isalnum() is undefined for
// negative char values.
bool plain_tenant(const std::string& tenant) {
  if (tenant.empty()) return false;
  for (unsigned char c : tenant)
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
  return true;
}

// NAN means "no usable number", and read_token() tests for it with isfinite(). That test also
// drops texts such as "inf", which stod() accepts.
double number_of(const Value& v) {
  if (v.is_number()) return v.get<double>();
  if (vt::json::is_bigint(v)) {  // float() of an int past 64 bits; past the float range, no usable lifetime
    try {
      return std::stod(vt::json::bigint_text(v));
    } catch (const std::exception&) {
      return NAN;
    }
  }
  // Some endpoints send lifetimes as text, so "3599" is read as 3599.0.
  if (v.is_string()) {
    try {
      return std::stod(v.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return NAN;
}

// The token of a token endpoint's reply, or an error that names the source
// and the server's own description, with every secret scrubbed out.
AccessToken read_token(const HttpResponse& r, const std::string& who, const std::vector<std::string>& secrets) {
  Value body;
  try {
    body = vt::json::loads(r.body);
  } catch (const vt::Error&) {
    // A null body makes the is_object() tests below fail quietly, so an HTML error page still
    // leads to an error that names the HTTP status.
    body = Value();
  }
  if (r.status >= 400 || r.status == 0) {
    std::string detail;
    // The first key that holds a string wins, so the longer error_description is preferred to the
    // short code in "error".
    if (body.is_object())
      for (const char* key : {"error_description", "error", "message"})
        if (body.contains(key) && body[key].is_string()) {
          detail = body[key].get<std::string>();
          break;
        }
    std::string message = who + " token request failed: HTTP " + std::to_string(r.status);
    if (!detail.empty()) message += ": " + error_excerpt(detail, secrets, std::string::npos);
    // 400 belongs here because OAuth token endpoints also use it to refuse a client or a grant,
    // not just for malformed requests.
    if (r.status == 400 || r.status == 401 || r.status == 403) throw vt::PermissionError(message);
    throw vt::RuntimeError(message);
  }
  // Statuses from 1 to 399 reach this point, so a redirect or an odd 2xx reply is judged by
  // whether it carries a token.
  if (!body.is_object() || !body.contains("access_token") || !body["access_token"].is_string() ||
      body["access_token"].get<std::string>().empty())
    throw vt::RuntimeError(who + " token endpoint sent no access_token");
  // The expiry of 0.0 is a placeholder that is filled in below. The search that follows gives its
  // string_view a length of 3, as a plain literal would end at the NUL.
  AccessToken token{body["access_token"].get<std::string>(), 0.0};
  // It goes into an Authorization header: a CR or LF would start a header of the server's choosing.
  if (token.token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    throw vt::RuntimeError(who + " token endpoint sent an access_token holding CR, LF or NUL");
  // The clock is read after the reply has arrived. With now = 1000 and expires_in = 3599 the token
  // expires at 4599, and BearerTokenProvider renews it from 4299 on.
  const double now = vt::clock::now_epoch();
  double expires_in = body.contains("expires_in") ? number_of(body["expires_in"]) : NAN;
  double expires_on = body.contains("expires_on") ? number_of(body["expires_on"]) : NAN;
  // The relative lifetime goes first, as it does not depend on the server's clock agreeing with
  // ours. The absolute time is next, and one hour is assumed if neither is finite.
  if (std::isfinite(expires_in))
    token.expires_on = now + expires_in;
  else if (std::isfinite(expires_on))
    token.expires_on = expires_on;
  else
    token.expires_on = now + 3600.0;
  return token;
}

// Managed identity endpoints take a resource instead of a scope, so "X/.default" becomes "X". A
// scope that is nothing but the suffix is returned unchanged, which avoids an empty resource.
std::string resource_of(const std::string& scope) {
  const std::string_view suffix = "/.default";
  if (scope.size() > suffix.size() && scope.compare(scope.size() - suffix.size(), suffix.size(), suffix) == 0)
    return scope.substr(0, scope.size() - suffix.size());
  return scope;
}

}  // namespace

std::string authority_base(const std::string& authority) {
  std::string out = authority.empty() ? std::string("login.microsoftonline.com") : authority;
  if (out.find("://") == std::string::npos) out = "https://" + out;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// The checks read the members, not the parameters, because the strings have already been moved
// from.
ClientSecretCredential::ClientSecretCredential(std::string tenant_id, std::string client_id, std::string client_secret,
                                               std::string authority, double timeout_s)
    : tenant_id_(std::move(tenant_id)),
      client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      authority_(authority_base(authority)),
      timeout_s_(timeout_s) {
  // The tenant becomes a path segment of the token URL.
  if (!plain_tenant(tenant_id_))
    throw vt::ValueError("tenant_id must be a directory (tenant) id: letters, digits, '-' and '.' only");
  if (client_id_.empty()) throw vt::ValueError("client_id is required for a client-secret credential");
  vt::http::checked_timeout(timeout_s_);
}

// Joins without escaping: authority_base() has removed trailing slashes, and the constructor has
// limited the tenant to characters that are plain in a path.
std::string ClientSecretCredential::token_url() const { return authority_ + "/" + tenant_id_ + "/oauth2/v2.0/token"; }

HttpResponse post_token_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                             double timeout_s) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
  req.body = form_body(fields);
  req.timeout_s = timeout_s;
  // Lets the host interrupt a request that is still waiting, instead of blocking until timeout_s
  // runs out.
  req.check_interrupt = [] { vt::poll_interrupt(); };
  return send(req);
}

AccessToken ClientSecretCredential::get_token(const std::string& scope) {
  const HttpResponse reply = post_token_form(token_url(),
                                             {{"grant_type", "client_credentials"},
                                              {"client_id", client_id_},
                                              {"client_secret", client_secret_},
                                              {"scope", scope}},
                                             timeout_s_);
  // The form body carries the secret in escaped form, and a server may echo either spelling, so
  // both are scrubbed from error text.
  return read_token(reply, "ClientSecretCredential", {client_secret_, url_escape(client_secret_)});
}

std::string ClientSecretCredential::describe() const {
  return "ClientSecretCredential(tenant_id=" + vt::py::repr_str(tenant_id_) +
         ", client_id=" + vt::py::repr_str(client_id_) + ", authority=" + vt::py::repr_str(authority_) + ")";
}

// The authority takes no part in the token request; it is kept for describe().
ManagedIdentityCredential::ManagedIdentityCredential(std::optional<std::string> client_id, std::string authority,
                                                     double timeout_s)
    : client_id_(std::move(client_id)), authority_(std::move(authority)), timeout_s_(timeout_s) {
  vt::http::checked_timeout(timeout_s_);
}

// The environment is read on each call, so the choice of endpoint follows its current values.
AccessToken ManagedIdentityCredential::get_token(const std::string& scope) {
  HttpRequest req;
  req.method = "GET";
  req.timeout_s = timeout_s_;
  std::string query = "resource=" + url_escape(resource_of(scope));
  // An empty client id is treated like a missing one, which leaves the choice of identity to the
  // host.
  if (client_id_ && !client_id_->empty()) query += "&client_id=" + url_escape(*client_id_);
  std::vector<std::string> secrets;
  auto endpoint = vt::env::get("IDENTITY_ENDPOINT");
  if (endpoint && !endpoint->empty()) {
    std::string header = vt::env::get("IDENTITY_HEADER").value_or("");
    vt::http::check_header_value(header, "IDENTITY_HEADER");
    // Listed so that read_token() scrubs it if the endpoint repeats it in an error. The metadata
    // service branch sends no secret and leaves the list empty.
    secrets.push_back(header);
    // The endpoint may already carry a query; a second '?' would spoil its parameters, so '&' is
    // used then.
    req.url = *endpoint + (endpoint->find('?') == std::string::npos ? "?" : "&") + "api-version=2019-08-01&" + query;
    req.headers = {"X-IDENTITY-HEADER: " + header, "Accept: application/json"};
  } else {
    req.url = std::string(kImdsEndpoint) + "?api-version=2018-02-01&" + query;
    // The metadata service refuses requests that lack the Metadata header.
    req.headers = {"Metadata: true", "Accept: application/json"};
  }
  return read_token(send(req), "ManagedIdentityCredential", secrets);
}

std::string ManagedIdentityCredential::describe() const {
  return "ManagedIdentityCredential(client_id=" +
         (client_id_ ? vt::py::repr_str(*client_id_) : std::string("None")) +
         ", authority=" + vt::py::repr_str(authority_) + ")";
}

BearerTokenProvider::BearerTokenProvider(std::shared_ptr<TokenCredential> credential, std::string scope)
    : credential_(std::move(credential)), scope_(std::move(scope)) {
  // Refusing null here lets token() and the Python repr use the credential without a check.
  if (!credential_) throw vt::TypeError("a bearer-token provider needs a credential");
}

std::string BearerTokenProvider::token() {
  // The lock is held during the fetch, so threads that arrive together wait for one request and
  // then share its token.
  std::lock_guard lock(mu_);
  // A token that lives 300 seconds or less is fetched again on each call. If get_token() throws,
  // cached_ keeps its old value and the next call tries again.
  if (!cached_ || cached_->expires_on - kRefreshMargin <= vt::clock::now_epoch())
    cached_ = credential_->get_token(scope_);
  return cached_->token;
}

}  // namespace vt::ai
