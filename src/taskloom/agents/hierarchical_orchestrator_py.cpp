// taskloom.agents.hierarchical_orchestrator: HierarchicalOrchestrator, a
// supervisor that hands each task to the best-matching capability agent of
// its catalogue, applying the security context's role policies to the
// tools each agent is offered and to every call it makes.
//
//   security = SecurityContext(security_level=1, approval_required_actions={"write"}, enforce_approval=True)
//   security.set_policy(RolePolicy(role="planner", allowed_tools=["search_docs"]))
//   h = HierarchicalOrchestrator(tool_registry=registry, config=tl_config, llm=model, max_depth=50,
//                                parallel=False, security_context=security,
//                                agent_catalog=(AgentCatalogEntry(role_id="planner", summary="..."),))
//   reply, payload = h.chat(messages=[{"role": "user", "content": "..."}], config=run_config, additional=True)
//   payload["nodes"], payload["handoffs"], h.security.audit_log
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "taskloom/agents/agent_py.hpp"
#include "taskloom/agents/hierarchical.hpp"
#include "taskloom/agents/security_context.hpp"
#include "taskloom/llm/chat_model_py.hpp"
#include "taskloom/schema_py.hpp"

namespace py = pybind11;
namespace tl = vt::taskloom;
using tl::pyb::PyRef;
using vt::json::Value;

namespace {

// A host's own security object: get_policy(role).allowed_tools decides what
// a role sees; authorize_tool(role, tool, action_class, agent_id), when it
// has one, decides each call.
class HostGuard : public tl::ToolGuard {
 public:
  // run_hierarchy works with the GIL released, so both methods below enter Python through
  // with_python or call_python before they touch the wrapped object.
  explicit HostGuard(py::object obj) : obj_(std::move(obj)) {}

  // Three outcomes before the list is consulted: an object without get_policy shows every tool, a
  // role whose policy is None sees none, and a policy without allowed_tools also shows none. The
  // action class plays no part in visibility, so its parameter is unnamed.
  bool visible(const std::string& role, const std::string& tool, const std::string&) override {
    return tl::pyb::with_python([&] {
      py::object obj = obj_.object();
      if (!py::hasattr(obj, "get_policy")) return true;
      py::object policy = obj.attr("get_policy")(role);
      if (policy.is_none()) return false;
      py::object allowed = tl::pyb::setting(policy, "allowed_tools");
      // Membership is Python's own "contains" test on the exact name: ["search_docs"] shows
      // search_docs and hides delete_docs.
      return !allowed.is_none() && allowed.contains(py::str(tool));
    });
  }

  void authorize(const std::string& role, const std::string& tool, const std::string& action_class,
                 const std::string& agent_id) override {
    tl::pyb::call_python([&] {
      py::object obj = obj_.object();
      // The return value is ignored, so a host refuses by raising; returning False lets the call
      // proceed. Without authorize_tool, every tool that was visible may be called.
      if (py::hasattr(obj, "authorize_tool")) obj.attr("authorize_tool")(role, tool, action_class, agent_id);
    });
  }

