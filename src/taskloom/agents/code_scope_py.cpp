// taskloom.agents.code_scope: the layers of code context.
#include <pybind11/pybind11.h>

#include "bind/module.hpp"
#include "taskloom/agents/code_scope_registry.hpp"

namespace py = pybind11;

PYBIND11_MODULE(code_scope, m) {
  vt::bind::install_common(m);
  m.doc() = "Layers of cached code context, coarse to fine.";
  py::list names;
  for (const char* v : vt::taskloom::code_scope::kLayers) {
    std::string name(v);
    // "hot_files" yields the pair ("HOT_FILES", "hot_files"). The cast to unsigned char is needed
    // because toupper is undefined for negative values.
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    names.append(py::make_tuple(name, v));
  }
  // The str mixin makes a member equal to its plain value, and naming the module lets members be
  // pickled.
  py::object layer = py::module_::import("enum").attr("Enum")("CodeScopeLayer", names, py::arg("module") = "taskloom.agents.code_scope",
                                                              py::arg("type") = py::module_::import("builtins").attr("str"));
  m.attr("CodeScopeLayer") = layer;
}
