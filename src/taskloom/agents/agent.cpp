/*
 * Runs the tool-calling loop of an agent in two forms, one that blocks until the final reply and
 * one that hands out events as the consumer pulls them. Both start from the same state, built from
 * the request and any saved thread, then alternate model calls with the tool calls each reply asks
 * for, and save the thread once a reply asks for none. They differ in how failures surface: the
 * blocking form lets exceptions through, while the stream turns all but interrupts into an error
 * event followed by a done event. Helpers for tool selection, tool execution and message
 * conversion follow.
 */
#include "taskloom/agents/agent.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <set>
#include <utility>

#include "taskloom/llm/local_chat_model.hpp"
#include "vt/errors.hpp"
#include "vt/log.hpp"

namespace vt::taskloom {

using vt::json::Value;

namespace {

// The logger is allocated once and never deleted, so it stays usable by code that runs while other
// statics are being destroyed.
const vt::log::Logger& logger() {
  static const auto* l = new vt::log::Logger("taskloom.agents.agent");
  return *l;
}

Value call_data(const ToolCall& call) { return Value{{"name", call.name}, {"args", call.args}, {"id", call.id}}; }

// The failure flag travels beside the message because run_tool_call reports it separately: in the
// message itself a failure is just text. A message without a name gives an empty string.
Value result_data(const Message& tool_message, bool failed) {
  return Value{{"name", tool_message.name.value_or("")},
               {"content", tool_message.text()},
               {"id", tool_message.tool_call_id},
               {"status", failed ? "error" : "success"}};
}

[[noreturn]] void limit_reached(const std::string& name, int cap) {
  throw AgentLimitError("Agent '" + name + "' stopped after " + std::to_string(cap) +
                        " model calls: the model kept asking for tools without giving an answer");
}

// The state one run works on, shared by the blocking and the streaming form.
struct RunState {
  std::vector<Message> history;   // from the checkpointer
  std::vector<Message> input;     // the request's messages
  std::vector<Message> produced;  // this run's replies and tool messages
  std::shared_ptr<Checkpointer> checkpointer;
  std::string thread_id, ns;
  int cap = 10;
  int model_calls = 0;
  int tool_calls = 0;

  // Builds the list afresh for each model call, as produced has grown since the last one. The
  // order is prompt, saved history, request messages, then this run's replies and tool messages;
  // the extra 1 in the reservation is for the prompt.
  std::vector<Message> conversation(const std::string& prompt) const {
    std::vector<Message> out;
    out.reserve(history.size() + input.size() + produced.size() + 1);
    if (!prompt.empty()) out.push_back(system_message(prompt, "instructions"));
    out.insert(out.end(), history.begin(), history.end());
    out.insert(out.end(), input.begin(), input.end());
    out.insert(out.end(), produced.begin(), produced.end());
    return out;
  }

