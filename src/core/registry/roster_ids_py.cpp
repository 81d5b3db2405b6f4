// core.registry.roster_ids: canonical engine and agent identifiers, the
// legacy alias tables and the storage forms.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "bind/annotated.hpp"
#include "bind/enums.hpp"
#include "bind/exceptions.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/registry/roster_ids.hpp"
#include "core/registry/roster_ids_py.hpp"

namespace py = pybind11;
namespace reg = vt::registry;

namespace {

using Engines = vt::bind::StrEnum<reg::EngineId>;
using Agents = vt::bind::StrEnum<reg::AgentId>;

// Inputs are text; a member of either enumeration is its value text.
std::string text_of(py::handle value, const char* what) {
  // The check accepts subclasses of str, so string-valued enum members pass as well as plain text.
  // Other types raise TypeError naming the argument and the type received.
  if (!PyUnicode_Check(value.ptr()))
    throw py::type_error(std::string(what) + " must be str, not " +
                         py::str(py::type::of(value).attr("__name__")).cast<std::string>());
  return value.cast<std::string>();
}

// The variant has just two alternatives, so once the engine test fails, std::get for the agent
// can't throw.
py::object component_to_py(const reg::ComponentId& id) {
  if (const auto* engine = std::get_if<reg::EngineId>(&id)) return Engines::cached("core.registry.roster_ids").to_py(*engine);
  return Agents::cached("core.registry.roster_ids").to_py(std::get<reg::AgentId>(id));
}

// A member of either enumeration, or text equal to a member's value.
std::optional<reg::ComponentId> component_of(py::handle obj) {
  // The alias tables aren't consulted here. "ocr" gives nullopt, although resolve_component maps
  // it to Delvin.
  if (auto engine = Engines::cached("core.registry.roster_ids").try_from_py(obj)) return reg::ComponentId(*engine);
  if (auto agent = Agents::cached("core.registry.roster_ids").try_from_py(obj)) return reg::ComponentId(*agent);
  return std::nullopt;
}

// Holds the Python enum member itself, so reading canonical_id returns that object without a
// conversion. The methods go through native(), which builds a temporary C++ record.
struct PyIdentityRecord {
  py::object canonical_id;  // the member
  std::string implementation;
  std::string version;

  reg::IdentityRecord native() const {
    // The dereference is unchecked. It relies on the constructor binding below, which stores only
    // members that component_of has accepted, and on the record being frozen afterwards.
    return reg::IdentityRecord{*component_of(canonical_id), implementation, version};
  }
};

}  // namespace

