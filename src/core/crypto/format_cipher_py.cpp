// core.crypto.format_cipher: FF3-1 for digit strings, the deterministic
// cipher for everything else, in a self-describing payload map.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/module.hpp"
#include "core/crypto/deterministic.hpp"
#include "core/crypto/format_cipher.hpp"
#include "core/crypto/py_support.hpp"

namespace py = pybind11;
namespace ps = vt::crypto::py_support;
using vt::crypto::DeterministicCipher;
using vt::crypto::FormatCipher;

namespace {

// The cipher takes any key and tweak: what the engine cannot use (another
// length, or not bytes at all) leaves it without an engine.
std::string key_material(py::handle obj) { return ps::maybe_bytes(obj).value_or(std::string()); }

// The type check comes first so that a wrong argument, None included, gets an error naming its
// type. The cast then shares ownership with the Python object, so the cipher lives as long as any
// FormatCipher using it.
std::shared_ptr<const DeterministicCipher> det_arg(py::handle obj) {
  if (!py::isinstance<DeterministicCipher>(obj))
    throw py::type_error("det must be a DeterministicCipher, not " + ps::type_name(obj));
  return obj.cast<std::shared_ptr<DeterministicCipher>>();
}

using vt::bind::is_mapping;

// The payload's "mode" and "ct" only; other entries (the policy's tag, say)
// may hold anything and are never read.
nlohmann::ordered_json payload_arg(py::handle payload) {
  if (!is_mapping(payload)) throw py::type_error("payload must be a map, not " + ps::type_name(payload));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // get() yields None for a missing mode, and a mode that is not text is dropped. Either way
  // decrypt sees no "ff3" and uses the fallback: {"mode": 3, "ct": "x"} arrives as {"ct": "x"}.
  py::object mode = payload.attr("get")("mode");
  if (PyUnicode_Check(mode.ptr())) out["mode"] = ps::text_arg(mode, "mode");
  const py::str ct_key("ct");
  // Presence is tested apart from the value, because decrypt answers a missing "ct" with KeyError
  // but one that is present and not text with TypeError.
  if (payload.attr("__contains__")(ct_key).cast<bool>()) {
    py::object ct = payload[ct_key];
    // A value that is not text becomes null, which keeps the entry present and leads to that
    // TypeError.
    out["ct"] = PyUnicode_Check(ct.ptr()) ? nlohmann::ordered_json(ps::text_arg(ct, "ct")) : nullptr;
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(format_cipher, m) {
  vt::bind::install_common(m);
  // det_arg can recognise a DeterministicCipher only once its binding is registered, so that
  // module is loaded first.
  py::module_::import("core.crypto.deterministic");
  py::options options;
  // Each docstring supplies its own signature line in place of the generated *args, **kwargs one.
  options.disable_function_signatures();
  m.doc() = "Format-preserving encryption of digit strings (FF3-1), with a deterministic fallback.";

  m.attr("_FF3_MIN") = FormatCipher::kFf3Min;
  m.attr("_FF3_MAX") = FormatCipher::kFf3Max;

  // No constructor is bound, so Python code gets instances from _ff3_cipher.
  py::class_<vt::crypto::Ff3Cipher, std::shared_ptr<vt::crypto::Ff3Cipher>> engine(
      m, "_FF3Cipher", "The radix-10 FF3-1 engine of a key and a 56-bit tweak.");
  engine.def(
      "encrypt",
      [](py::handle self_obj, const py::args& args, const py::kwargs& kwargs) {
        const auto& self = vt::bind::self_as<vt::crypto::Ff3Cipher>(self_obj, "_FF3Cipher", "encrypt");
        auto v = ps::parse_args("_FF3Cipher.encrypt", args, kwargs, {{"plaintext"}}, true);
        // The text goes straight to the engine without the ff3_ok test that FormatCipher applies,
        // so bad input surfaces as the engine's own error.
        return self.encrypt(ps::text_arg(v[0], "plaintext"));
      },
      py::doc("encrypt(self, plaintext)\n--\n\n"));
  engine.def(
      "decrypt",
      [](py::handle self_obj, const py::args& args, const py::kwargs& kwargs) {
        const auto& self = vt::bind::self_as<vt::crypto::Ff3Cipher>(self_obj, "_FF3Cipher", "decrypt");
        auto v = ps::parse_args("_FF3Cipher.decrypt", args, kwargs, {{"ciphertext"}}, true);
        return self.decrypt(ps::text_arg(v[0], "ciphertext"));
      },
      py::doc("decrypt(self, ciphertext)\n--\n\n"));

  m.def(
      "_ff3_cipher",
      [](const py::args& args, const py::kwargs& kwargs) -> py::object {
        auto v = ps::parse_args("_ff3_cipher", args, kwargs, {{"key"}, {"tweak"}});
        // key_material turns anything that is not bytes into an empty string, so a wrong type is
        // left to the engine to refuse and does not raise here.
        auto made = vt::crypto::make_ff3_cipher(key_material(v[0]), key_material(v[1]));
        if (!made) return py::none();
        // The engine is moved into a shared_ptr to match the holder type declared for the class.
        return py::cast(std::make_shared<vt::crypto::Ff3Cipher>(std::move(*made)));
      },
      py::doc("_ff3_cipher(key, tweak)\n--\n\nThe FF3-1 engine of key and tweak, or None when it refuses them."));

  py::class_<FormatCipher, std::shared_ptr<FormatCipher>> cls(
      m, "FormatCipher",
      "FormatCipher(key, tweak, det)\n--\n\n"
      "FF3-1 for 6 to 56 ASCII digits; every other value through `det` under \"vt-pp/format_cipher\".");
  cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
            auto v = ps::parse_args("FormatCipher.__init__", args, kwargs, {{"key"}, {"tweak"}, {"det"}}, true);
            // det is checked before the key material is read, so a wrong det raises whatever the
            // key and tweak are.
            auto det = det_arg(v[2]);
            return std::make_shared<FormatCipher>(key_material(v[0]), key_material(v[1]), std::move(det));
          }),
          py::doc("__init__(self, key, tweak, det)\n--\n\n"));
  cls.def_property_readonly("format_preserving", &FormatCipher::format_preserving,
                            "True when the FF3-1 engine is available.");
  cls.def(
      "encrypt",
      [](py::handle self_obj, const py::args& args, const py::kwargs& kwargs) {
        const auto& self = vt::bind::self_as<FormatCipher>(self_obj, "FormatCipher", "encrypt");
        auto v = ps::parse_args("FormatCipher.encrypt", args, kwargs, {{"value"}}, true);
        // The choice between the two ciphers is made inside encrypt, once for each value; callers
        // learn of it from "mode".
        const nlohmann::ordered_json sealed = self.encrypt(ps::text_arg(v[0], "value"));
        py::dict out;
        // Both entries are text, so the string conversion holds for each. ordered_json keeps
        // insertion order and so does the dict: "mode" comes first, then "ct".
        for (const auto& [key, value] : sealed.items()) out[py::str(key)] = py::str(value.get<std::string>());
        return out;
      },
      py::doc("encrypt(self, value)\n--\n\n{\"mode\": \"ff3\" or \"det\", \"ct\": ciphertext text}."));
  cls.def(
      "decrypt",
      [](py::handle self_obj, const py::args& args, const py::kwargs& kwargs) {
        const auto& self = vt::bind::self_as<FormatCipher>(self_obj, "FormatCipher", "decrypt");
        auto v = ps::parse_args("FormatCipher.decrypt", args, kwargs, {{"payload"}}, true);
        // The payload is reduced to plain JSON first, so decrypt works on a copy of two entries
        // and never touches the caller's map.
        return self.decrypt(payload_arg(v[0]));
      },
      py::doc("decrypt(self, payload)\n--\n\nThe value of a payload; reads only \"mode\" and \"ct\"."));
  cls.def(
      "_ff3_ok",
      [](py::handle self_obj, const py::args& args, const py::kwargs& kwargs) {
        const auto& self = vt::bind::self_as<FormatCipher>(self_obj, "FormatCipher", "_ff3_ok");
        auto v = ps::parse_args("FormatCipher._ff3_ok", args, kwargs, {{"value"}}, true);
        // Gives the same answer that encrypt acts on, so it tells in advance which mode a value
        // will get from this cipher.
        return self.ff3_ok(ps::text_arg(v[0], "value"));
      },
      py::doc("_ff3_ok(self, value)\n--\n\nWhether value goes through FF3-1."));
}
