// An argument taken as any object but shown with the type it must have.
//
// Many bindings take py::object and check the kind themselves, so that a
// wrong argument gets the module's own error text (or a value a Python
// caller may rely on being accepted). pybind11 would show such a parameter
// as `object`; Typed keeps the conversion (any object, never converted) and
// gives the signature, help() and the stubs the real type:
//
//   m.def("seal", [](vt::bind::Typed<"str"> text, vt::bind::Typed<"bytes | None"> key) {...},
//         py::arg("text"), py::arg("key") = py::none());
//
// The text is written as a stub spells the type: builtins, `X | None`,
// `dict[str, Any]`, or a class by its full dotted name.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>

namespace vt::bind {

template <std::size_t N>
struct TypeText {
  char chars[N];
  constexpr TypeText(const char (&s)[N]) {  // NOLINT(google-explicit-constructor)
    for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
};

template <TypeText T>
class Typed : public pybind11::object {
 public:
  Typed() = default;
  Typed(pybind11::handle h, borrowed_t) : object(h, borrowed_t{}) {}
  Typed(pybind11::handle h, stolen_t) : object(h, stolen_t{}) {}
  Typed(const object& o) : object(o) {}        // NOLINT(google-explicit-constructor)
  Typed(object&& o) : object(std::move(o)) {}  // NOLINT(google-explicit-constructor)
  // So a bound lambda can still be called from C++ with a borrowed handle.
  Typed(pybind11::handle h) : object(h, borrowed_t{}) {}  // NOLINT(google-explicit-constructor)
  // Every object loads: the binding checks the kind itself.
  static bool check_(pybind11::handle h) { return h.ptr() != nullptr; }
};

}  // namespace vt::bind

namespace pybind11::detail {

template <vt::bind::TypeText T>
struct handle_type_name<vt::bind::Typed<T>> {
  static constexpr auto name = const_name(T.chars);
};

}  // namespace pybind11::detail
