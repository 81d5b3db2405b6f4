// core.utils.sanitize: the check-status vocabulary and sanitize().
#include <pybind11/pybind11.h>

#include "bind/enums.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/text.hpp"
#include "core/utils/sanitize.hpp"

namespace py = pybind11;
using vt::checks::CheckStatus;
using vt::checks::ReasonClass;

PYBIND11_MODULE(sanitize, m) {
  vt::bind::install_common(m);
  m.doc() = "Check status vocabulary and the text sanitiser for check reports.";

  vt::bind::StrEnum<CheckStatus>::create(m);
  vt::bind::StrEnum<ReasonClass>::create(
      m, {.doc = "Why a check is not a plain pass (design principle #4)."});

  // Compile the patterns at import, not on the first call.
  vt::checks::secret_patterns();

  m.def(
      "sanitize",
      [](py::handle text) {
        // Any value is sanitised through its text form, as str() gives it;
        // lone surrogates stay, as Python's re leaves them. Bytes-like values
        // are refused: str() of them is their repr ("b'...'"), not their text,
        // and a text pattern never applies to bytes.
        if (PyBytes_Check(text.ptr()) || PyByteArray_Check(text.ptr()) || PyMemoryView_Check(text.ptr())) {
          throw py::type_error(std::string("sanitize() argument 'text' must be str, not ") +
                               Py_TYPE(text.ptr())->tp_name + "; decode it first");
        }
        std::string s = vt::bind::text_in(PyUnicode_Check(text.ptr()) ? py::reinterpret_borrow<py::object>(text)
                                                                       : py::object(py::str(text)));
        return vt::bind::text_out(vt::bind::without_gil([&] { return vt::checks::sanitize(s); }));
      },
      py::arg("text"), "Replace every secret-shaped stretch of the text form of `text` with \"[REDACTED]\".");
}
