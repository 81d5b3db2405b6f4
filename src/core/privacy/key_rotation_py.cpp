// core.privacy.key_rotation: keys bound to one interaction, from a master secret.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "bind/args.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/crypto/key_locker.hpp"
#include "core/crypto/py_support.hpp"
#include "core/privacy/key_rotation.hpp"

namespace py = pybind11;
namespace ps = vt::crypto::py_support;
using vt::privacy::ContextKeyRotation;
using vt::privacy::KeyContext;

namespace {

// Checks the type first so that a wrong argument gives a TypeError naming what was passed. The
// reference points into the Python object, so it holds only while the caller keeps that object
// alive.
const KeyContext& context_arg(py::handle obj) {
  if (!py::isinstance<KeyContext>(obj)) throw py::type_error("context must be a KeyContext, not " + ps::type_name(obj));
  return obj.cast<const KeyContext&>();
}

}  // namespace

PYBIND11_MODULE(key_rotation, m) {
  vt::bind::install_common(m);
  // Looked up once at import and captured by keylocker_for, which returns instances of this Python
  // class.
  py::object locker_cls = py::module_::import("core.crypto.key_locker").attr("ClientKeyLocker");
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Context-bound keys: one master secret, the same keys again for an equal context.";

  py::class_<KeyContext> ctx(m, "KeyContext",
                             "KeyContext(user_id, session_id, timestamp)\n--\n\n"
                             "The interaction a key is bound to. Frozen; equal fields give equal keys.");
  ctx.def(py::init([](std::string user_id, std::string session_id, std::string timestamp) {
            return KeyContext{std::move(user_id), std::move(session_id), std::move(timestamp)};
          }),
          py::arg("user_id"), py::arg("session_id"), py::arg("timestamp"),
          py::doc("__init__(self, user_id, session_id, timestamp)\n--\n\n"));
  // Frozen because info() is computed from the fields on each call: changing a field would
  // silently change the keys derived from the same object.
  vt::bind::def_record(ctx, {.frozen = true}, vt::bind::field("user_id", &KeyContext::user_id),
                       vt::bind::field("session_id", &KeyContext::session_id),
                       vt::bind::field("timestamp", &KeyContext::timestamp));
  // Returned as bytes because the label is a binary string with zero bytes in it; a bare
  // std::string would be decoded to a Python str.
  ctx.def(
      "info", [](const KeyContext& self) { return py::bytes(self.info()); },
      py::doc("info(self)\n--\n\n"
              "The derivation label: b\"vt-pp/ctx\\0\" then \"<length>:<field>\" per field, joined by\n"
              "zero bytes; lengths count characters."));

  py::class_<ContextKeyRotation, std::shared_ptr<ContextKeyRotation>> cls(
      m, "ContextKeyRotation",
      "ContextKeyRotation(master)\n--\n\nDerives context-bound keys from a master secret.");
  // A master that is too short fails in the C++ constructor, before any object exists.
  cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
            auto v = ps::parse_args("ContextKeyRotation.__init__", args, kwargs, {{"master"}}, true);
            return std::make_shared<ContextKeyRotation>(ps::bytes_arg(v[0], "master"));
          }),
          py::doc("__init__(self, master)\n--\n\n"));
  cls.def(
      "derive",
      [](py::handle self_obj, const py::args& args, const py::kwargs& kwargs) {
        const auto& self = vt::bind::self_as<ContextKeyRotation>(self_obj, "ContextKeyRotation", "derive");
        auto v = ps::parse_args("ContextKeyRotation.derive", args, kwargs,
                                {{"context"}, {"length", py::int_(ContextKeyRotation::kDefaultLength)}}, true);
        // args and kwargs hold the context for the whole call, so the reference stays valid
        // through derive.
        const KeyContext& context = context_arg(v[0]);
        const std::int64_t length = ps::clamped_int_arg(v[1], "length");
        if (length < 1) throw py::value_error("length must be a positive number of bytes");
        // The cap keeps the conversion to size_t in range without hiding an oversized request:
        // 10,000,000 becomes 1,048,576, which is still above HKDF's limit of 8160 bytes and so
        // raises its ValueError. Zero and negative lengths were refused above, before the cast
        // could turn them into huge values.
        return py::bytes(self.derive(context, static_cast<std::size_t>(std::min<std::int64_t>(length, 1 << 20))));
      },
      py::doc("derive(self, context, length=32)\n--\n\n"
              "`length` bytes of HKDF-SHA256 over the master, no salt, context.info()."));
  cls.def(
      "keylocker_for",
      [locker_cls](py::handle self_obj, const py::args& args, const py::kwargs& kwargs) {
        const auto& self = vt::bind::self_as<ContextKeyRotation>(self_obj, "ContextKeyRotation", "keylocker_for");
        auto v = ps::parse_args("ContextKeyRotation.keylocker_for", args, kwargs, {{"context"}}, true);
        const vt::crypto::ClientKeyLocker keys = self.keylocker_for(context_arg(v[0]));
        // The C++ bundle is taken apart and rebuilt through the Python constructor. The five parts
        // are passed by position, so their order must match that constructor's parameters: root
        // key, SIV key, HMAC key, format cipher key, tweak.
        return locker_cls(py::bytes(keys.root_key()), py::bytes(keys.siv_key()), py::bytes(keys.hmac_key()),
                          py::bytes(keys.format_cipher_key()), py::bytes(keys.format_cipher_tweak()));
      },
      py::doc("keylocker_for(self, context)\n--\n\n"
              "The ClientKeyLocker of the context: from_master of its 32-byte key."));
  // The name comes from the object's own type, so a subclass named Foo prints as Foo(<master
  // hidden>). The secret stays out of logs and tracebacks that show the repr.
  ps::set_method(cls, "__repr__", [](py::handle self) {
    return py::str(py::type::handle_of(self).attr("__qualname__")).cast<std::string>() + "(<master hidden>)";
  });
}
