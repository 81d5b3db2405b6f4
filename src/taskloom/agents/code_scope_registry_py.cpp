// taskloom.agents.code_scope_registry: the process-wide code-scope registry.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bind/convert.hpp"
#include "bind/module.hpp"
#include "taskloom/agents/code_scope_registry.hpp"

namespace py = pybind11;
namespace cs = vt::taskloom::code_scope;

namespace {

// Carries no state: its methods all work on the one registry behind cs::registry().
struct RegistryHandle {};

py::object layer_class() { return py::module_::import("taskloom.agents.code_scope").attr("CodeScopeLayer"); }

// Accepts an enum member or plain text: CodeScopeLayer.HOT_FILES is read through its value, while
// "hot_files" has no such attribute and is used as it is.
std::string layer_value(py::handle layer) {
  py::object v = py::hasattr(layer, "value") ? py::reinterpret_borrow<py::object>(layer).attr("value")
                                             : py::reinterpret_borrow<py::object>(layer);
  return vt::bind::utf8_text(v, "layer");
}

// Builds a detached snapshot, so changing its attributes does not alter the registry. The layer
// text is turned back into an enum member by value, which raises ValueError if the enum lacks it.
py::object artifact_to_py(const cs::Artifact& a) {
  py::object ns = py::module_::import("types").attr("SimpleNamespace");
  py::tuple paths(a.file_paths.size());
  for (std::size_t i = 0; i < a.file_paths.size(); ++i) paths[i] = vt::bind::py_text(a.file_paths[i]);
  return ns(py::arg("repo_slice_id") = vt::bind::py_text(a.repo_slice_id),
            py::arg("layer") = layer_class()(vt::bind::py_text(a.layer)), py::arg("version") = a.version,
            py::arg("content") = vt::bind::py_text(a.content), py::arg("file_paths") = paths);
}

}  // namespace

PYBIND11_MODULE(code_scope_registry, m) {
  vt::bind::install_common(m);
  // Imported at load time so that a failure in the enum module shows here and not at the first
  // artifact conversion.
  py::module_::import("taskloom.agents.code_scope");
  m.doc() = "The process-wide registry of code-scope layers, shared by the orchestrator and ingestion.";
  // Bound without a constructor, so Python code gets the handle from get_registry() and cannot
  // create one.
  py::class_<RegistryHandle>(m, "CodeScopeRegistry")
      .def("set_artifact",
           [](RegistryHandle&, py::object slice, py::object layer, py::object content, py::object file_paths) {
             // Stays unset for None; the registry then stores an empty list, just as it does for
             // an empty iterable.
             std::optional<std::vector<std::string>> paths;
             if (!file_paths.is_none()) {
               paths.emplace();
               for (py::handle p : file_paths) paths->push_back(vt::bind::utf8_text(p, "file path"));
             }
             // The Python arguments are converted before the registry takes its mutex, and the
             // result is built from the returned copy, so no Python code runs while the mutex is
             // held.
             return artifact_to_py(cs::registry().set_artifact(vt::bind::utf8_text(slice, "slice"), layer_value(layer),
                                                               vt::bind::utf8_text(content, "content"), std::move(paths)));
           },
           py::arg("repo_slice_id"), py::arg("layer"), py::arg("content"), py::kw_only(),
           py::arg("file_paths") = py::none())
      .def("invalidate_layer", [](RegistryHandle&, py::object slice, py::object layer) {
        return cs::registry().invalidate_layer(vt::bind::utf8_text(slice, "slice"), layer_value(layer));
      }, py::arg("repo_slice_id"), py::arg("layer"))
      .def("invalidate_file", [](RegistryHandle&, py::object slice, py::object path) {
        return cs::registry().invalidate_file(vt::bind::utf8_text(slice, "slice"), vt::bind::utf8_text(path, "path"));
      }, py::arg("repo_slice_id"), py::arg("file_path"))
      .def("clear_repo", [](RegistryHandle&, py::object slice) {
        return cs::registry().clear_repo(vt::bind::utf8_text(slice, "slice"));
      }, py::arg("repo_slice_id"))
      .def("clear_prefix", [](RegistryHandle&, py::object prefix) {
        return cs::registry().clear_prefix(vt::bind::utf8_text(prefix, "prefix"));
      }, py::arg("prefix"))
      .def("get_all_artifacts", [](RegistryHandle&, py::object slice) {
        py::list out;
        // Iterates over a copied vector, so other threads may write to the registry while Python
        // objects are being made.
        for (const auto& a : cs::registry().get_all_artifacts(vt::bind::utf8_text(slice, "slice"))) out.append(artifact_to_py(a));
        return out;
      }, py::arg("repo_slice_id"));
  static RegistryHandle* handle = new RegistryHandle();
  // The reference policy leaves ownership in C++: without it Python could delete the static handle
  // when its last reference goes.
  m.def("get_registry", [] { return handle; }, py::return_value_policy::reference);
  // Empties the shared registry, so the handles Python already holds see the change too.
  m.def("reset_registry", [] { cs::registry().reset(); });
}
