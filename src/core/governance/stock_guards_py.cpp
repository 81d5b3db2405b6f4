// core.governance.stock_guards: ready-made construction wrappers (read-only
// guard, rate limiter, argument scrubber), registered under their own names.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "bind/convert.hpp"
#include "bind/exceptions.hpp"
#include "bind/module.hpp"
#include "core/governance/stock_guards.hpp"
#include "vt/pyrepr.hpp"

namespace py = pybind11;
namespace gov = vt::governance;

namespace {

py::handle refusal_type;  // WrapperRefusal, owned by the module

[[noreturn]] void refuse(const std::string& message) {
  PyErr_SetObject(refusal_type.ptr(), vt::bind::py_text(message).ptr());
  throw py::error_already_set();
}

py::object tool_class() {
  static py::object* cls = new py::object(py::module_::import("taskloom.schema").attr("Tool"));
  return *cls;
}

// The inner tool's function, read afresh at every call.
py::object inner_func(py::handle tool) {
  py::object fn = py::getattr(tool, "func", py::none());
  if (fn.is_none() || !PyCallable_Check(fn.ptr()))
    throw py::type_error("tool " + py::repr(py::getattr(tool, "name", py::none())).cast<std::string>() +
                         " has no synchronous function to guard");
  return fn;
}

std::string name_text(py::handle tool) { return vt::bind::str_text(py::getattr(tool, "name")); }

py::object rewrap(py::handle tool, py::object func) {
  return tool_class()(py::arg("name") = py::getattr(tool, "name"), py::arg("func") = func,
                      py::arg("description") = py::getattr(tool, "description"));
}

std::string lowered_form(py::handle x) {
  py::object text = PyUnicode_Check(x.ptr()) ? py::reinterpret_borrow<py::object>(x) : py::object(py::str(x));
  return vt::bind::utf8_text(text.attr("lower")(), "tool input");
}

py::object readonly_guard(py::object tool) {
  return rewrap(tool, py::cpp_function(
                          [tool](py::object tool_input) {
                            if (gov::holds_mutating_token(lowered_form(tool_input))) {
                              const std::string name = name_text(tool);
                              gov::warn_readonly_refused(name);
                              refuse(gov::readonly_refusal(vt::py::repr_str(name)));
                            }
                            return inner_func(tool)(tool_input);
                          },
                          py::name("_guarded"), py::arg("tool_input")));
}

py::object rate_limiter(py::object tool, py::handle max_calls, py::handle window_seconds) {
  if (!PyLong_Check(max_calls.ptr()))
    throw py::type_error("max_calls must be int, not " + py::str(max_calls.get_type().attr("__name__")).cast<std::string>());
  if (!PyLong_Check(window_seconds.ptr()) && !PyFloat_Check(window_seconds.ptr()))
    throw py::type_error("window_seconds must be a number, not " +
                         py::str(window_seconds.get_type().attr("__name__")).cast<std::string>());
  const long long limit = vt::bind::clamped_int(max_calls, LLONG_MIN, LLONG_MAX);
  const double window = vt::bind::to_float(window_seconds);
  const std::string window_text = py::repr(window_seconds).cast<std::string>();
  auto state = std::make_shared<gov::RateWindow>(limit, window);
  return rewrap(tool, py::cpp_function(
                          [tool, state, window_text](py::object tool_input) {
                            const double now = gov::monotonic_seconds();
                            // The window's lock covers the test and the count only; the warning
                            // and the refusal go out after it is released.
                            if (!state->admit(now)) {
                              const std::string name = name_text(tool);
                              gov::warn_rate_refused(name);
                              refuse(gov::rate_refusal(vt::py::repr_str(name), state->max_calls(), window_text));
                            }
                            return inner_func(tool)(tool_input);
                          },
                          py::name("_guarded"), py::arg("tool_input")));
}

py::object argument_scrubber(py::object tool) {
  return rewrap(tool, py::cpp_function(
                          [tool](py::object tool_input) {
                            py::object fn = inner_func(tool);
                            if (!vt::bind::is_mapping(tool_input)) return fn(tool_input);
                            py::dict kept;
                            for (auto item : vt::bind::items_of(tool_input)) {
                              py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
                              // Keys that are not text are kept: only named secrets are dropped.
                              if (PyUnicode_Check(kv[0].ptr()) &&
                                  gov::is_scrubbed_key(vt::bind::utf8_text(kv[0].attr("lower")(), "key")))
                                continue;
                              kept[kv[0]] = kv[1];
                            }
                            return fn(kept);
                          },
                          py::name("_guarded"), py::arg("tool_input")));
}

}  // namespace

PYBIND11_MODULE(stock_guards, m) {
  vt::bind::install_common(m);
  m.doc() = "Ready-made construction wrappers: readonly_guard, rate_limiter and argument_scrubber.";
  py::module_ wrappers = py::module_::import("core.governance.wrappers");
  py::module_::import("taskloom.schema");

  static vt::bind::NamedException refusal(m, "WrapperRefusal", PyExc_RuntimeError,
                                          "A guard refused a tool invocation.");
  refusal_type = refusal.type();

  py::list tokens, keys;
  for (auto t : gov::kMutatingTokens) tokens.append(std::string(t));
  for (auto k : gov::kScrubbedKeys) keys.append(std::string(k));
  m.attr("_MUTATING_TOKENS") = py::tuple(tokens);
  m.attr("_SCRUBBED_KEYS") = py::tuple(keys);

  m.def("_rewrap", &rewrap, py::arg("tool"), py::arg("func"),
        "A new Tool with the tool's name and description and the given function.");
  m.def("readonly_guard", &readonly_guard, py::arg("tool"),
        "The tool behind a guard that refuses inputs holding a mutating token.");
  m.def("rate_limiter", &rate_limiter, py::arg("tool"), py::kw_only(), py::arg("max_calls") = 5,
        py::arg("window_seconds") = 1.0, "The tool behind a fixed-window ceiling of max_calls per window_seconds.");
  m.def("argument_scrubber", &argument_scrubber, py::arg("tool"),
        "The tool behind a guard that drops secret-named top-level keys of a map input.");

  py::object reg = wrappers.attr("register_construction_wrapper");
  py::object self = m;
  m.def(
      "register_stock_guards",
      [reg, self]() {
        for (const char* name : {"readonly_guard", "rate_limiter", "argument_scrubber"})
          reg(name)(self.attr(name));
      },
      "Registers the three guards under their own names.");
  m.attr("register_stock_guards")();
}
