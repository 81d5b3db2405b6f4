// core.security.masker_factory: which redactor guards the model boundary.
// All of it is reading the host's configuration object, so it lives here.
#include <pybind11/pybind11.h>

#include "bind/module.hpp"
#include "core/crypto/py_support.hpp"
#include "vt/log.hpp"

namespace py = pybind11;
namespace ps = vt::crypto::py_support;

namespace {

const vt::log::Logger& logger() {
  static const vt::log::Logger log("core.security.masker_factory");
  return log;
}

// The attribute, or a null object when (and only when) it is missing.
py::object attr_or_absent(py::handle obj, const char* name) {
  // The call returns a new reference, which the steal below takes over without raising the count.
  PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
  if (v) return py::reinterpret_steal<py::object>(v);
  // An error of another kind, say from a property that fails while loading, must reach the caller
  // and not pass for a missing option.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

// A missing attribute counts as off. Otherwise Python's truth rules apply, so 1 or a non-empty
// text is on, and an exception from `__bool__` is rethrown.
bool truth(const py::object& v) {
  if (!v) return false;
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

}  // namespace

PYBIND11_MODULE(masker_factory, m) {
  vt::bind::install_common(m);
  // Looked up once at import and captured by build_redactor, so replacing the attribute in the
  // redaction module later does not change what is built here.
  py::object middleware = py::module_::import("core.security.redaction").attr("RedactionMiddleware");
  py::options options;
  // The function takes `*args, **kwargs`, which is all a generated signature would show; the first
  // line of the docstring supplies the readable one.
  options.disable_function_signatures();
  m.doc() = "Builds the redactor of the language-model boundary from the configuration.";

  m.def(
      "build_redactor",
      [middleware](const py::args& args, const py::kwargs& kwargs) -> py::object {
        auto v = ps::parse_args("build_redactor", args, kwargs, {{"vt_config", py::none()}});
        py::object config = v[0];
        if (config.is_none()) {
          try {
            // The fallback covers only this import and load. Errors raised while the options are
            // read further down reach the caller.
            config = py::module_::import("core.config").attr("get_module_config_or_load")();
          } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // interrupts and exit requests pass
            logger().debug("VTConfig unavailable; using secrets RedactionMiddleware");
            return middleware();
          }
        }
        py::object section = attr_or_absent(config, "prompt_privacy");
        // The && stops at the first false operand, so a missing section is never asked for an
        // attribute, and `boundary` is read only when `enabled` is on.
        const bool enabled = section && truth(attr_or_absent(section, "enabled"));
        const bool boundary = enabled && truth(attr_or_absent(section, "boundary"));
        if (!boundary) return middleware();
        // Imported only on this path, so with the option off this function never needs the privacy
        // module to be loadable.
        py::object redactor = py::module_::import("core.privacy.boundary").attr("PrivacyRedactor");
        logger().info("LLM boundary redactor: KJ-003 PrivacyRedactor");
        return redactor.attr("from_config")(config);
      },
      py::doc("build_redactor(vt_config=None)\n--\n\n"
              "A PrivacyRedactor when prompt_privacy.enabled and .boundary are both on, else a new\n"
              "RedactionMiddleware. Without a configuration the process configuration is loaded;\n"
              "when that fails the middleware is returned."));
}
