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
      if (read_store(name, out)) return;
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
  // os.environ's own store when it is the os module's mapping: its keys and
  // values are the environment's bytes, as os.environ.get would encode them,
  // read without running the mapping's Python code. Anything else (a
  // replaced os.environ, a lookup that fails) takes the general path.
  static bool read_store(const std::string& name, std::optional<std::string>& out) {
    // Plain statics set under the GIL: a guarded initialiser would hold its
    // lock while the import runs Python code, which can let the GIL go to a
    // thread that then waits on that lock holding the GIL.
    static PyObject* os_module = nullptr;  // kept for the process
    static PyObject* environ_type = nullptr;
    if (!os_module) os_module = PyImport_ImportModule("os");
    if (!os_module) return PyErr_Clear(), false;
    PyObject* env = PyObject_GetAttrString(os_module, "environ");
    if (!env) return PyErr_Clear(), false;
    py::object env_ref = py::reinterpret_steal<py::object>(env);
    if (!environ_type) {
      PyObject* t = PyObject_GetAttrString(os_module, "_Environ");
      if (!t) return PyErr_Clear(), false;
      environ_type = t;  // kept for the process
    }
    if (Py_TYPE(env) != reinterpret_cast<PyTypeObject*>(environ_type)) return false;
    if (name.find('\0') != std::string::npos) return false;
    PyObject* store = PyObject_GetAttrString(env, "_data");
    if (!store) return PyErr_Clear(), false;
    py::object store_ref = py::reinterpret_steal<py::object>(store);
    if (!PyDict_CheckExact(store)) return false;
    py::bytes key(name);
    PyObject* v = PyDict_GetItemWithError(store, key.ptr());
    if (!v) {
      if (PyErr_Occurred()) return PyErr_Clear(), false;
      return true;  // not set
    }
    if (!PyBytes_Check(v)) return false;
    out = std::string(PyBytes_AS_STRING(v), static_cast<std::size_t>(PyBytes_GET_SIZE(v)));
    return true;
  }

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
