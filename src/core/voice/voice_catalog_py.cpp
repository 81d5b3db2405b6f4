// core.voice.voice_catalog: the selectable OpenAI voices and the checks a
// host makes on a per-request voice.
#include "bind/convert.hpp"
#include "bind/text.hpp"

#include <pybind11/pybind11.h>

#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/voice/voice_catalog.hpp"
#include "vt/pyrepr.hpp"

namespace py = pybind11;
namespace vv = vt::voice;

namespace {

// The provider test: None or "" is "", anything else answers .lower().
bool selects_openai(py::handle provider) {
  if (provider.is_none()) return false;
  if (!PyUnicode_Check(provider.ptr())) {
    // Falsy values that are not text, such as 0 or an empty list, count as no provider. A truthy
    // one, such as 5, goes on to the lower() lookup and raises there.
    if (!vt::bind::truthy(provider.ptr())) return false;
    py::object lowered = provider.attr("lower")();  // AttributeError, as a str method call would give
    // The result is turned into text before the comparison, so bytes do not match: b"OpenAI"
    // lowers to b"openai", whose str() is "b'openai'".
    return py::str(lowered).cast<std::string>() == "openai";
  }
  return vv::selects_openai(vt::bind::text_in(provider, "provider"));
}

}  // namespace

PYBIND11_MODULE(voice_catalog, m) {
  vt::bind::install_common(m);
  m.doc() = "The OpenAI voices offered for speech, and per-request voice checks.";

  py::class_<vv::VoiceCatalogOption>(m, "VoiceCatalogOption", "One selectable voice (immutable).")
      .def(py::init([](std::string id, std::string label, std::string description) {
             return vv::VoiceCatalogOption{std::move(id), std::move(label), std::move(description)};
           }),
           py::arg("id"), py::arg("label"), py::arg("description"))
      .def_property_readonly("id", [](const vv::VoiceCatalogOption& o) { return o.id; })
      .def_property_readonly("label", [](const vv::VoiceCatalogOption& o) { return o.label; })
      .def_property_readonly("description", [](const vv::VoiceCatalogOption& o) { return o.description; })
      .def("__eq__",
           [](const vv::VoiceCatalogOption& a, py::object b) -> py::object {
             // NotImplemented lets Python try the other operand and then fall back to identity, so
             // comparing with a foreign type gives False instead of raising.
             if (!py::isinstance<vv::VoiceCatalogOption>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             return py::bool_(a == b.cast<const vv::VoiceCatalogOption&>());
           })
      .def("__hash__",
           [](const vv::VoiceCatalogOption& o) { return py::hash(py::make_tuple(o.id, o.label, o.description)); })
      .def("__repr__",
           [](const vv::VoiceCatalogOption& o) {
             return "VoiceCatalogOption(id=" + vt::py::repr_str(o.id) + ", label=" + vt::py::repr_str(o.label) +
                    ", description=" + vt::py::repr_str(o.description) + ")";
           })
      .def("__setattr__",
           [](py::handle, py::handle name, py::handle) {
             // Refuses every name, so o.id = "x" raises "cannot assign to field 'id'". The hash is
             // computed from the three fields, and a voice used as a dict key or set member could
             // no longer be found if one of them changed.
             throw py::attribute_error("cannot assign to field " + py::repr(name).cast<std::string>());
           });

  py::list catalog;
  py::list ids;
  // One pass fills both lists, so the exported ids cannot differ from the exported voices.
  for (const auto& o : vv::openai_voice_catalog()) {
    catalog.append(py::cast(o));
    ids.append(o.id);
  }
  m.attr("OPENAI_VOICE_CATALOG") = py::tuple(catalog);
  // A frozenset serves membership tests and has no order; the tuple above is the one to use where
  // display order matters.
  m.attr("OPENAI_VOICE_CATALOG_IDS") = py::module_::import("builtins").attr("frozenset")(ids);

  m.def(
      "is_valid_openai_voice",
      [](vt::bind::As<"str"> voice_id) {
        // A value that is not a str is answered with False, not a TypeError, so callers may pass
        // None or a number.
        if (!PyUnicode_Check(voice_id.ptr())) return false;
        return vv::is_valid_openai_voice(vt::bind::text_in(voice_id, "voice_id"));
      },
      py::arg("voice_id"), "Whether the id is one of the catalogue's, exactly.");

  m.def(
      "available_voices_for_provider",
      [](vt::bind::As<"str | None"> provider) {
        py::list out;
        // The empty list is returned for None and for unmatched providers alike; a truthy provider
        // without lower() still raises from the helper.
        if (!selects_openai(provider)) return out;
        for (const auto& o : vv::openai_voice_catalog()) {
          // Each call builds its own dicts, so a caller may change them without touching the
          // catalogue.
          py::dict d;
          d["id"] = o.id;
          d["label"] = o.label;
          d["description"] = o.description;
          out.append(d);
        }
        return out;
      },
      py::arg("provider"), "New maps (id, label, description) of the voices to offer; [] for other providers.");

  m.def(
      "validate_voice_override",
      [](vt::bind::As<"str | None"> provider, vt::bind::As<"str | None"> voice_override) -> py::tuple {
        if (voice_override.is_none()) return py::make_tuple(py::none(), py::none());
        // A wrong type is reported through the message slot, as an unknown voice is, so the host
        // handles both the same way. Both early returns come before the provider is looked at.
        if (!PyUnicode_Check(voice_override.ptr())) return py::make_tuple(py::none(), "voice must be a string.");
        const std::string voice = vt::bind::text_in(voice_override, "voice_override");
        // Runs even when the voice turns out to be blank, so an unsuitable provider object raises
        // here before the voice is judged.
        const bool openai = selects_openai(provider);
        // The provider question is already settled under Python's rules, so only its outcome is
        // passed on: "openai" turns the id check on and "" turns it off.
        auto [ok, err] = vv::validate_voice_text(openai ? "openai" : "", voice);
        // At most one of the two is set: "nova" for OpenAI gives ("nova", None), "bob" gives
        // (None, message), and blank text gives (None, None).
        py::object a = ok ? py::object(vt::bind::text_out(*ok)) : py::object(py::none());
        py::object b = err ? py::object(vt::bind::text_out(*err)) : py::object(py::none());
        return py::make_tuple(a, b);
      },
      py::arg("provider"), py::arg("voice_override"),
      "(voice, None) when acceptable, (None, message) when not, (None, None) for no override.");
}
