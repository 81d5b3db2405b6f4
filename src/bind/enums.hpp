// Str enums: a real enum.StrEnum subclass made from a C++ enum's table, and
// the conversions between its members (or their text) and the C++ value.
//
// Owner module:   auto status = vt::bind::StrEnum<CheckStatus>::create(m, {.doc = "..."});
// Other modules:  auto status = vt::bind::StrEnum<CheckStatus>::fetch("core.x");
// Bound functions may take/return the enum directly once the owner's binding
// header declares VT_STR_ENUM_CASTER(CheckStatus, "core.x") at global scope.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vt/enum_table.hpp"

namespace vt::bind {

struct StrEnumOptions {
  const char* doc = nullptr;       // class docstring
  const char* qualname = nullptr;  // defaults to the table's type name
};

// Holds the Python class and its members in table order. Copyable; the
// class itself lives in its owner module, once per process. Keep handles in
// lambda captures or leaked storage, not in C++ statics: a static would drop
// its references after the interpreter is gone.
template <TabledEnum E>
class StrEnum {
 public:
  // Wraps a class made by create() (fetched from its owner). Checks that the
  // class has the table's members, so a stale class fails loudly.
  explicit StrEnum(pybind11::object cls) : cls_(std::move(cls)) {
    namespace py = pybind11;
    type_name_ = py::str(cls_.attr("__qualname__")).cast<std::string>();
    for (const auto& entry : table_of<E>().entries) {
      py::object member = cls_.attr(py::str(entry.name.data(), entry.name.size()));
      py::object value = member.attr("_value_");
      if (!value.equal(py::str(entry.text.data(), entry.text.size())))
        throw py::type_error(type_name_ + "." + std::string(entry.name) +
                             " does not match the C++ table");
      members_.push_back(std::move(member));
    }
    if (!slot()) slot() = new StrEnum(*this);  // what the caster uses
  }

  // Makes the class, adds it to m and returns its handle.
  static StrEnum create(pybind11::module_& m, const StrEnumOptions& opts = {}) {
    namespace py = pybind11;
    const auto& table = table_of<E>();
    py::str name(table.type_name.data(), table.type_name.size());
    py::list pairs;
    for (const auto& entry : table.entries)
      pairs.append(py::make_tuple(py::str(entry.name.data(), entry.name.size()),
                                  py::str(entry.text.data(), entry.text.size())));
    py::object str_enum = py::module_::import("enum").attr("StrEnum");
    py::object cls = str_enum(name, pairs, py::arg("module") = m.attr("__name__"),
                              py::arg("qualname") = opts.qualname ? py::str(opts.qualname) : name);
    if (opts.doc) cls.attr("__doc__") = py::str(opts.doc);
    m.add_object(std::string(table.type_name).c_str(), cls);
    return StrEnum(std::move(cls));
  }

  // The class from its owner module, imported on demand.
  static StrEnum fetch(const char* owner_module) {
    namespace py = pybind11;
    const auto& name = table_of<E>().type_name;
    return StrEnum(py::module_::import(owner_module).attr(py::str(name.data(), name.size())));
  }

  const pybind11::object& cls() const { return cls_; }

  pybind11::object to_py(E value) const {
    const auto& entries = table_of<E>().entries;
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].value == value) return members_[i];
    throw pybind11::value_error(
        std::to_string(static_cast<long long>(static_cast<std::underlying_type_t<E>>(value))) +
        " is not a valid " + type_name_);
  }

  // A member of the class or any str equal to a member's value; nullopt else.
  std::optional<E> try_from_py(pybind11::handle obj) const {
    const auto& entries = table_of<E>().entries;
    for (size_t i = 0; i < members_.size(); ++i)
      if (obj.is(members_[i])) return entries[i].value;
    if (!obj || !PyUnicode_Check(obj.ptr())) return std::nullopt;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (!data) {  // lone surrogates: not any member's text
      PyErr_Clear();
      return std::nullopt;
    }
    return try_from_text<E>(std::string_view(data, static_cast<size_t>(size)));
  }

  // As try_from_py; raises ValueError("'x' is not a valid CheckStatus").
  E from_py(pybind11::handle obj) const {
    if (auto value = try_from_py(obj)) return *value;
    throw pybind11::value_error(pybind11::repr(obj).cast<std::string>() + " is not a valid " +
                                type_name_);
  }

  // This module's handle: the first one made or fetched, else fetched from
  // owner_module now.
  static const StrEnum& cached(const char* owner_module) {
    if (!slot()) fetch(owner_module);
    return *slot();
  }

 private:
  // One per extension module (hidden visibility); never freed, so no Python
  // object is released after the interpreter is gone.
  static StrEnum*& slot() {
    static StrEnum* handle = nullptr;
    return handle;
  }

  pybind11::object cls_;
  std::string type_name_;
  std::vector<pybind11::object> members_;
};

namespace detail {

// Self is the type_caster<E> specialisation; it names the owner module.
template <class E, class Self>
struct StrEnumCaster {
  PYBIND11_TYPE_CASTER(E, pybind11::detail::const_name("str"));

  // Not a str: let overload resolution go on. An unknown str: ValueError.
  bool load(pybind11::handle src, bool) {
    if (!src || !PyUnicode_Check(src.ptr())) return false;
    value = StrEnum<E>::cached(Self::owner_module).from_py(src);
    return true;
  }

  static pybind11::handle cast(const E& src, pybind11::return_value_policy, pybind11::handle) {
    return StrEnum<E>::cached(Self::owner_module).to_py(src).release();
  }
};

}  // namespace detail
}  // namespace vt::bind

// Lets bound functions take and return E directly. Put it in a header that
// every binding file using E includes, at global scope.
#define VT_STR_ENUM_CASTER(E, owner)                                                  \
  namespace pybind11::detail {                                                        \
  template <>                                                                         \
  struct type_caster<E> : ::vt::bind::detail::StrEnumCaster<E, type_caster<E>> {       \
    static constexpr const char* owner_module = owner;                                \
  };                                                                                  \
  }
