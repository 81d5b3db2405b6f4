// core.ai.ask_kind_registry: request types. The registry and classifier are
// vt::ai's; this module gives them their Python shapes: ZellRequestType, a
// str subclass whose metaclass resolves class attributes (PLANNING) against
// the registry, the frozen RequestTypeSpec, and RequestTypeRegistry.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "bind/module.hpp"
#include "core/ai/ask_kind_registry.hpp"
#include "vt/pytext.hpp"

namespace py = pybind11;

namespace {

// A str's UTF-8; lone surrogates kept in their three-byte form.
std::string utf8(py::handle s) {
  auto bytes = py::reinterpret_steal<py::bytes>(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
  if (!bytes) throw py::error_already_set();
  return bytes.cast<std::string>();
}

py::str to_str(const std::string& t) {
  PyObject* s = PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "surrogatepass");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// The text form of any value: a str as it is, anything else through str().
std::string text_form(py::handle value) {
  if (PyUnicode_Check(value.ptr())) return utf8(value);
  return utf8(py::str(value));
}

constexpr const char* kShapes = R"py(
from dataclasses import dataclass as _dataclass


class _ZellRequestTypeMeta(type):
    """Resolves class attributes against the registered request types."""

    def __getattr__(cls, name):
        if name.startswith("_"):
            raise AttributeError(name)
        value = _lookup_attribute(name)
        if value is None:
            raise AttributeError("ZellRequestType has no registered member " + repr(name))
        return cls(value)


class ZellRequestType(str, metaclass=_ZellRequestTypeMeta):
    """A request type's name: any value, trimmed and lower-cased. Registered
    names are also class attributes, in any case (ZellRequestType.PLANNING)."""

    __slots__ = ()

    def __new__(cls, value):
        return super().__new__(cls, _normalize(value))

    @property
    def value(self):
        """The name as a plain str."""
        return str.__str__(self)


@_dataclass(frozen=True)
class RequestTypeSpec:
    """A registered request type: its name, routing keywords, backend and default role."""

    value: str
    keywords: tuple = ()
    backend: str = "flat"
    default_role: object = None


class RequestTypeRegistry:
    """The process-wide request types, in priority order."""

    @staticmethod
    def register(value, *, keywords=(), backend="flat", default_role=None):
        """Adds the type, or replaces the one of the same name in place; returns its ZellRequestType."""
        return ZellRequestType(_register(value, keywords, backend, default_role))

    @staticmethod
    def get(value):
        """The RequestTypeSpec registered under the value's normalised text, or None."""
        found = _find(value)
        return None if found is None else RequestTypeSpec(*found)

    @staticmethod
    def all():
        """A new list of every registered RequestTypeSpec, in priority order."""
        return [RequestTypeSpec(*spec) for spec in _all()]


def classify_request_type(task):
    """The first registered request type (in priority order) one of whose
    keywords occurs in the lower-cased task text; "assistant" when none does."""
    return ZellRequestType(_classify(task))


__all__ = ["ZellRequestType", "RequestTypeSpec", "RequestTypeRegistry", "classify_request_type"]
)py";

py::tuple spec_tuple(const vt::ai::RequestTypeSpec& s) {
  py::tuple keywords(s.keywords.size());
  for (size_t i = 0; i < s.keywords.size(); ++i) keywords[i] = to_str(s.keywords[i]);
  py::object role = s.default_role ? py::object(to_str(*s.default_role)) : py::object(py::none());
  return py::make_tuple(to_str(s.value), keywords, to_str(s.backend), role);
}

}  // namespace

PYBIND11_MODULE(ask_kind_registry, m) {
  vt::bind::install_common(m);
  m.doc() = "Request types: registry, keyword classifier and the ZellRequestType name type.";

  py::dict ns = m.attr("__dict__");
  ns["_normalize"] = py::cpp_function(
      [](py::handle value) { return to_str(vt::ai::normalize_request_type(text_form(value))); });
  ns["_lookup_attribute"] = py::cpp_function([](py::str name) -> py::object {
    auto spec = vt::ai::find_request_type(vt::text::lower_lenient(utf8(name)));
    return spec ? py::object(to_str(spec->value)) : py::object(py::none());
  });
  ns["_register"] = py::cpp_function([](py::handle value, py::handle keywords, py::handle backend,
                                        py::handle default_role) {
    std::vector<std::string> words;
    for (py::handle k : keywords) {
      if (!PyUnicode_Check(k.ptr()))
        throw py::attribute_error("'" + py::str(py::type::handle_of(k).attr("__name__")).cast<std::string>() +
                                  "' object has no attribute 'lower'");
      words.push_back(utf8(k));
    }
    std::optional<std::string> role;
    if (!default_role.is_none()) role = text_form(default_role);
    return to_str(vt::ai::register_request_type(text_form(value), words, text_form(backend), role));
  });
  ns["_find"] = py::cpp_function([](py::handle value) -> py::object {
    auto spec = vt::ai::find_request_type(vt::ai::normalize_request_type(text_form(value)));
    return spec ? py::object(spec_tuple(*spec)) : py::object(py::none());
  });
  ns["_all"] = py::cpp_function([]() {
    py::list out;
    for (const auto& s : vt::ai::all_request_types()) out.append(spec_tuple(s));
    return out;
  });
  ns["_classify"] = py::cpp_function([](py::handle task) {
    std::string text;
    if (PyObject_IsTrue(task.ptr()) == 1) text = text_form(task);
    if (PyErr_Occurred()) throw py::error_already_set();
    return to_str(vt::ai::classify_request_type(text));
  });
  py::exec(kShapes, ns);
}
