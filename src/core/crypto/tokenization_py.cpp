// core.crypto.tokenization: keyed one-way tokens (truncated HMAC-SHA256 hex).
#include <pybind11/pybind11.h>

#include <string>

#include "bind/module.hpp"
#include "core/crypto/py_support.hpp"
#include "core/crypto/tokenization.hpp"

namespace py = pybind11;
namespace ps = vt::crypto::py_support;
namespace tk = vt::crypto::tokenization;

PYBIND11_MODULE(tokenization, m) {
  vt::bind::install_common(m);
  py::options options;
  // Generated signatures would show only *args and **kwargs, so the docstrings carry the real
  // ones.
  options.disable_function_signatures();
  m.doc() = "Keyed one-way tokens: HMAC-SHA256 in lower-case hex, cut to 8..64 characters.";

  m.def(
      "tokenize",
      [](const py::args& args, const py::kwargs& kwargs) {
        // The default is given as a Python int, so an omitted length takes the same path through
        // clamped_int_arg as one the caller passed. It yields the first 32 of the 64 hex digits.
        auto v = ps::parse_args("tokenize", args, kwargs, {{"value"}, {"key"}, {"length", py::int_(tk::kDefaultLength)}});
        const std::string value = ps::text_arg(v[0], "value");
        const std::string key = ps::bytes_arg(v[1], "key");
        return tk::tokenize(value, key, ps::clamped_int_arg(v[2], "length"));
      },
      py::doc("tokenize(value, key, length=32)\n--\n\n"
              "The first `length` hex digits of HMAC-SHA256(key, value as UTF-8)."));
  m.def(
      "verify",
      [](const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("verify", args, kwargs, {{"value"}, {"token"}, {"key"}});
        const std::string value = ps::text_arg(v[0], "value");
        const std::string token = ps::text_arg(v[1], "token");
        // No length is passed: it comes from the token itself. A 10-character token is compared
        // with the first 10 hex digits, and a 7-character one raises ValueError instead of
        // returning False.
        return tk::verify(value, token, ps::bytes_arg(v[2], "key"));
      },
      py::doc("verify(value, token, key)\n--\n\n"
              "Whether token is the token of value under key, at the token's length; constant-time compare."));
}
