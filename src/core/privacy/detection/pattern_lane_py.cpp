// core.privacy.detection.pattern_lane: the fixed-pattern lane ("regex").
#include <pybind11/pybind11.h>

#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/privacy/detection/lane_py.hpp"
#include "core/privacy/detection/pattern_lane.hpp"

namespace py = pybind11;
namespace lane = vt::privacy::detection::pattern_lane;
namespace lp = vt::privacy::detection::lane_py;

PYBIND11_MODULE(pattern_lane, m) {
  vt::bind::install_common(m);
  // The imports run before anything is defined, so a failure there surfaces as this module's own
  // import error.
  py::module_::import("core.privacy.models");
  m.doc() = "Fixed-pattern detection: markings, SSNs, Luhn-checked card numbers, AWS key ids, e-mail, phone, IPv4.";
  // Compiling at import moves the cost away from the first detect.
  lane::warm();

  m.def(
      "detect",
      [](vt::bind::As<"str"> text) {
        // The view borrows the argument's text, which the caller keeps alive for the whole call,
        // so matching can run without the GIL. The Python list is built only after the lambda
        // returns and the GIL is held again.
        const std::string_view t = lp::text_view(text);
        return lp::hits_to_list(vt::bind::without_gil([&] { return lane::detect(t); }));
      },
      py::arg("text"),
      "Every match of the lane's rules, ordered by rule and then by position. Overlapping\n"
      "hits of different rules are all returned.");
  m.def(
      "_luhn_ok",
      [](vt::bind::As<"str"> digits) {
        // Checked before the view is taken, so that another type gives a TypeError naming it.
        if (!PyUnicode_Check(digits.ptr()))
          throw py::type_error(std::string("digits must be str, not ") + Py_TYPE(digits.ptr())->tp_name);
        return lane::luhn_ok(lp::text_view(digits));
      },
      py::arg("digits"),
      "Whether the decimal digits in `digits` are 13 to 19 digits that pass the Luhn check.");
}
