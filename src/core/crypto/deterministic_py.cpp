// core.crypto.deterministic: deterministic AES-SIV sealing of text.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "bind/args.hpp"
#include "bind/exceptions.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "core/crypto/deterministic.hpp"
#include "core/crypto/py_support.hpp"
#include "vt/crypto/aes_siv.hpp"

namespace py = pybind11;
namespace ps = vt::crypto::py_support;
using vt::crypto::DeterministicCipher;

namespace {

// Inputs past this size are sealed with the GIL released.
constexpr std::size_t kReleaseGilBytes = 16 * 1024;

// Built from the C++ constant with its explicit length, so the Python default follows that
// constant. The signatures in the docstrings spell the value out by hand and must be changed with
// it.
py::object default_context() {
  return py::bytes(DeterministicCipher::kDefaultContext.data(), DeterministicCipher::kDefaultContext.size());
}

// Runs f directly for short inputs, where giving up and retaking the GIL could cost more than the
// work. 16383 bytes stay under the GIL; 16384 release it. Since f may run either way, it must not
// touch Python objects.
template <class F>
std::string run(std::size_t size, F&& f) {
  if (size < kReleaseGilBytes) return f();
  return vt::bind::without_gil(std::forward<F>(f));
}

}  // namespace

PYBIND11_MODULE(deterministic, m) {
  vt::bind::install_common(m);
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Deterministic authenticated encryption of text (AES-SIV, RFC 5297).";

  // The authentication failure of the primitive: an altered token, or one
  // presented under another key or context. A ValueError, as the C++ type is,
  // so a module that reaches it without importing this one raises the same
  // kind of error.
  static vt::bind::NamedException invalid_tag(
      m, "InvalidTag", PyExc_ValueError,
      "A token failed AES-SIV authentication: it was altered, or the key or context differ.");
  // Maps the C++ exception to the Python class, so a failed authentication in decrypt reaches the
  // caller as InvalidTag.
  invalid_tag.translate<vt::crypto::InvalidTag>();

  // The shared_ptr holder matches the make_shared in the constructor and lets C++ code share
  // ownership of an instance with Python.
  py::class_<DeterministicCipher, std::shared_ptr<DeterministicCipher>> cls(
      m, "DeterministicCipher",
      "DeterministicCipher(key)\n--\n\n"
      "AES-SIV over a 32, 48 or 64-byte key: equal text under an equal context gives an equal token.");
  cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
            auto v = ps::parse_args("DeterministicCipher.__init__", args, kwargs, {{"key"}}, true);
            return std::make_shared<DeterministicCipher>(ps::bytes_arg(v[0], "key"));
          }),
          py::doc("__init__(self, key)\n--\n\n"));
  // Both arguments are copied into C++ strings before run() is called, so the lambda reads no
  // Python memory if the GIL is released. The str is built afterwards, with the GIL held. The size
  // test looks at the plaintext alone: a long context does not release the GIL.
  cls.def(
      "encrypt",
      [](py::handle self_obj, const py::args& args, const py::kwargs& kwargs) {
        const auto& self = vt::bind::self_as<DeterministicCipher>(self_obj, "DeterministicCipher", "encrypt");
        auto v = ps::parse_args("DeterministicCipher.encrypt", args, kwargs,
                                {{"plaintext"}, {"context", default_context()}}, true);
        const std::string plaintext = ps::text_arg(v[0], "plaintext");
        const std::string context = ps::bytes_arg(v[1], "context");
        return py::str(run(plaintext.size(), [&] { return self.encrypt(plaintext, context); }));
      },
      py::doc("encrypt(self, plaintext, context=b'vt-pp')\n--\n\n"
              "The URL-safe base64 token (padded) of the synthetic IV and ciphertext."));
  // Mirrors encrypt, but the size test sees the base64 token, which is a third longer than the
  // bytes inside it. A 12272-byte text plus the 16-byte synthetic IV is 12288 bytes, or 16384
  // characters, so decrypting it releases the GIL although encrypting it did not.
  cls.def(
      "decrypt",
      [](py::handle self_obj, const py::args& args, const py::kwargs& kwargs) {
        const auto& self = vt::bind::self_as<DeterministicCipher>(self_obj, "DeterministicCipher", "decrypt");
        auto v = ps::parse_args("DeterministicCipher.decrypt", args, kwargs,
                                {{"token"}, {"context", default_context()}}, true);
        const std::string token = ps::text_arg(v[0], "token");
        const std::string context = ps::bytes_arg(v[1], "context");
        return py::str(run(token.size(), [&] { return self.decrypt(token, context); }));
      },
      py::doc("decrypt(self, token, context=b'vt-pp')\n--\n\n"
              "The text of a token made under the same key and context; else InvalidTag."));
}
