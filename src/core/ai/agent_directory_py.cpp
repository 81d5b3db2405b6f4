// core.ai.agent_directory: role specifications that route request types to
// a backend, the built-in catalogue, the live process-wide catalogue
// (AgentDirectory) and resolution; re-exports the request-type names.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "bind/convert.hpp"
#include "bind/enums.hpp"
#include "bind/module.hpp"
#include "bind/pyclass.hpp"
#include "core/ai/agent_directory.hpp"

namespace py = pybind11;
using vt::bind::str_text;
namespace ai = vt::ai;

namespace {

// Leaked: lives as long as the process, like the Python objects it holds.
ai::RoleCatalog<py::object>& live_catalog() {
  static auto* catalog = new ai::RoleCatalog<py::object>();
  return *catalog;
}

// Turns the optional catalogue argument into a tuple that can be walked and then indexed. None
// means the live catalogue, whose snapshot is copied under its lock; the tuple is built after the
// lock is released. An iterator passed in is used up here, so callers should convert once and keep
// the result.
py::tuple entries_of(py::object catalog) {
  if (catalog.is_none()) {
    auto specs = live_catalog().snapshot();
    py::tuple out(specs.size());
    for (size_t i = 0; i < specs.size(); ++i) out[i] = specs[i];
    return out;
  }
  return py::tuple(catalog);  // TypeError for a non-iterable, as tuple() gives
}

}  // namespace

