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

// A Python error (a NUL in a name, say) reaches the C++ caller as ValueError.
template <class F>
auto in_python(F&& f) {
  py::gil_scoped_acquire gil;
  try {
    return f();
  } catch (py::error_already_set& e) {
    std::string what = e.what();
    throw vt::ValueError(what);
  }
}

class EnvironHook final : public vt::env::Hook {
 public:
  std::optional<std::string> get(const std::string& name) override {
    if (!python_alive()) {
      const char* v = std::getenv(name.c_str());
      return v ? std::optional<std::string>(v) : std::nullopt;
    }
    return in_python([&]() -> std::optional<std::string> {
      py::object v = environ().attr("get")(decode(name));
      if (v.is_none()) return std::nullopt;
      return encode(v);
    });
  }

  void set(const std::string& name, const std::string& value) override {
    if (!python_alive()) {
      ::setenv(name.c_str(), value.c_str(), 1);
      return;
    }
    in_python([&] { environ()[decode(name)] = decode(value); });
  }

  void unset(const std::string& name) override {
    if (!python_alive()) {
      ::unsetenv(name.c_str());
      return;
    }
    in_python([&] { environ().attr("pop")(decode(name), py::none()); });
  }
};

}  // namespace

void install_environ_hook() {
  if (py::get_shared_data(kHookKey)) return;
  auto hook = std::make_shared<EnvironHook>();
  vt::env::install_hook(hook);
  py::set_shared_data(kHookKey, hook.get());
}

}  // namespace vt::bind
