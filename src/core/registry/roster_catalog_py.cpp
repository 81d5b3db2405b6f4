// core.registry.roster_catalog: the component roster and its registry payload.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "bind/annotated.hpp"
#include "bind/convert.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/registry/roster_catalog.hpp"
#include "core/registry/roster_ids_py.hpp"
#include "vt/errors.hpp"

namespace py = pybind11;
namespace reg = vt::registry;

namespace {

// None becomes nullopt while an empty string stays a present, empty value, so the two remain
// distinct in the record. `what` is the argument name handed to the text conversion.
std::optional<std::string> optional_text(py::handle v, const char* what) {
  if (v.is_none()) return std::nullopt;
  return vt::bind::utf8_text(v, what);
}

py::object optional_py(const std::optional<std::string>& v) {
  return v ? py::object(vt::bind::py_text(*v)) : py::object(py::none());
}

}  // namespace

// PYBIND11_MODULE, except that an error raised by the init (a drifted
// roster's ValueError) leaves the import as itself, not as an ImportError.
static ::pybind11::module_::module_def roster_catalog_def;
static void init_roster_catalog(py::module_& m);
// The handler for py::error_already_set stands ahead of the ones the closing macro adds, so it
// wins: restore() makes the carried error pending again and the null return reports the failed
// import with its type unchanged. Other C++ exceptions fall through to the macro, which turns them
// into ImportError.
extern "C" PYBIND11_EXPORT PyObject* PyInit_roster_catalog() {
  PYBIND11_CHECK_PYTHON_VERSION
  PYBIND11_ENSURE_INTERNALS_READY
  auto m = py::module_::create_extension_module("roster_catalog", nullptr, &roster_catalog_def);
  try {
    init_roster_catalog(m);
    return m.ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
}

void init_roster_catalog(py::module_& m) {
  vt::bind::install_common(m);
  m.doc() = "The component roster: the platform's seven engines and six agents, their charters, status and backing "
            "modules, and the registry roster payload.";
  // The canonical_id property returns members of enum classes that belong to roster_ids, so that
  // module is loaded before anything here can hand one out.
  py::module_::import("core.registry.roster_ids");

  py::tuple statuses, layers;
  {
    // Lists are only the building stage. The tuples keep the order of the C++ arrays and can't be
    // changed in place by Python callers.
    py::list s, l;
    for (auto v : reg::kStatuses) s.append(std::string(v));
    for (auto v : reg::kLayers) l.append(std::string(v));
    statuses = py::tuple(s);
    layers = py::tuple(l);
  }
  m.attr("STATUSES") = statuses;
  m.attr("LAYERS") = layers;
  m.attr("ARCHITECTURE_VERSION") = std::string(reg::kArchitectureVersion);

  py::class_<reg::ComponentRecord> record(m, "ComponentRecord", "One named engine or agent of the roster.");
  record.def(py::init([](vt::bind::As<"str"> component_id, vt::bind::As<"str"> name, vt::bind::As<"str"> layer, vt::bind::As<"Optional[str]"> charter_code,
                         vt::bind::As<"str"> charter, vt::bind::As<"str"> status, vt::bind::As<"Iterable[str]"> modules, vt::bind::As<"Optional[str]"> governed_by,
                         vt::bind::As<"str"> notes) {
               reg::ComponentRecord r;
               r.component_id = vt::bind::utf8_text(component_id, "component_id");
               r.name = vt::bind::utf8_text(name, "name");
               r.layer = vt::bind::utf8_text(layer, "layer");
               r.charter_code = optional_text(charter_code, "charter_code");
               r.charter = vt::bind::utf8_text(charter, "charter");
               r.status = vt::bind::utf8_text(status, "status");
               // The iterable is read once, here, and its items are copied. A generator is
               // therefore accepted, and later changes to the caller's list don't reach the
               // record.
               for (auto item : py::iter(modules)) r.modules.push_back(vt::bind::utf8_text(item, "modules item"));
               r.governed_by = optional_text(governed_by, "governed_by");
               r.notes = vt::bind::utf8_text(notes, "notes");
               return r;
             }),
             py::arg("component_id"), py::arg("name"), py::arg("layer"), py::arg("charter_code"), py::arg("charter"),
             py::arg("status"), py::arg("modules") = py::tuple(), py::arg("governed_by") = py::none(),
             py::arg("notes") = "");
  // The properties set below for modules, charter_code and governed_by reuse names listed here.
  // They must stay after this call, because the later assignment to a class attribute is the one
  // that remains.
  vt::bind::def_record(record, {.frozen = true, .dict_methods = {}},
                       vt::bind::field("component_id", &reg::ComponentRecord::component_id),
                       vt::bind::field("name", &reg::ComponentRecord::name),
                       vt::bind::field("layer", &reg::ComponentRecord::layer),
                       vt::bind::field("charter_code", &reg::ComponentRecord::charter_code),
                       vt::bind::field("charter", &reg::ComponentRecord::charter),
                       vt::bind::field("status", &reg::ComponentRecord::status),
                       vt::bind::field("modules", &reg::ComponentRecord::modules),
                       vt::bind::field("governed_by", &reg::ComponentRecord::governed_by),
                       vt::bind::field("notes", &reg::ComponentRecord::notes));
  // An immutable sequence, as the record is.
  record.def_property_readonly("modules", [](const reg::ComponentRecord& r) {
    // A new tuple is built on each access, so two reads of modules compare equal but aren't the
    // same object.
    py::list out;
    for (const auto& mod : r.modules) out.append(vt::bind::py_text(mod));
    return py::tuple(out);
  });
  record.def_property_readonly("charter_code", [](const reg::ComponentRecord& r) { return optional_py(r.charter_code); });
  record.def_property_readonly("governed_by", [](const reg::ComponentRecord& r) { return optional_py(r.governed_by); });
  // The lambda returns a variant, and the pybind11/stl.h caster converts whichever alternative is
  // active, so Python receives an EngineId or an AgentId and never a wrapper. Resolution runs on
  // each access, so a record built with an unmapped component_id fails here rather than in its
  // constructor.
  record.def_property_readonly(
      "canonical_id", [](const reg::ComponentRecord& r) { return r.canonical_id(); },
      "The EngineId or AgentId whose value is component_id (strict; UnknownIdentifier without a mapping).");
  record.def(
      "to_dict", [](const reg::ComponentRecord& r) { return vt::bind::to_py(r.to_dict()); },
      "A new component map: componentId, name, layer, charterCode, charter, status, modules, governedBy, notes.");

  // Loading validates the roster: a drifted roster fails this import, and the
  // imports of every module that loads it, with ValueError (not ImportError).
  const std::vector<reg::ComponentRecord>* loaded = nullptr;
  // The first call to components() runs the validation. Its C++ ValueError is turned into a
  // pending Python ValueError because PyInit_roster_catalog passes only py::error_already_set
  // through unchanged; left as it is, it would reach the macro's handlers and come out as
  // ImportError.
  try {
    loaded = &reg::components();
  } catch (const vt::ValueError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
    throw py::error_already_set();
  }
  const auto& roster = *loaded;
  py::list comps;
  py::dict by_id;
  for (const auto& r : roster) {
    // The cast copies the record into one Python object, which then goes into both containers.
    // COMPONENTS and _BY_ID therefore share objects, and a lookup in one gives the identical
    // object held by the other.
    py::object obj = py::cast(r);
    comps.append(obj);
    by_id[py::str(r.component_id)] = obj;
  }
  m.attr("COMPONENTS") = py::tuple(comps);
  // The proxy is a read-only view, and the dict behind it isn't published, so Python code can't
  // add or replace entries through the module.
  m.attr("_BY_ID") = py::module_::import("types").attr("MappingProxyType")(by_id);

  m.def(
      "get_component",
      [](vt::bind::As<"str"> component_id) -> py::object {
        const std::string id = vt::bind::utf8_text(component_id, "component_id");
        const auto* r = reg::get_component(id);
        // A null pointer means no match and becomes None. A hit is copied into a new object on
        // each call, so compare the result with an entry of COMPONENTS by ==, not by `is`.
        return r ? py::cast(*r) : py::object(py::none());
      },
      py::arg("component_id"), "The record with exactly this component_id, or None (no alias resolution).");
  m.def(
      "get_registry_payload",
      [](vt::bind::As<"Optional[str]"> layer) {
        std::optional<std::string> l;
        // None leaves `l` empty, which means no filter. Text is passed on unchecked: "agent"
        // selects the agent layer, while "agents" matches no layer and gives an empty component
        // list with the usual counts.
        if (!layer.is_none()) l = vt::bind::utf8_text(layer, "layer");
        return vt::bind::to_py(reg::registry_payload(l));
      },
      py::arg("layer") = py::none(),
      "The registry roster payload, its components restricted to one layer when given; counts cover the roster.");
  m.def(
      "_validate_roster", []() { reg::validate_roster(reg::components()); },
      "Checks the roster against the canonical identifiers; raises ValueError on drift.");
}
