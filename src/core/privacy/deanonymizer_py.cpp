// core.privacy.deanonymizer: sealed values back in place of a record's
// placeholders, through the caller's cipher policy.
#include <pybind11/pybind11.h>

#include <string>

#include "bind/json.hpp"
#include "bind/module.hpp"
#include "core/crypto/cipher_policy.hpp"
#include "core/crypto/py_support.hpp"
#include "core/privacy/deanonymizer.hpp"
#include "core/privacy/privacy_py.hpp"

namespace py = pybind11;
namespace ps = vt::crypto::py_support;
namespace pp = vt::privacy::py_support;

namespace {

// engine.reverse(sealed) of the host's policy object. Its NotReversibleError
// becomes the C++ one; an exception that is not an Exception (an interrupt)
// ends the whole call.
vt::privacy::Reverser python_reverser(py::object engine, py::object not_reversible) {
  // The lambda owns references to the policy object and to the exception class, so both live as
  // long as the Reverser does.
  return [engine = std::move(engine), not_reversible = std::move(not_reversible)](const vt::json::Value& sealed) {
    try {
      py::object value = engine.attr("reverse")(vt::bind::to_py(sealed));
      // This TypeError passes the handler below, which catches Python errors only. Its message
      // gives the type of the result and not the result itself.
      if (!PyUnicode_Check(value.ptr()))
        throw vt::TypeError("reverse() returned " + ps::type_name(value) + ", not str");
      return pp::text_in(value, "value");
    } catch (py::error_already_set& e) {
      // The match follows Python's subclass rules, so a subclass of NotReversibleError also counts
      // as one-way.
      if (e.matches(not_reversible)) throw vt::crypto::NotReversibleError(e.what());
      // KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so they
      // take this branch. Abort is no std::exception, so a handler for those does not stop it, and
      // the exception_ptr keeps the Python error alive until it is rethrown.
      if (!e.matches(PyExc_Exception)) throw vt::privacy::Abort{std::current_exception()};
      throw;
    }
  };
}

}  // namespace

PYBIND11_MODULE(deanonymizer, m) {
  vt::bind::install_common(m);
  py::module_::import("core.privacy.models");
  py::object not_reversible = py::module_::import("core.crypto.cipher_policy").attr("NotReversibleError");
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Restores the values behind an anonymisation record's placeholders.";

  m.def(
      "deanonymize",
      [not_reversible](const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("deanonymize", args, kwargs, {{"text"}, {"record"}, {"engine"}});
        const std::string text = pp::text_in(v[0], "text");
        const vt::privacy::AnonymizationRecord record = pp::record_from(v[1]);
        try {
          // Both conversions above are done before the first reverse call. The engine is not
          // checked here: one without a reverse method fails separately at each placeholder found
          // in the text.
          return pp::text_out(vt::privacy::deanonymize(text, record, python_reverser(v[2], not_reversible)));
        } catch (const vt::privacy::Abort& abort) {
          // Rethrowing the stored error gives the caller the engine's own exception, such as
          // KeyboardInterrupt.
          std::rethrow_exception(abort.cause);
        }
      },
      py::doc("deanonymize(text, record, engine)\n--\n\n"
              "The text with each of the record's placeholders that it holds replaced by\n"
              "engine.reverse of its sealed map. One-way values stay silently; other failures\n"
              "stay and are logged at ERROR with the placeholder only."));
}
