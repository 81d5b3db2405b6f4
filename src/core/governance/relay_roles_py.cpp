// core.governance.relay_roles: the delivery-role map from framework roles to
// the roster's canonical components.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "bind/annotated.hpp"
#include "bind/convert.hpp"
#include "bind/enums.hpp"
#include "bind/module.hpp"
#include "core/governance/relay_roles.hpp"
#include "core/registry/roster_ids_py.hpp"

namespace py = pybind11;
namespace gov = vt::governance;
namespace reg = vt::registry;

namespace {

// Picks the Python enum class by the variant's active alternative. Whatever is not an EngineId
// must be an AgentId, since std::get throws std::bad_variant_access otherwise; a third alternative
// would need its own branch here.
py::object component_to_py(const reg::ComponentId& id) {
  if (const auto* engine = std::get_if<reg::EngineId>(&id))
    return vt::bind::StrEnum<reg::EngineId>::cached("core.registry.roster_ids").to_py(*engine);
  return vt::bind::StrEnum<reg::AgentId>::cached("core.registry.roster_ids").to_py(std::get<reg::AgentId>(id));
}

std::string role_text(py::handle role) { return vt::bind::utf8_text(role, "role"); }

}  // namespace

PYBIND11_MODULE(relay_roles, m) {
  vt::bind::install_common(m);
  m.doc() =
      "Delivery-role map: the framework's functional delivery roles mapped onto the roster's canonical "
      "components, for handoff audits and provenance records.";
  py::module_ roster = py::module_::import("core.registry.roster_ids");
  py::module_::import("core.registry.agent_lineage");  // the routing table behind identity_fields
  // The same class object is exposed under this module too, so an except clause naming it through
  // either module catches the same exception.
  m.attr("UnknownIdentifier") = roster.attr("UnknownIdentifier");

  py::dict table;
  for (const auto& [key, id] : gov::delivery_role_map()) table[py::str(std::string(key))] = component_to_py(id);
  // The proxy is a read-only view that keeps the dict alive, and no other reference to that dict
  // is handed out, so Python callers cannot assign through this attribute. The resolver reads the
  // C++ table, not this copy.
  m.attr("_DELIVERY_ROLE_MAP") = py::module_::import("types").attr("MappingProxyType")(table);

  m.def(
      "_key", [](py::handle value) { return vt::bind::py_text(gov::role_key(vt::bind::utf8_text(value, "value"))); },
      py::arg("value"), "Key form of a role: stripped, lower-cased, '-' and ' ' turned into '_'.");
  // Nothing is caught here, so a role that cannot be placed leaves as an exception, whereas
  // storage_role and identity_fields return a value for it.
  m.def(
      "resolve_delivery_role",
      [](vt::bind::As<"str"> role) -> vt::bind::As<"Union[core.registry.roster_ids.EngineId, core.registry.roster_ids.AgentId]"> {
        return component_to_py(gov::resolve_delivery_role(role_text(role)));
      },
      py::arg("role"),
      "The role's canonical component: the delivery-role table first, then the roster's aliases. Raises "
      "UnknownIdentifier for a role neither can place.");
  m.def(
      "storage_role", [](vt::bind::As<"str"> role) { return gov::storage_role(role_text(role)); }, py::arg("role"),
      "The stored value of the role's component, or 'unknown'; never the raw role.");
  m.def(
      "identity_fields",
      [](vt::bind::As<"str"> role) {
        gov::IdentityFields f = gov::identity_fields(role_text(role));
        py::dict out;
        out["component"] = f.component;
        // Both arms are wrapped in py::object because py::str and py::none share no common type
        // for the conditional operator. The key is present even without an engine, holding None.
        out["governing_engine"] = f.governing_engine ? py::object(py::str(*f.governing_engine)) : py::object(py::none());
        out["schema_version"] = f.schema_version;
        return out;
      },
      py::arg("role"),
      "{'component', 'governing_engine', 'schema_version'} for the role; an unplaceable role gives 'unknown' and "
      "None.");
  m.def(
      "default_delivery_role_map",
      []() {
        // Built afresh on each call, so a caller may change the result without affecting later
        // calls. Values are plain strings, unlike the enum members in _DELIVERY_ROLE_MAP:
        // "planner" maps to the stored value of Orvane here and to the Orvane member there.
        py::dict out;
        for (const auto& [key, id] : gov::delivery_role_map())
          out[py::str(std::string(key))] = py::str(std::string(reg::value_of(id)));
        return out;
      },
      "A new map of every delivery role to its component's stored value, in table order.");
  m.def(
      "delivery_specialists",
      []() {
        // A Python set does not keep the first-seen order of the C++ vector, so callers must not
        // rely on iteration order.
        py::set out;
        for (const auto& id : gov::delivery_specialists()) out.add(component_to_py(id));
        return out;
      },
      "The set of components the delivery-role table covers.");
}