PYBIND11_MODULE(roster_ids, m) {
  vt::bind::install_common(m);
  m.doc() = "Canonical engine and agent identifiers, legacy aliases and their storage forms.";

  m.attr("IDENTIFIER_SCHEMA_VERSION") = py::str(std::string(reg::kIdentifierSchemaVersion));
  m.attr("UNKNOWN_IDENTIFIER") = py::str(std::string(reg::kUnknownIdentifier));

  // Both enum classes are created before the label and alias dicts, whose entries hold their
  // members.
  auto engines = Engines::create(m, {.doc = "The roster's engines; a member's value is its stored form."});
  auto agents = Agents::create(m, {.doc = "The roster's agents; a member's value is its stored form."});
  // Applies Python's `|` to the two classes, giving the union type EngineId | AgentId for use in
  // annotations and isinstance checks.
  m.attr("ComponentId") = engines.cls().attr("__or__")(agents.cls());

  py::dict labels;
  for (const auto& e : reg::kEngineIdEntries) labels[engines.to_py(e.value)] = reg::label_for(e.value);
  for (const auto& a : reg::kAgentIdEntries) labels[agents.to_py(a.value)] = reg::label_for(a.value);
  m.attr("_LABELS") = labels;
  // These dicts are copies of the C++ tables for Python readers. Changing them has no effect on
  // the resolve functions, which keep searching the constant tables.
  py::dict engine_aliases, agent_aliases;
  for (const auto& [key, id] : reg::engine_aliases()) engine_aliases[py::str(std::string(key))] = engines.to_py(id);
  for (const auto& [key, id] : reg::agent_aliases()) agent_aliases[py::str(std::string(key))] = agents.to_py(id);
  m.attr("_ENGINE_ALIASES") = engine_aliases;
  m.attr("_AGENT_ALIASES") = agent_aliases;

  // Static storage keeps the exception object alive after the module's init returns. Its Python
  // base is ValueError, so callers may catch either type, and translate links it to the C++
  // exception thrown by strict resolution.
  static vt::bind::NamedException unknown(m, "UnknownIdentifier", PyExc_ValueError,
                                          "A value has no canonical identifier (strict resolution).");
  unknown.translate<reg::UnknownIdentifier>();

  m.def(
      "_key", [](vt::bind::As<"str"> value) { return reg::lookup_key(text_of(value, "value")); }, py::arg("value"),
      "The normalised lookup key: stripped, lower-cased, '-' and ' ' as '_'.");
  // The optional result becomes None when empty. Otherwise the enum caster declared in
  // roster_ids_py.hpp turns the id into its Python member. strict is keyword-only, so a bare True
  // can't be passed by position.
  m.def(
      "resolve_engine",
      [](vt::bind::As<"str"> value, bool strict) { return reg::resolve_engine(text_of(value, "value"), strict); },
      py::arg("value"), py::kw_only(), py::arg("strict") = false,
      "The engine id the value names (an id, alias or label), or None (an error when strict).");
  m.def(
      "resolve_agent",
      [](vt::bind::As<"str"> value, bool strict) { return reg::resolve_agent(text_of(value, "value"), strict); },
      py::arg("value"), py::kw_only(), py::arg("strict") = false,
      "The agent id the value names (an id, alias or label), or None (an error when strict).");
  m.def(
      "resolve_component",
      [](vt::bind::As<"str"> value, bool strict) -> py::object {
        auto id = reg::resolve_component(text_of(value, "value"), strict);
        return id ? component_to_py(*id) : py::object(py::none());
      },
      py::arg("value"), py::kw_only(), py::arg("strict") = false,
      "The engine or agent the value names (an engine wins), or None.");
  // strict defaults to true here, the opposite of the resolve functions: normalize("nobody")
  // raises, while resolve_component("nobody") returns None.
  m.def(
      "normalize", [](vt::bind::As<"str"> value, bool strict) { return reg::normalize(text_of(value, "value"), strict); },
      py::arg("value"), py::kw_only(), py::arg("strict") = true,
      "The canonical stored value; strict by default, so an unmapped value raises UnknownIdentifier.");
  m.def(
      "to_storage_id", [](vt::bind::As<"str"> value) { return reg::to_storage_id(text_of(value, "value")); },
      py::arg("value"), "The canonical stored value, or 'unknown' when the value has no mapping.");
  m.def(
      "label_for",
      [](vt::bind::As<"str"> component) {
        // Takes a member or its exact value, not an alias or a label, so "scheduler" raises
        // KeyError. The error carries the object that was passed in, as a failed dict lookup
        // would.
        auto id = component_of(component);
        if (!id) {
          PyErr_SetObject(PyExc_KeyError, component.ptr());
          throw py::error_already_set();
        }
        return reg::label_for(*id);
      },
      py::arg("component"), "The display label of an engine or agent (never a storage key).");

  py::class_<PyIdentityRecord> record(m, "IdentityRecord",
                                      "A canonical identifier bound to the implementation that realises it.");
  // The id may arrive as a member or as its value text, and is stored as the member in both cases.
  // IdentityRecord("anvara", "x") and one built from EngineId.ANVARA therefore hold the same
  // canonical_id. Anything else raises TypeError, showing the repr of what was passed.
  record.def(py::init([](py::object canonical_id, std::string implementation, std::string version) {
               auto id = component_of(canonical_id);
               if (!id)
                 throw py::type_error("canonical_id must be an EngineId or AgentId, not " +
                                      py::repr(canonical_id).cast<std::string>());
               return PyIdentityRecord{component_to_py(*id), std::move(implementation), std::move(version)};
             }),
             py::arg("canonical_id"), py::arg("implementation"),
             py::arg("version") = std::string(reg::kIdentifierSchemaVersion));
  vt::bind::def_record(record, {.frozen = true, .dict_methods = {}},
                       vt::bind::field("canonical_id", &PyIdentityRecord::canonical_id),
                       vt::bind::field("implementation", &PyIdentityRecord::implementation),
                       vt::bind::field("version", &PyIdentityRecord::version));
  // storage_key and label are worked out from canonical_id on each access and aren't stored, so
  // they can't disagree with it.
  record.def_property_readonly("storage_key", [](const PyIdentityRecord& r) { return r.native().storage_key(); });
  record.def_property_readonly("label", [](const PyIdentityRecord& r) { return r.native().label(); });
  record.def("as_dict", [](const PyIdentityRecord& r) { return vt::bind::to_py(r.native().as_dict()); },
  "The record as a dict.");
}
