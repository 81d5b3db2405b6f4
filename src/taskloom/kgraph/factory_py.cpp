// taskloom.kgraph.factory: the framework's knowledge graph.
//
//   kg = KGraphFactory.get_instance().get_kgraph(config_override={"AGENT_CONFIG": cfg})
//   fact_id = kg.upsert_fact("Acme", "entity.status", "active", {"org_id": "acme"})
//   kg.search("Acme status", org_id="acme", user_id=None, k=5)
//
// Override keys: "AGENT_CONFIG" (the framework configuration), "DATA_DIR"
// (wins over the configuration's state directory) and "KGRAPH.BACKEND"
// (wins over kgraph.backend). A back end a host registered with
// register_backend is built by its factory; the built-in one is "sqlite".
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <memory>
#include <optional>
#include <string>

#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "taskloom/kgraph/factory.hpp"
#include "taskloom/kgraph/provider_py.hpp"
#include "taskloom/kgraph/sqlite_kgraph.hpp"
#include "taskloom/store/config_py.hpp"
#include "taskloom/store/paths.hpp"

namespace py = pybind11;
namespace kg = vt::taskloom::kgraph;
namespace tpy = vt::taskloom::pyb;
using kg::Tenant;

namespace {

// Stands behind Python subclasses of KGraphProvider: C++ virtual calls land in PyKGraphBase, which
// asks method() for the Python override and calls it.
class PyKGraphTrampoline : public kg::pyb::PyKGraphBase {
 protected:
  py::function method(const char* name) const override {
    // The cast matters because pybind11 looks the object up by its registered type, which is
    // KGraphProvider and not this class. Without an override the function is empty, and require()
    // turns that into NotImplementedError.
    return py::get_override(static_cast<const kg::KGraphProvider*>(this), name);
  }
  py::object type_name() const override {
    // Finds the Python object that owns this C++ instance, to name the subclass in error messages.
    // There may be none registered, hence the fallback name.
    py::handle self = py::detail::get_object_handle(static_cast<const kg::KGraphProvider*>(this),
                                                    py::detail::get_type_info(typeid(kg::KGraphProvider)));
    if (!self) return py::str("KGraphProvider");
    return self.get_type().attr("__name__");
  }
};

// None becomes an empty object, which filters nothing out. Needs the GIL, so callers convert
// before releasing it.
vt::json::Value filters_from_py(py::handle filters) {
  if (filters.is_none()) return vt::json::Value::object();
  if (!tpy::is_mapping(filters)) throw py::type_error("filters must be a mapping");
  return tpy::to_json_lenient(filters);
}

// A missing map, a missing key and a key set to None all give None, so callers fall back to the
// configuration in the same way for each.
py::object override_value(py::handle overrides, const char* key) {
  if (overrides.is_none()) return py::none();
  if (!tpy::is_mapping(overrides)) throw py::type_error("config_override must be a mapping");
  return overrides.attr("get")(key, py::none());
}

struct KGraphFactory {
  // Back-end name to host callable. Read and changed only with the GIL held.
  py::dict backends;

  py::object get_kgraph(py::object config_override) {
    py::object config = override_value(config_override, "AGENT_CONFIG");
    // The override map is asked first and the configuration's kgraph.backend only when it gives
    // nothing; with neither, the name is empty and selects the built-in default.
    auto backend = tpy::config_path_text(override_value(config_override, "KGRAPH.BACKEND"));
    if (!backend) backend = tpy::config_path_text(tpy::config_member(tpy::config_member(config, "kgraph"), "backend"));
    std::string name = backend.value_or("");
    // Registered back ends are tried before the built-in names, so registering "sqlite" replaces
    // the built-in for that name, though not for "local" or an empty name.
    if (backends.contains(name)) {
      // The host factory receives a new dict, empty when no map was given. Adding or removing keys
      // there leaves the caller's map alone, but the values are shared.
      py::dict overrides;
      if (!config_override.is_none())
        for (auto item : config_override.attr("items")()) {
          auto kv = py::reinterpret_borrow<py::tuple>(item);
          overrides[kv[0]] = kv[1];
        }
      // The host's object is handed back as it is, with no check that it has the provider's
      // methods.
      return backends[py::str(name)](overrides);
    }
    auto data_dir = tpy::config_path_text(override_value(config_override, "DATA_DIR"));
    if (!data_dir) data_dir = tpy::state_dir_of(config);
    // Holds plain C++ values only, so the provider can be built, and its file opened, without the
    // GIL. The conversion to Python happens after the GIL is back.
    kg::KGraphSettings settings{name, data_dir};
    return kg::pyb::kgraph_to_py(vt::bind::without_gil([&] { return kg::make_builtin_kgraph(settings); }));
  }
};

}  // namespace

