// core.tool_generation.codegen.stencil_priming: the generation prompt of a
// ToolSpec (fixed text and its values in their str() form).
#include <pybind11/pybind11.h>

#include "bind/convert.hpp"
#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/tool_generation/texts.hpp"

namespace py = pybind11;

namespace {
// Copies a spec's attributes as text into a plain C++ struct and has the prompt built from that,
// so the builder sees no Python objects. A falsy data source or operation, such as None or an
// empty string, becomes nullopt here, which keeps the word "None" out of the struct.
std::optional<std::string> optional_text(py::handle v) {
  if (!vt::bind::truthy(v)) return std::nullopt;
  return vt::bind::str_text(v);
}
}  // namespace

PYBIND11_MODULE(stencil_priming, m) {
  vt::bind::install_common(m);
  m.doc() = "The prompt that asks the code model for one tool function.";
  m.def(
      "prime",
      [](vt::bind::As<"core.tool_generation.models.ToolSpec"> spec) {
        vt::toolgen::PrimeInput in;
        in.name = vt::bind::str_text(spec.attr("name"));
        in.description = vt::bind::str_text(spec.attr("description"));
        in.data_source = optional_text(spec.attr("data_source"));
        in.operation = optional_text(spec.attr("operation"));
        // Pairs are appended in the order items() yields them, so the builder receives the
        // parameters in the spec's own order.
        for (py::handle item : spec.attr("parameters").attr("items")()) {
          // The tuple takes its own reference, since the handle is only borrowed from the loop.
          auto kv = py::reinterpret_borrow<py::tuple>(item);
          in.parameters.emplace_back(vt::bind::str_text(kv[0]), vt::bind::str_text(kv[1]));
        }
        in.returns = vt::bind::str_text(spec.attr("returns"));
        return vt::bind::py_text(vt::toolgen::prime(in));
      },
      py::arg("spec"), "The generation prompt for `spec`.");
}
