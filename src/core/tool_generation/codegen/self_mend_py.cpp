// core.tool_generation.codegen.self_mend: the bounded repair loop. The model
// gets the failing source and its errors and answers with the whole
// corrected source, until it validates or the budget is spent.
//
//   code, result, attempts = repair(code, code_llm, validate, max_retries=2)
#include <pybind11/pybind11.h>

#include "bind/convert.hpp"
#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/tool_generation/texts.hpp"

namespace py = pybind11;

// Exposes a loop that alternates two callables supplied by the caller: one judges the source, the
// other rewrites it from a prompt made of the current source and its error summary. Each reply
// loses its fences before it is judged, so the returned result always belongs to the returned
// code. Importing the module imports spec_compiler first, whose callable type it republishes
// beside its own.
PYBIND11_MODULE(self_mend, m) {
  vt::bind::install_common(m);
  m.doc() = "The repair loop of generated tools.";
  py::object spec_compiler = py::module_::import("core.tool_generation.codegen.spec_compiler");
  py::module_::import("core.tool_generation.models");
  py::object typing = py::module_::import("typing");
  m.attr("CodeLLM") = spec_compiler.attr("CodeLLM");
  m.attr("Validator") = typing.attr("Callable")[py::make_tuple(
      py::make_tuple(py::module_::import("builtins").attr("str")),
      py::module_::import("core.tool_generation.models").attr("ValidationResult"))];
  m.def(
      "repair",
      [spec_compiler](vt::bind::As<"str"> code, vt::bind::As<"Callable[[str], str]"> code_llm, vt::bind::As<"Callable[[str], core.tool_generation.models.ValidationResult]"> validate, vt::bind::As<"int"> max_retries) {
        // Looked up on each call, so a strip_fences replaced on the Python module takes effect at
        // the next repair.
        py::object strip = spec_compiler.attr("strip_fences");
        py::object result = validate(code);
        py::int_ attempts(0);
        // With max_retries=2 and a source that never passes, validate runs three times, code_llm
        // twice, and attempts ends at 2. A budget of zero or less still validates once.
        while (!vt::bind::truthy(result.attr("ok")) && attempts < max_retries) {
          std::string prompt = vt::toolgen::repair_prompt(vt::bind::str_text(code),
                                                          vt::bind::str_text(result.attr("error_summary")()));
          // Nothing is caught here: an exception from the model or the validator leaves repair,
          // and the sources tried so far are lost.
          code = strip(code_llm(vt::bind::py_text(prompt)));
          result = validate(code);
          attempts = py::int_(attempts + py::int_(1));
        }
        return py::make_tuple(code, result, attempts);
      },
      py::arg("code"), py::arg("code_llm"), py::arg("validate"), py::arg("max_retries") = 2,
      "Validate; while failing and under budget, ask the model for a corrected source. "
      "Returns (code, result, attempts).");
}