  // Last use of the history: it moves into the checkpoint.
  void save(const std::string& agent_name) {
    // Without a checkpointer or a thread id there is nowhere to save to. A stateless run ends here
    // too, since begin leaves both unset.
    if (!checkpointer || thread_id.empty()) return;
    // Moving the history out leaves conversation() incomplete, so no model call may follow a save.
    // Input and produced are copied, which lets Agent::run still move produced into its result
    // afterwards.
    std::vector<Message> all = std::move(history);
    all.insert(all.end(), input.begin(), input.end());
    all.insert(all.end(), produced.begin(), produced.end());
    checkpointer->save(thread_id, ns, std::move(all),
                       Value{{"source", "loop"}, {"agent", agent_name}, {"model_calls", model_calls}});
  }
};

// Consumes the request's messages, so it must run once per request; a second call would start from
// an empty input.
RunState begin(const AgentSpec& spec, RunRequest& request) {
  RunState st;
  st.input = std::move(request.messages);
  // A positive request limit wins over the agent's, and the result is at least 1. With an agent
  // limit of 10, a request value of 3 gives 3, and 0 or -5 gives 10.
  st.cap = request.max_iterations > 0 ? request.max_iterations : spec.max_iterations;
  if (st.cap <= 0) st.cap = 1;
  if (!request.stateless) {
    st.checkpointer = request.checkpointer ? request.checkpointer : spec.checkpointer;
    st.thread_id = thread_id_of(request.config);
    st.ns = checkpoint_ns_of(request.config);
    if (st.checkpointer && !st.thread_id.empty())
      if (auto cp = st.checkpointer->load(st.thread_id, st.ns)) st.history = std::move(cp->messages);
  }
  return st;
}

// The model bound to the tools this run offers: all of them, or the budget's
// best matches for the question.
std::shared_ptr<ChatModel> model_for_run(const AgentSpec& spec, const std::shared_ptr<ChatModel>& bound,
                                         const RunState& st) {
  // The prebound model serves when no budget is set or the tools fit in it: with max_tools 5, five
  // tools use it and a sixth leads to a selection bound for this run.
  if (spec.max_tools == 0 || spec.tools.size() <= spec.max_tools) return bound;
  std::string question;
  // Searches the new input before the saved history, each from its newest message back, and stops
  // at the first human message with non-empty text. A request holding no such message thus falls
  // back on the thread's last question.
  for (const auto* list : {&st.input, &st.history})
    for (auto it = list->rbegin(); it != list->rend() && question.empty(); ++it)
      if (it->type == MessageType::Human) question = it->text();
  return bind_tools(spec.model, select_tools(spec.tools, question, spec.max_tools));
}

// The run's cancellation check for the model call in this scope: waits that
// poll for interrupts (HTTP transfers) also end when the run is cancelled.
class RunCancelScope {
 public:
  // An empty check installs no scope, so a run without cancellation leaves the model's waits as
  // they were.
  explicit RunCancelScope(const CancelCheck& check) {
    if (check) scope_.emplace(check);
  }

 private:
  std::optional<vt::CancelScope> scope_;
};

// The streaming run as a state machine: next() hands out queued events and calls step() when the
// queue is empty. Phases go from Start to Model, then either to Tools and back to Start, or to
// Finished. Nothing runs, not even the checkpoint load, until the first next().
class AgentStream : public vt::Stream<StreamEvent> {
 public:
  AgentStream(const AgentSpec& spec, std::shared_ptr<ChatModel> model, RunRequest request)
      : spec_(spec), model_(std::move(model)), request_(std::move(request)) {}

  std::optional<StreamEvent> next() override {
    while (true) {
      // Queued events go out before the phase is looked at, because the final Done is queued in
      // the same step that sets Finished. The loop is needed since a step may queue nothing, such
      // as the one that opens the model stream.
      if (!pending_.empty()) {
        StreamEvent e = std::move(pending_.front());
        pending_.pop_front();
        return e;
      }
      if (phase_ == Phase::Finished) return std::nullopt;
      try {
        step();
      } catch (const std::exception& e) {
        // After an interrupt the queue is dropped and the phase is Finished, so a further next()
        // returns nullopt rather than resuming the run.
        if (vt::is_interrupt(e)) {  // the host's interrupt ends the stream, not as an error event
          abandon();
          throw;
        }
        fail(e.what());
      } catch (...) {
        fail("unknown error");
      }
    }
  }

  void close() override {
    if (model_stream_) model_stream_->close();
    model_stream_.reset();
    phase_ = Phase::Finished;
    pending_.clear();
  }

 private:
  enum class Phase { Start, Model, Tools, Finished };

