// Exceptions: the vt:: built-ins map to Python's built-ins; a deliverable's
// named exceptions are Python classes made here, each fed by one C++ type.
//
//   static const auto& violation = *new vt::bind::NamedException(
//       m, "TenantScopeViolation", PyExc_PermissionError, "doc");
//   violation.translate<vt::TenantScopeError>();
//
// Translators are process-wide and tried newest first, ahead of the built-in
// mapping, so a named type wins over the built-in it derives from. Register a
// parent's translator before its children's (a module imports its parents'
// owners first, so this is the natural order).
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <functional>
#include <string>
#include <utility>

namespace vt::bind {

// Maps vt::Error and its built-in subclasses (ValueError, KeyError, ...) to
// Python's built-ins, vt::Error itself to RuntimeError. Once per process;
// further calls do nothing. install_common() calls it.
void install_builtin_translators();

// The bases a class of ours takes: the given one (a type or a tuple) with
// core.errors.VeltraneError added, so a host catches every error of the
// modules through one class. Exception itself becomes VeltraneError.
pybind11::tuple error_bases(pybind11::handle base);

// PyErr_NewExceptionWithDoc over error_bases(base); a new reference.
PyObject* new_error(const std::string& qualified_name, const char* doc, pybind11::handle base);

// Raises core.errors.ClientError for a refusal by an AWS service, shaped as
// the SDK's: .response["Error"] (Code, Message), ResponseMetadata and
// .operation_name. Needs the GIL.
[[noreturn]] void raise_client_error(const std::string& text, const std::string& code, const std::string& message,
                                     const std::string& operation, long status);

class NamedException {
 public:
  // Makes class `name` in m, deriving from base: a built-in (PyExc_ValueError)
  // or another named exception's type(). Its __module__ is m's name.
  NamedException(pybind11::module_& m, const char* name, pybind11::handle base,
                 const char* doc = nullptr);

  pybind11::handle type() const { return type_; }

  // Gives the class an __init__ written in C++: f(py::handle self, args...).
  // Use py::kw_only() and py::arg for keyword-only arguments; the function
  // stores its attributes on self and calls init_base with the message.
  template <class F, class... Extra>
  NamedException& def_init(F&& f, const Extra&... extra) {
    pybind11::cpp_function init(std::forward<F>(f), pybind11::name(name_.c_str()),
                                pybind11::arg("self"), extra...);
    set_init(init);
    return *this;
  }

  // Runs the base class's __init__ with the message as its one argument.
  void init_base(pybind11::handle self, const std::string& message) const;

  // CppExc (and subclasses without a translator of their own) raise this
  // class with e.what() as the message. One class per C++ type.
  template <class CppExc>
  const NamedException& translate() const {
    Slot<CppExc>::type = type_;
    pybind11::register_exception_translator(&translate_plain<CppExc>);
    return *this;
  }

  // As translate(), the instance built by make(const CppExc&) -> py::object,
  // for classes whose __init__ takes keyword attributes.
  template <class CppExc, class Make>
  const NamedException& translate(Make make) const {
    Slot<CppExc>::type = type_;
    Slot<CppExc>::make = new std::function<pybind11::object(const CppExc&)>(std::move(make));
    pybind11::register_exception_translator(&translate_made<CppExc>);
    return *this;
  }

 private:
  // pybind11 translators are plain function pointers: what they need lives
  // in a slot per C++ type, filled once by the module that owns the class.
  template <class CppExc>
  struct Slot {
    static inline PyObject* type = nullptr;
    static inline std::function<pybind11::object(const CppExc&)>* make = nullptr;  // never freed
  };

  template <class CppExc>
  static void translate_plain(std::exception_ptr p) {
    try {
      std::rethrow_exception(p);
    } catch (const CppExc& e) {
      PyErr_SetString(Slot<CppExc>::type, e.what());
    }
  }

  template <class CppExc>
  static void translate_made(std::exception_ptr p) {
    try {
      std::rethrow_exception(p);
    } catch (const CppExc& e) {
      pybind11::object instance = (*Slot<CppExc>::make)(e);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
    }
  }

  void set_init(const pybind11::cpp_function& init);

  PyObject* type_;  // a strong reference kept for the process: translators use it
  std::string name_;
};

}  // namespace vt::bind
