/*
 * Builds agents from shared chat models and options, runs single tasks with them, and puts tools
 * behind approval checks. compile() hands the caller an agent to keep, while run_task() creates
 * one for a single stateless run and can put a digest of the saved conversation before the prompt.
 * guard_approvals() replaces tools with wrappers that look for approvals in the run's config at
 * each call. Neither compile() nor run_task() calls it, so tools that need guarding must be
 * wrapped before they are passed in.
 */
#include "taskloom/agents/orchestrator.hpp"

#include <utility>

#include "taskloom/utils/exceptions.hpp"
#include "vt/env.hpp"
#include "vt/pytext.hpp"

namespace vt::taskloom {

using vt::json::Value;

Orchestrator::Orchestrator(std::shared_ptr<ChatModel> llm, std::shared_ptr<ChatModel> formatter_llm,
                           OrchestratorOptions options)
    : llm_(std::move(llm)), formatter_llm_(std::move(formatter_llm)), options_(std::move(options)) {
  if (!llm_) throw vt::ValueError("Orchestrator needs a chat model (llm)");
  // Zero or a negative value becomes 1, so compile() and run_task() always hand on a positive
  // limit.
  if (options_.max_iterations <= 0) options_.max_iterations = 1;
}

// Only "formatting" can select the second model, and only if one was given; any other role,
// unknown ones included, gets the main model.
std::shared_ptr<ChatModel> Orchestrator::model_for_role(const std::string& role) const {
  if (role == "formatting" && formatter_llm_) return formatter_llm_;
  return llm_;
}

std::shared_ptr<Agent> Orchestrator::compile(std::vector<std::shared_ptr<Tool>> tools, std::string prompt,
                                             std::shared_ptr<Checkpointer> checkpointer, std::string name) const {
  AgentSpec spec;
  spec.name = name.empty() ? "supervisor" : std::move(name);
  spec.model = llm_;
  spec.tools = std::move(tools);
  spec.prompt = std::move(prompt);
  spec.checkpointer = std::move(checkpointer);
  spec.max_iterations = options_.max_iterations;
  spec.max_tools = options_.max_tools;
  return std::make_shared<Agent>(std::move(spec));
}

RunResult Orchestrator::run_task(TaskRequest request) const {
  AgentSpec spec;
  spec.name = "task";
  spec.model = model_for_role(request.model_role);
  spec.tools = std::move(request.tools);
  spec.prompt = options_.base_prompt;
  spec.max_iterations = options_.max_iterations;
  spec.max_tools = options_.max_tools;
  Agent agent(std::move(spec));

  RunRequest run;
  run.messages = std::move(request.context);
  if (request.use_memory && request.checkpointer) {
    std::string thread = thread_id_of(request.config);
    if (!thread.empty())
      if (auto cp = request.checkpointer->load(thread, checkpoint_ns_of(request.config))) {
        // The checkpoint is only read: the agent's spec gets no checkpointer. History enters as
        // one system message, after the caller's context and before the prompt, and not as
        // replayed turns.
        std::string summary = conversation_summary(cp->messages);
        if (!summary.empty()) run.messages.push_back(system_message("Earlier in this conversation:\n" + summary));
      }
  }
  run.messages.push_back(human_message(std::move(request.prompt)));
  // Moved only here because the thread id and namespace lookups above still read request.config.
  run.config = std::move(request.config);
  run.stateless = true;
  run.check_cancel = std::move(request.check_cancel);
  run.max_iterations = request.max_iterations;
  return agent.run(std::move(run));
}

// Unset, unparsable, zero and negative values all give 0: "12" yields 12, while "-3" and "abc"
// yield 0.
std::size_t adaptive_max_tools() {
  auto value = vt::env::get("TL_ADAPTIVE_MAX_TOOLS");
  if (!value) return 0;
  try {
    std::int64_t n = vt::text::parse_int(*value);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  } catch (const vt::Error&) {
    return 0;
  }
}

std::string conversation_summary(const std::vector<Message>& history, std::size_t max_turns) {
  std::vector<std::string> lines;
  // Walks back from the newest message. Only non-blank human and AI messages count toward
  // max_turns, so tool traffic doesn't use up the allowance, and a question with its answer counts
  // as two.
  for (auto it = history.rbegin(); it != history.rend() && lines.size() < max_turns; ++it) {
    if (it->type != MessageType::Human && it->type != MessageType::AI) continue;
    std::string text = vt::text::strip(it->text());
    if (text.empty()) continue;
    // Length is measured in code points, so a cut never splits a multi-byte character. A text of
    // 301 is cut to 300 plus "...".
    if (vt::text::cp_len(text) > 300) text = vt::text::cp_slice(text, 0, 300) + "...";
    lines.push_back((it->type == MessageType::Human ? "user: " : "assistant: ") + text);
  }
  std::string out;
  // The lines were gathered newest first; reading them backwards restores the conversation's
  // order.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += (out.empty() ? "" : "\n") + *it;
  return out;
}

namespace {

class ApprovalGuardedTool : public Tool {
 public:
  // The base class is initialised before the members, so inner is still set when its name,
  // description and schema are read, and is moved only afterwards. Copying those three makes the
  // wrapper present itself just like the wrapped tool.
  ApprovalGuardedTool(std::shared_ptr<Tool> inner, std::string action_class, const ApprovalRule& rule, NameSet granted)
      : Tool(inner->name(), inner->description(), inner->args_schema()),
        inner_(std::move(inner)),
        action_class_(std::move(action_class)),
        rule_(rule),
        granted_(std::move(granted)) {}

