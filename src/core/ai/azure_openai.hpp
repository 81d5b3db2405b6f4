// Azure OpenAI chat and embeddings clients over HTTP (libcurl), in the
// framework's chat-model shape. One approved deployment per client; the
// request body and reply follow the OpenAI wire format of the framework's
// OpenAI-compatible client.
//
//   POST {endpoint}/openai/deployments/{deployment}/chat/completions?api-version={v}
//   POST {endpoint}/openai/deployments/{deployment}/embeddings?api-version={v}
//   api-key: {key}                 (key authentication)
//   Authorization: Bearer {token}  (Entra ID token authentication)
//
// Throttling (429), server errors (5xx) and transport failures are retried
// up to max_retries times, waiting as Retry-After says (else 0.5 s, doubling,
// at most 8 s). The key and tokens go into their header only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "taskloom/llm/chat_model.hpp"
#include "taskloom/llm/openai_chat_model.hpp"
#include "vt/json.hpp"

namespace vt::ai {

struct AzureClientArgs {
  std::string azure_endpoint;
  std::string azure_deployment;
  std::string api_version;
  double timeout = 60.0;
  long long max_retries = 2;
  std::optional<std::string> api_key;        // key authentication
  std::function<std::string()> token_provider;  // or a bearer token per request
};

// The HTTP side both clients share.
class AzureOpenAIConnection {
 public:
  // vt::ValueError without endpoint or deployment, or unless exactly one of
  // api_key and token_provider is given.
  explicit AzureOpenAIConnection(AzureClientArgs args);

  const AzureClientArgs& args() const { return args_; }
  std::string url(const std::string& operation) const;
  // POSTs the body, retrying as described above; the parsed reply.
  vt::json::Value post(const std::string& operation, const vt::json::Value& body) const;
  std::string describe(const char* class_name) const;

 private:
  AzureClientArgs args_;
};

class AzureOpenAIChatModel : public vt::taskloom::ChatModel {
 public:
  explicit AzureOpenAIChatModel(AzureClientArgs args, std::vector<std::shared_ptr<vt::taskloom::Tool>> tools = {});

  vt::taskloom::Message invoke(const std::vector<vt::taskloom::Message>& messages,
                               const vt::taskloom::RunnableConfig& config) override;
  std::shared_ptr<vt::taskloom::ChatModel> bind_tools_impl(
      const std::vector<std::shared_ptr<vt::taskloom::Tool>>& tools) override;
  std::string describe() const override;

  const AzureOpenAIConnection& connection() const { return *connection_; }

 private:
  std::shared_ptr<const AzureOpenAIConnection> connection_;
  std::vector<std::shared_ptr<vt::taskloom::Tool>> tools_;
  vt::taskloom::OpenAICompatibleChatModel wire_;  // builds request bodies; never sends
};

class AzureOpenAIEmbeddingsClient {
 public:
  explicit AzureOpenAIEmbeddingsClient(AzureClientArgs args);
  // One vector per text, in order.
  std::vector<std::vector<double>> embed_documents(const std::vector<std::string>& texts) const;
  std::vector<double> embed_query(const std::string& text) const;
  std::string describe() const;
  const AzureOpenAIConnection& connection() const { return connection_; }

 private:
  AzureOpenAIConnection connection_;
};

}  // namespace vt::ai
