// core.errors: the one base of every error the modules define, and the AWS
// client error that more than one module raises.
#include <pybind11/pybind11.h>

#include "bind/module.hpp"

namespace py = pybind11;

PYBIND11_MODULE(errors, m) {
  m.doc() = "The common base of the errors every Veltrane module defines.";
  py::object common = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
      "core.errors.VeltraneError",
      "Base of every error a Veltrane module defines; each also keeps the built-in base its module gives it.",
      PyExc_Exception, nullptr));
  if (!common) throw py::error_already_set();
  m.attr("VeltraneError") = common;
  py::object client = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
      "core.errors.ClientError",
      "An error answered by an AWS service, shaped as the SDK's: .response['Error'] holds Code and Message.",
      common.ptr(), nullptr));
  if (!client) throw py::error_already_set();
  m.attr("ClientError") = client;
  vt::bind::install_common(m);
}
