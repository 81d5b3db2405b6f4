// Arguments read by hand, for functions that take secret material (keys,
// tokens, passwords, plaintexts).
//
// pybind11's "incompatible function arguments" error lists the repr of every
// argument, so a wrong call would print a key. Such functions take
// (*args, **kwargs) and bind them here with Python's own rules and TypeError
// texts, which never show a value:
//
//   vt::bind::Signature sig("PQCProvider.encrypt", {{"data"}, {"public_key"}}, true);
//   vt::bind::def_parsed(cls, "encrypt", sig, [sig](py::handle self, py::args args, py::kwargs kwargs) {
//         auto& p = vt::bind::self_as<Provider>(self, "PQCProvider", "encrypt");
//         auto a = sig.bind(args, kwargs);  ...
//       }, "The ciphertext.");
//
// A method takes `self` as a py::handle (self_as checks it), so not even the
// receiver can make pybind11 report the arguments. The lambda keeps its
// Signature by value: it lives and dies with the function, under the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vt::bind {

struct Param {
  const char* name;
  pybind11::object default_value{};  // null: required
  bool keyword_only = false;
  // The type a stub and help() show ("str", "dict[str, Any] | None"); null: Any.
  const char* type = nullptr;
};

// Binds args/kwargs to params as a Python def would (positional parameters
// listed before keyword-only ones), raising Python's TypeError texts with
// `fname` as the function's name. `self_counted`: a method, whose counts
// include self. Missing optional values come back as their defaults.
// `rest`: the def has **kwargs; names no parameter takes go there, in order
// (without it they are an "unexpected keyword argument").
std::vector<pybind11::object> parse_args(const std::string& fname, const pybind11::args& args,
                                         const pybind11::kwargs& kwargs, const std::vector<Param>& params,
                                         bool self_counted = false, pybind11::dict* rest = nullptr);

// One typed form of a function whose result depends on an argument's value
// (`additional=True` gives a pair): a stub writes one @overload for each.
// `params` retypes the parameters named there; `required` drops the default
// (the form that applies only when the argument is passed).
struct Overload {
  struct Retyped {
    const char* name;
    const char* type;
    bool required = false;
  };
  std::vector<Retyped> params;
  const char* returns;
};

// 'a', 'a' and 'b', 'a', 'b', and 'c': as Python lists missing arguments.
std::string quoted_list(const std::vector<std::string>& names);

// One function's parameters, kept for every call.
class Signature {
 public:
  // `qualname` as Python names the function in its errors ("Class.method").
  // `returns`: the return type a stub and help() show (null: Any).
  // `overloads`: typed forms shown in its place, one line each, in order.
  Signature(std::string qualname, std::vector<Param> params, bool method = false, const char* returns = nullptr,
            std::vector<Overload> overloads = {});

  std::vector<pybind11::object> bind(const pybind11::args& args, const pybind11::kwargs& kwargs) const {
    return parse_args(qualname_, args, kwargs, params_, method_);
  }

  // A docstring whose first line is the text signature ("name(self, a, b=None)\n--\n\n"),
  // so inspect.signature and help() show the real parameters; then, when a
  // parameter or the result has a type, the typed line
  // ("name(self, a: str, b: int | None = None) -> list[str]") that
  // core._signatures gives the stubs, or one such line per overload; then `text`.
  std::string doc(const std::string& text = {}) const;

 private:
  std::string qualname_;
  std::vector<Param> params_;
  bool method_;
  const char* returns_;
  std::vector<Overload> overloads_;
};

namespace detail {
enum class Kind { function, method, static_method };

// A built-in function `name` of module `module` that hands every call to
// `impl` (a pybind11 function), as CPython's own C functions are: help()
// says "built-in function name in module ...", and __name__, __qualname__,
// __module__, __doc__ and __text_signature__ (from `doc`) are its own, not
// those of pybind11's function record. A method's receiver must be given
// (a missing one is Python's TypeError, never pybind11's, which would list
// the keyword arguments).
pybind11::object parsed_builtin(pybind11::object impl, const char* name, const std::string& module,
                                const std::string& qualname, const std::string& doc, Kind kind);

// Puts `fn` on the scope: as it is on a module; on a class bound as a
// method (instancemethod) or as a static method.
void attach(pybind11::module_& scope, const char* name, pybind11::object fn, Kind kind);
void attach(pybind11::handle cls, const char* name, pybind11::object fn, Kind kind);

template <class Scope, class F>
void def(Scope& scope, const char* name, const Signature& sig, F&& f, const std::string& text, Kind kind) {
  constexpr bool on_class = std::is_base_of_v<pybind11::detail::generic_type, Scope>;
  const std::string doc = sig.doc(text);
  pybind11::object impl;
  {
    pybind11::options options;
    options.disable_function_signatures();
    impl = pybind11::cpp_function(std::forward<F>(f), pybind11::name(name), pybind11::doc(doc.c_str()));
  }
  std::string module, qualname = name;
  if constexpr (on_class) {
    module = pybind11::str(scope.attr("__module__")).template cast<std::string>();
    qualname = pybind11::str(scope.attr("__qualname__")).template cast<std::string>() + "." + name;
  } else {
    module = pybind11::str(scope.attr("__name__")).template cast<std::string>();
  }
  attach(scope, name, parsed_builtin(std::move(impl), name, module, qualname, doc, kind), kind);
}
}  // namespace detail

// Defines `name` on a module or class as `f`, a function of (py::args,
// py::kwargs) or a method of (py::handle self, py::args, py::kwargs), whose
// docstring is sig's text signature and `text` (pybind11's own signature,
// which would show *args and **kwargs, left out).
template <class Scope, class F>
void def_parsed(Scope& scope, const char* name, const Signature& sig, F&& f, const std::string& text = {}) {
  constexpr bool on_class = std::is_base_of_v<pybind11::detail::generic_type, Scope>;
  detail::def(scope, name, sig, std::forward<F>(f), text, on_class ? detail::Kind::method : detail::Kind::function);
}

template <class Scope, class F>
void def_parsed_static(Scope& scope, const char* name, const Signature& sig, F&& f, const std::string& text = {}) {
  detail::def(scope, name, sig, std::forward<F>(f), text, detail::Kind::static_method);
}

// The C++ object of `self`, or Python's TypeError for a method called on
// another type ("descriptor 'm' for 'C' objects doesn't apply to a 'int' object").
template <class T>
T& self_as(pybind11::handle self, const char* class_name, const char* method) {
  if (!pybind11::isinstance<T>(self))
    throw pybind11::type_error(std::string("descriptor '") + method + "' for '" + class_name +
                               "' objects doesn't apply to a '" + Py_TYPE(self.ptr())->tp_name + "' object");
  return self.cast<T&>();
}

}  // namespace vt::bind
