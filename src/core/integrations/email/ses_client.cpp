/*
 * Turns send and quota calls into signed POSTs to Amazon SES and reads the answer out of the XML.
 * The public operations build a flat list of name/value pairs, request() signs and posts it, and
 * call() or get_send_quota() parses the body that comes back. The constructor fixes region_ and
 * endpoint_, which later calls only read, while credentials are loaded afresh for each request.
 * Refusals leave request() as AwsClientError, with the credentials just sent cut out of the text.
 */
#include "core/integrations/email/ses_client.hpp"

#include <pugixml.hpp>

#include <cstdlib>

#include "core/ai/http_client.hpp"
#include "core/observability/redaction.hpp"
#include "vt/base64.hpp"
#include "vt/env.hpp"
#include "vt/errors.hpp"
#include "vt/http.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::email {

namespace {

constexpr const char* kVersion = "2010-12-01";

// Booleans are written as lowercase true and false here, ahead of the general vt::py::str()
// fallback. flatten_query() drops nulls itself, so the null case is not reached from there.
std::string scalar_text(const vt::json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "";
  return vt::py::str(v);
}

// Gives nullopt for a missing element, empty text or text with no leading number, so a caller can
// tell an absent figure from 0.
std::optional<double> number_at(const pugi::xml_node& node, const char* name) {
  pugi::xml_node n = node.child(name);
  if (!n) return std::nullopt;
  const std::string text = n.text().get();
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (text.empty() || end == text.c_str()) return std::nullopt;
  return d;
}

}  // namespace

// Recurses with the name built so far and emits a pair at each scalar: {"Destination":
// {"ToAddresses": ["a", "b"]}} gives Destination.ToAddresses.member.1=a and
// Destination.ToAddresses.member.2=b. Nulls and empty objects add nothing.
void flatten_query(const vt::json::Value& value, const std::string& prefix,
                   std::vector<std::pair<std::string, std::string>>& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      flatten_query(it.value(), prefix.empty() ? it.key() : prefix + "." + it.key(), out);
  } else if (value.is_array()) {
    // An empty list is sent as the bare name with an empty value, as the SDK sends it.
    if (value.empty()) out.emplace_back(prefix, "");
    std::size_t i = 0;
    for (const auto& item : value) flatten_query(item, prefix + ".member." + std::to_string(++i), out);
  } else if (!value.is_null()) {
    out.emplace_back(prefix, scalar_text(value));
  }
}

SesClient::SesClient(std::optional<std::string> region) {
  if (!region || region->empty()) region = vt::env::get("AWS_REGION");
  if (!region || region->empty()) region = vt::env::get("AWS_DEFAULT_REGION");
  if (!region || region->empty()) throw vt::ValueError("You must specify a region.");
  // Runs before the region is built into the host name below, and covers values from the
  // environment as well.
  vt::aws::check_region(*region);
  region_ = *region;
  auto endpoint = vt::env::get("AWS_ENDPOINT_URL_SES");
  if (!endpoint || endpoint->empty()) endpoint = vt::env::get("AWS_ENDPOINT_URL");
  endpoint_ = endpoint && !endpoint->empty() ? *endpoint : "https://email." + region_ + ".amazonaws.com";
  while (endpoint_.size() > 8 && endpoint_.back() == '/') endpoint_.pop_back();
  endpoint_ += "/";
}

