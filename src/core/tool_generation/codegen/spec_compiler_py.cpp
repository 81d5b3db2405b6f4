// core.tool_generation.codegen.spec_compiler: one call of the injected code
// model, its reply cleaned of Markdown fences.
//
//   source = generate(prime(spec), code_llm)     # code_llm: str -> str
#include <pybind11/pybind11.h>

#include "bind/convert.hpp"
#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/tool_generation/texts.hpp"

namespace py = pybind11;

namespace {
// Registers a fence stripper and a function that calls the model once and sends its reply through
// the same stripper. The stripper checks the Python type itself, then passes UTF-8 text to the
// shared C++ routine and returns a new str. There is no retry: an exception from the model goes
// straight to the caller.
py::str strip(vt::bind::As<"str"> text) {
  // A text pattern never applies to bytes, as re says of them.
  if (!PyUnicode_Check(text.ptr()) && PyObject_CheckBuffer(text.ptr()))
    throw py::type_error("cannot use a string pattern on a bytes-like object");
  // Buffers were refused above, so this catches the rest: None gives "got 'NoneType'", 5 gives
  // "got 'int'".
  if (!PyUnicode_Check(text.ptr()))
    throw py::type_error("expected string or bytes-like object, got '" +
                         std::string(py::str(text.get_type().attr("__name__"))) + "'");
  return vt::bind::py_text(vt::toolgen::strip_fences(vt::bind::utf8_text(text, "text")));
}
}  // namespace

PYBIND11_MODULE(spec_compiler, m) {
  vt::bind::install_common(m);
  m.doc() = "Code generation: one code-model call, fences stripped from the reply.";
  py::object typing = py::module_::import("typing");
  py::object builtins = py::module_::import("builtins");
  // self_mend reads this attribute while it is being imported, so it must stay set under this
  // name.
  m.attr("CodeLLM") = typing.attr("Callable")[py::make_tuple(py::make_tuple(builtins.attr("str")), builtins.attr("str"))];
  // strip calls the C++ routine and not this object, so rebinding it leaves strip_fences
  // unchanged.
  m.attr("_FENCE") = py::module_::import("re").attr("compile")(std::string(vt::toolgen::kFencePattern),
                                                              py::module_::import("re").attr("MULTILINE"));
  m.def("strip_fences", &strip, py::arg("text"), "The text without its Markdown code fences, stripped.");
  m.def(
      "generate", [](vt::bind::As<"str"> prompt, vt::bind::As<"Callable[[str], str]"> code_llm) { return strip(code_llm(prompt)); }, py::arg("prompt"),
      py::arg("code_llm"), "Call the code model once with the prompt; return its reply without fences.");
}
