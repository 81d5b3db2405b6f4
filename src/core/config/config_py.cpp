// core.config: the platform configuration VTConfig and its sections as
// validated records, and the process-wide configuration (loaded once from
// corvel.toml, or published by the host).
//
// This is the package's own module (core/config/__init__): it must not
// import core.config.* while it initialises, so the file search module is
// imported when a load first needs it.
#include <dlfcn.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "bind/annotated.hpp"
#include "bind/gil.hpp"
#include "bind/enums.hpp"
#include "bind/model.hpp"
#include "bind/module.hpp"
#include "core/config/settings.hpp"

namespace py = pybind11;
namespace cfg = vt::config;
using vt::bind::model::define;

namespace {

// Publishes configuration schemas as Python record classes and keeps one process-wide VTConfig in
// the module attribute _module_config. A load finds and validates the file through load_vt_config
// with the GIL released, then wraps the values in a record; VTConfig.load just returns that
// record, while get_module_config_or_load also stores it. The accessors read the attribute afresh
// on each call, so an object published through set_module_config is what later calls without a
// path return. The packaged default is looked up beside this shared library, or under the working
// directory if dladdr cannot name the library.
std::string module_dir() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&module_dir), &info) || !info.dli_fname) return ".";
  std::string file = info.dli_fname;
  auto slash = file.rfind('/');
  return slash == std::string::npos ? "." : file.substr(0, slash);
}

// Worked out once, on first use. A library at /opt/core/config/config.so gives
// /opt/core/config/resources/ followed by kPackagedDefaultName.
const std::string& packaged_default() {
  static const std::string path = module_dir() + "/resources/" + cfg::kPackagedDefaultName;
  return path;
}

// os.fspath accepts str, bytes and path objects and raises TypeError for the rest; bytes are
// refused here so that only text goes on.
std::string fs_text(py::handle obj) {
  py::object text = py::module_::import("os").attr("fspath")(obj);
  if (!PyUnicode_Check(text.ptr())) throw py::type_error("expected a str path, not bytes");
  return text.cast<std::string>();
}

// Reads the configuration: the explicit path, else the file search.
py::object load(py::handle path) {
  py::module_::import("core.config.toml");  // raises its errors as the framework's ConfigurationError
  cfg::ResolveOptions search;
  if (!path.is_none()) search.path = fs_text(path);
  search.filename = cfg::kTomlFilename;
  search.packaged_default = packaged_default();
  search.warn = [](const std::string& text) {
    // The search runs with the GIL released, so the callback has to take it back first.
    // PyErr_WarnEx returns nonzero when a warnings filter turns the warning into an error, and the
    // throw carries that exception out of the callback.
    vt::bind::with_gil([&] {
      if (PyErr_WarnEx(PyExc_DeprecationWarning, text.c_str(), 1) != 0) throw py::error_already_set();
    });
  };
  cfg::Loaded loaded;
  {
    vt::bind::GilRelease release;
    loaded = cfg::load_vt_config(search);
  }
  return vt::bind::model::instance(cfg::vt_config_schema(), loaded.values);
}

}  // namespace

