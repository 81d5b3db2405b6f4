// core.memory.recall_access_rules: the role -> memory scope -> {read, write}
// matrix. `can` answers from the C++ table; `permission` and `_grants` hand
// back the host's own grant objects from a two-level copy of the given map.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "bind/annotated.hpp"
#include "bind/enums.hpp"
#include "bind/exceptions.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/memory/recall_access_rules.hpp"

namespace py = pybind11;
namespace mem = vt::memory;
using mem::MemoryScope;
using mem::ScopePermission;

namespace {

using Scopes = vt::bind::StrEnum<MemoryScope>;

// Two forms of one matrix, both filled by build: can answers from rules, while permission and
// _grants read the Python dicts. A change to one must be made to the other.
struct PyRules {
  mem::RecallAccessRules rules;
  py::dict grants;  // role -> dict(scopes): the two-level copy
};
using Rules = std::shared_ptr<PyRules>;

// Walks the host's mapping once, keeping each role's entry as a Python dict and translating what
// can be asked for into the C++ table.
PyRules build(py::handle grants) {
  const Scopes& scopes = Scopes::cached("core.memory.recall_access_rules");
  PyRules out;
  mem::GrantTable table;
  // grants.items() and dict(entry) raise the host's own errors for anything
  // that is not a mapping.
  py::object dict_type = py::module_::import("builtins").attr("dict");
  for (py::handle item : grants.attr("items")()) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    py::object role = pair[0];
    // The copy keeps later edits of the host's inner mapping out of the rules. The permission
    // objects inside are shared, not copied.
    py::object inner = dict_type(pair[1]);
    // Stored before the filters below, so _grants also shows the roles and keys that the C++ table
    // leaves out.
    out.grants[role] = inner;
    if (!PyUnicode_Check(role.ptr())) continue;  // only text roles can ever be asked for
    // Slots start as Absent, which reads as a denial, so scopes the entry does not name need no
    // further step.
    mem::ScopeGrants slots{};
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(inner)) {
      auto scope = scopes.try_from_py(key);
      if (!scope) continue;  // not a scope: never asked for
      auto& slot = slots[mem::scope_index(*scope)];
      if (py::isinstance<ScopePermission>(value))
        slot = mem::Grant::of(value.cast<ScopePermission>());
      else
        slot = mem::Grant::invalid(py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
    }
    // If the mapping's items() yields a role twice the last one wins, as with the dict assignment
    // above.
    table.insert_or_assign(role.cast<std::string>(), slots);
  }
  out.rules = mem::RecallAccessRules(std::move(table));
  return out;
}

// New dicts at both levels, so a caller who edits the result does not change the rules.
py::dict copy_grants(const PyRules& r) {
  py::dict out;
  for (auto [role, inner] : r.grants) out[role] = py::dict(py::reinterpret_borrow<py::dict>(inner));
  return out;
}

std::string text_of(py::handle obj) { return py::str(obj).cast<std::string>(); }

}  // namespace

