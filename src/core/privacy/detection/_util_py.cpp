// core.privacy.detection._util: helpers shared by the detection lanes.
#include <pybind11/pybind11.h>

#include "bind/args.hpp"
#include "bind/module.hpp"
#include "core/privacy/detection/_util.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_util, m) {
  vt::bind::install_common(m);
  m.doc() = "Helpers shared by the detection lanes.";
  // The tokens measured are candidate secrets: the argument is read by hand.
  vt::bind::Signature sig("shannon_entropy", {{"token"}});
  vt::bind::def_parsed(
      m, "shannon_entropy", sig,
      [sig](py::args args, py::kwargs kwargs) {
        py::object token = sig.bind(args, kwargs)[0];
        if (!PyUnicode_Check(token.ptr()))
          throw py::type_error(std::string("token must be str, not ") + Py_TYPE(token.ptr())->tp_name);
        return vt::privacy::detection::shannon_entropy(token.cast<std::string>());
      },
      "Shannon entropy of the token's characters in bits per character: the sum over\n"
      "distinct characters of -p*log2(p), p the character's share of the length.");
}
