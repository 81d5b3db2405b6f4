// The tool-calling agent every orchestrator runs: a chat model with tools, a
// prompt and an optional checkpointer ("compiled" once, run many times).
//
// One run: the model answers the conversation; when its reply asks for tool
// calls, each tool runs (in order, with the run configuration injected) and
// its result goes back as a tool message; the model is asked again, until it
// replies without tool calls. A run makes at most `max_iterations` model
// calls: a model that still asks for tools after that ends the run with
// AgentLimitError. The cancellation check runs before every model call and
// every tool call.
//
// A failing tool does not end the run: its error text becomes the tool
// message, so the model can react (as a person would to an error message).
// An unknown tool name is reported the same way.
//
// With a tool budget (max_tools > 0) and more tools than that, each run
// offers the model only the `max_tools` tools that best match the last human
// message (select_tools), so a large registry does not flood the prompt.
//
// With a checkpointer and a thread id in the run configuration, the thread's
// saved messages come before the new ones, and a successful run saves the
// thread with the new messages and the replies. The prompt is sent first on
// every call and never saved.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "taskloom/checkpoint/memory_saver.hpp"
#include "taskloom/llm/chat_model.hpp"
#include "taskloom/schema.hpp"
#include "vt/enum_table.hpp"
#include "vt/stream.hpp"

namespace vt::taskloom {

enum class StreamEventType : int { TextDelta, ToolCall, ToolResult, Error, Done };
inline constexpr EnumEntry<StreamEventType> kStreamEventTypeEntries[] = {
    {StreamEventType::TextDelta, "TEXT_DELTA", "text_delta"},
    {StreamEventType::ToolCall, "TOOL_CALL", "tool_call"},
    {StreamEventType::ToolResult, "TOOL_RESULT", "tool_result"},
    {StreamEventType::Error, "ERROR", "error"},
    {StreamEventType::Done, "DONE", "done"},
};
inline constexpr EnumTable<StreamEventType> kStreamEventTypeTable{"StreamEventType", kStreamEventTypeEntries};
constexpr const EnumTable<StreamEventType>& enum_table(StreamEventType) { return kStreamEventTypeTable; }

// What happened in a run, as it happened. Data by kind:
//   TEXT_DELTA   {"content": text of one reply piece}
//   TOOL_CALL    {"name", "args", "id"}
//   TOOL_RESULT  {"name", "content", "id", "status": "success" | "error"}
//   ERROR        {"message"}
//   DONE         {"content": the final reply text} ({} after an ERROR)
struct StreamEvent {
  StreamEventType event_type = StreamEventType::Done;
  vt::json::Value data = vt::json::Value::object();
};

using EventSink = std::function<void(const StreamEvent&)>;
// Throws when the run is to stop (the caller's cancellation error).
using CancelCheck = std::function<void()>;

class VT_API AgentLimitError : public vt::RuntimeError {
 public:
  using vt::RuntimeError::RuntimeError;
};

struct AgentSpec {
  std::string name = "agent";
  std::shared_ptr<ChatModel> model;
  std::vector<std::shared_ptr<Tool>> tools;
  std::string prompt;
  std::shared_ptr<Checkpointer> checkpointer;
  int max_iterations = 10;
  std::size_t max_tools = 0;  // 0: every tool is offered
};

struct RunRequest {
  std::vector<Message> messages;
  RunnableConfig config = vt::json::Value::object();
  // Used instead of the agent's own when set.
  std::shared_ptr<Checkpointer> checkpointer;
  // Neither the agent's nor the request's checkpointer is read or written.
  bool stateless = false;
  CancelCheck check_cancel;
  int max_iterations = 0;  // 0: the agent's
  // Blocking runs only: every event as it happens.
  EventSink on_event;
};

struct RunResult {
  Message reply;                  // the final AI message
  std::vector<Message> produced;  // AI and tool messages of this run, in order
  int model_calls = 0;
  int tool_calls = 0;
  std::string thread_id;          // the thread saved to, "" when none
};

class VT_API Agent {
 public:
  // Binds the tools to the model once. ValueError without a model.
  explicit Agent(AgentSpec spec);

  const std::string& name() const { return spec_.name; }
  const std::string& prompt() const { return spec_.prompt; }
  const std::vector<std::shared_ptr<Tool>>& tools() const { return spec_.tools; }
  const std::shared_ptr<Checkpointer>& checkpointer() const { return spec_.checkpointer; }
  int max_iterations() const { return spec_.max_iterations; }

  RunResult run(RunRequest request) const;

  // The same run as events, produced as the consumer pulls them; the last is
  // DONE. A failure (model error, cancellation, the iteration limit) becomes
  // an ERROR event followed by DONE, and nothing is saved.
  std::unique_ptr<vt::Stream<StreamEvent>> stream(RunRequest request) const;

 private:
  AgentSpec spec_;
  std::shared_ptr<ChatModel> bound_;
};

// The text a failed tool's exception gives the model: e.what(), unless a
// describer is installed. The Python binding installs one, so a host
// exception reaches the model as its type and message, never with the
// traceback and the host's paths that its what() carries.
using ErrorDescriber = std::string (*)(const std::exception&);
void set_error_describer(ErrorDescriber describer);
std::string describe_error(const std::exception& e);

// Runs one tool call against a tool set and returns the tool message; sets
// `failed` when the tool is unknown or raised. An argument named "config"
// that the tool's schema does not declare is dropped: the run configuration
// is the caller's, never the model's.
Message run_tool_call(const std::vector<std::shared_ptr<Tool>>& tools, const ToolCall& call,
                      const RunnableConfig& config, bool& failed);

// The `limit` tools that best match the question, in their original order:
// a tool scores twice the question terms in its name (split at '_' and '-')
// plus those in its description; ties keep the original order.
std::vector<std::shared_ptr<Tool>> select_tools(const std::vector<std::shared_ptr<Tool>>& tools,
                                                const std::string& question, std::size_t limit);

// The text a tool result becomes in a tool message: strings as they are,
// None as "", anything else as JSON.
std::string tool_result_text(const vt::json::Value& result);

// A system message; named "instructions" when it carries rules rather than
// facts (see LocalChatModel).
Message system_message(std::string text, const char* name = nullptr);
Message human_message(std::string text);

// A message as a chat map: {"role": "user" | "assistant" | "system" | "tool",
// "content", and "name", "tool_calls", "tool_call_id" where they apply}.
vt::json::Value message_to_json(const Message& m);
// The reverse of message_to_json; ValueError for an unknown role.
Message message_from_json(const vt::json::Value& v);

}  // namespace vt::taskloom
