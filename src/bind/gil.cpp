#include "bind/gil.hpp"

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
  for (int n = inside_.load(); n != 0; n = inside_.load()) inside_.wait(n);
}

}  // namespace vt::bind
