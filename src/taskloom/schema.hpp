// Shared framework types: run configuration, chat messages, documents and
// the tool interface. Every other framework module builds on these.
//
// How to use them:
//   C++      #include "taskloom/schema.hpp"; a tool is a subclass of
//            vt::taskloom::Tool that implements invoke(args, config). Run
//            configurations, tool arguments, message content and document
//            metadata are vt::json::Value (ordered JSON).
//   Python   from taskloom.schema import (HumanMessage, AIMessage,
//            SystemMessage, ToolMessage, Document, RunnableConfig, tool,
//            BaseTool, StructuredTool, Tool). The Python objects keep the
//            host's own values; bindings convert at the C++ boundary with
//            "taskloom/schema_py.hpp" (message_from_py, document_to_py,
//            tool_from_py, tool_to_py, ...).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vt/enum_table.hpp"
#include "vt/errors.hpp"
#include "vt/json.hpp"

namespace vt::taskloom {

// A run configuration: {"configurable": {"org_id": ..., "user_id": ...,
// "thread_id": ...}, ...}. Tools read the tenant from it, never from an
// argument the model supplies.
using RunnableConfig = vt::json::Value;

// The "configurable" map of a configuration; an empty object when the
// configuration or the entry is missing or not an object.
const vt::json::Value& configurable(const RunnableConfig& config);

// One entry of the "configurable" map; null when absent.
vt::json::Value configurable_value(const RunnableConfig& config, std::string_view key);

enum class MessageType : int { Human, AI, System, Tool };
inline constexpr EnumEntry<MessageType> kMessageTypeEntries[] = {
    {MessageType::Human, "HUMAN", "human"},
    {MessageType::AI, "AI", "ai"},
    {MessageType::System, "SYSTEM", "system"},
    {MessageType::Tool, "TOOL", "tool"},
};
inline constexpr EnumTable<MessageType> kMessageTypeTable{"MessageType", kMessageTypeEntries};
constexpr const EnumTable<MessageType>& enum_table(MessageType) { return kMessageTypeTable; }

// The message type a chat role names: "human"/"user", "ai"/"assistant",
// "system"/"developer", "tool". ValueError for anything else.
MessageType message_type_from_role(std::string_view role);

// A model's request to run one tool.
struct ToolCall {
  std::string name;
  vt::json::Value args = vt::json::Value::object();
  std::string id;

  // {"name", "args", "id", "type": "tool_call"}.
  vt::json::Value to_json() const;
  bool operator==(const ToolCall&) const = default;
};

struct Message {
  MessageType type = MessageType::Human;
  // A string, or a list of content blocks ({"type": "text", "text": ...} and
  // others, kept as they are).
  vt::json::Value content = "";
  std::optional<std::string> name;
  std::optional<std::string> id;
  std::vector<ToolCall> tool_calls;  // AI messages
  std::string tool_call_id;          // tool messages

  // The text of the content: the string itself, or the text of its string
  // items and "text" blocks joined without separator.
  std::string text() const;
  bool operator==(const Message&) const = default;
};

// A unit of stored text (a chunk, a page): content, metadata map, optional id.
struct Document {
  std::string page_content;
  vt::json::Value metadata = vt::json::Value::object();
  std::optional<std::string> id;

  bool operator==(const Document&) const = default;
};

// A tool the model may call. Name, description and argument schema are fixed
// at construction; invoke() may be called from any thread, concurrently.
class VT_API Tool {
 public:
  // `args_schema` is a JSON-schema object: {"type": "object", "properties":
  // {...}, "required": [...]}; a null value gives an empty object schema.
  Tool(std::string name, std::string description, vt::json::Value args_schema = nullptr);
  virtual ~Tool();
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const vt::json::Value& args_schema() const { return args_schema_; }
  // The "properties" map of the schema (an empty object when it has none).
  const vt::json::Value& args() const;

  // Runs the tool on a JSON object of arguments under a run configuration
  // and returns its result as JSON.
  virtual vt::json::Value invoke(const vt::json::Value& args, const RunnableConfig& config) = 0;

  // The host object this tool stands for, when it wraps one: opaque here
  // (the binding layer knows what it is). Null for native tools.
  virtual void* host_handle() const { return nullptr; }

 private:
  std::string name_;
  std::string description_;
  vt::json::Value args_schema_;
};

// An empty object schema.
vt::json::Value empty_args_schema();

}  // namespace vt::taskloom
