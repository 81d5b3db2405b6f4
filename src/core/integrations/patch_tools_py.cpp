// core.integrations.patch_tools: is a new version of an interface contract
// backward compatible with the old one?
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bind/convert.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/integrations/patch_tools.hpp"
#include "vt/pytext.hpp"

namespace py = pybind11;
namespace pt = vt::patch;

namespace {

// Checks the type before converting, so that the TypeError names the argument and the type
// received, as in "old must be a mapping, not list".
vt::json::Value doc(py::handle v, const char* what) {
  if (!vt::bind::is_mapping(v))
    throw py::type_error(std::string(what) + " must be a mapping, not " +
                         py::str(v.get_type().attr("__name__")).cast<std::string>());
  return vt::bind::to_json(v);
}

// Gives Python a pair of a bool and a list of str; the list conversion comes from pybind11/stl.h,
// so that include must stay.
py::tuple verdict(const pt::Verdict& v) { return py::make_tuple(v.first, py::cast(v.second)); }

}  // namespace

PYBIND11_MODULE(patch_tools, m) {
  vt::bind::install_common(m);
  m.doc() = "Structural diff of two schema documents and backward-compatibility rules for OpenAPI, GraphQL and SQL.";
  m.def(
      "dict_diff",
      [](vt::bind::As<"dict[str, Any]"> old_doc, vt::bind::As<"dict[str, Any]"> new_doc) {
        return vt::bind::to_py(pt::dict_diff(doc(old_doc, "old"), doc(new_doc, "new")));
      },
      py::arg("old"), py::arg("new"), "The keys added, removed and modified between two maps, nested maps diffed.");
  m.def(
      "analyze_backward_compatibility",
      [](vt::bind::As<"dict[str, Any]"> old_doc, vt::bind::As<"dict[str, Any]"> new_doc, vt::bind::As<"str"> format_type) {
        // Tested before the text is read, so a non-str raises a TypeError naming its type.
        if (!PyUnicode_Check(format_type.ptr()))
          throw py::type_error("format_type must be str, not " +
                               py::str(format_type.get_type().attr("__name__")).cast<std::string>());
        // The C++ side compares exact lower-case names. Without this step "OpenAPI" would fall
        // through to the generic rule.
        std::string kind = vt::text::lower(vt::bind::utf8_lossy(format_type));
        // C++ leaves the order of the two conversions open, so when both schemas are invalid
        // either one may be named in the error.
        return vt::bind::to_py(
            pt::analyze_backward_compatibility(doc(old_doc, "old_schema"), doc(new_doc, "new_schema"), kind));
      },
      py::arg("old_schema"), py::arg("new_schema"), py::arg("format_type") = "openapi",
      "{'is_compatible', 'breaking_reasons', 'details'} for two versions of a contract.");
  // Registers one analyser under a Python name. The two schema arguments must be passed but are
  // never read; the verdict rests on the diff alone. The inner lambda copies fn because it
  // outlives this function, while m is held by reference only for the calls just below.
  auto analyser = [&m](const char* name, pt::Verdict (*fn)(const vt::json::Value&), const char* doc_text) {
    m.def(
        name, [fn](vt::bind::As<"dict[str, Any]"> diff, py::handle, py::handle) { return verdict(fn(doc(diff, "diff"))); },
        py::arg("diff"),
        py::arg("old_schema"), py::arg("new_schema"), doc_text);
  };
  analyser("analyze_openapi_compatibility", &pt::analyze_openapi, "(compatible, reasons) under the OpenAPI rules.");
  analyser("analyze_graphql_compatibility", &pt::analyze_graphql, "(compatible, reasons) under the GraphQL rules.");
  analyser("analyze_sql_compatibility", &pt::analyze_sql, "(compatible, reasons) under the SQL rules.");
}
