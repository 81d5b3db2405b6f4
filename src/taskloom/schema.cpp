/*
 * Implements the lookups, parsing and validation behind the shared types. Reads of a run
 * configuration are tolerant: a missing or wrongly shaped part yields a shared empty object or a
 * null value, so callers can chain lookups without checking shapes first. Role parsing and the
 * Tool constructor are strict and throw on input they cannot use. Tool reuses the same empty
 * object when its schema has no properties map.
 */
#include "taskloom/schema.hpp"

#include <utility>

namespace vt::taskloom {

using vt::json::Value;

namespace {

const Value& empty_object() {
  // Allocated once and never deleted, so references handed out stay valid even while other statics
  // are destroyed at exit.
  static const Value* empty = new Value(Value::object());
  return *empty;
}

}  // namespace

const Value& configurable(const RunnableConfig& config) {
  if (!config.is_object()) return empty_object();
  auto it = config.find("configurable");
  if (it == config.end() || !it->is_object()) return empty_object();
  return *it;
}

Value configurable_value(const RunnableConfig& config, std::string_view key) {
  const Value& conf = configurable(config);
  auto it = conf.find(std::string(key));
  return it == conf.end() ? Value(nullptr) : *it;
}

MessageType message_type_from_role(std::string_view role) {
  if (role == "human" || role == "user") return MessageType::Human;
  if (role == "ai" || role == "assistant") return MessageType::AI;
  if (role == "system" || role == "developer") return MessageType::System;
  if (role == "tool") return MessageType::Tool;
  throw vt::ValueError("Unknown message role '" + std::string(role) + "'");
}

Value ToolCall::to_json() const {
  Value out = Value::object();
  out["name"] = name;
  out["args"] = args;
  out["id"] = id;
  out["type"] = "tool_call";
  return out;
}

std::string Message::text() const {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  // Other block types add nothing: ["a", {"type": "text", "text": "b"}, {"type": "image"}] gives
  // "ab".
  for (const Value& block : content) {
    if (block.is_string()) {
      out += block.get<std::string>();
    } else if (block.is_object()) {
      auto type = block.find("type");
      auto text = block.find("text");
      if (type != block.end() && *type == "text" && text != block.end() && text->is_string())
        out += text->get<std::string>();
    }
  }
  return out;
}

Value empty_args_schema() {
  Value schema = Value::object();
  schema["type"] = "object";
  schema["properties"] = Value::object();
  return schema;
}

Tool::Tool(std::string name, std::string description, Value args_schema)
    : name_(std::move(name)),
      description_(std::move(description)),
      args_schema_(args_schema.is_null() ? empty_args_schema() : std::move(args_schema)) {
  // Runs after the null default is applied, so only a non-null value of another kind, such as an
  // array, is refused.
  if (!args_schema_.is_object()) throw vt::TypeError("args_schema must be a JSON object");
}

Tool::~Tool() = default;

const Value& Tool::args() const {
  auto it = args_schema_.find("properties");
  return it != args_schema_.end() && it->is_object() ? *it : empty_object();
}

}  // namespace vt::taskloom
