#include "bind/exceptions.hpp"

#include "bind/gil.hpp"
#include "vt/errors.hpp"
#include "vt/json.hpp"

namespace py = pybind11;

namespace vt::bind {
namespace {

void translate_builtin(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const vt::HostError& e) {
    // A Python error carried through C++: raised again as it was.
    if (const auto& original = e.original()) {
      PyObject* exc = static_cast<PyObject*>(original.get());
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    } else {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  } catch (const vt::json::DecodeError& e) {
    // json.JSONDecodeError itself, with its doc, pos, lineno and colno.
    PyObject* doc = PyUnicode_DecodeUTF8(e.doc().data(), static_cast<Py_ssize_t>(e.doc().size()), "surrogatepass");
    if (!doc) return;
    py::object text = py::reinterpret_steal<py::object>(doc);
    py::object cls = py::module_::import("json").attr("JSONDecodeError");
    py::object exc = cls(e.msg(), text, e.pos());
    PyErr_SetObject(cls.ptr(), exc.ptr());
  } catch (const vt::ValueError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const vt::TypeError& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const vt::KeyError& e) {
    PyErr_SetString(PyExc_KeyError, e.what());
  } catch (const vt::IndexError& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const vt::RecursionError& e) {
    PyErr_SetString(PyExc_RecursionError, e.what());
  } catch (const vt::RuntimeError& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const vt::PermissionError& e) {
    PyErr_SetString(PyExc_PermissionError, e.what());
  } catch (const vt::FileNotFoundError& e) {
    PyErr_SetString(PyExc_FileNotFoundError, e.what());
  } catch (const vt::IsADirectoryError& e) {
    PyErr_SetString(PyExc_IsADirectoryError, e.what());
  } catch (const vt::OSError& e) {
    PyErr_SetString(PyExc_OSError, e.what());
  } catch (const vt::TimeoutError& e) {
    PyErr_SetString(PyExc_TimeoutError, e.what());
  } catch (const vt::OverflowError& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (const vt::NotImplementedError& e) {
    PyErr_SetString(PyExc_NotImplementedError, e.what());
  } catch (const vt::AttributeError& e) {
    PyErr_SetString(PyExc_AttributeError, e.what());
  } catch (const vt::ZeroDivisionError& e) {
    PyErr_SetString(PyExc_ZeroDivisionError, e.what());
  } catch (const vt::Error& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
}

// A Python exception that is not an Exception: KeyboardInterrupt, SystemExit,
// GeneratorExit (and other direct BaseException subclasses).
bool python_interrupt(const std::exception& e) {
  if (const auto* host = dynamic_cast<const vt::HostError*>(&e)) return host->interrupt();
  const auto* err = dynamic_cast<const py::error_already_set*>(&e);
  if (!err || !err->type()) return false;
  return !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(err->type().ptr()),
                           reinterpret_cast<PyTypeObject*>(PyExc_Exception));
}

// The host's signal handlers (Ctrl-C: KeyboardInterrupt) run on the main
// thread only; a long C++ wait there lets them run, and raises what they raise.
void poll_python_signals() {
  if (!detail::on_main_thread() || !python_alive()) return;
  // Once Python is closing there is no handler left to run.
  if (PythonGate* gate = PythonGate::process())
    gate->enter([] {
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    });
}

constexpr const char* kBuiltinKey = "vt.bind.builtin_translators";

}  // namespace

void install_builtin_translators() {
  if (py::get_shared_data(kBuiltinKey)) return;
  vt::set_interrupt_test(&python_interrupt);
  vt::set_interrupt_poll(&poll_python_signals);
  // pybind11 tries translators newest first and keeps its own catch-all for
  // std::exception as the oldest. Ours goes just before that catch-all, so
  // every named translator, whenever registered, is tried first.
  auto& translators = py::detail::get_internals().registered_exception_translators;
  auto pos = translators.before_begin();
  for (auto next = std::next(pos); next != translators.end() && std::next(next) != translators.end();
       ++next)
    pos = next;
  translators.insert_after(pos, &translate_builtin);
  py::set_shared_data(kBuiltinKey, reinterpret_cast<void*>(&translate_builtin));
}

py::tuple error_bases(py::handle base) {
  py::object common = py::module_::import("core.errors").attr("VeltraneError");
  py::list out;
  bool has_common = false;
  auto add = [&](py::handle b) {
    if (b.ptr() == PyExc_Exception) b = common;
    const int sub = PyObject_IsSubclass(b.ptr(), common.ptr());
    if (sub < 0) throw py::error_already_set();
    has_common = has_common || sub == 1;
    out.append(b);
  };
  if (PyTuple_Check(base.ptr()))
    for (py::handle b : base) add(b);
  else
    add(base);
  if (!has_common) out.append(common);
  return py::tuple(out);
}

PyObject* new_error(const std::string& qualified_name, const char* doc, py::handle base) {
  py::tuple bases = error_bases(base);
  PyObject* type = PyErr_NewExceptionWithDoc(qualified_name.c_str(), doc, bases.ptr(), nullptr);
  if (!type) throw py::error_already_set();
  return type;
}

void raise_client_error(const std::string& text, const std::string& code, const std::string& message,
                        const std::string& operation, long status) {
  py::object cls = py::module_::import("core.errors").attr("ClientError");
  py::object err = cls(py::str(text));
  py::dict error, response, meta;
  error["Code"] = code;
  error["Message"] = message;
  meta["HTTPStatusCode"] = status;
  response["Error"] = error;
  response["ResponseMetadata"] = meta;
  err.attr("response") = response;
  err.attr("operation_name") = operation;
  PyErr_SetObject(cls.ptr(), err.ptr());
  throw py::error_already_set();
}

NamedException::NamedException(py::module_& m, const char* name, py::handle base,
                               const char* doc)
    : name_(name) {
  std::string full = py::str(m.attr("__name__")).cast<std::string>() + "." + name;
  type_ = new_error(full, doc, base);
  m.add_object(name, py::reinterpret_borrow<py::object>(type_));
}

void NamedException::set_init(const py::cpp_function& init) {
  // A plain builtin function does not bind to instances; an instancemethod
  // wrapper does, as a Python-level def would.
  py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(init.ptr()));
  if (!method) throw py::error_already_set();
  py::setattr(type_, "__init__", method);
}

void NamedException::init_base(py::handle self, const std::string& message) const {
  py::object super = py::module_::import("builtins").attr("super");
  super(py::handle(type_), self).attr("__init__")(message);
}

}  // namespace vt::bind
