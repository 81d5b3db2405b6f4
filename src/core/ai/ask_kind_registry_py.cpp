// core.ai.ask_kind_registry: request types. The registry and classifier are
// vt::ai's; this module gives them their Python shapes: ZellRequestType, a
// str subclass whose metaclass resolves class attributes (PLANNING) against
// the registry, the frozen RequestTypeSpec, and RequestTypeRegistry.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "bind/convert.hpp"
#include "bind/module.hpp"
#include "bind/pyclass.hpp"
#include "core/ai/ask_kind_registry.hpp"
#include "vt/pytext.hpp"

namespace py = pybind11;
using vt::bind::py_text;

namespace {

// A str's UTF-8; lone surrogates kept in their three-byte form.
std::string utf8(py::handle s) {
  auto bytes = py::reinterpret_steal<py::bytes>(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
  if (!bytes) throw py::error_already_set();
  return bytes.cast<std::string>();
}


// The text form of any value: a str as it is, anything else through str().
std::string text_form(py::handle value) {
  // The check accepts str subclasses too, so their characters are used directly and an overridden
  // __str__ is not called. Other values take the str() path: 5 gives "5" and None gives "None".
  if (PyUnicode_Check(value.ptr())) return utf8(value);
  return utf8(py::str(value));
}

// The elements stand in the field order of the RequestTypeSpec dataclass, since make_spec unpacks
// this tuple into positional arguments.
py::tuple spec_tuple(const vt::ai::RequestTypeSpec& s) {
  py::tuple keywords(s.keywords.size());
  for (size_t i = 0; i < s.keywords.size(); ++i) keywords[i] = py_text(s.keywords[i]);
  py::object role = s.default_role ? py::object(py_text(*s.default_role)) : py::object(py::none());
  return py::make_tuple(py_text(s.value), keywords, py_text(s.backend), role);
}

}  // namespace

PYBIND11_MODULE(ask_kind_registry, m) {
  vt::bind::install_common(m);
  m.doc() = "Request types: registry, keyword classifier and the ZellRequestType name type.";

  // ZellRequestType: a str subclass whose text is normalised on construction;
  // its metaclass resolves unknown class attributes against the registry.
  py::object type_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  // The metaclass has to exist before ZellRequestType, which is created with it, and it derives
  // from type so that it can serve as a class's class.
  py::object meta =
      vt::bind::new_class(m, "_ZellRequestTypeMeta", "Resolves class attributes against the registered request types.",
                          py::make_tuple(type_type));
  // Python calls this only after normal lookup on the class fails, so real attributes such as
  // value come first. PLANNING is lower-cased to "planning", found in the registry and passed to
  // cls. Nothing is cached: a type registered later resolves at once, and two reads give equal but
  // separate objects.
  vt::bind::add_method(meta, "__getattr__", [](py::handle cls, py::str name) -> py::object {
    const std::string text = utf8(name);
    // Underscore names are refused before the registry is asked, so Python's own probes for
    // special attributes get the usual AttributeError. A type registered with a leading underscore
    // is therefore reachable through get() but not as a class attribute.
    if (!text.empty() && text[0] == '_') throw py::attribute_error(text);
    auto spec = vt::ai::find_request_type(vt::text::lower(text));
    if (!spec) throw py::attribute_error("ZellRequestType has no registered member " + utf8(py::repr(name)));
    return cls(py_text(spec->value));
  });
  py::dict ns;
  // Empty slots keep instances free of a __dict__, so no stray attributes can be set on a name.
  ns["__slots__"] = py::tuple();
  py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  // A str cannot change once made, so the text must be normalised in __new__, before the object
  // exists. Passing cls on lets subclasses produce their own type. Blank input is accepted and
  // gives an empty name; only registration refuses that.
  py::cpp_function new_fn(
      [str_type](py::handle cls, py::handle value) {
        return str_type.attr("__new__")(cls, py_text(vt::ai::normalize_request_type(text_form(value))));
      },
      py::name("__new__"), py::arg("cls"), py::arg("value"));
  // Python makes __new__ static by itself only for functions written in Python, so this native one
  // is wrapped by hand; cls then arrives once, as the explicit first argument.
  ns["__new__"] = py::reinterpret_steal<py::object>(PyStaticMethod_New(new_fn.ptr()));
  // There is no setter, so the attribute is read-only. For a str subclass that keeps str's own
  // __str__, PyObject_Str returns an exact str.
  ns["value"] = py::module_::import("builtins")
                    .attr("property")(
                        py::cpp_function(
                            [](py::handle self) { return py::reinterpret_steal<py::object>(PyObject_Str(self.ptr())); },
                            py::name("value")),
                        py::none(), py::none(), "The name as a plain str.");
  py::object request_type = vt::bind::new_class(
      m, "ZellRequestType",
      "A request type's name: any value, trimmed and lower-cased. Registered names are also class attributes, in "
      "any case (ZellRequestType.PLANNING).",
      py::make_tuple(str_type), meta, ns);
  m.attr("_ZellRequestTypeMeta") = meta;
  m.attr("ZellRequestType") = request_type;

  py::object spec_cls = vt::bind::frozen_dataclass(
      m, "RequestTypeSpec", "A registered request type: its name, routing keywords, backend and default role.",
      {{"value"}, {"keywords", py::tuple()}, {"backend", py::str("flat")}, {"default_role", py::none()}});
  auto make_spec = [spec_cls](const vt::ai::RequestTypeSpec& s) { return spec_cls(*spec_tuple(s)); };

  py::object registry =
      vt::bind::new_class(m, "RequestTypeRegistry", "The process-wide request types, in priority order.");
  vt::bind::add_static(
      registry, "register",
      [request_type](py::handle value, py::handle keywords, py::handle backend, py::handle default_role) {
        std::vector<std::string> words;
        // Keywords may be any iterable of str. A bare string is one as well, so "lint" would
        // register four one-letter keywords. All of them are converted before the registry is
        // touched, so a bad element leaves it unchanged.
        for (py::handle k : keywords) {
          // Gives the same error that calling lower() on the element would: 5 reports that an
          // 'int' object has no attribute 'lower'.
          if (!PyUnicode_Check(k.ptr()))
            throw py::attribute_error("'" + py::str(py::type::handle_of(k).attr("__name__")).cast<std::string>() +
                                      "' object has no attribute 'lower'");
          words.push_back(utf8(k));
        }
        std::optional<std::string> role;
        if (!default_role.is_none()) role = text_form(default_role);
        // The arguments are turned into C++ strings before the call, so no str() hook runs while
        // the registry's lock is held. The name returned is the normalised one, not the caller's
        // spelling.
        return request_type(py_text(vt::ai::register_request_type(text_form(value), words, text_form(backend), role)));
      },
      py::arg("value"), py::kw_only(), py::arg("keywords") = py::tuple(), py::arg("backend") = "flat",
      py::arg("default_role") = py::none(),
      "Adds the type, or replaces the one of the same name in place; returns its ZellRequestType.");
  vt::bind::add_static(
      registry, "get",
      [make_spec](py::handle value) -> py::object {
        // The registry compares keys exactly, so " Planning " has to become "planning" first. The
        // result is built from a copy, and a later registration does not alter it.
        auto spec = vt::ai::find_request_type(vt::ai::normalize_request_type(text_form(value)));
        return spec ? make_spec(*spec) : py::object(py::none());
      },
      py::arg("value"), "The RequestTypeSpec registered under the value's normalised text, or None.");
  vt::bind::add_static(
      registry, "all",
      [make_spec]() {
        py::list out;
        // The specs are copied under the lock and the Python objects made after its release, so
        // the list shows one consistent state.
        for (const auto& s : vt::ai::all_request_types()) out.append(make_spec(s));
        return out;
      },
      "A new list of every registered RequestTypeSpec, in priority order.");
  m.attr("RequestTypeRegistry") = registry;

  m.def(
      "classify_request_type",
      [request_type](py::handle task) {
        std::string text;
        // Falsy values such as None or 0 are classified as empty text rather than as "None" or
        // "0"; with only the seeded types that gives "assistant". A negative result means that the
        // truth test itself raised.
        const int truth = PyObject_IsTrue(task.ptr());
        if (truth < 0) throw py::error_already_set();
        if (truth) text = text_form(task);
        // Registry order decides, not position in the text: with the seeded types "build is
        // failing" gives "debugging", because that type comes before "implementation", which lists
        // "build".
        return request_type(py_text(vt::ai::classify_request_type(text)));
      },
      py::arg("task"),
      "The first registered request type (in priority order) one of whose keywords occurs in the lower-cased task "
      "text; \"assistant\" when none does.");
  m.attr("__all__") =
      py::list(py::make_tuple("ZellRequestType", "RequestTypeSpec", "RequestTypeRegistry", "classify_request_type"));
}
