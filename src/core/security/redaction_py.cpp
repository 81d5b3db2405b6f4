// core.security.redaction: the secret-token middleware.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "bind/args.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "core/crypto/py_support.hpp"
#include "core/privacy/privacy_py.hpp"
#include "core/security/redaction.hpp"

namespace py = pybind11;
namespace ps = vt::crypto::py_support;
namespace pp = vt::privacy::py_support;
using vt::security::RedactionMiddleware;

PYBIND11_MODULE(redaction, m) {
  vt::bind::install_common(m);
  // The option object restores the earlier docstring settings when it goes out of scope, so it
  // must live until the last def. The handlers take args and kwargs, so a generated signature
  // would not name `text`. The docs carry their own signature instead, ended by the "--" line that
  // Python looks for.
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Secret-shaped values out as random tokens, and back in.";

  // Compile the patterns at import, not on the first call.
  vt::security::secret_patterns();

  // The holder is a shared_ptr, so the init factory below has to return that same type.
  py::class_<RedactionMiddleware, std::shared_ptr<RedactionMiddleware>> cls(
      m, "RedactionMiddleware", "Middleware to tokenize secrets in text and resolve them later.");
  cls.def(py::init([] { return std::make_shared<RedactionMiddleware>(); }), py::doc("__init__(self)\n--\n\n"));
  cls.def(
      "redact",
      [](py::handle self_obj, const py::args& args, const py::kwargs& kwargs) {
        auto& self = vt::bind::self_as<RedactionMiddleware>(self_obj, "RedactionMiddleware", "redact");
        auto v = ps::parse_args("RedactionMiddleware.redact", args, kwargs, {{"text"}}, true);
        // An owned copy of the text is made first, so the lambda below touches only C++ data and
        // needs no Python object while it runs. The result becomes a Python value only after the
        // lambda has returned.
        const std::string text = pp::text_in(v[0], "text");
        return pp::text_out(vt::bind::without_gil([&] { return self.redact(text); }));
      },
      py::doc("redact(self, text)\n--\n\nScan text, tokenize found secrets, and return redacted text."));
  cls.def(
      "inject",
      [](py::handle self_obj, const py::args& args, const py::kwargs& kwargs) {
        const auto& self = vt::bind::self_as<RedactionMiddleware>(self_obj, "RedactionMiddleware", "inject");
        auto v = ps::parse_args("RedactionMiddleware.inject", args, kwargs, {{"text"}}, true);
        const std::string text = pp::text_in(v[0], "text");
        return pp::text_out(vt::bind::without_gil([&] { return self.inject(text); }));
      },
      py::doc("inject(self, text)\n--\n\nReplace tokens in text with their original secret values."));
  cls.def_property_readonly(
      "_vault",
      [](const RedactionMiddleware& self) {
        // vault() copies the entries under the mutex and the dict is filled after the lock is
        // released, so changing the dict leaves the middleware as it was. Tokens are unique in the
        // vault, so no entry overwrites another, and a dict keeps insertion order.
        py::dict out;
        for (const auto& [token, value] : self.vault()) out[pp::text_out(token)] = pp::text_out(value);
        return out;
      },
      "Token to secret value, oldest first (a copy).");
  // The name is read from the object's own type, so a Python subclass shows its own name.
  ps::set_method(cls, "__repr__", [](py::handle self) {
    // The vault holds secrets: never shown.
    return "<" + py::str(py::type::handle_of(self).attr("__qualname__")).cast<std::string>() + ">";
  });
}
