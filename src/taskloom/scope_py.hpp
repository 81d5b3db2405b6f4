// The framework's scopes, binding side: a context manager that sets a
// contextvars.ContextVar on entry and restores the previous value on exit,
// so nested scopes unwind in order and asyncio tasks keep their own values.
// Each module binds the class for itself (module_local).
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace vt::taskloom::pyb {

namespace py = pybind11;

class VarScope {
 public:
  VarScope(py::object var, py::object value) : var_(std::move(var)), value_(std::move(value)) {}

  // Sets the variable; returns the value in force inside the scope.
  py::object enter() {
    if (!token_.is_none()) throw py::value_error("scope is already entered");
    py::object token = py::reinterpret_steal<py::object>(PyContextVar_Set(var_.ptr(), value_.ptr()));
    if (!token) throw py::error_already_set();
    token_ = std::move(token);
    return value_;
  }

  // Restores the value from before enter(); errors of the body pass on.
  bool exit(py::handle, py::handle, py::handle) {
    if (token_.is_none()) throw py::value_error("scope was not entered");
    py::object token = std::exchange(token_, py::none());
    if (PyContextVar_Reset(var_.ptr(), token.ptr()) < 0) throw py::error_already_set();
    return false;
  }

 private:
  py::object var_, value_;
  py::object token_ = py::none();
};

inline void bind_var_scope(py::module_& m, const char* name, const char* doc) {
  py::class_<VarScope>(m, name, py::module_local(), doc)
      .def("__enter__", &VarScope::enter)
      .def("__exit__", &VarScope::exit);
}

inline py::object new_context_var(const char* name, py::handle default_value) {
  py::object var = py::reinterpret_steal<py::object>(PyContextVar_New(name, default_value.ptr()));
  if (!var) throw py::error_already_set();
  return var;
}

inline py::object context_var_get(py::handle var) {
  PyObject* value = nullptr;
  if (PyContextVar_Get(var.ptr(), nullptr, &value) < 0) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);  // the variable has a default
}

}  // namespace vt::taskloom::pyb
