#include "bind/gil.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace py = pybind11;

namespace vt::bind {

namespace {
constexpr const char* kGateKey = "vt.bind.python_gate";
PythonGate* forked_gate = nullptr;  // set in the module that made the gate
}  // namespace

PythonGate::PythonGate() {
  if (pthread_key_create(&depth_key_, nullptr) != 0) throw std::runtime_error("cannot create a thread key");
}

PythonGate* PythonGate::for_process() {
  // Kept in the interpreter's shared data: every module asks for the same
  // gate, and the exit hook is registered once. A forked child inherits both
  // (and the atexit entry), so it needs nothing new.
  if (void* known = py::get_shared_data(kGateKey)) return static_cast<PythonGate*>(known);
  auto* gate = new PythonGate();  // never freed: C++ threads may still ask it
  py::module_::import("atexit").attr("register")(py::cpp_function([gate] { gate->close(); }));
  forked_gate = gate;
  pthread_atfork(nullptr, nullptr, &PythonGate::after_fork_in_child);
  py::set_shared_data(kGateKey, gate);
  return gate;
}

void PythonGate::after_fork_in_child() {
  if (forked_gate) forked_gate->inside_.store(static_cast<int>(forked_gate->depth()));
}

void PythonGate::close() {
  closed_.store(true);
  py::gil_scoped_release release;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (inside_.load() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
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

void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace detail

}  // namespace vt::bind
