// The tool registry: the tools an orchestrator may hand to its model, in
// registration order, each with an optional policy (action class and risk),
// and the per-agent tool lists.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "taskloom/schema.hpp"

namespace vt::taskloom {

// What running a tool does: "read" (no side effect), "write", "build",
// "deploy" or a class of the host's own; and how risky it is.
struct ToolPolicy {
  std::string action_class = "read";
  std::optional<std::string> risk_level;
  bool operator==(const ToolPolicy&) const = default;
};

class ToolRegistry : public std::enable_shared_from_this<ToolRegistry> {
 public:
  // Held in a shared_ptr: the introspection tool keeps a weak reference.
  static std::shared_ptr<ToolRegistry> create() { return std::shared_ptr<ToolRegistry>(new ToolRegistry()); }
  virtual ~ToolRegistry();
  ToolRegistry(const ToolRegistry&) = delete;
  ToolRegistry& operator=(const ToolRegistry&) = delete;

  // A tool with a name already held replaces that one in its place. An
  // empty name is a ValueError.
  void register_tool(std::shared_ptr<Tool> tool, std::optional<ToolPolicy> policy = std::nullopt);
  std::shared_ptr<Tool> get_tool(std::string_view name) const;  // null when unknown
  std::optional<ToolPolicy> get_tool_policy(std::string_view name) const;
  std::vector<std::string> list_tools() const;  // names, in order
  std::vector<std::shared_ptr<Tool>> tools() const;
  std::size_t size() const;

  // Registers the framework's built-in tools (client_context_tool,
  // current_date_time_tool): fixed, read-only tools compiled in. Nothing is
  // read from disk. Returns their names.
  std::vector<std::string> load_tools_from_directory();

  // Per-agent tool lists, by tool name, in the order given.
  void set_agent_tools(std::vector<std::pair<std::string, std::vector<std::string>>> agent_tools);
  std::vector<std::pair<std::string, std::vector<std::string>>> agent_tools() const;
  // The agent's tools that the registry holds, in the agent list's order.
  std::vector<std::shared_ptr<Tool>> tools_for_agent(std::string_view role) const;

  // Runs a registered tool. KeyError for an unknown name. No lock is held
  // while the tool runs.
  vt::json::Value invoke(std::string_view name, const vt::json::Value& args, const RunnableConfig& config) const;

 protected:
  ToolRegistry();

 private:
  struct Entry {
    std::shared_ptr<Tool> tool;
    std::optional<ToolPolicy> policy;
  };
  const Entry* find_locked(std::string_view name) const;

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::vector<std::pair<std::string, std::vector<std::string>>> agent_tools_;
};

// The action classes that the registries alive in this process state for
// tools of this name (each registry with a policy for it), in no set order.
// Lets a security context learn what a tool does without being handed the
// registry it came from.
std::vector<std::string> registered_action_classes(std::string_view tool_name);

// The framework's introspection tool ("system_introspection"), with the
// actions "list_tools", "app_info" and "system_context". One shared
// instance; registering it binds a copy to that registry, so "list_tools"
// lists the registry it was registered in.
std::shared_ptr<Tool> system_introspection_tool();

inline constexpr std::string_view kFrameworkName = "Taskloom";
inline constexpr std::string_view kFrameworkVersion = "1.0";

}  // namespace vt::taskloom
