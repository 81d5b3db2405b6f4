// taskloom.agents.agent_scope: the active agent role and the client
// context, as scopes over context variables, and per-agent thread ids.
//
//   with use_agent_role("writer"):
//       current_agent_role()              # "writer"
//   with client_context_scope({"app": "crm"}):
//       current_client_context()          # {"app": "crm"}
#include <pybind11/pybind11.h>

#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "taskloom/agents/agent_scope.hpp"
#include "taskloom/scope_py.hpp"

namespace py = pybind11;
namespace tl = vt::taskloom;
using tl::pyb::VarScope;

// Both scopes are built alike: a leaked context variable, a factory that returns a VarScope over
// it, and a getter that reads it. The lambdas capture the raw pointers, which stay valid because
// the variables are never freed.
PYBIND11_MODULE(agent_scope, m) {
  vt::bind::install_common(m);
  m.doc() = "Active agent role, client context scope and per-agent thread ids.";

  // Leaked on purpose: the variables live as long as the process.
  auto* role_var = new py::object(tl::pyb::new_context_var("taskloom_agent_role", py::none()));
  auto* client_var = new py::object(tl::pyb::new_context_var("taskloom_client_context", py::none()));
  m.add_object("AGENT_ROLE_VAR", *role_var);
  m.add_object("CLIENT_CONTEXT_VAR", *client_var);

  // The two scope factories return a VarScope by value, and pybind11 can convert it only once the
  // type is registered.
  tl::pyb::bind_var_scope(m, "_ContextScope", "Sets a context variable while entered.");

  m.def(
      "use_agent_role",
      [role_var](py::object role) {
        // None passes on purpose: it sets the variable to "no agent" inside an outer scope.
        if (!role.is_none() && !PyUnicode_Check(role.ptr())) throw py::type_error("role id must be a str or None");
        return VarScope(*role_var, role);
      },
      py::arg("role"), "A scope in which `role` is the active agent role (None: no agent).");
  m.def(
      "current_agent_role", [role_var]() { return tl::pyb::context_var_get(*role_var); },
      "The active agent role, or None outside every use_agent_role scope.");
  m.def(
      "scoped_thread_id",
      [](const std::string& base_thread_id, py::object role, py::object scope) {
        // None becomes an empty string, which the C++ function answers with the base id. Other
        // objects go through str(), so base "t1" with role 7 gives "t1::7".
        std::string r = role.is_none() ? std::string() : py::str(role).cast<std::string>();
        std::string s = scope.is_none() ? std::string() : py::str(scope).cast<std::string>();
        return tl::scoped_thread_id(base_thread_id, r, s);
      },
      py::arg("base_thread_id"), py::arg("role"), py::kw_only(), py::arg("scope") = "per_agent",
      "The thread id an agent uses: with scope \"per_agent\", the base id namespaced by the role "
      "(\"<base>::<role>\"); otherwise, or for an empty role, the base id.");

  m.def(
      "client_context_scope",
      [client_var](py::object client_context) {
        if (client_context.is_none()) client_context = py::dict();
        // The exact-dict check comes first, so the common case needs no import; other Mapping
        // types are accepted through the abstract class.
        if (!PyDict_Check(client_context.ptr()) &&
            !py::isinstance(client_context, py::module_::import("collections.abc").attr("Mapping")))
          throw py::type_error("client context must be a mapping");
        return VarScope(*client_var, client_context);
      },
      py::arg("client_context") = py::none(),
      "A scope in which `client_context` (a map; None: an empty one) is the caller's client context.");
  m.def(
      "current_client_context",
      [client_var]() -> py::object {
        // Outside a scope each call gets a new dict, so a caller that changes it does not affect
        // the next one.
        py::object ctx = tl::pyb::context_var_get(*client_var);
        return ctx.is_none() ? py::object(py::dict()) : ctx;
      },
      "The client context of the innermost client_context_scope; an empty map outside any.");

  // The built-in client_context_tool reads the scope through this hook. A C++
  // thread has a context of its own, so it sees an empty client context.
  vt::bind::PythonGate* gate = vt::bind::PythonGate::for_process();
  // Installed for the whole process when the module loads. The Python object is created and
  // released inside the gate's callback; only the converted JSON value leaves it. An unset
  // variable leaves the empty object in place, and an exception that reaches
  // current_client_context() becomes an empty object there unless it is an interrupt.
  tl::set_client_context_source([gate, client_var]() {
    vt::json::Value out = vt::json::Value::object();
    gate->enter([&] {
      py::object ctx = tl::pyb::context_var_get(*client_var);
      if (!ctx.is_none()) out = vt::bind::to_json(ctx, {.default_str = true, .use_as_dict = true});
    });
    return out;
  });
}
