// core.privacy.detection._util: helpers shared by the detection lanes.
#include <pybind11/pybind11.h>

#include "bind/module.hpp"
#include "core/privacy/detection/_util.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_util, m) {
  vt::bind::install_common(m);
  m.doc() = "Helpers shared by the detection lanes.";
  m.def(
      "shannon_entropy",
      [](py::handle token) {
        if (!PyUnicode_Check(token.ptr()))
          throw py::type_error(std::string("token must be str, not ") + Py_TYPE(token.ptr())->tp_name);
        return vt::privacy::detection::shannon_entropy(token.cast<std::string>());
      },
      py::arg("token"),
      "Shannon entropy of the token's characters in bits per character: the sum over\n"
      "distinct characters of -p*log2(p), p the character's share of the length.");
}
