/*
 * Keeps tools with their optional policies in registration order, resolves per-agent name lists to
 * tools, and supplies the built-in tools. Every registry also enters itself in a process-wide set,
 * through which registered_action_classes() asks all live registries about one tool name. Each
 * registry guards its entries and agent lists with its own mutex and hands out copies, so callers
 * work on the results without the lock. The introspection tool points back at its registry through
 * a weak reference, which avoids an ownership cycle.
 */
#include "taskloom/registry/tool_registry.hpp"

#include <sys/utsname.h>

#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "taskloom/agents/agent_scope.hpp"
#include "vt/clock.hpp"
#include "vt/errors.hpp"

namespace vt::taskloom {

using vt::json::Value;

namespace {

// Builds on the empty schema and adds "required" only when names are given, so a tool whose
// arguments are all optional has no such list from here.
Value schema_with(std::initializer_list<std::pair<const char*, Value>> properties,
                  std::initializer_list<const char*> required = {}) {
  Value schema = empty_args_schema();
  for (const auto& [name, prop] : properties) schema["properties"][name] = prop;
  if (required.size()) {
    schema["required"] = Value::array();
    for (const char* r : required) schema["required"].push_back(r);
  }
  return schema;
}

class SystemIntrospectionTool : public Tool {
 public:
  // The action names appear in the description, in this enum, in the branches of invoke() and in
  // its error text; a new action has to be added to all four.
  explicit SystemIntrospectionTool(std::weak_ptr<const ToolRegistry> registry = {})
      : Tool("system_introspection",
             "Inspect the assistant's own runtime. action=\"list_tools\" lists the tools available to you; "
             "action=\"app_info\" gives the framework name and version; action=\"system_context\" gives the "
             "current UTC time and the host platform.",
             schema_with({{"action", Value{{"title", "Action"},
                                           {"type", "string"},
                                           {"enum", {"list_tools", "app_info", "system_context"}},
                                           {"default", "list_tools"}}}})),
        registry_(std::move(registry)) {}

  // Makes a new tool and leaves this one as it is, so one shared instance can be registered in
  // several registries.
  std::shared_ptr<Tool> bound_to(std::weak_ptr<const ToolRegistry> registry) const {
    return std::make_shared<SystemIntrospectionTool>(std::move(registry));
  }

  // A missing or non-string action falls back to "list_tools", the default the schema states.
  Value invoke(const Value& args, const RunnableConfig&) override {
    std::string action = "list_tools";
    if (args.is_object() && args.contains("action") && args["action"].is_string())
      action = args["action"].get<std::string>();
    if (action == "list_tools") {
      // Stays empty when the tool is unbound or its registry is gone. The locked pointer keeps the
      // registry alive during the loop, which runs over a copy of the tool list.
      Value tools = Value::array();
      if (auto registry = registry_.lock())
        for (const auto& tool : registry->tools())
          tools.push_back(Value{{"name", tool->name()}, {"description", tool->description()}});
      return Value{{"tools", tools}};
    }
    if (action == "app_info")
      return Value{{"framework", std::string(kFrameworkName)}, {"version", std::string(kFrameworkVersion)}};
    if (action == "system_context") {
      Value out{{"utc_time", vt::clock::now_isoformat_utc()}};
      struct utsname u{};
      // If uname fails, the three platform members are left out and the rest is still returned.
      if (uname(&u) == 0) {
        out["platform"] = u.sysname;
        out["release"] = u.release;
        out["machine"] = u.machine;
      }
      // May be 0, which the standard library returns when the count is not known.
      out["cpu_count"] = std::thread::hardware_concurrency();
      return out;
    }
    // An unknown action is an ordinary result, not an exception, so the caller can read the valid
    // names and try again.
    return Value{{"error", "Unknown action '" + action + "'. Use one of: list_tools, app_info, system_context."}};
  }

