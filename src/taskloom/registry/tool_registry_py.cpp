// taskloom.registry.tool_registry: the framework tool registry. Tools are
// kept as the objects the host registered (ours, LangChain's, or any object
// with a name and invoke/func) and handed back unchanged.
//
//   registry = ToolRegistry(config=tl_config)
//   registry.load_tools_from_directory()          # the built-in tools
//   registry.register_tool(system_introspection_tool)
//   registry.register_tool(deploy_app, action_class="deploy", risk_level="high")
//   registry.get_tool_policy("deploy_app").action_class     # "deploy"
//   registry.as_langchain_tools()                 # registry order
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "taskloom/registry/tool_registry.hpp"
#include "taskloom/schema_py.hpp"

namespace py = pybind11;
namespace tl = vt::taskloom;
using tl::ToolPolicy;

namespace {

// The registry with what only the Python side holds: the framework
// configuration it was built with and the agent_tools map as assigned.
class PyToolRegistry : public tl::ToolRegistry {
 public:
  // The map starts as an empty dict, so reading agent_tools before any assignment gives a mapping
  // and not None.
  PyToolRegistry(py::object config) : config(std::move(config)), agent_tools_map(py::dict()) {}
  py::object config;
  // Kept beside the role lists in the base class: Python reads this object back, while
  // tools_for_agent() uses the names taken from it.
  py::object agent_tools_map;
};

// Explicit arguments win as a whole: if either one is given, the metadata map is not looked at.
// With risk_level="high" alone, the policy is "read" and "high", even when the metadata says
// "deploy".
std::optional<ToolPolicy> policy_for(py::handle tool, py::object action_class, py::object risk_level) {
  if (action_class.is_none() && risk_level.is_none()) {
    // A tool may carry its policy in its metadata map.
    py::object metadata = py::getattr(tool, "metadata", py::none());
    // Metadata is used only if it has a get method; other objects count as no policy.
    if (metadata.is_none() || !py::hasattr(metadata, "get")) return std::nullopt;
    action_class = metadata.attr("get")("action_class");
    risk_level = metadata.attr("get")("risk_level");
    if (action_class.is_none() && risk_level.is_none()) return std::nullopt;
  }
  ToolPolicy p;
  // An empty action class keeps the default "read", whereas an empty risk level is stored as an
  // empty string. Values that are not strings go through str().
  if (!action_class.is_none() && py::len(py::str(action_class))) p.action_class = py::str(action_class);
  if (!risk_level.is_none()) p.risk_level = py::str(risk_level).cast<std::string>();
  return p;
}

// Creates Python objects, so the caller must hold the GIL.
py::list tools_to_py(const std::vector<std::shared_ptr<tl::Tool>>& tools) {
  py::list out;
  for (const auto& t : tools) out.append(tl::pyb::tool_to_py(t));
  return out;
}

}  // namespace

