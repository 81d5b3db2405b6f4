// A chat model over any OpenAI-compatible HTTP endpoint (OpenAI, Azure
// OpenAI, and local servers that speak the same wire format), with tool
// calls in that format and the /embeddings call.
//
//   OpenAI and compatible:  POST {base_url}/chat/completions
//                           Authorization: Bearer {api_key} (left out when no key)
//   Azure OpenAI:           POST {base_url}/openai/deployments/{deployment}/chat/completions?api-version={v}
//                           api-key: {api_key}
//
// The key is only ever put into that one header: describe(), logs and error
// messages never carry it (an error text from the server is scrubbed of it).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "taskloom/llm/chat_model.hpp"

namespace vt::taskloom {

struct OpenAISettings {
  // "openai", "azure_openai" (or "azure"), or the key of any other provider
  // that speaks the OpenAI wire format.
  std::string provider = "openai";
  std::string model_name;
  // OpenAI and compatible: the API root ("https://api.openai.com/v1").
  // Azure: the resource endpoint ("https://name.openai.azure.com").
  std::string base_url;
  std::string api_key;
  std::string deployment;        // Azure: the chat deployment
  std::string api_version = "2024-06-01";  // Azure only
  std::string embedding_model;   // model (Azure: deployment) for /embeddings
  std::optional<double> temperature;
  std::optional<long long> max_tokens;
  double timeout_s = 120.0;

  bool azure() const { return provider == "azure_openai" || provider == "azure"; }
};

class VT_API OpenAICompatibleChatModel : public ChatModel {
 public:
  // ValueError when the settings cannot address an endpoint (no base URL, or
  // Azure without a deployment).
  explicit OpenAICompatibleChatModel(OpenAISettings settings, std::vector<std::shared_ptr<Tool>> tools = {});

  Message invoke(const std::vector<Message>& messages, const RunnableConfig& config) override;
  // Server-sent events ("stream": true), read as they arrive.
  std::unique_ptr<vt::Stream<Message>> stream(const std::vector<Message>& messages,
                                              const RunnableConfig& config) override;
  std::shared_ptr<ChatModel> bind_tools_impl(const std::vector<std::shared_ptr<Tool>>& tools) override;
  std::shared_ptr<StructuredModel> structured_output_impl(const vt::json::Value& schema,
                                                          const std::string& method) override;
  std::string describe() const override;

  // One vector per text, in order.
  std::vector<std::vector<double>> embed(const std::vector<std::string>& texts) const;

  const OpenAISettings& settings() const { return settings_; }
  const std::vector<std::shared_ptr<Tool>>& tools() const { return tools_; }

  // The request URL of an endpoint ("chat/completions", "embeddings").
  std::string endpoint_url(const std::string& operation, const std::string& deployment) const;
  // The chat request body for these messages; `extra` members are added last
  // (tool_choice, response_format, stream).
  vt::json::Value chat_body(const std::vector<Message>& messages, const vt::json::Value& extra) const;
  // POSTs a chat body and returns the reply message.
  Message complete(const vt::json::Value& body) const;

 private:
  OpenAISettings settings_;
  std::vector<std::shared_ptr<Tool>> tools_;
};

// A message in the OpenAI wire format.
vt::json::Value openai_wire_message(const Message& m);
// The reply message of a chat completion response body.
Message openai_reply(const vt::json::Value& response);

}  // namespace vt::taskloom
