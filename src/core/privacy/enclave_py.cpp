// core.privacy.enclave: the decryption boundary and its two back ends.
//
// The classes are real abstract base classes (abc.ABCMeta), so a host can
// program against SecureEnclave and subclass it as any Python ABC. Both back
// ends call the caller's engine.reverse in this process.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <string>

#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/privacy/enclave.hpp"
#include "vt/errors.hpp"

namespace py = pybind11;
namespace en = vt::privacy::enclave;

namespace {

// A plain function of (self, ...) that binds as a method on a Python class.
template <class F, class... Extra>
py::object method(const char* name, F&& f, const Extra&... extra) {
  py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
  PyObject* m = PyInstanceMethod_New(fn.ptr());
  if (!m) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

// The methods the back ends must override. Written as Python functions:
// abc needs __isabstractmethod__ on them, which a built-in function cannot
// carry, and overrides keep their parameters.
constexpr const char* kAbstractMethods = R"(
import abc

@abc.abstractmethod
def available(self) -> bool:
    """Whether this back end can decrypt here."""
    raise NotImplementedError("available")

@abc.abstractmethod
def decrypt(self, sealed, engine):
    """The plain value of sealed, opened by engine."""
    raise NotImplementedError("decrypt")
)";

py::str text(std::string_view s) { return py::str(s.data(), s.size()); }

bool truth(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

// Whether the optional SGX binding imports now. Any ordinary error of the
// import says no; interrupts and exit requests pass.
bool sgx_importable() {
  try {
    py::module_::import("sgx");
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return false;
  }
}

py::object make_class(py::module_& m, py::handle meta, const char* name, py::tuple bases, py::dict ns, const char* doc) {
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = name;
  ns["__doc__"] = doc;
  py::object cls = py::reinterpret_borrow<py::object>(meta)(name, bases, ns);
  m.add_object(name, cls);
  return cls;
}

}  // namespace

PYBIND11_MODULE(enclave, m) {
  vt::bind::install_common(m);
  m.doc() = "The decryption boundary: where sealed values become plain text again.";
  py::object meta = py::module_::import("abc").attr("ABCMeta");

  py::dict base_ns;
  base_ns["name"] = text(en::kAbstractName);
  py::dict abstract_scope;
  abstract_scope["__name__"] = "core.privacy.enclave";
  py::exec(kAbstractMethods, abstract_scope);
  base_ns["available"] = abstract_scope["available"];
  base_ns["decrypt"] = abstract_scope["decrypt"];
  base_ns["boundary"] = method("boundary", [](py::handle self) {
    return en::boundary(py::str(self.attr("name")).cast<std::string>());
  }, py::arg("self"), "The back end's label, \"<enclave:NAME>\".");
  py::object base = make_class(m, meta, "SecureEnclave", py::make_tuple(), base_ns,
                               "The decryption boundary that callers program against.");

  py::dict sgx_ns;
  sgx_ns["name"] = text(en::kSgxName);
  sgx_ns["available"] = method("available", [](py::handle) { return sgx_importable(); }, py::arg("self"),
                               "Whether the SGX binding imports here.");
  sgx_ns["decrypt"] = method("decrypt", [](py::handle self, py::object sealed, py::object engine) {
    if (!truth(self.attr("available")())) throw vt::RuntimeError(en::kSgxUnavailable);
    return engine.attr("reverse")(sealed);
  }, py::arg("self"), py::arg("sealed"), py::arg("engine"), "The plain value of sealed, opened by engine inside the enclave.");
  py::object sgx = make_class(m, meta, "SGXEnclave", py::make_tuple(base), sgx_ns,
                              "Intel SGX / TEE backend. Decryption would execute inside the enclave.");

  py::dict soft_ns;
  soft_ns["name"] = text(en::kSoftwareName);
  soft_ns["available"] = method("available", [](py::handle) { return true; }, py::arg("self"), "Always true.");
  soft_ns["decrypt"] = method("decrypt", [](py::handle, py::object sealed, py::object engine) {
    return engine.attr("reverse")(sealed);
  }, py::arg("self"), py::arg("sealed"), py::arg("engine"), "The plain value of sealed, opened by engine in this process.");
  py::object software = make_class(m, meta, "SoftwareEnclave", py::make_tuple(base), soft_ns,
                                   "Software-isolation fallback: decryption is confined to this component.\n"
                                   "NOT hardware-isolated.");

  m.def(
      "get_enclave",
      [sgx, software](vt::bind::As<"bool"> prefer_hardware) -> py::object {
        py::object hardware;
        const auto backend = en::choose(truth(prefer_hardware), [&] {
          hardware = sgx();
          return truth(hardware.attr("available")());
        });
        return backend == en::Backend::Sgx ? hardware : software();
      },
      py::arg("prefer_hardware") = true,
      "The SGX back end when preferred and available, else the software one; a new one each call.");
}
