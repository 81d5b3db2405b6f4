#include "bind/environ.hpp"

#include <pybind11/pybind11.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "bind/gil.hpp"
#include "vt/env.hpp"
#include "vt/errors.hpp"

namespace py = pybind11;

namespace vt::bind {
namespace {

constexpr const char* kHookKey = "vt.bind.environ_hook";

py::object environ() { return py::module_::import("os").attr("environ"); }

// os.environ's own codec (os.fsdecode/os.fsencode): bytes that are not UTF-8
// survive the round trip.
py::str decode(const std::string& bytes) {
  return py::reinterpret_steal<py::str>(
      [&] {
        PyObject* s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
        if (!s) throw py::error_already_set();
        return s;
      }());
}

std::string encode(py::handle str) {
  py::bytes raw = py::reinterpret_steal<py::bytes>(
      [&] {
        PyObject* b = PyUnicode_EncodeFSDefault(str.ptr());
        if (!b) throw py::error_already_set();
        return b;
      }());
  return raw.cast<std::string>();
}

// A Python error (a NUL in a name, say) reaches the C++ caller as ValueError;
// Ctrl-C (KeyboardInterrupt) and exit requests that land while os.environ's
// Python code runs pass through as they are.
template <class F>
void in_python(F&& f) {
  try {
    f();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    std::string what = e.what();
    throw vt::ValueError(what);
  }
}

// Once Python is closing, the C environment (which os.environ has kept in
// step through putenv) stands in.
class EnvironHook final : public vt::env::Hook {
 public:
  explicit EnvironHook(PythonGate* gate) : gate_(gate) {}

  std::optional<std::string> get(const std::string& name) override {
    std::optional<std::string> out;
    bool in = gate_->enter([&] {
      in_python([&] {
        py::object v = environ().attr("get")(decode(name));
        if (!v.is_none()) out = encode(v);
      });
    });
    if (!in) {
      const char* v = std::getenv(name.c_str());
      if (v) out = v;
    }
    return out;
  }

  void set(const std::string& name, const std::string& value) override {
    if (!gate_->enter([&] { in_python([&] { environ()[decode(name)] = decode(value); }); }))
      ::setenv(name.c_str(), value.c_str(), 1);
  }

  void unset(const std::string& name) override {
    if (!gate_->enter([&] { in_python([&] { environ().attr("pop")(decode(name), py::none()); }); }))
      ::unsetenv(name.c_str());
  }

 private:
  PythonGate* gate_;
};

}  // namespace

void install_environ_hook() {
  if (py::get_shared_data(kHookKey)) return;
  auto hook = std::make_shared<EnvironHook>(PythonGate::for_process());
  vt::env::install_hook(hook);
  py::set_shared_data(kHookKey, hook.get());
}

}  // namespace vt::bind
