// taskloom.utils.execution: cooperative cancellation and carrying the
// caller's execution context (its context variables: agent role, host
// frame, client context, active trace) into worker threads.
#include <pybind11/pybind11.h>

#include <memory>

#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "taskloom/utils/cancellation.hpp"

namespace py = pybind11;
namespace tl = vt::taskloom;

PYBIND11_MODULE(execution, m) {
  vt::bind::install_common(m);
  // OperationCancelled's translator, and the class under this module's name too.
  m.attr("OperationCancelled") = py::module_::import("taskloom.utils.exceptions").attr("OperationCancelled");
  m.doc() = "Cancellation tokens and execution-context propagation for worker threads.";

  py::class_<tl::CancellationToken, std::shared_ptr<tl::CancellationToken>>(
      m, "CancellationToken",
      "Shared by a run's caller and its workers: cancel() from any thread, check() at safe points.")
      .def(py::init<>())
      .def(
          "cancel", [](tl::CancellationToken& t, py::object reason) {
            t.cancel(reason.is_none() ? std::string() : py::str(reason).cast<std::string>());
          },
          py::arg("reason") = py::none(), "Cancel the token; later calls keep the first reason.")
      .def_property_readonly("is_cancelled", &tl::CancellationToken::is_cancelled)
      .def_property_readonly("reason", [](const tl::CancellationToken& t) -> py::object {
        std::string r = t.reason();
        return t.is_cancelled() && !r.empty() ? py::object(py::str(r)) : py::object(py::none());
      })
      .def("check", &tl::CancellationToken::check,
           "Return while live; raise OperationCancelled once cancelled.")
      .def("__repr__", [](const tl::CancellationToken& t) {
        return std::string("<CancellationToken ") + (t.is_cancelled() ? "cancelled" : "live") + ">";
      });

  m.def(
      "propagate_execution_context",
      [](py::object fn) {
        if (!PyCallable_Check(fn.ptr())) throw py::type_error("propagate_execution_context needs a callable");
        // The context is copied now, in the submitting thread; each wrapper
        // has its own copy, so workers may run wrappers concurrently.
        py::object ctx = py::reinterpret_steal<py::object>(PyContext_CopyCurrent());
        if (!ctx) throw py::error_already_set();
        return py::cpp_function([ctx, fn](py::args args, py::kwargs kwargs) {
          return ctx.attr("run")(fn, *args, **kwargs);
        });
      },
      py::arg("fn"),
      "Wrap fn so that it runs in a copy of the calling thread's context variables, whatever thread calls it.");
}
