// core.crypto.envelope: text sealed under a 32-byte root key (AES-256-GCM).
#include <pybind11/pybind11.h>

#include <string>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "core/crypto/envelope.hpp"
#include "core/crypto/py_support.hpp"

namespace py = pybind11;
namespace ps = vt::crypto::py_support;
namespace envelope = vt::crypto::envelope;

namespace {

// Only the entries the envelope reads: a caller's map may carry others ("t")
// of any type.
vt::json::Value envelope_entries(py::handle sealed) {
  // Raises ValueError, not TypeError, with the same wording open_sealed uses for a value that is
  // not a map.
  if (!vt::bind::is_mapping(sealed)) throw py::value_error("malformed sealed envelope: not a map");
  return ps::named_entries(sealed, {"v", "n", "ct"});
}

}  // namespace

PYBIND11_MODULE(envelope, m) {
  vt::bind::install_common(m);
  py::options options;
  // The bound lambdas take *args and **kwargs, so a generated signature would say nothing useful;
  // the docstrings carry their own signature line, ended by "--".
  options.disable_function_signatures();
  m.doc() = "Envelope sealing: text under a 32-byte root key with AES-256-GCM.";

  m.attr("VERSION") = envelope::kVersion;

  m.def(
      "seal",
      [](const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("seal", args, kwargs, {{"text"}, {"root_key"}});
        // Text and key are copied into C++ strings while the GIL is held, because the sealing
        // below runs without it and must not touch Python objects.
        const std::string text = ps::text_arg(v[0], "text");
        const std::string key = ps::bytes_arg(v[1], "root_key");
        // Only the encryption runs without the GIL; to_py builds Python objects and so runs after
        // it is held again.
        return vt::bind::to_py(vt::bind::without_gil([&] { return envelope::seal(text, key); }));
      },
      py::doc("seal(text, root_key)\n--\n\n"
              "Seals text under the 32-byte root key with a fresh nonce. Returns the map\n"
              "{\"v\": 1, \"n\": base64 nonce, \"ct\": base64 ciphertext and tag}."));
  m.def(
      "open_sealed",
      [](const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("open_sealed", args, kwargs, {{"sealed"}, {"root_key"}});
        const std::string key = ps::bytes_arg(v[1], "root_key");
        // The map is likewise converted up front, so other threads can change the caller's object
        // during decryption without effect.
        const vt::json::Value sealed = envelope_entries(v[0]);
        return vt::bind::without_gil([&] { return envelope::open_sealed(sealed, key); });
      },
      py::doc("open_sealed(sealed, root_key)\n--\n\n"
              "The text of a map made by seal(); entries it does not use are ignored. A wrong\n"
              "key, an altered map or one that is not an envelope raises ValueError."));
}