std::string SesClient::request(const std::string& action,
                               std::vector<std::pair<std::string, std::string>> params) const {
  // The signature and the session token go nowhere in the clear.
  if (!vt::http::may_carry_credentials(endpoint_))
    throw vt::RuntimeError(
        "Refusing to send credentials to the SES endpoint over plain HTTP to a host that is not loopback; use "
        "https.");
  auto creds = vt::aws::load_credentials();
  if (!creds) throw vt::RuntimeError("Unable to locate credentials");
  params.insert(params.begin(), {{"Action", action}, {"Version", kVersion}});
  // The signature covers this body, the headers and the URL, so the same three have to go into
  // sign() and into the request; changing one after signing makes the service refuse it.
  const std::string body = vt::ai::form_body(params);
  const std::vector<std::pair<std::string, std::string>> headers{
      {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  vt::ai::HttpRequest req;
  req.method = "POST";
  req.url = endpoint_;
  req.body = body;
  req.timeout_s = 60.0;
  req.check_interrupt = [] { vt::poll_interrupt(); };
  for (const auto& [k, v] : headers) req.headers.push_back(k + ": " + v);
  // What the request carries that a peer's error text must not give back.
  std::vector<std::string> sent{creds->secret_access_key, creds->session_token};
  // Each signed header joins the request, and the values of the authorization and token headers
  // are also noted in `sent`. The signature is noted on its own too, since an error may quote it
  // without the rest; 10 is the length of "Signature=".
  for (auto& h : vt::aws::sign("POST", endpoint_, headers, body, region_, "ses", *creds, vt::aws::amz_now())) {
    const auto colon = h.find(':');
    const std::string name = vt::text::lower(h.substr(0, colon == std::string::npos ? 0 : colon));
    if (name == "authorization" || name == "x-amz-security-token") {
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (const auto sig = value.find("Signature="); sig != std::string::npos) sent.push_back(value.substr(sig + 10));
      sent.push_back(std::move(value));
    }
    req.headers.push_back(std::move(h));
  }
  vt::ai::HttpResponse resp = vt::ai::send(req);
  if (resp.status >= 300) {
    // The status number and reason phrase stand in when the body is no XML or holds no Error
    // element.
    std::string code = std::to_string(resp.status), message = resp.reason;
    pugi::xml_document doc;
    if (doc.load_buffer(resp.body.data(), resp.body.size())) {
      pugi::xml_node err = doc.child("ErrorResponse").child("Error");
      if (!err) err = doc.child("Error");
      if (err) {
        if (err.child("Code")) code = err.child("Code").text().get();
        message = err.child("Message").text().get();
      }
    }
    throw vt::aws::AwsClientError(vt::obs::remove_sent_values(code, sent), vt::obs::remove_sent_values(message, sent),
                                  action, resp.status);
  }
  return std::move(resp.body);
}

std::string SesClient::call(const std::string& action, std::vector<std::pair<std::string, std::string>> params) const {
  const std::string body = request(action, std::move(params));
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) throw vt::RuntimeError("SES " + action + " reply is not XML");
  // A missing node in pugixml yields an empty node, so a reply without this path gives an empty
  // string, not an error.
  return doc.child((action + "Response").c_str()).child((action + "Result").c_str()).child("MessageId").text().get();
}

std::string SesClient::send_email(const vt::json::Value& request) const {
  std::vector<std::pair<std::string, std::string>> params;
  flatten_query(request, "", params);
  return call("SendEmail", std::move(params));
}

std::string SesClient::send_raw_email(const std::string& raw, const std::vector<std::string>& destinations,
                                      const std::optional<std::string>& source,
                                      const std::optional<std::string>& configuration_set) const {
  std::vector<std::pair<std::string, std::string>> params;
  if (source) params.emplace_back("Source", *source);
  if (destinations.empty()) params.emplace_back("Destinations", "");
  for (std::size_t i = 0; i < destinations.size(); ++i)
    params.emplace_back("Destinations.member." + std::to_string(i + 1), destinations[i]);
  // Base64 lets the raw message, line breaks and all, travel as one form value.
  params.emplace_back("RawMessage.Data", vt::base64::encode(raw));
  if (configuration_set) params.emplace_back("ConfigurationSetName", *configuration_set);
  return call("SendRawEmail", std::move(params));
}

SendQuota SesClient::get_send_quota() const {
  const std::string body = request("GetSendQuota", {});
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) throw vt::RuntimeError("SES GetSendQuota reply is not XML");
  pugi::xml_node r = doc.child("GetSendQuotaResponse").child("GetSendQuotaResult");
  SendQuota q;
  q.max_24_hour_send = number_at(r, "Max24HourSend");
  q.max_send_rate = number_at(r, "MaxSendRate");
  q.sent_last_24_hours = number_at(r, "SentLast24Hours");
  return q;
}

}  // namespace vt::email
