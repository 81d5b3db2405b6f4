// The flat orchestrator: one supervisor agent (the reasoning model with the
// tools it may use) that answers chat turns, plus single tasks run with a
// chosen model role.
//
// Model roles: "formatting" runs on the formatting model when there is one;
// every other role on the reasoning model.
// The tool budget comes from TL_ADAPTIVE_MAX_TOOLS (adaptive_max_tools()).
// Tasks (run_task) are stateless: they read the thread's saved conversation
// only when asked to (use_memory), as a short summary, and save nothing.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "taskloom/agents/agent.hpp"
#include "taskloom/agents/security_context.hpp"

namespace vt::taskloom {

struct OrchestratorOptions {
  std::string base_prompt;
  // Model calls per request before the run is stopped.
  int max_iterations = 10;
  // Tools offered to the model per request (0: all); see AgentSpec.
  std::size_t max_tools = 0;
};

struct TaskRequest {
  std::string prompt;
  // Messages that go before the prompt (a host frame, context blocks).
  std::vector<Message> context;
  std::string model_role = "reasoning";
  // The tools the task may call (empty: none).
  std::vector<std::shared_ptr<Tool>> tools;
  bool use_memory = false;
  std::shared_ptr<Checkpointer> checkpointer;  // read for memory only
  RunnableConfig config = vt::json::Value::object();
  CancelCheck check_cancel;
  int max_iterations = 0;  // 0: the orchestrator's
};

class VT_API Orchestrator {
 public:
  // ValueError without a reasoning model; the formatting model may be null.
  Orchestrator(std::shared_ptr<ChatModel> llm, std::shared_ptr<ChatModel> formatter_llm, OrchestratorOptions options);

  const std::shared_ptr<ChatModel>& llm() const { return llm_; }
  const std::shared_ptr<ChatModel>& formatter_llm() const { return formatter_llm_; }
  const OrchestratorOptions& options() const { return options_; }

  std::shared_ptr<ChatModel> model_for_role(const std::string& role) const;

  // The supervisor agent over these tools (what load_orchestrator gives).
  std::shared_ptr<Agent> compile(std::vector<std::shared_ptr<Tool>> tools, std::string prompt,
                                 std::shared_ptr<Checkpointer> checkpointer, std::string name) const;

  RunResult run_task(TaskRequest request) const;

 private:
  std::shared_ptr<ChatModel> llm_;
  std::shared_ptr<ChatModel> formatter_llm_;
  OrchestratorOptions options_;
};

// Approvals for the flat orchestrator, by the rule the security context
// applies to the others (approval_missing): the tool policy of the
// configuration says whether they are enforced and which action classes need
// one; a run's approval is its configurable "approval_context" (a map with
// "approved_tool_names" and "approved_action_classes"), and `granted` names
// tools the host itself chose for a task.
struct ApprovalRule {
  bool enforce = true;
  NameSet required = kDefaultApprovalRequiredActions;
};

// Each tool whose action class (`action_classes`, "read" when absent) needs
// an approval, wrapped so that a call without one raises ApprovalRequired
// (which reaches the model as the tool's error text); the others as they are.
std::vector<std::shared_ptr<Tool>> guard_approvals(std::vector<std::shared_ptr<Tool>> tools,
                                                   const std::map<std::string, std::string>& action_classes,
                                                   const ApprovalRule& rule, NameSet granted = {});

// The approval a run's configuration carries (empty when none).
ApprovalContext run_approval(const RunnableConfig& config);

// The tool budget in the environment: TL_ADAPTIVE_MAX_TOOLS as a positive
// whole number; 0 (no budget) when unset, empty, not a number or not positive.
std::size_t adaptive_max_tools();

// The last `max_turns` user and assistant turns of a saved conversation, one
// line each ("user: ...", "assistant: ..."), each cut to 300 characters; ""
// when there are none.
std::string conversation_summary(const std::vector<Message>& history, std::size_t max_turns = 6);

}  // namespace vt::taskloom