PYBIND11_MODULE(tool_registry, m) {
  vt::bind::install_common(m);
  tl::pyb::init_python_gate();  // host tools registered here run through it
  py::module_::import("taskloom.schema");               // BaseTool, for the tools handed out
  py::module_::import("taskloom.agents.agent_scope");  // the client-context source of the built-in tool
  m.doc() = "The framework's tool registry and its built-in tools.";

  // Registered before ToolRegistry, so the signatures pybind11 generates there can show this type
  // by its Python name.
  py::class_<ToolPolicy> policy(m, "ToolPolicy",
                                "What running a tool does: `action_class` (\"read\", \"write\", \"build\", "
                                "\"deploy\", ...) and `risk_level` (None when not stated).");
  policy.def(py::init([](std::string action_class, std::optional<std::string> risk_level) {
               return ToolPolicy{std::move(action_class), std::move(risk_level)};
             }),
             py::arg("action_class") = "read", py::arg("risk_level") = py::none());
  vt::bind::def_record(policy, {.frozen = true, .dict_methods = {"as_dict", "to_dict"}},
                       vt::bind::field("action_class", &ToolPolicy::action_class),
                       vt::bind::field("risk_level", &ToolPolicy::risk_level));

  // The shared_ptr holder matches the make_shared in the constructor below. Together they let
  // register_tool() take a weak reference to the registry for the introspection tool.
  py::class_<PyToolRegistry, std::shared_ptr<PyToolRegistry>>(
      m, "ToolRegistry", "The tools an orchestrator may give its model, in registration order, with their policies.")
      .def(py::init([](py::object config) { return std::make_shared<PyToolRegistry>(std::move(config)); }),
           py::kw_only(), py::arg("config") = py::none())
      .def_readwrite("config", &PyToolRegistry::config)
      .def(
          "register_tool",
          [](PyToolRegistry& r, py::object tool, py::object action_class, py::object risk_level) {
            // The policy is read from the original Python object, since its metadata attribute is
            // looked up there, before the tool is converted for the C++ side.
            auto policy = policy_for(tool, action_class, risk_level);
            r.register_tool(tl::pyb::tool_from_py(tool), std::move(policy));
          },
          py::arg("tool"), py::kw_only(), py::arg("action_class") = py::none(), py::arg("risk_level") = py::none(),
          "Register a tool; one with the same name is replaced in its place. Without action_class and "
          "risk_level, a policy in the tool's `metadata` map is used; without either, the tool has no policy.")
      .def(
          "get_tool", [](const PyToolRegistry& r, const std::string& name) { return tl::pyb::tool_to_py(r.get_tool(name)); },
          py::arg("name"), "The tool of that name, or None.")
      .def("get_tool_policy", &PyToolRegistry::get_tool_policy, py::arg("name"),
           "The tool's ToolPolicy, or None for a tool without one or an unknown name.")
      .def("list_tools", &PyToolRegistry::list_tools, "The registered tool names, in order.")
      .def_property_readonly(
          "_tools",
          [](const PyToolRegistry& r) {
            // Built anew at each access: the proxy blocks writes, and tools registered later do
            // not appear in a map already handed out. A dict keeps insertion order, which gives
            // registry order.
            py::dict by_name;
            for (const auto& t : r.tools()) by_name[py::str(t->name())] = tl::pyb::tool_to_py(t);
            return py::module_::import("types").attr("MappingProxyType")(by_name);
          },
          "A read-only map of the registered tools by name, in registry order.")
      .def(
          "as_langchain_tools", [](const PyToolRegistry& r) { return tools_to_py(r.tools()); },
          "The registered tool objects, in registry order.")
      .def("load_tools_from_directory", &PyToolRegistry::load_tools_from_directory,
           "Register the framework's built-in tools (client_context_tool, current_date_time_tool); "
           "returns their names. Nothing is loaded from disk.")
      .def_property(
          "agent_tools", [](const PyToolRegistry& r) { return r.agent_tools_map; },
          [](PyToolRegistry& r, py::object mapping) {
            // The whole mapping is converted before anything is stored, so an item that raises
            // leaves the previous assignment in place on both sides.
            std::vector<std::pair<std::string, std::vector<std::string>>> by_role;
            for (py::handle item : mapping.attr("items")()) {
              auto kv = py::reinterpret_borrow<py::tuple>(item);
              std::vector<std::string> names;
              // Each entry is a name or an object with a name attribute: a list holding a tool
              // named deploy_app and the string "search" gives "deploy_app" and "search".
              for (py::handle t : kv[1])
                names.push_back(PyUnicode_Check(t.ptr()) ? t.cast<std::string>()
                                                         : py::str(t.attr("name")).cast<std::string>());
              by_role.emplace_back(py::str(kv[0]).cast<std::string>(), std::move(names));
            }
            // The C++ side receives a copy of the names. Changing the mapping in place later shows
            // up in the getter but not in tools_for_agent(), so assign it again after a change.
            r.set_agent_tools(std::move(by_role));
            r.agent_tools_map = std::move(mapping);
          },
          "Map from agent role to its tools (objects or names), as assigned.")
      .def(
          "invoke",
          [](const PyToolRegistry& r, const std::string& name, py::handle input, py::handle config) {
            // Input and configuration become JSON values while the GIL is held, because the call
            // below may not touch Python objects.
            vt::json::Value args = tl::pyb::to_json_lenient(input);
            vt::json::Value cfg = tl::pyb::config_from_py(config);
            // The GIL is released so that other Python threads run while the tool works; a tool
            // written in Python has to take it back for its own call. The result is converted
            // after the GIL is held again.
            vt::json::Value result = vt::bind::without_gil([&] { return r.invoke(name, args, cfg); });
            return vt::bind::to_py(result);
          },
          py::arg("name"), py::arg("input"), py::arg("config") = py::none(),
          "Run a registered tool as the framework's C++ side does: arguments, configuration and result "
          "pass as JSON. KeyError for an unknown name.")
      .def("__len__", &PyToolRegistry::size);

  // The one shared instance, still bound to no registry. Registering it stores a bound copy,
  // provided the conversion in register_tool yields the C++ tool itself, since the binding step
  // recognises it by its type.
  m.attr("system_introspection_tool") = tl::pyb::tool_to_py(tl::system_introspection_tool());
}