  void step() {
    switch (phase_) {
      case Phase::Start:
        // Start is entered again after each round of tools, but the state and the tool choice must
        // be set up just once: begin has moved the messages out of the request.
        if (!started_) {
          started_ = true;
          st_ = begin(spec_, request_);
          model_ = model_for_run(spec_, model_, st_);
        }
        if (request_.check_cancel) request_.check_cancel();
        if (st_.model_calls >= st_.cap) limit_reached(spec_.name, st_.cap);
        ++st_.model_calls;
        chunks_.clear();
        {
          RunCancelScope cancel(request_.check_cancel);
          model_stream_ = model_->stream(st_.conversation(spec_.prompt), request_.config);
        }
        phase_ = Phase::Model;
        return;
      case Phase::Model: {
        std::optional<Message> piece;
        {
          // The model's waits end on cancellation; a piece that arrives after
          // it (from a model that cannot be interrupted) is not used.
          RunCancelScope cancel(request_.check_cancel);
          piece = model_stream_->next();
        }
        if (request_.check_cancel) request_.check_cancel();
        if (piece) {
          // Pieces without visible content raise no event but are still kept below, so
          // merge_chunks sees the whole reply.
          if (piece->content.is_array() ? !piece->content.empty() : !piece->text().empty())
            pending_.push_back({StreamEventType::TextDelta, Value{{"content", piece->content}}});
          chunks_.push_back(std::move(*piece));
          return;
        }
        model_stream_.reset();
        Message reply = merge_chunks(chunks_);
        st_.produced.push_back(reply);
        // The save comes before Done is queued. If it throws, next() reports an error event
        // instead of a normal end.
        if (reply.tool_calls.empty()) {
          st_.save(spec_.name);
          pending_.push_back({StreamEventType::Done, Value{{"content", reply.content}}});
          phase_ = Phase::Finished;
          return;
        }
        calls_ = reply.tool_calls;
        // All the reply's calls are announced before the first tool runs, whereas Agent::run
        // announces each call just before running it.
        for (const auto& call : calls_) pending_.push_back({StreamEventType::ToolCall, call_data(call)});
        next_call_ = 0;
        phase_ = Phase::Tools;
        return;
      }
      case Phase::Tools: {
        // Every call has its result, so the next step asks the model again, after the limit check
        // in Start.
        if (next_call_ >= calls_.size()) {
          phase_ = Phase::Start;
          return;
        }
        if (request_.check_cancel) request_.check_cancel();
        bool failed = false;
        Message result = run_tool_call(spec_.tools, calls_[next_call_++], request_.config, failed);
        ++st_.tool_calls;
        pending_.push_back({StreamEventType::ToolResult, result_data(result, failed)});
        st_.produced.push_back(std::move(result));
        return;
      }
      case Phase::Finished:
        return;
    }
  }

  // Errors from closing are swallowed here because next() is about to rethrow the interrupt, which
  // must not be replaced.
  void abandon() {
    if (model_stream_) {
      try {
        model_stream_->close();
      } catch (...) {
      }
      model_stream_.reset();
    }
    pending_.clear();
    phase_ = Phase::Finished;
  }

  // Ends the run without saving. Events already queued stay ahead of the error, and the empty Done
  // tells the consumer that nothing more follows.
  void fail(const std::string& message) {
    if (model_stream_) {
      try {
        model_stream_->close();
      } catch (...) {
      }
      model_stream_.reset();
    }
    logger().warning("agent %s stream ended with an error: %s", spec_.name, message);
    pending_.push_back({StreamEventType::Error, Value{{"message", message}}});
    pending_.push_back({StreamEventType::Done, Value::object()});
    phase_ = Phase::Finished;
  }

  // A reference, not a copy: whoever creates this stream must keep the spec alive, which
  // OwningStream does.
  const AgentSpec& spec_;
  std::shared_ptr<ChatModel> model_;
  RunRequest request_;
  RunState st_;
  bool started_ = false;
  Phase phase_ = Phase::Start;
  std::unique_ptr<vt::Stream<Message>> model_stream_;
  std::vector<Message> chunks_;
  std::vector<ToolCall> calls_;
  std::size_t next_call_ = 0;
  std::deque<StreamEvent> pending_;
};

// Keeps the agent alive for as long as its stream is.
class OwningStream : public vt::Stream<StreamEvent> {
 public:
  OwningStream(std::shared_ptr<const AgentSpec> spec, std::shared_ptr<ChatModel> model, RunRequest request)
      : spec_(std::move(spec)), inner_(*spec_, std::move(model), std::move(request)) {}
  std::optional<StreamEvent> next() override { return inner_.next(); }
  void close() override { inner_.close(); }