 private:
  PyRef obj_;
};

// A SecurityContext is used through its C++ methods and shared rather than copied, so what a run
// records in it can be read from the orchestrator's security attribute. Any other object is
// wrapped in a HostGuard, without checking here which methods it has.
std::shared_ptr<tl::ToolGuard> guard_from_py(py::handle security) {
  if (py::detail::get_type_info(typeid(tl::SecurityContext)) && py::isinstance<tl::SecurityContext>(security))
    return std::make_shared<tl::SecurityContextGuard>(security.cast<std::shared_ptr<tl::SecurityContext>>());
  return std::make_shared<HostGuard>(py::reinterpret_borrow<py::object>(security));
}

// A registry may list an agent's tools as plain names or as tool objects; for an object, its name
// attribute is turned into text.
std::string name_of(py::handle tool) {
  if (PyUnicode_Check(tool.ptr())) return tool.cast<std::string>();
  return py::str(tool.attr("name")).cast<std::string>();
}

// The constructor fills in defaults and refuses bad arguments early; chat then builds a new
// HierarchySpec for each task. A change to the registry, config or llm therefore takes effect at
// the next chat, while a task already running keeps the spec it started with.
class PyHierarchical {
 public:
  // None for max_depth or parallel means the default (50, False).
  PyHierarchical(py::object tool_registry, py::object config, py::object llm, py::object depth, py::object in_parallel,
                 py::object security_context, py::object agent_catalog)
      : tool_registry(std::move(tool_registry)), config(std::move(config)) {
    // Python's bool is a subclass of int, so max_depth=True would pass the first test alone and
    // mean 1.
    if (!depth.is_none() && (!PyLong_Check(depth.ptr()) || PyBool_Check(depth.ptr())))
      throw py::type_error("max_depth must be an int");
    max_depth = depth.is_none() ? 50 : depth.cast<int>();
    // Goes by Python truth value, so any object is accepted, unlike max_depth.
    parallel = !in_parallel.is_none() && py::bool_(in_parallel);
    // Zero is allowed and means that the supervisor answers without a handoff.
    if (max_depth < 0) throw py::value_error("max_depth must be >= 0");
    // The factory is imported only when no model was given. this->config is needed because the
    // parameter of the same name was moved from in the initialiser list.
    if (llm.is_none())
      llm = py::module_::import("taskloom.llm.llm_factory")
                .attr("LLMFactory")
                .attr("get_llm_by_role")(py::arg("config") = this->config, py::arg("role") = "reasoning");
    this->llm = std::move(llm);
    tl::pyb::chat_model_from_py(this->llm);  // refuse a non-model now, not at the first task
    // Each orchestrator built without a security context gets its own, so nothing recorded in it
    // is shared with another orchestrator.
    if (security_context.is_none())
      security_context = py::module_::import("taskloom.agents.security_context").attr("SecurityContext")();
    security = std::move(security_context);
    // Accepts any iterable and fixes its contents now: a generator is used up once, and entries
    // later appended to the caller's list are not seen.
    py::tuple catalog = agent_catalog.is_none() ? py::tuple() : py::tuple(agent_catalog);
    for (py::handle entry : catalog) {
      // Checked here so that snapshot can read role_id without testing for it. A summary is
      // optional and is not checked.
      if (!py::hasattr(entry, "role_id")) throw py::type_error("agent_catalog entries need a role_id");
      if (py::str(entry.attr("role_id")).cast<std::string>().empty())
        throw py::value_error("agent_catalog entries need a non-empty role_id");
    }
    this->agent_catalog = catalog;
  }

  // These three can be reassigned from Python. The constructor's checks do not run again, so an
  // unsuitable llm set later is noticed in the next chat, when snapshot converts it.
  py::object tool_registry, config, llm;
  int max_depth = 50;
  bool parallel = false;
  // Read-only from Python, under two names for the same object: it cannot be replaced, but its
  // policies can still be changed in place.
  py::object security;
  py::tuple agent_catalog;

  py::object chat(py::object messages, py::object run_config, bool additional, py::object options,
                  py::object cancel_token) {
    if (messages.is_none()) throw py::value_error("chat() needs messages");
    // Everything that reads Python objects happens from here to the cancel check, while the GIL is
    // held; a bad argument therefore raises before the model is called.
    tl::HierarchySpec spec = snapshot(options);
    std::vector<tl::Message> msgs = tl::pyb::messages_from_py(tl::pyb::with_host_frame(messages));
    tl::RunnableConfig cfg = tl::pyb::config_from_py(run_config);
    tl::CancelCheck check = tl::pyb::cancel_check_from_py(cancel_token);
    // The GIL is released for the whole run so that other Python threads can proceed. The lambda
    // finishes before chat goes on, so capturing the locals by reference is sound.
    tl::HierarchyResult result =
        vt::bind::without_gil([&] { return tl::run_hierarchy(spec, std::move(msgs), cfg, check); });
    py::str reply(result.reply);
    // The plain reply returns early and skips the conversion of nodes, handoffs and tool calls.
    if (!additional) return reply;
    py::list nodes;
    for (const auto& n : result.nodes) nodes.append(vt::bind::to_py(n.to_json()));
    py::dict payload;
    payload["nodes"] = nodes;
    payload["handoffs"] = vt::bind::to_py(result.handoffs);
    // Derived from the messages the run produced, so calls already present in the caller's input
    // messages are not part of it.
    payload["tool_calls"] = tl::pyb::tool_calls_py(result.produced);
    return py::make_tuple(reply, payload);
  }