 private:
  std::weak_ptr<const ToolRegistry> registry_;
};

class ClientContextTool : public Tool {
 public:
  ClientContextTool()
      : Tool("client_context_tool",
             "Return the client context of the current request (the application, page and environment the "
             "user is working in), as the host supplied it. Takes no arguments.",
             empty_args_schema()) {}
  Value invoke(const Value&, const RunnableConfig&) override { return current_client_context(); }
};

class CurrentDateTimeTool : public Tool {
 public:
  CurrentDateTimeTool()
      : Tool("current_date_time_tool",
             "Return the current date and time in UTC as ISO-8601 text. Takes no arguments.", empty_args_schema()) {}
  Value invoke(const Value&, const RunnableConfig&) override { return vt::clock::now_isoformat_utc(); }
};

}  // namespace

namespace {

// Every live registry. A registry leaves in its destructor, under the lock,
// so one that is being read is never torn down underneath the reader. Lock
// order: this lock, then a registry's own.
struct LiveRegistries {
  std::mutex mu;
  std::set<const ToolRegistry*> all;
};

LiveRegistries& live_registries() {
  static auto* live = new LiveRegistries;  // never destroyed: registries may outlive static teardown
  return *live;
}

}  // namespace

// The members are already built when this body runs, so a reader that finds the registry at once
// sees an empty one.
ToolRegistry::ToolRegistry() {
  auto& live = live_registries();
  std::lock_guard lock(live.mu);
  live.all.insert(this);
}

// This body runs before the members are destroyed. Waiting for the lock here keeps the entries
// intact until a reader in registered_action_classes() has finished.
ToolRegistry::~ToolRegistry() {
  auto& live = live_registries();
  std::lock_guard lock(live.mu);
  live.all.erase(this);
}

// Duplicates are kept: if two registries hold a tool as "deploy" and a third holds it without a
// policy, the result is "deploy" twice.
std::vector<std::string> registered_action_classes(std::string_view tool_name) {
  std::vector<std::string> out;
  auto& live = live_registries();
  std::lock_guard lock(live.mu);
  for (const ToolRegistry* registry : live.all)
    if (auto policy = registry->get_tool_policy(tool_name)) out.push_back(policy->action_class);
  return out;
}

// The caller must hold mu_, and the pointer is good only until the lock is released or entries_
// changes.
const ToolRegistry::Entry* ToolRegistry::find_locked(std::string_view name) const {
  for (const auto& e : entries_)
    if (e.tool->name() == name) return &e;
  return nullptr;
}

void ToolRegistry::register_tool(std::shared_ptr<Tool> tool, std::optional<ToolPolicy> policy) {
  if (!tool) throw vt::TypeError("register_tool needs a tool");
  if (tool->name().empty()) throw vt::ValueError("A tool needs a non-empty name");
  // The shared introspection tool is swapped for a copy bound to this registry. The weak reference
  // is empty unless a shared_ptr owns the registry.
  if (auto* introspection = dynamic_cast<SystemIntrospectionTool*>(tool.get()))
    tool = introspection->bound_to(weak_from_this());
  Entry replaced;  // dropped after the lock: a host's tool may run Python as it goes
  std::lock_guard lock(mu_);
  for (auto& e : entries_)
    if (e.tool->name() == tool->name()) {
      // Tool and policy are replaced together, so registering a name again without a policy drops
      // the old policy.
      replaced = std::exchange(e, Entry{std::move(tool), std::move(policy)});
      return;
    }
  entries_.push_back(Entry{std::move(tool), std::move(policy)});
}

// The returned pointer shares ownership, so the tool outlives a replacement made while the caller
// still uses it.
std::shared_ptr<Tool> ToolRegistry::get_tool(std::string_view name) const {
  std::lock_guard lock(mu_);
  const Entry* e = find_locked(name);
  return e ? e->tool : nullptr;
}

// An empty result covers both an unknown name and a tool registered without a policy.
std::optional<ToolPolicy> ToolRegistry::get_tool_policy(std::string_view name) const {
  std::lock_guard lock(mu_);
  const Entry* e = find_locked(name);
  return e ? e->policy : std::nullopt;
}

std::vector<std::string> ToolRegistry::list_tools() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& e : entries_) names.push_back(e.tool->name());
  return names;
}

std::vector<std::shared_ptr<Tool>> ToolRegistry::tools() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Tool>> out;
  for (const auto& e : entries_) out.push_back(e.tool);
  return out;
}

std::size_t ToolRegistry::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::vector<std::string> ToolRegistry::load_tools_from_directory() {
  std::vector<std::shared_ptr<Tool>> builtins{std::make_shared<ClientContextTool>(),
                                              std::make_shared<CurrentDateTimeTool>()};
  std::vector<std::string> names;
  for (auto& tool : builtins) {
    // The name is read before the tool is moved away. A second load replaces the built-ins in
    // place and does not grow the registry.
    names.push_back(tool->name());
    register_tool(std::move(tool), ToolPolicy{"read", "low"});
  }
  return names;
}

// Names are not checked here; tools_for_agent() resolves them at each call, so the lists may be
// set before the tools are registered.
void ToolRegistry::set_agent_tools(std::vector<std::pair<std::string, std::vector<std::string>>> agent_tools) {
  std::lock_guard lock(mu_);
  agent_tools_ = std::move(agent_tools);
}

std::vector<std::pair<std::string, std::vector<std::string>>> ToolRegistry::agent_tools() const {
  std::lock_guard lock(mu_);
  return agent_tools_;
}

std::vector<std::shared_ptr<Tool>> ToolRegistry::tools_for_agent(std::string_view role) const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Tool>> out;
  for (const auto& [agent, names] : agent_tools_) {
    if (agent != role) continue;
    // With the entries planner: a, b and then planner: c, the result is c alone.
    out.clear();  // a later entry for the same role wins
    // Names the registry does not hold are skipped. The lookup uses find_locked() because
    // get_tool() would lock mu_ a second time.
    for (const auto& name : names)
      if (const Entry* e = find_locked(name)) out.push_back(e->tool);
  }
  return out;
}

Value ToolRegistry::invoke(std::string_view name, const Value& args, const RunnableConfig& config) const {
  // get_tool() releases the lock before the tool runs; "list_tools" calls back into the registry
  // and would deadlock otherwise.
  std::shared_ptr<Tool> tool = get_tool(name);
  if (!tool) throw vt::KeyError("Unknown tool '" + std::string(name) + "'");
  return tool->invoke(args, config);
}

// This instance is bound to no registry, so its own "list_tools" gives an empty list.
std::shared_ptr<Tool> system_introspection_tool() {
  static auto* shared = new std::shared_ptr<Tool>(std::make_shared<SystemIntrospectionTool>());
  return *shared;
}

}  // namespace vt::taskloom