 private:
  // Must be declared before inner_: members are built in declaration order and destroyed in
  // reverse, so the spec exists for the inner stream's whole life.
  std::shared_ptr<const AgentSpec> spec_;
  AgentStream inner_;
};

}  // namespace

std::vector<std::shared_ptr<Tool>> select_tools(const std::vector<std::shared_ptr<Tool>>& tools,
                                                const std::string& question, std::size_t limit) {
  // Also guards the resize further down, which can then only shrink the list.
  if (tools.size() <= limit) return tools;
  std::vector<std::string> terms = local_terms(question);
  std::set<std::string> wanted(terms.begin(), terms.end());
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (const auto& t : local_terms(text)) n += wanted.count(t);
    return n;
  };
  std::vector<std::pair<std::size_t, std::size_t>> scored;  // (score, index)
  for (std::size_t i = 0; i < tools.size(); ++i) {
    std::string name = tools[i]->name();
    std::replace(name.begin(), name.end(), '_', ' ');
    std::replace(name.begin(), name.end(), '-', ' ');
    // One wanted term in the name and one in the description score 2 * 1 + 1 = 3, ahead of a tool
    // with two in its description alone, which scores 2.
    scored.emplace_back(2 * count(name) + count(tools[i]->description()), i);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  scored.resize(limit);
  // The best are chosen by now, so sorting by index puts them back in registry order.
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<std::shared_ptr<Tool>> out;
  for (const auto& [score, index] : scored) out.push_back(tools[index]);
  return out;
}

Message system_message(std::string text, const char* name) {
  Message m;
  m.type = MessageType::System;
  m.content = std::move(text);
  if (name) m.name = name;
  return m;
}

Message human_message(std::string text) {
  Message m;
  m.type = MessageType::Human;
  m.content = std::move(text);
  return m;
}

Value message_to_json(const Message& m) {
  // Indexed by the enum's integer value, so the order of these strings must follow that of
  // MessageType.
  static const char* roles[] = {"user", "assistant", "system", "tool"};
  Value out = Value::object();
  out["role"] = roles[static_cast<int>(m.type)];
  out["content"] = m.content;
  if (m.name) out["name"] = *m.name;
  if (!m.tool_calls.empty()) {
    Value calls = Value::array();
    for (const auto& tc : m.tool_calls) calls.push_back(tc.to_json());
    out["tool_calls"] = std::move(calls);
  }
  if (m.type == MessageType::Tool) out["tool_call_id"] = m.tool_call_id;
  return out;
}

// Lenient about fields: a missing or non-string role counts as "user", and a name, id or arguments
// of the wrong type are skipped, leaving the default. Only a non-map value or a role that
// message_type_from_role refuses stops the conversion.
Message message_from_json(const Value& v) {
  if (!v.is_object()) throw vt::ValueError("a message must be a map");
  Message m;
  auto role = v.find("role");
  m.type = message_type_from_role(role != v.end() && role->is_string() ? role->get<std::string>() : "user");
  if (auto c = v.find("content"); c != v.end() && !c->is_null()) m.content = *c;
  if (auto n = v.find("name"); n != v.end() && n->is_string()) m.name = n->get<std::string>();
  if (auto id = v.find("tool_call_id"); id != v.end() && id->is_string()) m.tool_call_id = id->get<std::string>();
  if (auto calls = v.find("tool_calls"); calls != v.end() && calls->is_array())
    for (const Value& c : *calls) {
      ToolCall tc;
      if (c.contains("name") && c["name"].is_string()) tc.name = c["name"].get<std::string>();
      if (c.contains("args") && c["args"].is_object()) tc.args = c["args"];
      if (c.contains("id") && c["id"].is_string()) tc.id = c["id"].get<std::string>();
      m.tool_calls.push_back(std::move(tc));
    }
  return m;
}

std::string tool_result_text(const Value& result) {
  if (result.is_null()) return "";
  if (result.is_string()) return result.get<std::string>();
  return json_text(result);
}

namespace {
// Atomic, so a describer can be installed while runs on other threads are reading it; null means
// e.what() is used.
std::atomic<ErrorDescriber> error_describer{nullptr};
}  // namespace

void set_error_describer(ErrorDescriber describer) { error_describer.store(describer); }

std::string describe_error(const std::exception& e) {
  ErrorDescriber d = error_describer.load();
  return d ? d(e) : std::string(e.what());
}

Message run_tool_call(const std::vector<std::shared_ptr<Tool>>& tools, const ToolCall& call,
                      const RunnableConfig& config, bool& failed) {
  Message out;
  out.type = MessageType::Tool;
  out.name = call.name;
  out.tool_call_id = call.id;
  failed = false;
  std::shared_ptr<Tool> tool;
  // The first tool with the name wins if several share it.
  for (const auto& t : tools)
    if (t && t->name() == call.name) {
      tool = t;
      break;
    }
  if (!tool) {
    std::string names;
    for (const auto& t : tools) names += (names.empty() ? "" : ", ") + t->name();
    out.content = "Error: unknown tool '" + call.name + "'. Available tools: " + (names.empty() ? "none" : names);
    failed = true;
    return out;
  }
  // Works on a copy, so dropping "config" leaves the recorded call as the model wrote it.
  // Arguments that are not a map become an empty one.
  Value args = call.args.is_object() ? call.args : Value::object();
  if (args.contains("config") && !tool->args().contains("config")) args.erase("config");
  try {
    out.content = tool_result_text(tool->invoke(args, config));
  } catch (const std::exception& e) {
    if (vt::is_interrupt(e)) throw;  // only an ordinary failure becomes a tool error
    logger().warning("tool %s failed: %s", call.name, std::string(e.what()));
    out.content = "Error: " + describe_error(e);
    failed = true;
  }
  return out;
}

Agent::Agent(AgentSpec spec) : spec_(std::move(spec)) {
  if (!spec_.model) throw vt::ValueError("an agent needs a chat model");
  if (spec_.max_iterations <= 0) spec_.max_iterations = 1;
  // Kept for all runs. A run with a tool budget binds its selection to spec_.model instead, not on
  // top of this.
  bound_ = spec_.tools.empty() ? spec_.model : bind_tools(spec_.model, spec_.tools);
}

RunResult Agent::run(RunRequest request) const {
  RunState st = begin(spec_, request);
  std::shared_ptr<ChatModel> model = model_for_run(spec_, bound_, st);
  auto emit = [&](StreamEventType type, Value data) {
    if (request.on_event) request.on_event(StreamEvent{type, std::move(data)});
  };
  while (true) {
    if (request.check_cancel) request.check_cancel();
    // Checked before the call is counted, and after the previous round's tools have run: with a
    // cap of 2, the second reply's tools still execute, then the third pass throws and nothing is
    // saved.
    if (st.model_calls >= st.cap) limit_reached(spec_.name, st.cap);
    ++st.model_calls;
    Message reply;
    {
      // The model's waits end on cancellation; a reply that comes after it
      // (from a model that cannot be interrupted) is discarded.
      RunCancelScope cancel(request.check_cancel);
      reply = model->invoke(st.conversation(spec_.prompt), request.config);
    }
    if (request.check_cancel) request.check_cancel();
    // Set here so the reply is stored as an AI message whatever type the model gave it.
    reply.type = MessageType::AI;
    st.produced.push_back(reply);
    if (!reply.text().empty()) emit(StreamEventType::TextDelta, Value{{"content", reply.content}});
    if (reply.tool_calls.empty()) {
      st.save(spec_.name);
      emit(StreamEventType::Done, Value{{"content", reply.content}});
      RunResult out;
      out.reply = std::move(reply);
      out.produced = std::move(st.produced);
      out.model_calls = st.model_calls;
      out.tool_calls = st.tool_calls;
      // A stateless run has no checkpointer and so reports an empty thread id, even if its
      // configuration names one.
      out.thread_id = st.checkpointer ? st.thread_id : "";
      return out;
    }
    for (const auto& call : reply.tool_calls) {
      if (request.check_cancel) request.check_cancel();
      emit(StreamEventType::ToolCall, call_data(call));
      bool failed = false;
      Message result = run_tool_call(spec_.tools, call, request.config, failed);
      ++st.tool_calls;
      emit(StreamEventType::ToolResult, result_data(result, failed));
      st.produced.push_back(std::move(result));
    }
  }
}

std::unique_ptr<vt::Stream<StreamEvent>> Agent::stream(RunRequest request) const {
  // The stream gets its own copy of the spec, so it may outlive this agent.
  return std::make_unique<OwningStream>(std::make_shared<const AgentSpec>(AgentSpec{spec_}), bound_,
                                        std::move(request));
}

}  // namespace vt::taskloom
