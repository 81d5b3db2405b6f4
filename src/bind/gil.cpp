#include "bind/gil.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <stdexcept>
#include <thread>

namespace py = pybind11;

namespace vt::bind {

namespace {
constexpr const char* kGateKey = "vt.bind.python_gate";
PythonGate* forked_gate = nullptr;  // set in the module that made the gate
}  // namespace

PythonGate::PythonGate() {
  if (pthread_key_create(&depth_key_, nullptr) != 0 || pthread_key_create(&out_key_, nullptr) != 0)
    throw std::runtime_error("cannot create a thread key");
}

PythonGate* PythonGate::for_process() {
  // Kept in the interpreter's shared data: every module asks for the same
  // gate, and the exit hook is registered once. A forked child inherits both
  // (and the atexit entry), so it needs nothing new.
  if (void* known = py::get_shared_data(kGateKey)) {
    process_gate().store(static_cast<PythonGate*>(known));
    return static_cast<PythonGate*>(known);
  }
  auto* gate = new PythonGate();  // never freed: C++ threads may still ask it
  py::module_::import("atexit").attr("register")(py::cpp_function([gate] { gate->close(); }));
  forked_gate = gate;
  pthread_atfork(nullptr, nullptr, &PythonGate::after_fork_in_child);
  py::set_shared_data(kGateKey, gate);
  process_gate().store(gate);
  return gate;
}

namespace {

// str() of a Python object as UTF-8 (lone surrogates kept as their three-byte
// form); a placeholder when str() itself fails.
std::string text_of(PyObject* object) {
  PyObject* s = object ? PyObject_Str(object) : nullptr;
  PyObject* b = s ? PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass") : nullptr;
  std::string out;
  if (b) out.assign(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
  else out = "<unprintable " + std::string(object ? Py_TYPE(object)->tp_name : "error") + ">";
  Py_XDECREF(b);
  Py_XDECREF(s);
  if (!b) PyErr_Clear();
  return out;
}

}  // namespace

vt::HostError capture_error(py::error_already_set& e) {
  PyObject* value = e.value().ptr();
  PyObject* type = e.type().ptr();
  if (!type && value) type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  std::string name = "Exception";
  if (type && PyType_Check(type)) name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  // tp_name of a class made in Python is its bare name; of a C type, "module.Name".
  if (const auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
  const bool interrupt =
      type && PyType_Check(type) &&
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type), reinterpret_cast<PyTypeObject*>(PyExc_Exception));
  std::shared_ptr<void> original;
  if (value) {
    PyObject* tb = PyException_GetTraceback(value);
    if (!tb && e.trace()) PyException_SetTraceback(value, e.trace().ptr());
    Py_XDECREF(tb);
    Py_INCREF(value);
    original = std::shared_ptr<void>(value, [](void* p) { drop_reference(static_cast<PyObject*>(p)); });
  }
  return vt::HostError(std::move(name), text_of(value), interrupt, std::move(original));
}

void drop_reference(PyObject* object) noexcept {
  if (!object) return;
  try {
    if (holds_gil()) {
      Py_DECREF(object);
      return;
    }
    if (PythonGate* gate = PythonGate::process()) gate->enter([object] { Py_DECREF(object); });
  } catch (...) {
  }
}

void PythonGate::after_fork_in_child() {
  if (forked_gate)
    forked_gate->inside_.store(static_cast<int>(forked_gate->depth()) -
                               (pthread_getspecific(forked_gate->out_key_) ? 1 : 0));
}

void PythonGate::close() {
  closed_.store(true);
  py::gil_scoped_release release;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (inside_.load() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

PythonGate::HostCall::HostCall() {
  if (detail::on_main_thread()) return;  // the main thread finalises: CPython never ends it
  PythonGate* gate = process();
  if (!gate) return;
  if (gate->closed()) throw vt::RuntimeError("Python is shutting down");
  gate->inside_.fetch_add(1);
  gate_ = gate;
}

PythonGate::HostCall::~HostCall() {
  if (!gate_) return;
  gate_->inside_.fetch_sub(1);
  gate_->inside_.notify_all();
}

namespace detail {

namespace {
std::atomic<unsigned long> main_thread{0};
}

void note_main_thread() {
  if (main_thread.load() == 0)
    main_thread.store(py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>());
}

bool on_main_thread() { return PyThread_get_thread_ident() == main_thread.load(); }

bool must_not_take_gil() { return _Py_IsFinalizing() && !on_main_thread(); }

bool hold_gate_for_restore() {
  if (on_main_thread()) return false;
  PythonGate* gate = PythonGate::process();
  if (!gate) return false;
  if (!gate->try_hold()) park_forever();
  return true;
}

void release_gate_after_restore() {
  if (PythonGate* gate = PythonGate::process()) gate->release_hold();
}

bool step_out_for_python() {
  if (on_main_thread()) return false;  // it finalises: never parked
  PythonGate* gate = PythonGate::process();
  return gate && gate->step_out();
}

void step_back_from_python() {
  PythonGate* gate = PythonGate::process();
  if (!gate || gate->step_back()) return;
  // Exit has begun: with the GIL let go (the interpreter finalises), this
  // thread waits here for the process to end around it.
  PyEval_SaveThread();
  park_forever();
}

void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace detail

}  // namespace vt::bind
