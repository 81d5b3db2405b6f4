/*
 * Answers one task with a single agent run. run_hierarchy takes the latest human message as the
 * task, route_task may pick a catalogue entry for it, and tools_for gathers the tools that the
 * resulting role may use. The guard is asked twice, first about which tools to offer and then,
 * through the GuardedTool wrapper, before each invocation. Every wrapper carries the role and
 * agent id it was made for, so routing has to be settled before the tools are gathered.
 */
#include "taskloom/agents/hierarchical.hpp"

#include <set>
#include <utility>

#include "taskloom/llm/local_chat_model.hpp"
#include "vt/digest.hpp"

namespace vt::taskloom {

using vt::json::Value;

namespace {

constexpr const char* kSupervisorRole = "supervisor";

// A tool that asks the guard before every call.
class GuardedTool : public Tool {
 public:
  // The base class is initialised before the members, so inner is still valid for name(),
  // description() and args_schema() and is moved from only afterwards.
  GuardedTool(std::shared_ptr<Tool> inner, std::shared_ptr<ToolGuard> guard, std::string role, std::string action_class,
              std::string agent_id)
      : Tool(inner->name(), inner->description(), inner->args_schema()),
        inner_(std::move(inner)),
        guard_(std::move(guard)),
        role_(std::move(role)),
        action_class_(std::move(action_class)),
        agent_id_(std::move(agent_id)) {}

  Value invoke(const Value& args, const RunnableConfig& config) override {
    // Must come first: a refusal is an exception, and it leaves the inner tool untouched. name()
    // is the inner tool's own name, so the guard judges the same name that the model called.
    guard_->authorize(role_, name(), action_class_, agent_id_);
    return inner_->invoke(args, config);
  }

 private:
  std::shared_ptr<Tool> inner_;
  std::shared_ptr<ToolGuard> guard_;
  std::string role_, action_class_, agent_id_;
};

// Eight characters of a random UUID, enough to tell the nodes of a run apart but no guarantee of
// uniqueness over many runs.
std::string short_id() { return vt::digest::uuid4().substr(0, 8); }

// Works on its own copy and turns "doc_search-agent" into "doc search agent", so that local_terms
// is given separate words.
std::string words_of(std::string s) {
  for (char& c : s)
    if (c == '_' || c == '-') c = ' ';
  return s;
}

// A tool with no class, or an empty one, is presented to the guard as "read". A tool that changes
// things needs its entry in action_classes for a policy to tell it apart.
std::string action_class_of(const HierarchySpec& spec, const std::string& tool) {
  auto it = spec.action_classes.find(tool);
  return it == spec.action_classes.end() || it->second.empty() ? "read" : it->second;
}

std::vector<std::shared_ptr<Tool>> tools_for(const HierarchySpec& spec, const std::string& role,
                                             const std::string& agent_id) {
  std::vector<std::shared_ptr<Tool>> candidates;
  auto listed = spec.agent_tools.find(role);
  // An empty list counts as no list, so such a role starts from all the tools rather than from
  // none; the guard still filters them below.
  if (listed != spec.agent_tools.end() && !listed->second.empty()) {
    // The order follows the role's list, not the registry. A listed name without a matching tool
    // is skipped silently, and if two tools share a name the first one is taken.
    for (const auto& name : listed->second)
      for (const auto& t : spec.tools)
        if (t->name() == name) {
          candidates.push_back(t);
          break;
        }
  } else {
    candidates = spec.tools;
  }
  std::vector<std::shared_ptr<Tool>> out;
  for (const auto& t : candidates) {
    std::string cls = action_class_of(spec, t->name());
    // A hidden tool is left out entirely, so the model does not learn of it. The class computed
    // here is also stored in the wrapper, so both guard checks judge the same one.
    if (spec.guard->visible(role, t->name(), cls))
      out.push_back(std::make_shared<GuardedTool>(t, spec.guard, role, cls, agent_id));
  }
  return out;
}

Value tool_names(const std::vector<std::shared_ptr<Tool>>& tools) {
  Value out = Value::array();
  for (const auto& t : tools) out.push_back(t->name());
  return out;
}

}  // namespace

// Defined here rather than inline, which gives the class's vtable one home.
ToolGuard::~ToolGuard() = default;

bool SecurityContextGuard::visible(const std::string& role, const std::string& tool, const std::string& action_class) {
  return context_->tool_visible(role, tool, action_class);
}

// Nothing is returned, so an exception from the context is the one way a call is stopped.
void SecurityContextGuard::authorize(const std::string& role, const std::string& tool, const std::string& action_class,
                                     const std::string& agent_id) {
  context_->authorize_tool(role, tool, action_class, agent_id);
}

Value HierarchyNode::to_json() const {
  return Value{{"role", role},
               {"agent_id", agent_id},
               {"parent_id", parent_id ? Value(*parent_id) : Value(nullptr)},
               {"status", status},
               {"task", task},
               {"metadata", metadata}};
}

std::optional<CatalogEntry> route_task(const std::vector<CatalogEntry>& catalog, const std::string& task) {
  // Also protects catalog.front() below, which needs at least one entry.
  if (catalog.empty()) return std::nullopt;
  std::vector<std::string> terms = local_terms(task);
  // A set, so a word repeated in the task counts once. With task terms {plan, trip}, an entry
  // whose terms are plan, trip and budget scores 2.
  std::set<std::string> wanted(terms.begin(), terms.end());
  const CatalogEntry* best = &catalog.front();
  std::size_t best_score = 0;
  for (const auto& entry : catalog) {
    std::size_t score = 0;
    for (const auto& t : local_terms(words_of(entry.role_id) + " " + entry.summary)) score += wanted.count(t);
    // Strictly greater, so the earlier entry keeps a tie: scores 1, 2, 2 choose the second entry,
    // and 0, 0, 0 leave the first one in place.
    if (score > best_score) {
      best_score = score;
      best = &entry;
    }
  }
  return *best;
}

HierarchyResult run_hierarchy(const HierarchySpec& spec, std::vector<Message> messages, const RunnableConfig& config,
                              const CancelCheck& check_cancel) {
  if (!spec.model) throw vt::ValueError("HierarchicalOrchestrator needs a chat model (llm)");
  if (!spec.guard) throw vt::ValueError("HierarchicalOrchestrator needs a security context");
  std::string task;
  // Searches from the end for the latest human message. Without one the task stays empty and the
  // run still goes ahead.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->type == MessageType::Human) {
      task = it->text();
      break;
    }

