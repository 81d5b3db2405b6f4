// core.integrations.pipeline_tool: a mock pipeline trigger and deployment
// manifests for one service.
#include <pybind11/pybind11.h>

#include "bind/convert.hpp"
#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/integrations/pipeline_tool.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

PYBIND11_MODULE(pipeline_tool, m) {
  vt::bind::install_common(m);
  m.doc() = "A mock pipeline trigger and Kubernetes or Docker Compose manifests for one service.";
  m.def(
      "trigger_pipeline",
      [](py::object project_id, vt::bind::As<"str"> branch, vt::bind::As<"dict[str, Any] | None"> variables) {
        // Stays a fresh empty dict when the variables are None, empty or no mapping. Otherwise the
        // caller's copy method is used, so adding or removing keys later does not alter the
        // returned record.
        py::dict vars;
        if (!variables.is_none() && vt::bind::is_mapping(variables) && py::len(variables) > 0)
          vars = py::dict(variables.attr("copy")());
        // project_id and branch are handed back as the same Python objects, without a type check.
        return py::dict("status"_a = "success", "pipeline_id"_a = "mock-pipeline-1", "project_id"_a = project_id,
                        "branch"_a = branch, "variables"_a = vars);
      },
      py::arg("project_id"), py::arg("branch") = "main", py::arg("variables") = py::none(),
      "Starts nothing: answers every request with a fixed success record.");
  m.def(
      "generate_deployment_manifest",
      [](vt::bind::As<"str"> service_name, vt::bind::As<"str"> version, vt::bind::As<"str"> target) -> std::string {
        // A target that is not a str is treated like an unknown one: empty text, no exception.
        if (!PyUnicode_Check(target.ptr())) return "";
        std::string t = vt::bind::utf8_lossy(target);
        // Repeats the target test of the C++ function so that an unknown target returns before the
        // name and version are type-checked; otherwise a non-str name would raise first. A new
        // target has to be added in both places, or Python callers keep getting the empty text.
        if (t != "kubernetes" && t != "docker-compose") return "";
        // A non-str name or version raises ValueError, not TypeError, with the argument named in
        // the message.
        auto text = [](py::handle v, const char* what) {
          if (!PyUnicode_Check(v.ptr()))
            throw py::value_error(std::string(what) + " must be a DNS-1123 name given as str");
          return vt::bind::utf8_lossy(v);
        };
        return vt::devtools::generate_deployment_manifest(text(service_name, "service_name"), text(version, "version"),
                                                          t);
      },
      py::arg("service_name"), py::arg("version"), py::arg("target") = "kubernetes",
      "The deployment manifest of one service for \"kubernetes\" or \"docker-compose\"; \"\" for another target.");
}
