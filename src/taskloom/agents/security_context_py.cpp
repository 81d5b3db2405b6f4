// taskloom.agents.security_context: role policies, approvals and the audit
// log of tool decisions (the rules are in security_context.hpp).
//
//   ctx = SecurityContext(security_level=1, approval_required_actions={"write", "deploy"}, enforce_approval=True)
//   ctx.set_policy(RolePolicy(role="release", allowed_tools=frozenset({"deploy_app"}),
//                             allowed_action_classes=frozenset({"read", "deploy"})))
//   ctx.filter_tools("release", tools, registry=registry)    # what the role may see
//   ctx.invoke_tool("release", tool, {"env": "prod"}, registry=registry)   # ApprovalRequired
//   ctx.set_approval_context(ApprovalContext(approved_tool_names=frozenset({"deploy_app"}), approver="ops"))
//   ctx.invoke_tool("release", tool, {"env": "prod"}, registry=registry)   # runs
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "bind/convert.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "taskloom/agents/security_context.hpp"
#include "taskloom/registry/tool_registry.hpp"

namespace py = pybind11;
namespace tl = vt::taskloom;
using tl::ApprovalContext;
using tl::AuditEntry;
using tl::NameSet;
using tl::RolePolicy;
using tl::SecurityContext;

namespace {

// A str is cast directly; anything else goes through Python's str(), so 5 becomes "5" and None
// becomes "None". A caller for which None means "not given" has to test for that first, as
// optional_text does.
std::string text_of(py::handle value) {
  return PyUnicode_Check(value.ptr()) ? value.cast<std::string>() : py::str(value).cast<std::string>();
}

// Any iterable of names (a str itself is refused: it would give letters).
NameSet name_set(py::handle names, const char* what) {
  NameSet out;
  // None counts as no names, so a None argument gives an empty set rather than an error.
  if (names.is_none()) return out;
  if (PyUnicode_Check(names.ptr())) throw py::type_error(std::string(what) + " must be a set of names, not a str");
  // Items are compared as text once converted, so [1, "1"] ends up as the single name "1". An
  // object that cannot be iterated raises Python's TypeError here.
  for (py::handle n : names) out.insert(text_of(n));
  return out;
}

// Builds a new Python object on each call, so nothing done with the result reaches the C++ set. A
// py::set is filled first because a frozenset cannot be added to item by item.
py::frozenset to_frozenset(const NameSet& names) {
  py::set out;
  for (const auto& n : names) out.add(py::str(n));
  return py::frozenset(out);
}

py::object optional_str(const std::optional<std::string>& s) {
  // Both branches are wrapped as py::object because the conditional needs one common type for a
  // str and None.
  return s ? py::object(py::str(*s)) : py::object(py::none());
}

// Keeps None apart from an empty string: None becomes nullopt, while "" stays a present but empty
// value. optional_str maps back the same way.
std::optional<std::string> optional_text(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return text_of(v);
}

// An ApprovalContext of ours, None (approves nothing), or any object with
// the four attributes.
ApprovalContext approval_from(py::handle obj) {
  if (obj.is_none()) return {};
  if (py::isinstance<ApprovalContext>(obj)) return obj.cast<ApprovalContext>();
  ApprovalContext a;
  // A missing attribute is read as None, which name_set turns into an empty set. An object with
  // none of the four attributes therefore approves nothing instead of raising.
  a.approved_tool_names = name_set(py::getattr(obj, "approved_tool_names", py::none()), "approved_tool_names");
  a.approved_action_classes =
      name_set(py::getattr(obj, "approved_action_classes", py::none()), "approved_action_classes");
  a.approver = optional_text(py::getattr(obj, "approver", py::none()));
  a.reason = optional_text(py::getattr(obj, "reason", py::none()));
  return a;
}

// A RolePolicy of ours, or any object with its attributes (missing ones
// take the defaults).
RolePolicy policy_from(py::handle obj) {
  if (py::isinstance<RolePolicy>(obj)) return obj.cast<RolePolicy>();
  RolePolicy p;
  // The role is the one attribute that must exist, since the policy is installed under it; without
  // it Python's AttributeError passes to the caller.
  p.role = text_of(obj.attr("role"));
  p.allowed_tools = name_set(py::getattr(obj, "allowed_tools", py::none()), "allowed_tools");
  py::object level = py::getattr(obj, "authority_level", py::none());
  // None is tested before converting: it keeps the default "read_only", where text_of would have
  // stored the text "None".
  if (!level.is_none()) p.authority_level = text_of(level);
  py::object classes = py::getattr(obj, "allowed_action_classes", py::none());
  // None keeps the default {"read"}. An empty set does replace it, but RolePolicy counts an empty
  // set as {"read"} too.
  if (!classes.is_none()) p.allowed_action_classes = name_set(classes, "allowed_action_classes");
  p.approval_required_actions =
      name_set(py::getattr(obj, "approval_required_actions", py::none()), "approval_required_actions");
  // py::bool_ takes the Python truth value, so 0, None and an empty container all count as false.
  p.allow_shell = py::bool_(py::getattr(obj, "allow_shell", py::bool_(false)));
  p.allow_write = py::bool_(py::getattr(obj, "allow_write", py::bool_(false)));
  // py::int_ converts as Python's int() does, so "7" gives 7 and None raises TypeError. The cast
  // to int then fails for a number outside the C++ int range.
  p.max_recursion = py::int_(py::getattr(obj, "max_recursion", py::int_(20))).cast<int>();
  return p;
}

// The action class a tool states in its own metadata, if any.
std::optional<std::string> metadata_class(py::handle tool) {
  // A tool may be given as a bare name, as in tool_name_of; a str has no metadata to ask.
  if (tool.is_none() || PyUnicode_Check(tool.ptr())) return std::nullopt;
  py::object metadata = vt::bind::attr_or_none(tool, "metadata");
  // Any object with a get method will do, so the metadata need not be a dict. Metadata of another
  // kind counts as stating no class.
  if (metadata.is_none() || !py::hasattr(metadata, "get")) return std::nullopt;
  py::object cls = metadata.attr("get")("action_class");
  // An empty class is treated like a missing one, so that strictest_class is not handed an entry
  // that names nothing.
  if (cls.is_none() || !py::len(py::str(cls))) return std::nullopt;
  return text_of(cls);
}

// The action class of a tool: the given registry's policy for it; without
// one, the strictest of what the tool's metadata and every live registry
// state for its name (so leaving the registry out never makes a deploy
// tool a "read" one); "read" when nothing is stated.
std::string action_class_of(const SecurityContext& c, const std::string& role, py::handle tool_name, py::handle tool,
                            py::handle registry) {
  // The given registry is asked first and settles the matter when its policy names a class: the
  // tool's metadata is then not read. An object without get_tool_policy, a None policy or an empty
  // class falls through to the wider search below.
  if (!registry.is_none() && py::hasattr(registry, "get_tool_policy")) {
    py::object policy = registry.attr("get_tool_policy")(tool_name);
    if (!policy.is_none()) {
      py::object cls = vt::bind::attr_or_none(policy, "action_class");
      if (!cls.is_none() && py::len(py::str(cls))) return text_of(cls);
    }
  }
  const std::string name = text_of(tool_name);
  // Collects each statement about this name before choosing, rather than stopping at the first. If
  // a registry states "read" and the tool's metadata "deploy", the list holds both, and "deploy"
  // is chosen when it needs approval.
  std::vector<std::string> stated = tl::registered_action_classes(name);
  if (auto own = metadata_class(tool)) stated.push_back(std::move(*own));
  // The choice depends on the role because a role's policy can require approval for classes of its
  // own. The same tool may thus get different classes under two roles.
  return c.strictest_class(role, stated);
}

// Accepts a tool object or the name itself as a str. An object without a name attribute raises
// AttributeError, so a nameless tool never reaches a decision.
std::string tool_name_of(py::handle tool) {
  if (PyUnicode_Check(tool.ptr())) return tool.cast<std::string>();
  return text_of(tool.attr("name"));
}

void bind_records(py::module_& m) {
  py::class_<RolePolicy> role_policy(m, "RolePolicy",
                                     "What one role may do: the tools it sees, the action classes it may use, "
                                     "the classes that need approval, and its limits.");
  // The constructor takes plain Python objects so that any iterable of names works and name_set
  // can name the faulty argument in its error. Default arguments are created once, at import, and
  // shared by later calls; as frozensets they cannot be changed by one call for the next.
  role_policy
      .def(py::init([](py::object role, py::object allowed_tools, py::object authority_level,
                       py::object allowed_action_classes, py::object approval_required_actions, bool allow_shell,
                       bool allow_write, int max_recursion) {
             RolePolicy p;
             p.role = text_of(role);
             p.allowed_tools = name_set(allowed_tools, "allowed_tools");
             p.authority_level = text_of(authority_level);
             // Unlike in policy_from, None here gives an empty set rather than the member's
             // default; the effect is the same, because an empty set counts as {"read"}.
             p.allowed_action_classes = name_set(allowed_action_classes, "allowed_action_classes");
             p.approval_required_actions = name_set(approval_required_actions, "approval_required_actions");
             p.allow_shell = allow_shell;
             p.allow_write = allow_write;
             p.max_recursion = max_recursion;
             return p;
           }),
           py::arg("role"), py::arg("allowed_tools") = py::frozenset(py::set()),
           py::arg("authority_level") = "read_only",
           py::arg("allowed_action_classes") = to_frozenset({"read"}),
           py::arg("approval_required_actions") = py::frozenset(py::set()), py::arg("allow_shell") = false,
           py::arg("allow_write") = false, py::arg("max_recursion") = 20)
      .def_property_readonly("role", [](const RolePolicy& p) { return p.role; })
      .def_property_readonly("allowed_tools", [](const RolePolicy& p) { return to_frozenset(p.allowed_tools); })
      .def_property_readonly("authority_level", [](const RolePolicy& p) { return p.authority_level; })
      .def_property_readonly("allowed_action_classes",
                             [](const RolePolicy& p) { return to_frozenset(p.allowed_action_classes); })
      .def_property_readonly("approval_required_actions",
                             [](const RolePolicy& p) { return to_frozenset(p.approval_required_actions); })
      .def_property_readonly("allow_shell", [](const RolePolicy& p) { return p.allow_shell; })
      .def_property_readonly("allow_write", [](const RolePolicy& p) { return p.allow_write; })
      .def_property_readonly("max_recursion", [](const RolePolicy& p) { return p.max_recursion; });
  // The names follow the order of the constructor's arguments. A member added to RolePolicy needs
  // a place here as well as in the constructor, the getters and policy_from.
  vt::bind::detail::finish_record(role_policy,
                                  {"role", "allowed_tools", "authority_level", "allowed_action_classes",
                                   "approval_required_actions", "allow_shell", "allow_write", "max_recursion"},
                                  {.frozen = true});

  py::class_<ApprovalContext> approval(m, "ApprovalContext",
                                       "Approvals in force: tools approved by name, action classes approved "
                                       "as a whole, who approved and why.");
  approval
      .def(py::init([](py::object tools, py::object classes, py::object approver, py::object reason) {
             // The values are matched to members by position, so they must stay in the order
             // ApprovalContext declares them. Swapping approver and reason in the struct would
             // still compile, since both have the same type, and would mix up the two.
             return ApprovalContext{name_set(tools, "approved_tool_names"),
                                    name_set(classes, "approved_action_classes"), optional_text(approver),
                                    optional_text(reason)};
           }),
           py::arg("approved_tool_names") = py::frozenset(py::set()),
           py::arg("approved_action_classes") = py::frozenset(py::set()), py::arg("approver") = py::none(),
           py::arg("reason") = py::none())
      .def_property_readonly("approved_tool_names",
                             [](const ApprovalContext& a) { return to_frozenset(a.approved_tool_names); })
      .def_property_readonly("approved_action_classes",
                             [](const ApprovalContext& a) { return to_frozenset(a.approved_action_classes); })
      .def_property_readonly("approver", [](const ApprovalContext& a) { return optional_str(a.approver); })
      .def_property_readonly("reason", [](const ApprovalContext& a) { return optional_str(a.reason); })
      .def(
          "approves",
          [](const ApprovalContext& a, py::object tool_name, py::object action_class) {
            // None becomes an empty string, which approves reads as "not asked about". Passing
            // None to text_of would instead ask about a tool or class called "None".
            return a.approves(tool_name.is_none() ? std::string() : text_of(tool_name),
                              action_class.is_none() ? std::string() : text_of(action_class));
          },
          py::arg("tool_name"), py::arg("action_class") = py::none(),
          "True when the tool is approved by name or its action class is; an empty tool name asks "
          "about the class alone.");
  vt::bind::detail::finish_record(approval, {"approved_tool_names", "approved_action_classes", "approver", "reason"},
                                  {.frozen = true});

  py::class_<AuditEntry> entry(m, "AuditEntry", "One tool decision: who asked for which tool, and the answer.");
  // The members are plain numbers, flags and strings, so they bind by member pointer; there is no
  // NameSet to turn into a frozenset as in the two records above.
  vt::bind::def_record(entry, {.frozen = true, .dict_methods = {"as_dict", "to_dict"}},
                       vt::bind::field("timestamp", &AuditEntry::timestamp),
                       vt::bind::field("agent_id", &AuditEntry::agent_id), vt::bind::field("role", &AuditEntry::role),
                       vt::bind::field("tool_name", &AuditEntry::tool_name),
                       vt::bind::field("allowed", &AuditEntry::allowed),
                       vt::bind::field("detail", &AuditEntry::detail));
}

void bind_context(py::module_& m) {
  // The context holds a mutex and cannot be copied, so it is created in place and held by
  // shared_ptr. C++ code that takes a share can keep it alive after Python lets go of its own.
  py::class_<SecurityContext, std::shared_ptr<SecurityContext>>(
      m, "SecurityContext",
      "Role-based tool security: filters each role's tools by its RolePolicy and refuses side-effecting "
      "tools until an ApprovalContext covers them; every decision lands in audit_log.")
      .def(py::init([](int security_level, py::object approval_required_actions, bool enforce_approval) {
             // None and an empty set differ here: None takes the default classes write, build and
             // deploy, while an empty set makes the context require approval for no class. A
             // role's policy may still require it for its own classes.
             NameSet required = approval_required_actions.is_none()
                                    ? tl::kDefaultApprovalRequiredActions
                                    : name_set(approval_required_actions, "approval_required_actions");
             return std::make_shared<SecurityContext>(security_level, std::move(required), enforce_approval);
           }),
           py::kw_only(), py::arg("security_level") = 1, py::arg("approval_required_actions") = py::none(),
           py::arg("enforce_approval") = true)
      .def_property_readonly("security_level", &SecurityContext::security_level)
      .def_property_readonly("approval_required_actions",
                             [](const SecurityContext& c) { return to_frozenset(c.approval_required_actions()); })
      .def_property_readonly("enforce_approval", &SecurityContext::enforce_approval)
      .def("get_policy", &SecurityContext::get_policy, py::arg("role"),
           "The role's policy; a role without one gets the default policy, which allows no tools.")
      .def("has_policy", &SecurityContext::has_policy, py::arg("role"))
      .def(
          "set_policy", [](SecurityContext& c, py::handle policy) { c.set_policy(policy_from(policy)); },
          py::arg("policy"), "Install the policy for its role, replacing the role's previous one.")
      .def_property_readonly("roles", &SecurityContext::roles)
      .def(
          "configure_approval_policy",
          [](SecurityContext& c, py::object approval_required_actions, py::object enforce_approval) {
            // An unset optional means "leave as it is". An empty set is a real new value and
            // clears the required classes, so None must not be passed through name_set, which
            // would turn it into one.
            std::optional<NameSet> required;
            if (!approval_required_actions.is_none())
              required = name_set(approval_required_actions, "approval_required_actions");
            std::optional<bool> enforce;
            // Three answers are possible: None leaves enforcement alone, a false value such as 0
            // turns it off, and a true value turns it on.
            if (!enforce_approval.is_none()) enforce = py::bool_(enforce_approval);
            c.configure_approval_policy(std::move(required), enforce);
          },
          py::kw_only(), py::arg("approval_required_actions") = py::none(), py::arg("enforce_approval") = py::none(),
          "Change the approval-required action classes and/or enforcement; None leaves a part as it is.")
      .def(
          "set_approval_context", [](SecurityContext& c, py::handle ctx) { c.set_approval_context(approval_from(ctx)); },
          py::arg("approval_context"), "Install the approvals in force (None: approves nothing).")
      .def_property_readonly("approval_context", &SecurityContext::approval_context)
      .def_property_readonly("audit_log", &SecurityContext::audit_log, "The decisions so far, oldest first.")
      .def("clear_audit_log", &SecurityContext::clear_audit_log)
      .def(
          "describe_role_policy",
          [](const SecurityContext& c, const std::string& role) { return vt::bind::to_py(c.describe_role_policy(role)); },
          py::arg("role"), "The role's policy as a map (name lists sorted).")
      .def(
          "filter_tools",
          [](const SecurityContext& c, const std::string& role, py::iterable tools, py::object registry) {
            py::list out;
            for (py::handle tool : tools) {
              // The name is made a Python str again because action_class_of hands it to the
              // registry's own Python method.
              py::object name = py::str(tool_name_of(tool));
              // Visibility covers the policy's tools and classes but not approvals, and leaves no
              // audit entry. A role allowed to use deploy_app therefore sees it here before it is
              // approved, and meets ApprovalRequired on invoking it. The class is found as in
              // invoke_tool, so pass both the same registry to get matching answers.
              if (c.tool_visible(role, tool_name_of(tool), action_class_of(c, role, name, tool, registry)))
                out.append(tool);
            }
            return out;
          },
          py::arg("role"), py::arg("tools"), py::arg("registry") = py::none(),
          "The tools (objects with a `name`) the role's policy lets it see, in the given order. Action "
          "classes come from the registry's tool policies when a registry is given.")
      .def(
          "authorize_tool",
          [](SecurityContext& c, const std::string& role, const std::string& tool_name, py::object action_class,
             py::object agent_id) {
            // With just a name to go on, the class is the one the caller states, and None counts
            // as "read". The search through metadata and registries belongs to invoke_tool.
            std::string cls = action_class.is_none() ? std::string("read") : text_of(action_class);
            std::string agent = agent_id.is_none() ? std::string() : text_of(agent_id);
            c.authorize_tool(role, tool_name, cls, agent);
          },
          py::arg("role"), py::arg("tool_name"), py::arg("action_class") = py::none(), py::kw_only(),
          py::arg("agent_id") = py::none(),
          "Record and decide one use of a tool; raise ToolAccessDenied or ApprovalRequired on refusal.")
      .def(
          "invoke_tool",
          [](SecurityContext& c, const std::string& role, py::object tool, py::object input, py::object config,
             py::object registry, py::object agent_id) {
            // The name is read once, and that same text serves for both the class lookup and the
            // decision, even if the attribute is computed anew on each access.
            std::string name = tool_name_of(tool);
            std::string cls = action_class_of(c, role, py::str(name), tool, registry);
            std::string agent = agent_id.is_none() ? std::string() : text_of(agent_id);
            // This must come before the call below: a refusal throws, so the tool does not run.
            // The audit entry is also written at this point, so "allowed" means the call was
            // permitted, not that the tool succeeded.
            c.authorize_tool(role, name, cls, agent);
            // The input goes by position and config by keyword, None included, so the tool's
            // invoke must accept a config argument. Its result and its exceptions reach the caller
            // unchanged.
            return tool.attr("invoke")(input, py::arg("config") = config);
          },
          py::arg("role"), py::arg("tool"), py::arg("input"), py::kw_only(), py::arg("config") = py::none(),
          py::arg("registry") = py::none(), py::arg("agent_id") = py::none(),
          "Run the tool for the role once authorize_tool allows it; its refusal errors pass on. Without a\n"
          "registry the tool's action class is the strictest its metadata and the live registries state.");
}

}  // namespace

PYBIND11_MODULE(security_context, m) {
  vt::bind::install_common(m);
  // Loading the exceptions module up front makes a failure there show when this module is
  // imported, not at the first refused tool.
  py::module_::import("taskloom.utils.exceptions");  // ToolAccessDenied, ApprovalRequired
  m.doc() = "Role policies, approval contexts and the security context of multi-agent runs.";
  // The records are registered before the context, whose methods return them; pybind11 writes
  // signatures as methods are defined and would otherwise show raw C++ type names.
  bind_records(m);
  bind_context(m);
  // These are the same class objects, not copies, so an except clause works whichever of the two
  // modules the name was imported from.
  m.attr("ToolAccessDenied") = py::module_::import("taskloom.utils.exceptions").attr("ToolAccessDenied");
  m.attr("ApprovalRequired") = py::module_::import("taskloom.utils.exceptions").attr("ApprovalRequired");
}