  HierarchyResult result;
  HierarchyNode root;
  root.role = kSupervisorRole;
  root.agent_id = std::string(kSupervisorRole) + ":" + short_id();
  root.status = "running";
  root.task = task;
  root.metadata = Value{{"depth", 0}, {"output_contract", {{"format", "text"}, {"returns", "reply"}}}};

  // max_depth acts as a switch here: 0 keeps the task with the supervisor, and 1 or 50 both allow
  // the same single handoff.
  std::optional<CatalogEntry> chosen = spec.max_depth >= 1 ? route_task(spec.catalog, task) : std::nullopt;
  HierarchyNode node;
  std::string prompt;
  if (chosen) {
    node.role = chosen->role_id;
    node.agent_id = chosen->role_id + ":" + short_id();
    node.parent_id = root.agent_id;
    node.task = task;
    prompt = "You are the " + chosen->role_id + " agent." + (chosen->summary.empty() ? "" : " " + chosen->summary);
  } else {
    prompt = "You are the supervisor. Answer the task directly.";
  }
  // References into the local nodes, valid because both outlive the run. They must not be used
  // after the nodes are moved into the result.
  const std::string& role = chosen ? node.role : root.role;
  const std::string& agent_id = chosen ? node.agent_id : root.agent_id;

  AgentSpec agent_spec;
  agent_spec.name = role;
  agent_spec.model = spec.model;
  agent_spec.tools = tools_for(spec, role, agent_id);
  agent_spec.prompt = prompt;
  agent_spec.max_iterations = spec.max_iterations;
  // Taken now because agent_spec is moved into the Agent below.
  Value offered = tool_names(agent_spec.tools);

  if (chosen) {
    node.status = "running";
    node.metadata = Value{{"depth", 1},
                          {"summary", chosen->summary},
                          {"tools", offered},
                          {"output_contract", {{"format", "text"}, {"returns", "reply"}}}};
    result.handoffs.push_back(Value{{"from", root.agent_id},
                                    {"to", node.agent_id},
                                    {"role", node.role},
                                    {"task", task},
                                    {"reason", "best catalogue match"}});
  } else {
    root.metadata["tools"] = offered;
  }

  RunRequest request;
  // The agent gets the whole conversation, not just the task text; task is a separate string and
  // outlives this move.
  request.messages = std::move(messages);
  request.config = config;
  request.stateless = true;
  request.check_cancel = check_cancel;
  // If run throws, nothing below happens and the nodes and handoff built so far are lost with the
  // result, so a returned node always reads "completed".
  RunResult run = Agent(std::move(agent_spec)).run(std::move(request));

  result.reply = run.reply.text();
  result.produced = std::move(run.produced);
  root.status = "completed";
  if (chosen) {
    node.status = "completed";
    result.nodes = {std::move(root), std::move(node)};
  } else {
    result.nodes = {std::move(root)};
  }
  return result;
}

}  // namespace vt::taskloom
