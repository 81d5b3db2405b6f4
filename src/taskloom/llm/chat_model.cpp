/*
 * Provides the default behaviour that lets a model implementing only invoke() also stream, accept
 * tools and return structured values. The free functions bind_tools and with_structured_output
 * first ask the model for its own version; nullptr sends them to a fallback, either the unchanged
 * model or a wrapper that puts the schema in the prompt. A structured call goes through
 * invoke_unchecked, which may yield no value, and StructuredModel::invoke then validates the
 * result or throws.
 */
#include "taskloom/llm/chat_model.hpp"

#include <utility>

#include "taskloom/llm/json_schema.hpp"

namespace vt::taskloom {

using vt::json::Value;

namespace {

// Presents one finished message as a stream. The first next() moves the message out and later
// calls report the end; close() before that drops the message unread.
class SinglePiece : public vt::Stream<Message> {
 public:
  explicit SinglePiece(Message m) : message_(std::move(m)) {}
  std::optional<Message> next() override {
    if (done_) return std::nullopt;
    done_ = true;
    return std::move(message_);
  }
  void close() override { done_ = true; }

 private:
  Message message_;
  bool done_ = false;
};

// Structured output for models without a way of their own: the schema goes
// into a system message and the reply text is read as JSON.
class InstructedStructuredModel : public StructuredModel {
 public:
  InstructedStructuredModel(std::shared_ptr<ChatModel> model, Value schema)
      : StructuredModel(std::move(schema)), model_(std::move(model)) {}

  // Puts the instruction ahead of a copy of the conversation, leaving the caller's messages
  // unchanged. The raw text is returned along with the value, so it is still there when parsing
  // fails.
  StructuredReply invoke_unchecked(const std::vector<Message>& messages, const RunnableConfig& config) override {
    std::vector<Message> with_instruction;
    with_instruction.reserve(messages.size() + 1);
    Message instruction;
    instruction.type = MessageType::System;
    instruction.name = "instructions";
    instruction.content =
        "Reply with exactly one JSON value that fits this JSON schema, and nothing else:\n" +
        vt::json::dumps(schema());
    with_instruction.push_back(std::move(instruction));
    with_instruction.insert(with_instruction.end(), messages.begin(), messages.end());
    Message reply = model_->invoke(with_instruction, config);
    StructuredReply out;
    out.text = reply.text();
    out.value = parse_json_reply(out.text);
    return out;
  }

