// The hierarchical orchestrator: a supervisor that hands each task to the
// capability agent of its catalogue that fits it best, under role-based
// tool security.
//
// Routing is simple and deterministic: an entry scores the number of task
// terms found in its role id (split at '_' and '-') and summary; the best
// entry takes the task (ties and no match at all: the first entry). With an
// empty catalogue, or max_depth below 1, the supervisor answers itself
// under the role "supervisor". One task goes to one agent, so `parallel`
// has nothing to run side by side here.
//
// An agent sees the tools the registry lists for its role (all registry
// tools when it lists none for the role) that the guard lets the role see;
// every call of one of them asks the guard again (which audits it and may
// refuse it, for example for want of an approval). A refusal reaches the
// model as the tool's error text.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "taskloom/agents/agent.hpp"
#include "taskloom/agents/security_context.hpp"

namespace vt::taskloom {

// Which tools a role may see and run.
class VT_API ToolGuard {
 public:
  virtual ~ToolGuard();
  virtual bool visible(const std::string& role, const std::string& tool, const std::string& action_class) = 0;
  // Returns when the call may go ahead; throws (PermissionError kinds) when not.
  virtual void authorize(const std::string& role, const std::string& tool, const std::string& action_class,
                         const std::string& agent_id) = 0;
};

class VT_API SecurityContextGuard : public ToolGuard {
 public:
  explicit SecurityContextGuard(std::shared_ptr<SecurityContext> context) : context_(std::move(context)) {}
  bool visible(const std::string& role, const std::string& tool, const std::string& action_class) override;
  void authorize(const std::string& role, const std::string& tool, const std::string& action_class,
                 const std::string& agent_id) override;

 private:
  std::shared_ptr<SecurityContext> context_;
};

struct CatalogEntry {
  std::string role_id;
  std::string summary;
  bool operator==(const CatalogEntry&) const = default;
};

struct HierarchySpec {
  std::shared_ptr<ChatModel> model;
  std::vector<std::shared_ptr<Tool>> tools;                      // the registry's tools, in order
  std::map<std::string, std::vector<std::string>> agent_tools;  // role -> tool names
  std::map<std::string, std::string> action_classes;            // tool -> action class ("read" when absent)
  std::shared_ptr<ToolGuard> guard;                              // required
  std::vector<CatalogEntry> catalog;
  int max_depth = 50;
  bool parallel = false;
  int max_iterations = 10;
};

struct HierarchyNode {
  std::string role;
  std::string agent_id;
  std::optional<std::string> parent_id;
  std::string status;  // running, completed, failed
  std::string task;
  vt::json::Value metadata = vt::json::Value::object();

  vt::json::Value to_json() const;
};

struct HierarchyResult {
  std::string reply;
  std::vector<HierarchyNode> nodes;
  vt::json::Value handoffs = vt::json::Value::array();
  std::vector<Message> produced;
};

// The entry that takes the task (see the file comment); nullopt for an
// empty catalogue.
std::optional<CatalogEntry> route_task(const std::vector<CatalogEntry>& catalog, const std::string& task);

// Runs one task: the supervisor node, at most one agent node under it.
// Failures of the agent's run (cancellation among them) propagate.
HierarchyResult run_hierarchy(const HierarchySpec& spec, std::vector<Message> messages, const RunnableConfig& config,
                              const CancelCheck& check_cancel);

}  // namespace vt::taskloom
