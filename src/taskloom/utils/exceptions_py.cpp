// taskloom.utils.exceptions: the framework's error kinds, and the
// translators that turn the C++ ones into them. Modules that throw these
// import this module first.
#include <pybind11/pybind11.h>

#include "bind/exceptions.hpp"
#include "bind/module.hpp"
#include "taskloom/utils/exceptions.hpp"

namespace py = pybind11;
namespace tl = vt::taskloom;

PYBIND11_MODULE(exceptions, m) {
  vt::bind::install_common(m);
  m.doc() = "The agent framework's exception classes.";

  // Static, like the others below, because the translators go on using these objects after module
  // init has returned, and the lambdas can name them without capturing them.
  static vt::bind::NamedException configuration(
      m, "ConfigurationError", PyExc_Exception, "A configuration file or section that cannot be used.");
  configuration.translate<tl::ConfigurationError>();

  static vt::bind::NamedException memory_denied(
      m, "MemoryAccessDenied", PyExc_PermissionError,
      "A memory operation that the access policy refused. Built from one message, or from (role, scope, op), "
      "which it keeps as `role`, `scope` and `op`.");
  memory_denied.def_init([](py::handle self, py::args args) {
    if (args.size() == 3) {
      // A scope vocabulary member shows as its value.
      py::object scope = args[1];
      // For a scope member whose value is "org", with role "clerk" and op "write", the message
      // reads "role 'clerk' denied write on memory scope 'org'". The `scope` attribute still keeps
      // the member itself, not its text.
      std::string scope_text = py::str(py::hasattr(scope, "value") ? scope.attr("value") : scope).cast<std::string>();
      self.attr("role") = args[0];
      self.attr("scope") = scope;
      self.attr("op") = args[2];
      memory_denied.init_base(self, tl::MemoryAccessDenied::message_for(py::str(args[0]).cast<std::string>(),
                                                                         scope_text, py::str(args[2]).cast<std::string>()));
      return;
    }
    // Two arguments, or more than three, end here; three were handled above.
    if (args.size() > 1) throw py::type_error("MemoryAccessDenied takes a message or (role, scope, op)");
    // Set to None so that handlers can read the three attributes whichever form built the
    // exception.
    self.attr("role") = py::none();
    self.attr("scope") = py::none();
    self.attr("op") = py::none();
    // No argument at all gives an empty message.
    memory_denied.init_base(self, args.size() ? py::str(args[0]).cast<std::string>() : std::string());
  });
  memory_denied.translate<tl::MemoryAccessDenied>([](const tl::MemoryAccessDenied& e) {
    py::object cls = py::reinterpret_borrow<py::object>(memory_denied.type());
    // Calls the Python class with three arguments so that the initialiser above fills role, scope
    // and op; passing only what() would leave them None.
    if (e.role() && e.scope() && e.op()) return cls(*e.role(), *e.scope(), *e.op());
    return cls(e.what());
  });

  static vt::bind::NamedException cancelled(
      m, "OperationCancelled", PyExc_RuntimeError,
      "Raised by CancellationToken.check() once the token is cancelled.");
  cancelled.translate<tl::OperationCancelled>();

  static vt::bind::NamedException tool_denied(
      m, "ToolAccessDenied", PyExc_PermissionError,
      "A role's policy does not allow the tool, or its action class.");
  tool_denied.translate<tl::ToolAccessDenied>();

  // Must follow tool_denied, whose Python type is the base class here; an `except
  // ToolAccessDenied` therefore catches this error too.
  static vt::bind::NamedException approval_required(
      m, "ApprovalRequired", tool_denied.type(),
      "A side-effecting tool that no approval covers was asked to run.");
  approval_required.translate<tl::ApprovalRequired>();
}
