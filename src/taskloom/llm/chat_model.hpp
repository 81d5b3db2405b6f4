// Chat models: the interface every model of the framework offers, and the
// schema-bound form that structured-output callers use.
//
// A model answers a conversation with one AI message, which may ask for tool
// calls. Binding tools or a schema gives a new object; the model itself is
// never changed, so one model may serve many threads at once.
//
//   auto model = std::make_shared<LocalChatModel>();
//   auto with_tools = bind_tools(model, tools);          // may call these tools
//   Message reply = with_tools->invoke(messages, config);
//   auto typed = with_structured_output(model, schema, "function_calling");
//   vt::json::Value obj = typed->invoke(messages, config);  // fits the schema
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "taskloom/schema.hpp"
#include "vt/json.hpp"
#include "vt/stream.hpp"

namespace vt::taskloom {

class StructuredModel;

class VT_API ChatModel {
 public:
  virtual ~ChatModel();

  // One reply to the conversation: an AI message, possibly with tool calls.
  virtual Message invoke(const std::vector<Message>& messages, const RunnableConfig& config) = 0;

  // The reply in pieces: AI messages whose texts, joined, are the reply; tool
  // calls come whole, in the pieces that carry them. The default is one
  // piece made by invoke().
  virtual std::unique_ptr<vt::Stream<Message>> stream(const std::vector<Message>& messages,
                                                      const RunnableConfig& config);

  // A model like this one that may call these tools; nullptr when this model
  // cannot call tools (callers then keep using it as it is). Use the free
  // function bind_tools().
  virtual std::shared_ptr<ChatModel> bind_tools_impl(const std::vector<std::shared_ptr<Tool>>& tools);

  // A model whose reply is one JSON value for `schema` (a JSON schema);
  // nullptr when the model has no way of its own, and the free function
  // with_structured_output() then asks for JSON in plain words.
  virtual std::shared_ptr<StructuredModel> structured_output_impl(const vt::json::Value& schema,
                                                                  const std::string& method);

  // For repr and logs: never a secret.
  virtual std::string describe() const;
};

// The reply of a schema-bound model before validation: the parsed value, or
// the text that did not parse as JSON.
struct StructuredReply {
  std::optional<vt::json::Value> value;
  std::string text;
};

class VT_API StructuredModel {
 public:
  explicit StructuredModel(vt::json::Value schema);
  virtual ~StructuredModel();

  const vt::json::Value& schema() const { return schema_; }

  // The reply, parsed but not checked.
  virtual StructuredReply invoke_unchecked(const std::vector<Message>& messages,
                                           const RunnableConfig& config) = 0;

  // The reply as a value that fits the schema; ValueError naming what does
  // not fit, or that the reply was not JSON.
  vt::json::Value invoke(const std::vector<Message>& messages, const RunnableConfig& config);

 private:
  vt::json::Value schema_;
};

// `model` with these tools bound, or `model` itself when it takes no tools.
std::shared_ptr<ChatModel> bind_tools(const std::shared_ptr<ChatModel>& model,
                                      const std::vector<std::shared_ptr<Tool>>& tools);

// `model` bound to `schema`. Methods: "function_calling", "json_schema",
// "json_mode"; models without a way of their own get the schema in a system
// message and their reply text is read as JSON.
std::shared_ptr<StructuredModel> with_structured_output(const std::shared_ptr<ChatModel>& model,
                                                        const vt::json::Value& schema,
                                                        const std::string& method = "function_calling");

// The JSON value in a model's reply text: the whole text, else the text
// inside a ``` fence, else the span from the first '{' to the last '}'.
std::optional<vt::json::Value> parse_json_reply(const std::string& text);

// Joins streamed pieces into one message: texts concatenated, tool calls in
// order, the last non-empty id.
Message merge_chunks(const std::vector<Message>& chunks);

// json.dumps(v, ensure_ascii=False): what goes on the wire and into tool
// messages.
std::string json_text(const vt::json::Value& v);

// An AI message with this text.
Message ai_message(std::string text, std::vector<ToolCall> tool_calls = {});

}  // namespace vt::taskloom