 private:
  // What this task runs with: the registry and catalogue as they are now.
  tl::HierarchySpec snapshot(py::handle options) const {
    tl::HierarchySpec spec;
    spec.model = tl::pyb::chat_model_from_py(llm);
    spec.guard = guard_from_py(security);
    spec.max_depth = max_depth;
    spec.parallel = parallel;
    int iterations = tl::pyb::max_iterations_option(options);
    // A positive value in the call's options wins, then the config's setting, then 10: options of
    // 3 over a config of 20 give 3, while an option of 0 gives 20.
    spec.max_iterations = iterations > 0 ? iterations : tl::pyb::setting(config, "max_iterations", py::int_(10)).cast<int>();
    // Both fields go through str(), so other types are taken by their text, and a missing summary
    // becomes an empty one.
    for (py::handle entry : agent_catalog)
      spec.catalog.push_back({py::str(entry.attr("role_id")).cast<std::string>(),
                              py::str(tl::pyb::setting(entry, "summary", py::str(""))).cast<std::string>()});
    // Without a registry the spec has no tools and the agent can only answer in text. The model,
    // guard, limits and catalogue are already set by this point.
    if (tool_registry.is_none()) return spec;
    py::object tools = tool_registry.attr("as_langchain_tools")();
    spec.tools = tl::pyb::tools_from_py(tools);
    // Policies are optional for a registry. Without get_tool_policy the loop ends at once and
    // every tool later counts as "read".
    bool has_policy = py::hasattr(tool_registry, "get_tool_policy");
    for (const auto& t : spec.tools) {
      if (!has_policy) break;
      py::object policy = tool_registry.attr("get_tool_policy")(t->name());
      py::object cls = tl::pyb::setting(policy, "action_class");
      // A tool without a class is left out of the map rather than stored empty; action_class_of
      // supplies the default.
      if (!cls.is_none()) spec.action_classes[t->name()] = py::str(cls).cast<std::string>();
    }
    // Also optional: when it is absent or not a mapping, no role has a list, and each role starts
    // from all the registry's tools.
    py::object agent_tools = py::getattr(tool_registry, "agent_tools", py::none());
    if (!agent_tools.is_none() && tl::pyb::is_mapping(agent_tools))
      for (py::handle item : agent_tools.attr("items")()) {
        // The cast does not check the type; it relies on items() yielding (key, value) tuples, as
        // Python mappings do.
        auto kv = py::reinterpret_borrow<py::tuple>(item);
        std::vector<std::string> names;
        for (py::handle t : kv[1]) names.push_back(name_of(t));
        // An empty list is stored as it is, and tools_for then treats the role as having no list.
        // If two keys have the same text, the later one replaces the earlier.
        spec.agent_tools[py::str(kv[0]).cast<std::string>()] = std::move(names);
      }
    return spec;
  }
};

}  // namespace

// The direct imports are required: if one fails, importing this module fails with it. They come
// before the class is bound so that the modules it works with are loaded by the time an
// orchestrator is built; guard_from_py, for one, recognises a SecurityContext only once that type
// is registered.
PYBIND11_MODULE(hierarchical_orchestrator, m) {
  vt::bind::install_common(m);
  tl::pyb::init_python_gate();
  py::module_::import("taskloom.schema");
  py::module_::import("taskloom.llm.chat_models");
  py::module_::import("taskloom.agents.security_context");
  py::object catalog = py::module_::import("taskloom.agents.agent_catalog");
  tl::pyb::import_or_none("taskloom.utils.exceptions");
  m.doc() = "Hierarchical orchestrator: a supervisor routing tasks to capability agents under role-based tool security.";
  // The same class object as in agent_catalog, so an entry imported from either module is of one
  // type.
  m.attr("AgentCatalogEntry") = catalog.attr("AgentCatalogEntry");

  // dynamic_attr lets Python code attach further attributes to an instance. Constructor arguments
  // are keyword-only, and the default catalogue is a tuple, which calls can share because it
  // cannot change.
  py::class_<PyHierarchical>(m, "HierarchicalOrchestrator", py::dynamic_attr(),
                             "A supervisor that hands each task to the best-matching capability agent, offering it "
                             "only the tools its role policy allows.")
      .def(py::init<py::object, py::object, py::object, py::object, py::object, py::object, py::object>(),
           py::kw_only(),
           py::arg("tool_registry") = py::none(), py::arg("config") = py::none(), py::arg("llm") = py::none(),
           py::arg("max_depth") = 50, py::arg("parallel") = false, py::arg("security_context") = py::none(),
           py::arg("agent_catalog") = py::tuple())
      .def_readwrite("tool_registry", &PyHierarchical::tool_registry)
      .def_readwrite("config", &PyHierarchical::config)
      .def_readwrite("llm", &PyHierarchical::llm)
      .def_readonly("max_depth", &PyHierarchical::max_depth)
      .def_readonly("parallel", &PyHierarchical::parallel)
      .def_readonly("security", &PyHierarchical::security)
      .def_readonly("security_context", &PyHierarchical::security)
      .def_readonly("agent_catalog", &PyHierarchical::agent_catalog)
      .def("chat", &PyHierarchical::chat, py::arg("messages") = py::none(), py::kw_only(),
           py::arg("config") = py::none(), py::arg("additional") = false, py::arg("options") = py::none(),
           py::arg("cancel_token") = py::none(),
           "Runs one task; the reply, or (reply, payload) with additional: payload has 'nodes' (role, agent_id, "
           "parent_id, status, task, metadata), 'handoffs' and 'tool_calls'.");
}
