#include "bind/logging.hpp"

#include <pybind11/pybind11.h>

#include <string>

#include "bind/gil.hpp"
#include "vt/log.hpp"

namespace py = pybind11;

namespace vt::bind {
namespace {

constexpr const char* kSinkKey = "vt.bind.log_sink";

// Calls logging's own code. Exit waits a moment for a thread inside the gate;
// should CPython still end this thread in that code, it is parked here,
// before any frame of ours unwinds and drops Python objects without the GIL.
py::object call_logging(py::handle fn, const py::tuple& args) {
  PyObject* result = nullptr;
  try {
    result = PyObject_Call(fn.ptr(), args.ptr(), nullptr);
  } catch (abi::__forced_unwind&) {
    detail::park_forever();
  }
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

py::object python_logger(const std::string& name) {
  return call_logging(py::module_::import("logging").attr("getLogger"), py::make_tuple(name));
}

// A Ctrl-C that Python delivers while the sink runs is not the sink's
// error: it is handed back as a pending interrupt, so that the host's next
// check raises it instead of losing it here.
void discard(py::error_already_set& e) {
  if (e.matches(PyExc_KeyboardInterrupt)) {
    PyErr_SetInterrupt();
    return;
  }
  e.discard_as_unraisable("vt log sink");
}

void forward(PythonGate& gate, const vt::log::Record& record) {
  gate.enter([&] {
    try {
      std::string message = record.message;
      if (!record.exc_text.empty()) message += "\n" + record.exc_text;
      // No args: logging never %-formats the message again.
      call_logging(python_logger(record.logger).attr("log"), py::make_tuple(static_cast<int>(record.level), message));
    } catch (py::error_already_set& e) {
      // Logging must not fail the C++ that logged; Python reports it as unraisable.
      discard(e);
    }
  });
}

bool enabled(PythonGate& gate, const std::string& logger, vt::log::Level level) {
  bool on = false;
  gate.enter([&] {
    try {
      const py::object is_on = python_logger(logger).attr("isEnabledFor");
      on = call_logging(is_on, py::make_tuple(static_cast<int>(level))).cast<bool>();
    } catch (py::error_already_set& e) {
      discard(e);
    }
  });
  return on;
}

}  // namespace

void install_log_sink() {
  if (py::get_shared_data(kSinkKey)) return;
  PythonGate* gate = PythonGate::for_process();
  vt::log::set_sink([gate](const vt::log::Record& r) { forward(*gate, r); },
                    [gate](const std::string& logger, vt::log::Level level) {
                      return enabled(*gate, logger, level);
                    });
  py::set_shared_data(kSinkKey, gate);
}

bool is_logging_method(PyObject* f, const char* qualname) {
  if (!f || !PyFunction_Check(f)) return false;
  auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(f));
  if (!code->co_qualname || !PyUnicode_Check(code->co_qualname) ||
      PyUnicode_CompareWithASCIIString(code->co_qualname, qualname) != 0)
    return false;
  static PyObject* const name = PyUnicode_InternFromString("logging");  // kept for the process
  PyObject* logging_mod = name ? PyImport_GetModule(name) : nullptr;
  if (!logging_mod) return PyErr_Clear(), false;
  const bool own = PyModule_Check(logging_mod) && PyFunction_GET_GLOBALS(f) == PyModule_GetDict(logging_mod);
  Py_DECREF(logging_mod);
  return own;
}

}  // namespace vt::bind
