/*
 * Wraps CPython's context variable calls, turning their error returns into C++ exceptions and
 * their new references into owned objects. ContextVarScope sets a value on construction and uses
 * the token to restore the earlier state on destruction.
 */
#include "bind/contextvar.hpp"

#include <utility>

namespace py = pybind11;

namespace vt::bind {
namespace {

py::object checked(PyObject* p) {
  if (!p) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

}  // namespace

ContextVar::ContextVar(const char* name) : var_(checked(PyContextVar_New(name, nullptr))) {}

ContextVar::ContextVar(const char* name, py::handle default_value)
    : var_(checked(PyContextVar_New(name, default_value.ptr()))) {}

ContextVar ContextVar::wrap(py::object var) {
  if (!PyContextVar_CheckExact(var.ptr())) throw py::type_error("expected a contextvars.ContextVar");
  return ContextVar(std::move(var));
}

py::object ContextVar::get() const {
  PyObject* value = nullptr;
  if (PyContextVar_Get(var_.ptr(), nullptr, &value) < 0) throw py::error_already_set();
  // An unset variable without a default is a successful call with a null value, so LookupError is
  // raised here, carrying the variable as Python does.
  if (!value) {
    PyErr_SetObject(PyExc_LookupError, var_.ptr());
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(value);
}

py::object ContextVar::get(py::handle fallback) const {
  PyObject* value = nullptr;
  // A non-null fallback takes precedence over the variable's own default.
  if (PyContextVar_Get(var_.ptr(), fallback.ptr(), &value) < 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

py::object ContextVar::set(py::handle value) const {
  return checked(PyContextVar_Set(var_.ptr(), value.ptr()));
}

void ContextVar::reset(py::handle token) const {
  if (PyContextVar_Reset(var_.ptr(), token.ptr()) < 0) throw py::error_already_set();
}

// Only a reference to var is kept, so it must outlive the scope.
ContextVarScope::ContextVarScope(const ContextVar& var, py::handle value)
    : var_(var), token_(var.set(value)) {}

// Calls the C function directly because ContextVar::reset would throw.
ContextVarScope::~ContextVarScope() {
  if (PyContextVar_Reset(var_.object().ptr(), token_.ptr()) < 0)
    PyErr_WriteUnraisable(var_.object().ptr());  // a destructor cannot raise
}

}  // namespace vt::bind
