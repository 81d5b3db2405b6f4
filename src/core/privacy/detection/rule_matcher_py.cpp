// core.privacy.detection.rule_matcher: the operator-configured lane ("rules").
#include <pybind11/pybind11.h>

#include <memory>

#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/privacy/detection/lane_py.hpp"
#include "core/privacy/detection/rule_matcher.hpp"

namespace py = pybind11;
namespace det = vt::privacy::detection;
namespace lp = vt::privacy::detection::lane_py;

namespace {

// Pairs the Python object handed in with the matcher compiled from it. The matcher is const, so
// detects without the GIL can share it.
struct PyRuleMatcher {
  py::object rules;  // the policy's own "rules" value
  std::shared_ptr<const det::RuleMatcher> impl;
};

// A rule pattern that does not compile raises the host's re.error.
void translate_pattern_error(std::exception_ptr p) {
  // Rethrowing is how the type is found. Anything but a PatternError leaves this function again,
  // and pybind11 passes it to the next translator.
  try {
    std::rethrow_exception(p);
  } catch (const det::PatternError& e) {
    py::object error = py::module_::import("re").attr("error");
    PyErr_SetString(error.ptr(), e.what());
  }
}

PyRuleMatcher make(py::handle policy) {
  // PyObject_IsTrue returns -1 when the object's own truth test raises; that Python error must be
  // passed on and not read as true.
  const int truth = policy.is_none() ? 0 : PyObject_IsTrue(policy.ptr());
  if (truth < 0) throw py::error_already_set();
  if (!truth) {
    return PyRuleMatcher{py::list(), std::make_shared<const det::RuleMatcher>()};
  }
  // The caller's own object is kept for the rules property, while matching uses the JSON
  // conversion made below. Changing the list later shows in the property but not in the hits.
  py::object rules = policy.attr("get")("rules", py::list());  // AttributeError for a non-mapping
  vt::json::Value parsed = vt::json::Value::object();
  // Wrapped in a new mapping, which is never empty, so the native constructor always examines the
  // value, even when it is None.
  parsed["rules"] = vt::bind::to_json(rules);
  return PyRuleMatcher{std::move(rules), std::make_shared<const det::RuleMatcher>(parsed)};
}

}  // namespace

PYBIND11_MODULE(rule_matcher, m) {
  vt::bind::install_common(m);
  py::module_::import("core.privacy.models");
  py::module_::import("core.privacy.detection._util");
  py::register_exception_translator(&translate_pattern_error);
  m.doc() = "Operator rules (JSON or YAML policy): regex, key-value column and entropy rules.";
  // Compiled while the module loads, so the first detect does not pay for it.
  det::RuleMatcher::warm();

  m.def(
      "load_policy",
      [](py::handle path) {
        const auto p = lp::path_arg(path);
        // Reading and parsing need no Python objects and run without the GIL; the result is
        // converted once it is held again.
        return vt::bind::to_py(vt::bind::without_gil([&] { return det::load_policy(p); }));
      },
      py::arg("path"),
      "The rules policy at `path`, parsed: {} when the path is None, empty or names nothing.\n"
      "\".yaml\"/\".yml\" files are read as YAML (safe, YAML 1.1 typing), others as JSON. A file\n"
      "that cannot be parsed raises ValueError naming the path.");

  py::class_<PyRuleMatcher> cls(m, "RuleMatcher",
                                "RuleMatcher(policy=None)\n--\n\n"
                                "Detection by the rules of a parsed policy: per rule a regex (0.9), key-value\n"
                                "columns (0.85) and token entropy (0.7). A rule that cannot be used raises from\n"
                                "detect().");
  cls.def(py::init(&make), py::arg("policy") = py::none());
  // Written as a plain function taking cls and wrapped below in a classmethod, because calling cls
  // makes a subclass return its own type.
  py::cpp_function from_file(
      [](py::handle cls, py::handle path) {
        const auto p = lp::path_arg(path);
        return cls(vt::bind::to_py(vt::bind::without_gil([&] { return det::load_policy(p); })));
      },
      py::name("from_file"), py::arg("cls"), py::arg("path"),
      py::doc("from_file(path)\n--\n\nRuleMatcher(load_policy(path)): a matcher without rules when the path\n"
              "is None, empty or names nothing."));
  // PyClassMethod_New returns a new reference, so it is stolen; borrowing it would leak one.
  py::setattr(cls, "from_file", py::reinterpret_steal<py::object>(PyClassMethod_New(from_file.ptr())));
  cls.def_property_readonly(
      "rules", [](const PyRuleMatcher& self) { return self.rules; }, "The policy's \"rules\" value, or [].");
  cls.def(
      "detect",
      [](const PyRuleMatcher& self, vt::bind::As<"str"> text) {
        const std::string_view t = lp::text_view(text);
        const auto& impl = *self.impl;
        // No list for skipped ids is passed, so a rule that hit the match limit shows up only in
        // take_skipped_rules() and the log.
        return lp::hits_to_list(vt::bind::without_gil([&] { return impl.detect(t); }));
      },
      py::arg("text"),
      "Hits rule by rule; within a rule regex, column, then entropy hits, each in text order.");
}
