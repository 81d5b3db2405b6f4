/*
 * Keeps connection credentials as JSON text in AWS Secrets Manager and hands back a reference
 * string, "aws:" plus the secret's name, which reading and deleting take later. The store's
 * methods build small request objects and pass them to one client call that loads credentials,
 * signs, sends and parses the reply. A status of 400 or more becomes an AwsClientError, and its
 * code steers the store: writing falls back to creating a secret, deleting logs and carries on.
 * Region and endpoint are settled once, in the constructor.
 */
#include "core/integrations/aws_secret_store.hpp"

#include "core/observability/redaction.hpp"
#include "vt/http.hpp"

#include "core/ai/http_client.hpp"
#include "vt/aws.hpp"
#include "vt/env.hpp"
#include "vt/log.hpp"

namespace vt::connections {

// The region comes from the argument, then AWS_REGION, then AWS_DEFAULT_REGION, with an empty
// string counting as unset. It is checked before it becomes part of a host name.
SecretsManagerClient::SecretsManagerClient(std::optional<std::string> region) {
  if (!region || region->empty()) region = vt::env::get("AWS_REGION");
  if (!region || region->empty()) region = vt::env::get("AWS_DEFAULT_REGION");
  if (!region || region->empty()) throw vt::ValueError("You must specify a region.");
  vt::aws::check_region(*region);
  region_ = *region;
  auto endpoint = vt::env::get("AWS_ENDPOINT_URL_SECRETS_MANAGER");
  if (!endpoint || endpoint->empty()) endpoint = vt::env::get("AWS_ENDPOINT_URL");
  endpoint_ = endpoint && !endpoint->empty() ? *endpoint : "https://secretsmanager." + region_ + ".amazonaws.com";
  while (endpoint_.size() > 8 && endpoint_.back() == '/') endpoint_.pop_back();
  // Slashes at the end are trimmed and one is put back, so an override given with or without them
  // yields the same URL for signing and sending.
  endpoint_ += "/";
}

namespace {

// Every text a request carries inside its SecretString (the stored
// credentials themselves): none of it may come back in an error message.
void secret_texts(const vt::json::Value& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_structured()) {
    for (const auto& item : v) secret_texts(item, out);
  }
}

}  // namespace

vt::json::Value SecretsManagerClient::call(const std::string& operation, const vt::json::Value& request) const {
  // The secret's value and the session token go nowhere in the clear.
  if (!vt::http::may_carry_credentials(endpoint_))
    throw vt::RuntimeError(
        "Refusing to send credentials to the secrets endpoint over plain HTTP to a host that is not loopback; use "
        "https.");
  auto creds = vt::aws::load_credentials();
  if (!creds) throw vt::RuntimeError("Unable to locate credentials");
  const std::string body = vt::json::dumps(request);
  const std::string target = "secretsmanager." + operation;
  const std::vector<std::pair<std::string, std::string>> headers{
      {"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", target}};
  vt::ai::HttpRequest req;
  req.method = "POST";
  req.url = endpoint_;
  req.body = body;
  req.timeout_s = 60.0;
  for (const auto& [k, v] : headers) req.headers.push_back(k + ": " + v);
  // The signature covers the endpoint, these headers and the body, so none of them may change
  // between here and the send.
  for (auto& h : vt::aws::sign("POST", endpoint_, headers, body, region_, "secretsmanager", *creds, vt::aws::amz_now()))
    req.headers.push_back(std::move(h));
  vt::ai::HttpResponse resp = vt::ai::send(req);
  vt::json::Value parsed = vt::json::Value::object();
  // A body that is not JSON counts as an empty object, so an error page in another format still
  // reaches the status check below.
  try {
    if (!resp.body.empty()) parsed = vt::json::loads(resp.body);
  } catch (const vt::Error&) {
    parsed = vt::json::Value::object();
  }
  if (resp.status >= 400) {
    std::string code = "Unknown", message;
    if (parsed.is_object()) {
      if (parsed.contains("__type") && parsed["__type"].is_string()) {
        code = parsed["__type"].get<std::string>();
        // The type may carry a namespace: "ns#ResourceNotFoundException" is cut to
        // "ResourceNotFoundException", the form put_secret compares against.
        if (auto hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
      }
      for (const char* k : {"message", "Message"})
        if (parsed.contains(k) && parsed[k].is_string()) message = parsed[k].get<std::string>();
    }
    std::vector<std::string> sent;
    if (request.is_object() && request.contains("SecretString") && request["SecretString"].is_string()) {
      const std::string text = request["SecretString"].get<std::string>();
      // The service could echo the whole text or one credential out of it, so both are listed. If
      // the text is not JSON, the whole text stays listed.
      sent.push_back(text);
      try {
        secret_texts(vt::json::loads(text), sent);
      } catch (const vt::Error&) {
      }
    }
    message = vt::obs::remove_sent_values(vt::obs::mask_secret_members(message), sent);
    throw AwsClientError(code, message, operation, resp.status);
  }
  return parsed;
}

// Trailing slashes go because secret_name adds its own: prefix "app/" and id "42" give "app/42".
AwsSecretStore::AwsSecretStore(std::string prefix, std::optional<std::string> region)
    : client_(std::move(region)) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix_ = std::move(prefix);
}