PYBIND11_MODULE(config, m) {
  vt::bind::install_common(m);
  m.doc() = "The platform configuration (VTConfig) and the process-wide configuration accessors.";
  py::module_::import("taskloom.config");  // owns AgentConfig, the `taskloom` section

  auto auth_mode = vt::bind::StrEnum<cfg::AzureAuthMode>::create(m, {.doc = "How a client authenticates to Azure OpenAI."});
  define(m, cfg::cag_schema(), {.doc = "Content-cache settings, projected onto the framework's TL_CAG_* variables."});
  define(m, cfg::features_schema(), {.doc = "Feature switches."});
  define(m, cfg::rag_schema(), {.doc = "Retrieval settings."});
  define(m, cfg::processing_schema(), {.doc = "Document processing settings."});
  py::object spend_governor =
      define(m, cfg::spend_governor_schema(), {.doc = "The model budget: model cards and routing policies."});
  // The section's rows become the spend governor's records; its module is
  // imported on first use, so loading a configuration never needs it.
  py::setattr(spend_governor, "to_catalog",
              py::cpp_function(
                  [](py::handle self) -> vt::bind::As<"core.resources.spend_governor.ModelCatalog"> {
                    return py::module_::import("core.resources.spend_governor")
                        .attr("ModelCatalog")
                        .attr("from_mapping")(self.attr("cards"));
                  },
                  py::name("to_catalog"), py::is_method(spend_governor),
                  "The model cards as a ModelCatalog (rows read leniently, unknown keys ignored)."));
  // Attached once define has made the class; py::is_method makes the function bind its instance as
  // self. The result is built anew on each call from the record's routing value.
  py::setattr(spend_governor, "to_routing_config",
              py::cpp_function(
                  [](py::handle self) -> vt::bind::As<"core.resources.spend_governor.RoutingConfig"> {
                    return py::module_::import("core.resources.spend_governor")
                        .attr("RoutingConfig")
                        .attr("from_mapping")(self.attr("routing"));
                  },
                  py::name("to_routing_config"), py::is_method(spend_governor),
                  "The routing policies as a RoutingConfig: {\"default\": row, \"overrides\": {capability: row}}."));
  define(m, cfg::prompt_privacy_schema(), {.doc = "Prompt privacy at the model boundary."});
  define(m, cfg::deep_agent_schema(), {.doc = "Deep agent settings."});
  define(m, cfg::swarm_schema(), {.doc = "Swarm execution settings."});
  // The enum class is matched to its field by name. The texts the schema accepts come from
  // kAzureAuthModeEntries, so a new mode belongs in that table.
  define(m, cfg::azure_schema(), {.doc = "The approved Azure OpenAI deployment.", .enums = {{"auth_mode", auth_mode.cls()}}});
  define(m, cfg::voice_schema(), {.doc = "Speech settings."});
  define(m, cfg::microsoft_schema(), {.doc = "The Microsoft application and sign-in settings."});
  define(m, cfg::presentation_schema(), {.doc = "The deck renderer's runtime, project root and time limits."});
  define(m, cfg::verification_schema(), {.doc = "The verification service's project root, commands and time limits."});
  define(m, cfg::aws_schema(), {.doc = "AWS region and the configuration secret's name."});
  define(m, cfg::delivery_schema(), {.doc = "The delivery store's provider."});
  py::object vt_config = define(m, cfg::vt_config_schema(), {.doc = "The platform configuration."});

  py::object path_cls = py::module_::import("pathlib").attr("Path");
  py::object property = py::module_::import("builtins").attr("property");
  for (const auto& derived : cfg::derived_paths()) {
    // A copy, because setattr needs a terminated C string, which a string_view does not promise.
    std::string name(derived.name);
    py::cpp_function getter([name, path_cls](py::handle self) -> vt::bind::As<"pathlib.Path"> {
      // Computed at each access from the record's data_dir: with /srv/data, swarm_state_dir is
      // made from /srv/data/swarm. The name comes from the same table that derived_path searches,
      // so its KeyError cannot arise here.
      return path_cls(cfg::derived_path(fs_text(self.attr("data_dir")), name));
    });
    py::setattr(vt_config, name.c_str(), property(getter));
  }

  vt_config.attr("TOML_FILENAME") = py::str(cfg::kTomlFilename);
  py::cpp_function shipped([path_cls](py::handle) -> vt::bind::As<"tuple[pathlib.Path, ...]"> {
                             return py::make_tuple(path_cls(packaged_default()));
                           },
                           py::name("shipped_defaults_paths"),
                           "The packaged default configuration files, as paths.");
  // PyClassMethod_New returns a new reference, so it is stolen; borrowing would leak it. A
  // classmethod passes the class first, which is why the lambda takes a handle it ignores.
  py::setattr(vt_config, "shipped_defaults_paths", py::reinterpret_steal<py::object>(PyClassMethod_New(shipped.ptr())));
  // The class argument is ignored, so a call through a subclass still gives what load() builds
  // from vt_config_schema. Each call loads again and leaves _module_config alone.
  py::cpp_function load_fn([](py::handle, py::handle path) -> vt::bind::As<"core.config.VTConfig"> { return load(path); },
                           py::name("load"), py::arg("cls"),
                           py::arg("path") = py::none(),
                           "Loads a VTConfig from the given corvel.toml, else the file the search finds, else the packaged defaults.");
  py::setattr(vt_config, "load", py::reinterpret_steal<py::object>(PyClassMethod_New(load_fn.ptr())));

  m.attr("TOML_FILENAME") = py::str(cfg::kTomlFilename);
  m.attr("ValidationError") = vt::bind::model::validation_error();
  m.attr("SecretStr") = vt::bind::model::secret_str();

  // The process configuration lives in this module's dict, so every caller
  // shares one object and a host may publish its own.
  m.attr("_module_config") = py::none();
  // An owned reference, since the functions below keep it in their captures after this init
  // function has returned.
  py::object mod = m;
  m.def(
      "get_module_config_or_none", [mod]() -> vt::bind::As<"Optional[core.config.VTConfig]"> { return mod.attr("_module_config"); },
      "The process configuration if one is loaded or published, else None. Never loads.");
  m.def(
      "get_module_config_or_load",
      [mod](py::handle path) -> vt::bind::As<"core.config.VTConfig"> {
        if (path.is_none()) {
          py::object current = mod.attr("_module_config");
          if (!current.is_none()) return current;
        }
        // If this throws, the stored object is untouched. The GIL is given up inside, so two first
        // callers can both get here: one stores its record, the other then finds it, drops its own
        // and returns the stored one.
        py::object loaded = load(path);
        // Another thread may have published while this one read the file:
        // without an explicit path the first published object stays.
        if (path.is_none() && !mod.attr("_module_config").is_none()) return mod.attr("_module_config");
        // An explicit path replaces an object already published; callers holding the earlier one
        // keep it, so the two can differ.
        mod.attr("_module_config") = loaded;
        return loaded;
      },
      py::arg("path") = py::none(),
      "The process configuration, loaded on first use (corvel.toml found by the file search, else the "
      "packaged defaults). An explicit path loads that file and makes it the process configuration.");
  m.def(
      "set_module_config",
      [mod, vt_config](vt::bind::As<"Optional[core.config.VTConfig]"> config) {
        // Instances of subclasses pass, but a plain dict does not: nothing is validated or
        // converted here.
        if (!config.is_none() && !py::isinstance(config, vt_config))
          throw py::type_error("set_module_config takes a VTConfig or None");
        mod.attr("_module_config") = config;
      },
      py::arg("config"), "Publishes the process configuration (None forgets it; the next use loads again).");
}
