// core.registry.pattern_catalog: PatternCatalog, an in-memory registry of
// versioned document templates ordered by semantic version.
#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>

#include "bind/annotated.hpp"
#include "bind/convert.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/registry/pattern_catalog.hpp"
#include "vt/log.hpp"

namespace py = pybind11;
namespace reg = vt::registry;

namespace {

// Fields stay Python objects; register converts the id and version to std::string for the ordering
// and the log.
struct Template {
  py::object template_id, version, artifact_type, sections, provenance;
};

// Two views of the same registrations: by_id answers lookups, order knows how an id's versions
// sort. register updates both, and get relies on them agreeing.
struct Catalog {
  py::dict by_id;  // template id -> {version -> Template}, insertion ordered
  std::unordered_map<std::string, reg::VersionOrder> order;
};

std::string text(py::handle v, const char* what) { return vt::bind::utf8_text(v, what); }

// Sorts afresh on each call; an id without registrations gives an empty list rather than an error.
py::list sorted_versions(const Catalog& c, const std::string& id) {
  py::list out;
  auto it = c.order.find(id);
  if (it == c.order.end()) return out;
  for (const auto& v : it->second.sorted()) out.append(vt::bind::py_text(v));
  return out;
}

// Raises KeyError carrying the key object itself instead of a formatted message, then throws so
// that pybind11 passes the pending Python error on.
[[noreturn]] void key_error(py::handle key) {
  PyErr_SetObject(PyExc_KeyError, key.ptr());
  throw py::error_already_set();
}

// Python integers are unbounded, so a big part is rebuilt by passing its digits to int(). The
// digits carry no sign, hence the negation.
py::object part_int(const reg::SemverPart& p) {
  if (!p.big) return py::int_(p.small);
  py::object v = py::module_::import("builtins").attr("int")(p.digits);
  return p.sign < 0 ? py::object(-v) : v;
}

}  // namespace

PYBIND11_MODULE(pattern_catalog, m) {
  vt::bind::install_common(m);
  m.doc() = "Shared registry of versioned document templates, ordered by semantic version.";

  py::class_<Template> tmpl(m, "Template", "A versioned document template.");
  // None for sections becomes a new list per template, so templates built that way don't share one
  // mutable default.
  tmpl.def(py::init([](vt::bind::As<"str"> template_id, vt::bind::As<"str"> version, vt::bind::As<"str"> artifact_type, py::object sections,
                       py::object provenance) {
             return Template{template_id, version, artifact_type, sections.is_none() ? py::object(py::list()) : sections,
                             provenance};
           }),
           py::arg("template_id"), py::arg("version"), py::arg("artifact_type"), py::arg("sections") = py::none(),
           py::arg("provenance") = "");
  vt::bind::def_record(tmpl, {.frozen = true, .dict_methods = {}}, vt::bind::field("template_id", &Template::template_id),
                       vt::bind::field("version", &Template::version),
                       vt::bind::field("artifact_type", &Template::artifact_type),
                       vt::bind::field("sections", &Template::sections),
                       vt::bind::field("provenance", &Template::provenance));

  m.def(
      "_semver_key",
      [](vt::bind::As<"str"> version) {
        // 2.10 gives [2, 10], which sorts after [2, 9] although the text 2.10 sorts before 2.9.
        py::list out;
        for (const auto& p : reg::semver_key(text(version, "version"))) out.append(part_int(p));
        return out;
      },
      py::arg("version"), "The sort key of a version: its '.'-parts as int() reads them, or [0].");

  py::class_<Catalog>(m, "PatternCatalog", "Versioned document templates keyed by template id and version.")
      .def(py::init<>())
      .def_readonly("_by_id", &Catalog::by_id)
      .def(
          "register",
          [](Catalog& c, vt::bind::As<"core.registry.pattern_catalog.Template"> t) {
            // The cast below needs a real Template instance, so anything else ends in a TypeError
            // that shows the value.
            if (!py::isinstance<Template>(t))
              throw py::type_error("register takes a Template, not " + py::repr(t).cast<std::string>());
            const Template& tp = t.cast<const Template&>();
            const std::string id = text(tp.template_id, "template_id");
            const std::string version = text(tp.version, "version");
            py::object inner = c.by_id.attr("get")(tp.template_id);
            if (inner.is_none()) {
              inner = py::dict();
              c.by_id[tp.template_id] = inner;
            }
            py::dict versions = inner.cast<py::dict>();
            // This test must run before the assignment below, which puts the version into the
            // dict. Registering 1.0 again replaces its template but keeps its place in the order,
            // and add gets only new versions.
            if (!versions.contains(tp.version)) c.order[id].add(version);
            versions[tp.version] = t;
            static const vt::log::Logger log("core.registry.pattern_catalog");
            log.debug("registered template %s@%s", id, version);
          },
          py::arg("template"),
          "Adds the template under its id and version.")
      .def(
          "versions", [](const Catalog& c, vt::bind::As<"str"> template_id) { return sorted_versions(c, text(template_id, "template_id")); },
          py::arg("template_id"), "The template's versions, ascending by semantic version (stable).")
      .def(
          "get",
          [](const Catalog& c, vt::bind::As<"str"> template_id, vt::bind::As<"Optional[str]"> version) -> py::object {
            const std::string id = text(template_id, "template_id");
            py::object inner = c.by_id.attr("get")(template_id);
            // An unknown id fails here, before the version is looked at, so the KeyError names the
            // id.
            if (inner.is_none()) key_error(template_id);
            if (version.is_none()) {
              // Latest means last in ascending order: of 1.2, 1.10 and 1.9 that is 1.10. Among
              // versions with equal keys the one added last wins. Indexing the last entry relies
              // on a non-empty list, which register provides by adding a version along with a new
              // id.
              py::list all = sorted_versions(c, id);
              version = all[all.size() - 1];
            }
            py::dict versions = inner.cast<py::dict>();
            // The version is matched as exact text, so 1.0 does not find a template registered as
            // 1.00, though their keys are equal.
            if (!versions.contains(version)) key_error(version);
            return versions[version];
          },
          py::arg("template_id"), py::arg("version") = py::none(),
          "The template under exactly that version, or the latest; KeyError for an unknown id or version.");
}