 private:
  std::shared_ptr<ChatModel> model_;
};

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Turns a parse error into an empty result so that parse_json_reply can move on to its next
// attempt. Exceptions outside vt::Error still propagate.
std::optional<Value> try_parse(const std::string& text) {
  try {
    return vt::json::loads(text);
  } catch (const vt::Error&) {
    return std::nullopt;
  }
}

}  // namespace

ChatModel::~ChatModel() = default;

// The whole reply is computed before the stream is returned, so a failing invoke() throws here and
// not from next().
std::unique_ptr<vt::Stream<Message>> ChatModel::stream(const std::vector<Message>& messages,
                                                       const RunnableConfig& config) {
  return std::make_unique<SinglePiece>(invoke(messages, config));
}

std::shared_ptr<ChatModel> ChatModel::bind_tools_impl(const std::vector<std::shared_ptr<Tool>>&) { return nullptr; }

std::shared_ptr<StructuredModel> ChatModel::structured_output_impl(const Value&, const std::string&) {
  return nullptr;
}

std::string ChatModel::describe() const { return "ChatModel()"; }

StructuredModel::StructuredModel(Value schema) : schema_(std::move(schema)) {}
StructuredModel::~StructuredModel() = default;

Value StructuredModel::invoke(const std::vector<Message>& messages, const RunnableConfig& config) {
  StructuredReply reply = invoke_unchecked(messages, config);
  // The optional tells a reply that did not parse apart from a parsed JSON null, which goes on to
  // the schema check.
  if (!reply.value) throw vt::ValueError("structured output for " + schema_name(schema_) + " was not JSON");
  std::vector<std::string> errors = schema_errors(*reply.value, schema_);
  if (!errors.empty()) {
    // All mismatches are reported in one exception: a count line, then one line per error.
    std::string message = std::to_string(errors.size()) + " validation error" + (errors.size() == 1 ? "" : "s") +
                          " for " + schema_name(schema_);
    for (const auto& e : errors) message += "\n" + e;
    throw vt::ValueError(message);
  }
  return std::move(*reply.value);
}

// A model without tool support comes back as the same object and no error is raised, so the tools
// are then simply not offered.
std::shared_ptr<ChatModel> bind_tools(const std::shared_ptr<ChatModel>& model,
                                      const std::vector<std::shared_ptr<Tool>>& tools) {
  if (!model) throw vt::ValueError("no chat model to bind tools to");
  if (auto bound = model->bind_tools_impl(tools)) return bound;
  return model;
}

std::shared_ptr<StructuredModel> with_structured_output(const std::shared_ptr<ChatModel>& model,
                                                        const Value& schema, const std::string& method) {
  if (!model) throw vt::ValueError("no chat model to bind a schema to");
  if (!schema.is_object()) throw vt::TypeError("a structured-output schema must be a JSON object");
  // Checked before the model is asked, so an unknown method fails for every model, including those
  // that end up with the fallback, which does not use it.
  if (method != "function_calling" && method != "json_schema" && method != "json_mode")
    throw vt::ValueError("Unknown structured-output method '" + method +
                         "' (use function_calling, json_schema or json_mode)");
  if (auto own = model->structured_output_impl(schema, method)) return own;
  return std::make_shared<InstructedStructuredModel>(model, schema);
}

// Tries the strictest reading first, so valid JSON that contains a fence or braces inside a string
// is not cut apart. Each failed attempt falls through to the next.
std::optional<Value> parse_json_reply(const std::string& raw) {
  std::string text = trim(raw);
  if (text.empty()) return std::nullopt;
  if (auto v = try_parse(text)) return v;
  std::size_t fence = text.find("```");
  if (fence != std::string::npos) {
    // The body starts after the fence's line break, which skips a language tag such as json. With
    // no line break or closing fence, this attempt is passed over.
    std::size_t body = text.find('\n', fence);
    std::size_t end = body == std::string::npos ? std::string::npos : text.find("```", body);
    if (end != std::string::npos)
      if (auto v = try_parse(trim(text.substr(body + 1, end - body - 1)))) return v;
  }
  // For the reply Sure: {"a":1} ok the braces are at 6 and 12, so 7 characters are parsed. An
  // array of plain numbers inside prose has no braces and is not found.
  std::size_t open = text.find('{');
  std::size_t close = text.rfind('}');
  if (open != std::string::npos && close != std::string::npos && close > open)
    if (auto v = try_parse(text.substr(open, close - open + 1))) return v;
  return std::nullopt;
}

// Pieces may mix plain text and block arrays. Texts "Hel" and "lo" give "Hello"; a single array
// piece switches the whole result to block form. No pieces give an AI message with empty text.
Message merge_chunks(const std::vector<Message>& chunks) {
  Message out;
  out.type = MessageType::AI;
  std::string text;
  bool blocks = false;
  Value block_list = Value::array();
  for (const auto& c : chunks) {
    if (c.content.is_array()) {
      blocks = true;
      for (const Value& b : c.content) block_list.push_back(b);
    } else {
      text += c.text();
    }
    for (const auto& tc : c.tool_calls) out.tool_calls.push_back(tc);
    if (c.id && !c.id->empty()) out.id = c.id;
    if (c.name) out.name = c.name;
  }
  if (blocks) {
    // The joined text becomes one block at the front, wherever its pieces came among the block
    // pieces, so the order between text and blocks is not kept.
    if (!text.empty()) block_list.insert(block_list.begin(), Value{{"type", "text"}, {"text", text}});
    out.content = std::move(block_list);
  } else {
    out.content = std::move(text);
  }
  return out;
}

std::string json_text(const Value& v) {
  vt::json::DumpOptions opts;
  opts.ensure_ascii = false;
  return vt::json::dumps(v, opts);
}

Message ai_message(std::string text, std::vector<ToolCall> tool_calls) {
  Message m;
  m.type = MessageType::AI;
  m.content = std::move(text);
  m.tool_calls = std::move(tool_calls);
  return m;
}

}  // namespace vt::taskloom
