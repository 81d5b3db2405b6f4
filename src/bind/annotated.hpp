// A py::object parameter that names the kind it accepts.
//
// Many bindings take py::object and check or convert the value themselves, so
// their error texts stay Python's own. pybind11 names such a parameter
// "object", and help() and the stubs then say Any. vt::bind::As<"str"> takes
// any object exactly as py::object does (the binding still checks it), but
// its signature says "str":
//
//   m.def("sanitize", [](vt::bind::As<"str"> text) { ... }, py::arg("text"));
//
// The name is a type as Python writes it: "str", "dict[str, Any]",
// "Optional[int]", "list[str]", or a class by its module path
// ("core.memory.bitemporal.FactVersion").
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>

// A namespace of its own, so that argument-dependent lookup on an As value
// does not add vt::bind's helpers to a binding's own overloads.
namespace vt::bind::annotated {

template <std::size_t N>
struct TypeText {
  constexpr TypeText(const char (&text)[N]) { std::copy_n(text, N, value); }  // NOLINT: implicit by design
  char value[N];
};

template <TypeText Name>
class As : public pybind11::object {
 public:
  using pybind11::object::object;
  As() = default;
  As(const pybind11::object& o) : pybind11::object(o) {}  // NOLINT: implicit by design
  As(pybind11::object&& o) : pybind11::object(std::move(o)) {}  // NOLINT: implicit by design
  template <class Policy>
  As(const pybind11::detail::accessor<Policy>& a) : pybind11::object(a) {}  // NOLINT: implicit by design
  As(const As&) = default;
  As(As&&) = default;
  As& operator=(const As&) = default;
  As& operator=(As&&) = default;
  As& operator=(const pybind11::object& o) {
    pybind11::object::operator=(o);
    return *this;
  }
  template <class Policy>
  As& operator=(const pybind11::detail::accessor<Policy>& a) {
    pybind11::object::operator=(pybind11::object(a));
    return *this;
  }
  // Any object loads; the binding checks the kind itself.
  static bool check_(pybind11::handle h) { return h.ptr() != nullptr; }
};

}  // namespace vt::bind::annotated

namespace vt::bind {
using annotated::As;
using annotated::TypeText;
}  // namespace vt::bind

namespace pybind11::detail {

template <vt::bind::annotated::TypeText Name>
struct handle_type_name<vt::bind::annotated::As<Name>> {
  static constexpr auto name = const_name(Name.value);
};

}  // namespace pybind11::detail