PYBIND11_MODULE(recall_access_rules, m) {
  vt::bind::install_common(m);
  m.doc() = "Role-based access rules over the governed memory scopes; fail closed.";

  const Scopes scopes = Scopes::create(
      m, {.doc = "The canonical governed memory scopes; each member is its lower-case value."});

  py::class_<ScopePermission> perm(m, "ScopePermission", "The grant of one role on one scope.");
  perm.def(py::init([](bool read, bool write) { return ScopePermission{read, write}; }), py::arg("read") = false,
           py::arg("write") = false);
  vt::bind::def_record(perm, {.frozen = true}, vt::bind::field("read", &ScopePermission::read),
                       vt::bind::field("write", &ScopePermission::write));
  perm.def(
      "allows",
      [](const ScopePermission& p, vt::bind::As<"str"> op) {
        // An operation that is not a str is answered with False, not with an exception.
        return PyUnicode_Check(op.ptr()) && p.allows(op.cast<std::string>());
      },
      py::arg("op"), "The read flag for \"read\", the write flag for \"write\", False for anything else.");

  // The one shared deny-all permission, answered for every missing grant.
  py::object deny = py::cast(mem::kDeny);
  // permission returns this same object for a missing grant, so callers can compare with "is".
  // Rebinding the attribute does not change what permission returns.
  m.attr("_DENY") = deny;
  auto* deny_ref = new py::object(deny);  // lives for the process

  py::class_<PyRules, Rules> rules(m, "RecallAccessRules",
                                   "Role -> scope -> {read, write}; a missing grant denies. Immutable once built.");
  rules.def(py::init([](vt::bind::As<"Mapping[str, Mapping[Any, core.memory.recall_access_rules.ScopePermission]]"> grants) { return std::make_shared<PyRules>(build(grants)); }), py::arg("grants"));
  // A classmethod, so a subclass builds an instance of itself.
  rules.attr("from_grants") = py::module_::import("builtins").attr("classmethod")(
      py::cpp_function([](py::object cls, vt::bind::As<"Mapping[str, Mapping[Any, core.memory.recall_access_rules.ScopePermission]]"> grants) { return cls(grants); }, py::arg("cls"),
                       py::arg("grants"), "The rules of a role -> scope -> permission table, as this class."));
  rules.def_property_readonly("_grants", [](const PyRules& r) { return copy_grants(r); });
  rules.def(
      "permission",
      [deny_ref](const PyRules& r, vt::bind::As<"str"> role, vt::bind::As<"str"> scope) -> py::object {
        // The scope is converted before the role is looked up, so an error over a bad scope comes
        // out even when the role is unknown.
        py::object member = Scopes::cached("core.memory.recall_access_rules").to_py(
            Scopes::cached("core.memory.recall_access_rules").from_py(scope));
        // Returns a borrowed reference. Null alone means the role is missing; null with an error
        // set means the lookup failed, as for an unhashable role such as a list, and that error is
        // raised, not taken for a denial.
        PyObject* inner = PyDict_GetItemWithError(r.grants.ptr(), role.ptr());
        if (!inner) {
          if (PyErr_Occurred()) throw py::error_already_set();
          return *deny_ref;
        }
        // The raw dict call is valid because build stored the result of dict() for each role.
        PyObject* found = PyDict_GetItemWithError(inner, member.ptr());
        if (!found) {
          if (PyErr_Occurred()) throw py::error_already_set();
          return *deny_ref;
        }
        // Handed back as the host gave it, even when it is not a ScopePermission; can, by
        // contrast, raises for such a slot.
        return py::reinterpret_borrow<py::object>(found);
      },
      py::arg("role"), py::arg("scope"), "The role's ScopePermission on the scope, or _DENY.");
  rules.def(
      "can",
      [](const PyRules& r, vt::bind::As<"str"> role, vt::bind::As<"str"> scope, vt::bind::As<"str"> op) {
        MemoryScope s = Scopes::cached("core.memory.recall_access_rules").from_py(scope);
        // can(None, "user", "read") skips the table, logs role=None scope=user op=read and returns
        // False.
        if (PyUnicode_Check(role.ptr()) && PyUnicode_Check(op.ptr()))
          return r.rules.can(role.cast<std::string>(), s, op.cast<std::string>());
        // Not text: no grant can match, so the answer is a refusal.
        mem::log_access_denied(text_of(role), s, text_of(op));
        return false;
      },
      py::arg("role"), py::arg("scope"), py::arg("op"),
      "Whether the role may perform the operation (\"read\" or \"write\") on the scope.");

  // Static because the captureless lambdas below use it long after module initialisation has
  // returned.
  static vt::bind::NamedException denied(m, "MemoryAccessDenied", PyExc_PermissionError,
                                         "A role attempted a memory operation it is not granted.");
  denied.def_init(
      [](py::handle self, vt::bind::As<"str"> role, vt::bind::As<"str"> scope, vt::bind::As<"str"> op) {
        // The attributes keep the objects exactly as passed; only the message uses their text.
        self.attr("role") = role;
        self.attr("scope") = scope;
        self.attr("op") = op;
        auto member = Scopes::cached("core.memory.recall_access_rules").try_from_py(scope);
        // Something that is not a known scope must have a value attribute to be named in the
        // message; without one, AttributeError is raised.
        std::string value = member ? std::string(mem::scope_value(*member)) : text_of(scope.attr("value"));
        denied.init_base(self, mem::MemoryAccessDenied::message(text_of(role), text_of(op), value));
      },
      py::arg("role"), py::arg("scope"), py::arg("op"));
  denied.translate<mem::MemoryAccessDenied>([](const mem::MemoryAccessDenied& e) {
    const Scopes& s = Scopes::cached("core.memory.recall_access_rules");
    // Calls the Python type, so the initialiser above runs and an error raised in C++ carries the
    // same attributes and message as one raised in Python.
    return py::reinterpret_borrow<py::object>(denied.type())(e.role(), s.to_py(e.scope()), e.op());
  });
  (void)scopes;
}
