// core.tool_generation.codegen.test_scaffold: the smoke-test module of a
// generated tool. A name that is not a tool name is refused; line breaks and
// NUL in the operation are escaped, so it cannot leave its comment.
#include <pybind11/pybind11.h>

#include "bind/convert.hpp"
#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/tool_generation/texts.hpp"

namespace py = pybind11;

PYBIND11_MODULE(test_scaffold, m) {
  vt::bind::install_common(m);
  m.doc() = "The pytest smoke test of a generated tool.";
  m.def(
      "stub",
      [](vt::bind::As<"core.tool_generation.models.ToolSpec"> spec) {
        py::object name = spec.attr("name");
        if (!PyUnicode_Check(name.ptr())) throw py::value_error("invalid tool name " + std::string(py::repr(name)));
        py::object op = spec.attr("operation");
        std::optional<std::string> operation;
        if (vt::bind::truthy(op)) operation = vt::bind::str_text(op);
        return vt::bind::py_text(vt::toolgen::stub(vt::bind::str_text(name), operation));
      },
      py::arg("spec"), "The source of a pytest module that calls the tool once with {}.");
}
