/*
 * Sends chat and embedding requests to one Azure OpenAI deployment and turns the replies into
 * messages or vectors. Both clients go through AzureOpenAIConnection::post(), which adds the
 * authentication header, retries passing failures and returns parsed JSON or throws. The chat
 * model leaves the request body to the framework's OpenAI-compatible class and sends it through
 * the connection, while the embeddings client builds its own body and checks the reply's shape.
 * The connection checks its arguments once and does not change them afterwards, so its methods are
 * const.
 */
#include "core/ai/azure_openai.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include "core/ai/http_client.hpp"
#include "vt/errors.hpp"
#include "vt/log.hpp"
#include "vt/pyrepr.hpp"

namespace vt::ai {

using vt::json::Value;
namespace tl = vt::taskloom;

namespace {

// The logger is allocated once and never deleted, so it stays usable while other static objects
// are being destroyed at exit.
const vt::log::Logger& logger() {
  static const auto* l = new vt::log::Logger("core.ai.azure_openai");
  return *l;
}

bool retryable(long status) { return status == 429 || status >= 500; }

// Null stands for a transport failure, where there is no reply and so no header to read.
double wait_seconds(const HttpResponse* r, long long attempt) {
  if (r) {
    auto it = r->headers.find("retry-after");
    if (it != r->headers.end()) {
      try {
        double s = std::stod(it->second);
        // The server's wait is honoured up to a minute: "120" gives 60 s and "0" retries at once.
        // A negative value, or a date, which stod() cannot parse, falls through to the backoff.
        if (std::isfinite(s) && s >= 0) return std::min(s, 60.0);
      } catch (const std::exception&) {
      }
    }
  }
  // Attempts count from 0, so the waits are 0.5, 1, 2, 4 and then 8 seconds from attempt 4 on.
  return std::min(8.0, 0.5 * std::pow(2.0, static_cast<double>(attempt)));
}

// The server's error message, or the start of a body that is not JSON;
// secrets are scrubbed before anything is cut.
std::string error_detail(const std::string& body, const std::string& secret) {
  // JSON without a usable "error" entry also ends at the last line, which quotes the raw body.
  try {
    Value parsed = vt::json::loads(body);
    if (parsed.is_object() && parsed.contains("error")) {
      const Value& err = parsed["error"];
      if (err.is_object() && err.contains("message") && err["message"].is_string())
        return error_excerpt(err["message"].get<std::string>(), {secret}, std::string::npos);
      if (err.is_string()) return error_excerpt(err.get<std::string>(), {secret}, std::string::npos);
    }
  } catch (const vt::Error&) {
  }
  return error_excerpt(body, {secret});
}

// The key and the token provider are left out, because these settings serve only to build request
// bodies; authentication stays with the connection.
tl::OpenAISettings wire_settings(const AzureClientArgs& a) {
  tl::OpenAISettings s;
  s.provider = "azure_openai";
  s.base_url = a.azure_endpoint;
  s.deployment = a.azure_deployment;
  s.api_version = a.api_version;
  s.timeout_s = a.timeout;
  return s;
}

}  // namespace

// Slashes are trimmed before the empty check, so an endpoint made only of slashes is refused too.
// url() relies on the trimmed form when it adds its own slash.
AzureOpenAIConnection::AzureOpenAIConnection(AzureClientArgs args) : args_(std::move(args)) {
  while (!args_.azure_endpoint.empty() && args_.azure_endpoint.back() == '/') args_.azure_endpoint.pop_back();
  if (args_.azure_endpoint.empty()) throw vt::ValueError("Azure OpenAI needs azure_endpoint");
  if (args_.azure_deployment.empty()) throw vt::ValueError("Azure OpenAI needs azure_deployment");
  if (args_.api_version.empty()) throw vt::ValueError("Azure OpenAI needs api_version");
  // The two sides are equal when both ways of authenticating are given or neither is, and either
  // case is an error.
  if (args_.api_key.has_value() == static_cast<bool>(args_.token_provider))
    throw vt::ValueError("Azure OpenAI needs exactly one of api_key and azure_ad_token_provider");
  if (args_.max_retries < 0) throw vt::ValueError("max_retries must not be negative");
  vt::http::checked_timeout(args_.timeout);
  // A fixed key can be checked once, here. A provider's token is unknown until it is asked for, so
  // post() checks the secret again before sending.
  if (args_.api_key) vt::http::check_header_value(*args_.api_key, "api_key");
}

// The deployment is escaped so that a slash in it cannot add a path segment. The operation is not,
// since "chat/completions" needs its slash.
std::string AzureOpenAIConnection::url(const std::string& operation) const {
  return args_.azure_endpoint + "/openai/deployments/" + url_escape(args_.azure_deployment) + "/" + operation +
         "?api-version=" + url_escape(args_.api_version);
}

Value AzureOpenAIConnection::post(const std::string& operation, const Value& body) const {
  HttpRequest req;
  req.method = "POST";
  req.url = url(operation);
  req.body = tl::json_text(body);
  req.timeout_s = args_.timeout;
  // With max_retries = 2 the request is sent at most three times, as attempts 0, 1 and 2. The loop
  // ends only by a return or a throw.
  for (long long attempt = 0;; ++attempt) {
    // Asked for on each attempt, so a token that nears expiry during the waits can be replaced.
    // This stands outside the try block, so a failing provider is not retried.
    std::string secret = args_.api_key ? *args_.api_key : args_.token_provider();
    // A key or token that could end the header early is never sent.
    vt::http::check_header_value(secret, args_.api_key ? "api_key" : "the token of azure_ad_token_provider");
    req.headers = {"Content-Type: application/json", "Accept: application/json",
                   args_.api_key ? "api-key: " + secret : "Authorization: Bearer " + secret};
    // Logs the URL but not the headers, which hold the secret.
    logger().debug("POST %s (attempt %d)", req.url, attempt + 1);
    HttpResponse r;
    try {
      r = send(req);
    } catch (const vt::OSError&) {
      // Once the retries are used up, the original exception goes on to the caller unchanged.
      if (attempt >= args_.max_retries) throw;
      vt::sleep_interruptibly(wait_seconds(nullptr, attempt));
      continue;
    } catch (const vt::TimeoutError&) {
      if (attempt >= args_.max_retries) throw;
      vt::sleep_interruptibly(wait_seconds(nullptr, attempt));
      continue;
    }
    // On the last attempt a 429 or 5xx skips this block and is reported as an error below, without
    // a further wait.
    if (retryable(r.status) && attempt < args_.max_retries) {
      double wait = wait_seconds(&r, attempt);
      logger().warning("Azure OpenAI returned HTTP %d; retrying in %.1f s", static_cast<long long>(r.status), wait);
      vt::sleep_interruptibly(wait);
      continue;
    }
    if (r.status >= 400 || r.status == 0) {
      std::string message = "Azure OpenAI returned HTTP " + std::to_string(r.status);
      // Uses this attempt's secret, the one the server could have echoed.
      std::string detail = error_detail(r.body, secret);
      if (!detail.empty()) message += ": " + detail;
      if (r.status == 401 || r.status == 403) throw vt::PermissionError(message);
      throw vt::RuntimeError(message);
    }
    try {
      return vt::json::loads(r.body);
    } catch (const vt::Error&) {
      throw vt::RuntimeError("Azure OpenAI sent a reply that is not JSON");
    }
  }
}

std::string AzureOpenAIConnection::describe(const char* class_name) const {
  return std::string(class_name) + "(azure_endpoint=" + vt::py::repr_str(args_.azure_endpoint) +
         ", azure_deployment=" + vt::py::repr_str(args_.azure_deployment) +
         ", api_version=" + vt::py::repr_str(args_.api_version) +
         ", auth=" + (args_.api_key ? "'api_key'" : "'azure_ad_token'") + ")";
}

// The members are initialised in the order the header declares them. wire_ reads connection_ and
// tools_, so it has to stay declared after both.
AzureOpenAIChatModel::AzureOpenAIChatModel(AzureClientArgs args, std::vector<std::shared_ptr<tl::Tool>> tools)
    : connection_(std::make_shared<const AzureOpenAIConnection>(std::move(args))),
      tools_(std::move(tools)),
      wire_(wire_settings(connection_->args()), tools_) {}

tl::Message AzureOpenAIChatModel::invoke(const std::vector<tl::Message>& messages, const tl::RunnableConfig&) {
  return tl::openai_reply(connection_->post("chat/completions", wire_.chat_body(messages, Value::object())));
}

// Returns a new model with exactly the tools given here, not added to the present ones; this model
// stays as it is. The arguments are copied, so the new model has a connection of its own.
std::shared_ptr<tl::ChatModel> AzureOpenAIChatModel::bind_tools_impl(const std::vector<std::shared_ptr<tl::Tool>>& tools) {
  return std::make_shared<AzureOpenAIChatModel>(connection_->args(), tools);
}

std::string AzureOpenAIChatModel::describe() const { return connection_->describe("AzureChatOpenAI"); }

AzureOpenAIEmbeddingsClient::AzureOpenAIEmbeddingsClient(AzureClientArgs args) : connection_(std::move(args)) {}

std::vector<std::vector<double>> AzureOpenAIEmbeddingsClient::embed_documents(const std::vector<std::string>& texts) const {
  std::vector<std::vector<double>> out(texts.size());
  // An empty list is answered without a request.
  if (texts.empty()) return out;
  Value body = Value::object();
  body["input"] = texts;
  Value response = connection_.post("embeddings", body);
  if (!response.is_object() || !response.contains("data") || !response["data"].is_array())
    throw vt::RuntimeError("Azure OpenAI sent no embedding data");
  std::size_t position = 0;
  for (const Value& item : response["data"]) {
    // An item's own index decides its slot, and its place in the list is used only if it has none.
    // Items with indexes 1 and 0 therefore still end up in input order.
    std::size_t index = position;
    if (item.is_object() && item.contains("index") && item["index"].is_number_integer()) {
      long long i = item["index"].get<long long>();
      // With three inputs, an index of -1 becomes 3, which the bounds check below rejects.
      index = i < 0 ? out.size() : static_cast<std::size_t>(i);  // a negative index is malformed
    }
    ++position;
    if (index >= out.size() || !item.is_object() || !item.contains("embedding") || !item["embedding"].is_array())
      throw vt::RuntimeError("Azure OpenAI sent a malformed embedding");
    // If two items claim the same index, the later one replaces the earlier instead of being
    // appended to it.
    out[index].clear();
    for (const Value& x : item["embedding"]) {
      if (!x.is_number()) throw vt::RuntimeError("Azure OpenAI sent a malformed embedding");
      out[index].push_back(x.get<double>());
    }
  }
  // Slots start out empty, so one that is still empty was skipped by the reply or given an empty
  // vector. Throwing keeps the caller's texts and vectors matched.
  for (const auto& v : out)
    if (v.empty()) throw vt::RuntimeError("Azure OpenAI left an input without an embedding");
  return out;
}

std::vector<double> AzureOpenAIEmbeddingsClient::embed_query(const std::string& text) const {
  // front() is valid because embed_documents() returns exactly one vector for one text or throws.
  return embed_documents({text}).front();
}

std::string AzureOpenAIEmbeddingsClient::describe() const { return connection_.describe("AzureOpenAIEmbeddings"); }

}  // namespace vt::ai
