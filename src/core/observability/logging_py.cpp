// core.observability.logging: redact_external_error, the one way remote
// error text reaches a log line, an audit detail or a message.
#include <pybind11/pybind11.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/module.hpp"
#include "core/observability/metrics.hpp"

namespace py = pybind11;

PYBIND11_MODULE(logging, m) {
  vt::bind::install_common(m);
  m.doc() = "Redaction of remote error text before it is logged, stored or shown.";
  // Its text may carry a secret: arguments are read by hand, so a wrong call
  // never shows them.
  const vt::bind::Signature sig("redact_external_error", {{"system"}, {"text"}});
  vt::bind::def_parsed(
      m, "redact_external_error", sig,
      [sig](py::args args, py::kwargs kwargs) -> py::str {
        auto a = sig.bind(args, kwargs);
        // Never raises for an ordinary failure: a log step relies on it.
        try {
          auto as_text = [](py::handle v) {
            if (v.is_none()) return std::string();
            if (PyBytes_Check(v.ptr())) return py::reinterpret_borrow<py::bytes>(v).cast<std::string>();
            return vt::bind::utf8_lossy(PyUnicode_Check(v.ptr()) ? py::reinterpret_borrow<py::object>(v) : py::str(v));
          };
          std::string label = as_text(a[0]), raw = as_text(a[1]);
          return py::str(vt::obs::redact_external_error(label, raw));
        } catch (py::error_already_set& e) {
          if (!e.matches(PyExc_Exception)) throw;
          return py::str("[unavailable]");
        }
      },
      "`text` fit to log: secret-shaped stretches replaced by [REDACTED], line breaks flattened, at most 500 bytes.");
}