  Value invoke(const Value& args, const RunnableConfig& config) override {
    // Works on a fresh copy for each call, so the standing grants never leak into the config. A
    // missing approval throws before the inner tool has run at all.
    ApprovalContext approval = run_approval(config);
    approval.approved_tool_names.insert(granted_.begin(), granted_.end());
    if (approval_missing(rule_.enforce, rule_.required, approval, name(), action_class_))
      throw ApprovalRequired("Approval required before running tool '" + name() + "' (action class '" +
                             action_class_ + "').");
    return inner_->invoke(args, config);
  }

 private:
  std::shared_ptr<Tool> inner_;
  std::string action_class_;
  ApprovalRule rule_;
  NameSet granted_;
};

// Entries that aren't strings or are blank are dropped and the rest trimmed: [" a ", "", 3] gives
// just "a".
NameSet names_at(const Value& map, const char* key) {
  NameSet out;
  auto it = map.find(key);
  if (it == map.end() || !it->is_array()) return out;
  for (const Value& v : *it)
    if (v.is_string()) {
      std::string name = vt::text::strip(v.get_ref<const std::string&>());
      if (!name.empty()) out.insert(std::move(name));
    }
  return out;
}

}  // namespace

// A missing or wrongly typed level yields an empty context, so malformed config grants nothing.
ApprovalContext run_approval(const RunnableConfig& config) {
  ApprovalContext out;
  if (!config.is_object()) return out;
  auto configurable = config.find("configurable");
  if (configurable == config.end() || !configurable->is_object()) return out;
  auto approval = configurable->find("approval_context");
  if (approval == configurable->end() || !approval->is_object()) return out;
  out.approved_tool_names = names_at(*approval, "approved_tool_names");
  out.approved_action_classes = names_at(*approval, "approved_action_classes");
  return out;
}

std::vector<std::shared_ptr<Tool>> guard_approvals(std::vector<std::shared_ptr<Tool>> tools,
                                                   const std::map<std::string, std::string>& action_classes,
                                                   const ApprovalRule& rule, NameSet granted) {
  if (!rule.enforce) return tools;
  for (auto& tool : tools) {
    // Null entries stay in place, so the list keeps its length and order.
    if (!tool) continue;
    auto it = action_classes.find(tool->name());
    // A tool that is unlisted, or listed with an empty class, counts as "read". The test below
    // uses an empty context on purpose: standing grants are left to the wrapper, which adds them
    // at call time.
    const std::string cls = it == action_classes.end() || it->second.empty() ? "read" : it->second;
    // Only classes that may need approval are wrapped: the decision itself is made at each call.
    if (approval_missing(true, rule.required, ApprovalContext{}, tool->name(), cls))
      tool = std::make_shared<ApprovalGuardedTool>(std::move(tool), cls, rule, granted);
  }
  return tools;
}

}  // namespace vt::taskloom