PYBIND11_MODULE(factory, m) {
  vt::bind::install_common(m);
  m.doc() = "The framework's knowledge graph: providers and their factory.";
  // Lets Python callers search for facts stored without a user, which count as this user's.
  m.attr("SYSTEM_USER_ID") = py::str(std::string(vt::taskloom::store::kSystemUserId));

  // Naming the trampoline makes pybind11 create one for each Python subclass instance, which is
  // what lets C++ code reach the overridden methods.
  py::class_<kg::KGraphProvider, PyKGraphTrampoline, std::shared_ptr<kg::KGraphProvider>> base(
      m, "KGraphProvider",
      "Base of knowledge graph providers. Subclass it in Python and override its methods to stand in for the "
      "graph. Fact maps are {'id', 'subject', 'predicate', 'object', 'score', 'metadata'}.");
  // KGraphProvider is abstract, so this constructor builds the trampoline instead.
  base.def(py::init<>())
      .def(
          "upsert_fact",
          [](kg::KGraphProvider& self, const std::string& s, const std::string& p, const std::string& o,
             py::object metadata) {
            if (!metadata.is_none() && !tpy::is_mapping(metadata)) throw py::type_error("metadata must be a mapping");
            // Converted while the GIL is held, since it reads Python objects; the call below sees
            // only JSON. If the provider is a Python subclass, its trampoline takes the GIL again.
            vt::json::Value md = metadata.is_none() ? vt::json::Value::object() : tpy::to_json_lenient(metadata);
            return vt::bind::without_gil([&] { return self.upsert_fact(s, p, o, md); });
          },
          py::arg("subject"), py::arg("predicate"), py::arg("object"), py::arg("metadata") = py::none(),
          "Stores the fact (tenant from metadata['org_id']); returns its id.")
      .def(
          "search",
          [](kg::KGraphProvider& self, const std::string& query, Tenant org_id, Tenant user_id, int k) {
            return vt::bind::without_gil([&] { return self.search(query, org_id, user_id, k); });
          },
          py::arg("query"), py::kw_only(), py::arg("org_id") = py::none(), py::arg("user_id") = py::none(),
          py::arg("k") = 5, "The tenant's and the global facts closest to the query, best first.")
      .def(
          "fetch_by_metadata",
          [](kg::KGraphProvider& self, Tenant org_id, py::object filters, bool include_global) {
            // Must stay outside the lambda below, which runs without the GIL.
            auto f = filters_from_py(filters);
            return vt::bind::without_gil([&] { return self.fetch_by_metadata(org_id, f, include_global); });
          },
          py::kw_only(), py::arg("org_id") = py::none(), py::arg("filters") = py::none(),
          py::arg("include_global") = false)
      .def(
          "get_neighbours",
          [](kg::KGraphProvider& self, const std::string& entity, int depth, Tenant org_id) {
            return vt::bind::without_gil([&] { return self.get_neighbours(entity, depth, org_id); });
          },
          py::arg("entity"), py::arg("depth") = 2, py::kw_only(), py::arg("org_id") = py::none(),
          "Triples within depth steps of the entity. Without org_id only global facts are walked.")
      .def(
          "delete_context",
          [](kg::KGraphProvider& self, Tenant org_id, const std::string& graph_slice_id) {
            // Unlike in the reads above, org_id has no default, so a caller has to state the
            // tenant of a deletion, even if as None.
            return vt::bind::without_gil([&] { return self.delete_context(org_id, graph_slice_id); });
          },
          py::kw_only(), py::arg("org_id"), py::arg("graph_slice_id"))
      .def(
          "purge_expired",
          [](kg::KGraphProvider& self, int days) {
            return vt::bind::without_gil([&] { return self.purge_expired(days); });
          },
          py::arg("days") = 90)
      .def("health_check",
           [](kg::KGraphProvider& self) {
             // The check runs without the GIL, and the (status, detail) tuple is built once it is
             // held again.
             return kg::pyb::health_to_py(vt::bind::without_gil([&] { return self.health_check(); }));
           })
      .def("close", [](kg::KGraphProvider& self) { vt::bind::without_gil([&] { self.close(); }); });

  py::class_<kg::SQLiteKGraph, kg::KGraphProvider, std::shared_ptr<kg::SQLiteKGraph>>(
      m, "SQLiteKGraph", "The embedded knowledge graph: facts in one SQLite file.")
      .def(py::init([](const std::filesystem::path& path) {
             // Opening the database can wait on the disk, so other Python threads may run
             // meanwhile.
             return vt::bind::without_gil([&] { return std::make_shared<kg::SQLiteKGraph>(path); });
           }),
           py::arg("path"))
      .def_property_readonly("path", &kg::SQLiteKGraph::path)
      .def("__repr__", [](const kg::SQLiteKGraph& self) {
        return "SQLiteKGraph(path=" + py::repr(py::str(self.path().string())).cast<std::string>() + ")";
      });

  py::class_<KGraphFactory, std::shared_ptr<KGraphFactory>>(m, "KGraphFactory",
                                                            "Builds knowledge graph providers.")
      .def_static(
          "get_instance",
          []() {
            // The pointer is never deleted. Destroying it at process exit could release the
            // backends dict after the interpreter has shut down.
            static auto* instance = new std::shared_ptr<KGraphFactory>(std::make_shared<KGraphFactory>());
            return *instance;
          },
          "The process-wide factory.")
      .def("get_kgraph", &KGraphFactory::get_kgraph, py::kw_only(), py::arg("config_override") = py::none(),
           "A new provider for the override map's back end and data directory.")
      .def(
          "register_backend",
          [](KGraphFactory& self, const std::string& name, py::object factory) {
            if (factory.is_none()) {
              // The contains test makes removing an unknown name do nothing; PyDict_DelItemString
              // would otherwise leave a KeyError set.
              if (self.backends.contains(name)) PyDict_DelItemString(self.backends.ptr(), name.c_str());
              return;
            }
            if (!PyCallable_Check(factory.ptr())) throw py::type_error("factory must be callable");
            // A second registration under the same name replaces the first and applies from the
            // next get_kgraph call; providers already handed out are unaffected.
            self.backends[py::str(name)] = factory;
          },
          py::arg("name"), py::arg("factory"),
          "Registers factory(config_override) -> provider under a back-end name (None removes it).");
}