PYBIND11_MODULE(agent_directory, m) {
  vt::bind::install_common(m);
  m.doc() = "Agent catalogue: role specifications that route request types to backends.";
  // The request-type class must be the registry module's own object: the built-ins below are made
  // with it, and resolve_role_spec tests arguments against it with isinstance.
  py::module_ kinds = py::module_::import("core.ai.ask_kind_registry");
  py::object request_type_cls = kinds.attr("ZellRequestType");
  m.attr("ZellRequestType") = request_type_cls;
  m.attr("RequestTypeSpec") = kinds.attr("RequestTypeSpec");
  m.attr("RequestTypeRegistry") = kinds.attr("RequestTypeRegistry");
  m.attr("classify_request_type") = kinds.attr("classify_request_type");

  auto backend = vt::bind::StrEnum<ai::ExecutionBackend>::create(
      m, {.doc = "The backend that runs a role's work; members equal their text."});
  // Field order matters, because the built-in specs below are constructed with positional
  // arguments.
  py::object spec_cls = vt::bind::frozen_dataclass(
      m, "ZellAgentRoleSpec",
      "One supervisor the assistant can route work to: the request types it serves, the backend that runs them and "
      "the specialist roles it may call on.",
      {{"role_id"}, {"summary"}, {"request_types"}, {"backend"}, {"specialist_roles", py::tuple()}});

  py::list builtins;
  // The same spec object goes into the fixed list and the live catalogue. A host that later
  // registers its own "delivery_planner" replaces only the live entry, which keeps its position;
  // the module's default tuples still hold the original.
  for (const auto& s : ai::default_role_specs()) {
    py::tuple types(s.request_types.size());
    for (size_t i = 0; i < s.request_types.size(); ++i) types[i] = request_type_cls(s.request_types[i]);
    py::tuple specialists(s.specialist_roles.size());
    for (size_t i = 0; i < s.specialist_roles.size(); ++i) specialists[i] = py::str(s.specialist_roles[i]);
    py::object spec = spec_cls(py::str(s.role_id), py::str(s.summary), types, backend.to_py(s.backend), specialists);
    builtins.append(spec);
    live_catalog().put(s.role_id, spec);
  }
  py::tuple defaults(builtins);
  m.attr("_DEFAULT_ROLE_SPECS") = defaults;
  m.attr("DEFAULT_AGENT_CATALOG") = py::tuple(builtins);
  // Taken from the fixed tuple, so the fallback for an empty catalogue stays the built-in
  // assistant_supervisor even after a host replaces that role in the live catalogue.
  py::object first_builtin = defaults[0];

  py::object directory = vt::bind::new_class(
      m, "AgentDirectory", "The live, process-wide catalogue of role specifications; class methods only.");
  // Wraps the function so that Python passes the class as first argument, which is why the lambdas
  // below begin with an unused handle. PyClassMethod_New returns a new reference, hence the steal,
  // and null with a Python error set on failure.
  auto classmethod = [&](const char* name, py::cpp_function fn) {
    py::object method = py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr()));
    if (!method) throw py::error_already_set();
    py::setattr(directory, name, method);
  };
  classmethod("register_role_spec", py::cpp_function(
                                        [](py::handle, py::object spec) {
                                          // Reading the attribute can run Python code, so the key
                                          // is fetched before put takes the catalogue's lock. If
                                          // the read fails, the exception leaves the catalogue
                                          // unchanged.
                                          std::string role_id = str_text(spec.attr("role_id"));
                                          live_catalog().put(std::move(role_id), spec);
                                        },
                                        py::name("register_role_spec"), py::arg("cls"), py::arg("spec"),
                                        "Adds the spec, replacing (in place) the entry with the same role_id."));
  classmethod("all", py::cpp_function([](py::handle) { return entries_of(py::none()); }, py::name("all"),
                                      py::arg("cls"), "A tuple snapshot of the live catalogue, in order."));
  m.attr("AgentDirectory") = directory;

  m.def(
      "resolve_role_spec",
      [request_type_cls, first_builtin](py::object request_type, py::object catalog) -> py::object {
        // Matching is by exact text, so anything that is not yet a ZellRequestType goes through
        // its constructor, which trims and lower-cases: " Review " becomes "review". The texts
        // listed in a caller's own specs are not normalised here.
        py::object rt =
            py::isinstance(request_type, request_type_cls) ? request_type : request_type_cls(py::str(request_type));
        py::tuple entries = entries_of(catalog);
        // types[i] holds the texts of entries[i]; every spec adds one element, even an empty one,
        // so the index found in types is valid for entries too.
        std::vector<std::vector<std::string>> types;
        for (py::handle spec : entries) {
          std::vector<std::string> texts;
          for (py::handle t : spec.attr("request_types")) texts.push_back(str_text(t));
          types.push_back(std::move(texts));
        }
        size_t i = ai::resolve_role_index(str_text(rt), types);
        // This index comes back only when the catalogue has no entries. A type that nobody serves
        // gives 0 instead, and so the catalogue's first spec.
        if (i == static_cast<size_t>(-1)) return first_builtin;
        return entries[i];
      },
      py::arg("request_type"), py::arg("catalog") = py::none(),
      "The first role spec serving the request type; else the catalogue's first (the live catalogue when "
      "`catalog` is None); for an empty catalogue the first built-in. Never None.");
  m.def(
      "summarize_catalog",
      [](py::object catalog) {
        py::list out;
        for (py::handle spec : entries_of(catalog)) {
          py::list types, specialists;
          // Reads the value attribute, as with the backend below, so the row holds the plain value
          // and not the member object. A spec whose request types are bare str objects raises
          // AttributeError here.
          for (py::handle t : spec.attr("request_types")) types.append(t.attr("value"));
          // Tuples are copied into new lists, so a caller may change a row without touching the
          // spec.
          for (py::handle r : spec.attr("specialist_roles")) specialists.append(r);
          py::dict row;
          row["role_id"] = spec.attr("role_id");
          row["summary"] = spec.attr("summary");
          row["request_types"] = types;
          row["backend"] = spec.attr("backend").attr("value");
          row["specialist_roles"] = specialists;
          out.append(row);
        }
        return out;
      },
      py::arg("catalog") = py::none(), "One JSON-ready map per role spec, in catalogue order.");
  m.attr("__all__") = py::list(py::make_tuple(
      "ZellRequestType", "ZellExecutionBackend", "ZellAgentRoleSpec", "AgentDirectory", "DEFAULT_AGENT_CATALOG",
      "RequestTypeRegistry", "RequestTypeSpec", "classify_request_type", "resolve_role_spec", "summarize_catalog"));
}
