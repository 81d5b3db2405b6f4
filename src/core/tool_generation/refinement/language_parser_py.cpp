// core.tool_generation.refinement.language_parser: a tool request reduced to
// its operations, data sources (whole keywords, sorted) and entities.
//
//   extract_aspects("count rows in postgres where limit=50")
#include <pybind11/pybind11.h>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/tool_generation/aspects.hpp"

namespace py = pybind11;

namespace {
// Keeps the order and any duplicates of v; an empty vector gives an empty list.
py::list texts(const std::vector<std::string>& v) {
  py::list out;
  for (const auto& s : v) out.append(vt::bind::py_text(s));
  return out;
}
}  // namespace

PYBIND11_MODULE(language_parser, m) {
  vt::bind::install_common(m);
  m.doc() = "Request aspect extraction: operations, data sources and entities of a tool request.";
  py::object models = py::module_::import("core.tool_generation.refinement.models");
  py::object frozenset = py::module_::import("builtins").attr("frozenset");
  // Immutable snapshots taken at import: Python code can test membership, but cannot alter the C++
  // lists through them.
  m.attr("_OPERATIONS") = frozenset(texts(vt::toolgen::operation_keywords()));
  m.attr("_SOURCES") = frozenset(texts(vt::toolgen::source_keywords()));
  m.attr("_ENTITY_RE") = py::module_::import("re").attr("compile")(std::string(vt::toolgen::kEntityPattern));
  m.def(
      "extract_aspects",
      [](vt::bind::As<"str"> request) {
        // Copied into a C++ string while the GIL is still held, because the extraction below runs
        // without it and must not touch Python objects. The results are turned into Python objects
        // only once the GIL is back.
        std::string text = vt::bind::utf8_text(request, "request");
        vt::toolgen::Aspects a = vt::bind::without_gil([&] { return vt::toolgen::extract_aspects(text); });
        py::dict ents;
        for (const auto& [k, v] : a.entities) ents[vt::bind::py_text(k)] = vt::bind::py_text(v);
        // Looked up on each call, so the class is whatever the models module holds at that moment.
        // raw receives the caller's own request object, not the C++ copy.
        py::object aspects = py::module_::import("core.tool_generation.refinement.models").attr("RequestAspects");
        return aspects(py::arg("data_sources") = texts(a.data_sources), py::arg("operations") = texts(a.operations),
                       py::arg("entities") = ents, py::arg("raw") = request);
      },
      py::arg("request"), "The request's aspects: sorted keyword lists, entity map, the text as received.");
}
