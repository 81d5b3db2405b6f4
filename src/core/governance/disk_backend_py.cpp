// core.governance.disk_backend: FileMemoryBackend, a memory back end with
// one JSON document per scope (per tenant when the caller names one).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <memory>
#include <optional>
#include <string>

#include "bind/annotated.hpp"
#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "core/governance/disk_backend.hpp"

namespace py = pybind11;
namespace gov = vt::governance;

namespace {

using Backend = std::shared_ptr<gov::FileMemoryBackend>;

// Values without a JSON form are stored as their text, as json.dumps(default=str) writes them.
const vt::bind::ToJsonOptions kStored{.default_str = true};

// None selects the layout without a tenant. An empty string does not: it stays a tenant that was
// given, as only None maps to nullopt.
std::optional<std::string> tenant_of(py::handle tenant) {
  if (tenant.is_none()) return std::nullopt;
  return vt::bind::utf8_text(tenant, "tenant");
}

}  // namespace

PYBIND11_MODULE(disk_backend, m) {
  vt::bind::install_common(m);
  m.doc() = "Durable memory back end: one JSON document per memory scope, rewritten whole by atomic rename.";
  // A frozenset built from a str holds its characters one by one: 26 letters, 10 digits, "_" and
  // "-", so 38 one-character strings.
  m.attr("_SAFE_SCOPE") = py::frozenset(py::str("abcdefghijklmnopqrstuvwxyz0123456789_-"));

  // The holder is the shared_ptr that the factory below returns. The back end owns a std::mutex
  // and can be neither copied nor moved, so the factory has to hand over a pointer and not a
  // value.
  py::class_<gov::FileMemoryBackend, Backend>(m, "FileMemoryBackend",
                                              "Memory back end over a directory: <base>/<scope>.json, or "
                                              "<base>/%tenants/<tenant dir>/<scope>.json when a tenant is given.")
      .def(py::init([](py::handle base_dir) {
             // PyOS_FSPath takes a str, bytes or os.PathLike and returns a new reference, hence
             // the steal. For other types it returns null with a TypeError set, which the next
             // line passes on.
             py::object dir = py::reinterpret_steal<py::object>(PyOS_FSPath(base_dir.ptr()));
             if (!dir) throw py::error_already_set();
             auto path = dir.cast<std::filesystem::path>();
             // The path is already a C++ value here, so the directories can be created without the
             // GIL.
             return vt::bind::without_gil([&] { return std::make_shared<gov::FileMemoryBackend>(path); });
           }),
           py::arg("base_dir"))
      .def_property_readonly("_base", &gov::FileMemoryBackend::base_dir)
      .def(
          "_path",
          [](const gov::FileMemoryBackend& b, py::handle scope, py::handle tenant) {
            return b.path_for(vt::bind::utf8_text(scope, "scope"), tenant_of(tenant));
          },
          py::arg("scope"), py::kw_only(), py::arg("tenant") = py::none())
      .def(
          "_load",
          [](const gov::FileMemoryBackend& b, py::handle scope, py::handle tenant) {
            const std::string s = vt::bind::utf8_text(scope, "scope");
            auto t = tenant_of(tenant);
            // load works on the C++ copies s and t while the GIL is released. to_py runs after
            // without_gil has returned, because building Python objects needs the GIL again.
            return vt::bind::to_py(vt::bind::without_gil([&] { return b.load(s, t); }));
          },
          py::arg("scope"), py::kw_only(), py::arg("tenant") = py::none())
      .def(
          "read",
          [](gov::FileMemoryBackend& b, vt::bind::As<"str"> scope, vt::bind::As<"str"> key, vt::bind::As<"Optional[str]"> tenant) -> py::object {
            const std::string s = vt::bind::utf8_text(scope, "scope");
            const std::string k = vt::bind::utf8_text(key, "key");
            auto t = tenant_of(tenant);
            auto value = vt::bind::without_gil([&] { return b.read(s, k, t); });
            return value ? vt::bind::to_py(*value) : py::object(py::none());
          },
          py::arg("scope"), py::arg("key"), py::kw_only(), py::arg("tenant") = py::none(),
          "The value stored under key in the scope's document, or None.")
      .def(
          "write",
          [](gov::FileMemoryBackend& b, vt::bind::As<"str"> scope, vt::bind::As<"str"> key, py::object value, vt::bind::As<"Optional[str]"> tenant) {
            const std::string s = vt::bind::utf8_text(scope, "scope");
            const std::string k = vt::bind::utf8_text(key, "key");
            auto t = tenant_of(tenant);
            b.path_for(s, t);  // a bad scope is refused before the value is read
            // Conversion needs the GIL, as a value without a JSON form is turned into its text
            // here. The write that follows uses the finished v and touches no Python object.
            vt::json::Value v = vt::bind::to_json(value, kStored);
            vt::bind::without_gil([&] { b.write(s, k, v, t); });
            // The caller gets its own object back, not the stored form: a datetime comes back as a
            // datetime here, while a later read gives its text.
            return value;
          },
          py::arg("scope"), py::arg("key"), py::arg("value"), py::kw_only(), py::arg("tenant") = py::none(),
          "Stores value under key (atomic rewrite of the scope's document) and returns value itself.");
}