std::string AwsSecretStore::secret_name(const std::string& connection_id) const { return prefix_ + "/" + connection_id; }

std::string AwsSecretStore::put_secret(const std::string& connection_id, const Json& payload) {
  const std::string name = secret_name(connection_id);
  const std::string value = vt::json::dumps(payload);  // one line, the payload's own order, ASCII
  try {
    // Describe serves as an existence probe and its reply is not used; a missing secret throws
    // here and leads to the create below.
    client_.call("DescribeSecret", Json{{"SecretId", name}});
    client_.call("UpdateSecret", Json{{"SecretId", name}, {"SecretString", value}});
  } catch (const AwsClientError& e) {
    if (e.code() != "ResourceNotFoundException" && e.code() != "DecryptionFailure") throw;
    client_.call("CreateSecret", Json{{"Name", name}, {"SecretString", value}});
  }
  return "aws:" + name;
}

Json AwsSecretStore::get_secret(const OptText& ref) {
  if (!ref || ref->empty()) return Json::object();
  if (ref->rfind("aws:", 0) != 0) throw vt::ValueError("Unsupported credential_ref backend: " + *ref);
  // Cuts at the first colon, so later colons stay part of the name.
  const std::string name = ref->substr(ref->find(':') + 1);
  Json result = client_.call("GetSecretValue", Json{{"SecretId", name}});
  // A reply without secret text yields an empty object, the same result as an empty reference.
  std::string text = "{}";
  if (result.contains("SecretString") && result["SecretString"].is_string() &&
      !result["SecretString"].get<std::string>().empty())
    text = result["SecretString"].get<std::string>();
  return vt::json::loads(text);
}

// Empty or foreign references are ignored here, whereas get_secret throws on a foreign one. A
// refusal by the service is logged and not passed on.
void AwsSecretStore::delete_secret(const OptText& ref) {
  if (!ref || ref->empty() || ref->rfind("aws:", 0) != 0) return;
  const std::string name = ref->substr(ref->find(':') + 1);
  try {
    // Forced deletion skips the recovery window: the secret can't be restored afterwards, and its
    // name is not held back for that period.
    client_.call("DeleteSecret", Json{{"SecretId", name}, {"ForceDeleteWithoutRecovery", true}});
  } catch (const AwsClientError& e) {
    static const vt::log::Logger log("core.integrations.link_registry_service");
    log.warning("Unable to delete connection secret '%s': %s", name, std::string(e.what()));
  }
}

}  // namespace vt::connections
