// What the host-frame and lifecycle bindings share: the generator protocol's
// throw(typ, val, tb), which both streams forward to the call they wrap.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vt::ai::host_py {

namespace py = pybind11;

// The exception object that gen.throw(typ, val, tb) raises.
inline py::object exception_of(py::handle typ, py::handle val) {
  if (PyExceptionInstance_Check(typ.ptr())) {
    if (!val.is_none()) throw py::type_error("instance exception may not have a separate value");
    return py::reinterpret_borrow<py::object>(typ);
  }
  if (!PyExceptionClass_Check(typ.ptr()))
    throw py::type_error("exceptions must be classes or instances deriving from BaseException, not " +
                         py::str(py::type::handle_of(typ).attr("__name__")).cast<std::string>());
  py::object cls = py::reinterpret_borrow<py::object>(typ);
  if (val.is_none()) return cls();
  if (py::isinstance(val, cls)) return py::reinterpret_borrow<py::object>(val);
  if (PyTuple_Check(val.ptr())) return cls(*py::reinterpret_borrow<py::tuple>(val));
  return cls(val);
}

[[noreturn]] inline void raise(py::handle exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

}  // namespace vt::ai::host_py
