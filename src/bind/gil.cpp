#include "bind/gil.hpp"

#include <chrono>
#include <thread>

namespace py = pybind11;

namespace vt::bind {

PythonGate* PythonGate::for_process() {
  auto* gate = new PythonGate();  // never freed: C++ threads may still ask it
  py::module_::import("atexit").attr("register")(py::cpp_function([gate] { gate->close(); }));
  return gate;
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
