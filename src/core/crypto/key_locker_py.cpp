// core.crypto.key_locker: the client key bundle of prompt privacy.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/crypto/key_locker.hpp"
#include "core/crypto/py_support.hpp"

namespace py = pybind11;
namespace ps = vt::crypto::py_support;
using vt::crypto::ClientKeyLocker;

namespace {

// The order matches the C++ constructor's parameters. The names also serve as the Python argument
// names, the names passed to bytes_arg and the record's field list, so reordering them here alone
// would put keys in the wrong fields.
constexpr const char* kFields[] = {"root_key", "siv_key", "hmac_key", "format_cipher_key", "format_cipher_tweak"};

// An instance of `cls` (the class the constructor was called on, perhaps a
// subclass) holding the keys of `keys`.
py::object build(py::handle cls, const ClientKeyLocker& keys) {
  // Calls the Python class instead of wrapping `keys` directly, so a subclass gets its own type
  // and its own __init__ runs. That __init__ must accept the five keys as positional arguments, in
  // this order. A temporary passed as `keys` lives until the call has returned.
  return py::reinterpret_borrow<py::object>(cls)(py::bytes(keys.root_key()), py::bytes(keys.siv_key()),
                                                 py::bytes(keys.hmac_key()), py::bytes(keys.format_cipher_key()),
                                                 py::bytes(keys.format_cipher_tweak()));
}

}  // namespace

PYBIND11_MODULE(key_locker, m) {
  vt::bind::install_common(m);
  py::options options;
  // The docstrings carry their own signature lines for CPython to parse, so pybind11 must not put
  // another in front.
  options.disable_function_signatures();
  m.doc() = "The client key bundle: five keys derived from one master secret.";

  py::class_<ClientKeyLocker, std::shared_ptr<ClientKeyLocker>> cls(
      m, "ClientKeyLocker",
      "ClientKeyLocker(root_key, siv_key, hmac_key, format_cipher_key, format_cipher_tweak)\n--\n\n"
      "Five client-side keys derived from one master secret. Immutable; its repr never shows key bytes.");
  cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
            auto v = ps::parse_args("ClientKeyLocker.__init__", args, kwargs,
                                    {{kFields[0]}, {kFields[1]}, {kFields[2]}, {kFields[3]}, {kFields[4]}}, true);
            // The factory returns a shared_ptr because that is the holder type declared for the
            // class. Lengths are taken as given; from_master is what fixes them.
            return std::make_shared<ClientKeyLocker>(
                ps::bytes_arg(v[0], kFields[0]), ps::bytes_arg(v[1], kFields[1]), ps::bytes_arg(v[2], kFields[2]),
                ps::bytes_arg(v[3], kFields[3]), ps::bytes_arg(v[4], kFields[4]));
          }),
          py::doc("__init__(self, root_key, siv_key, hmac_key, format_cipher_key, format_cipher_tweak)\n--\n\n"));
  // Each property read copies the key into a new bytes object, so the result stays valid after the
  // bundle is gone.
  cls.def_property_readonly("root_key", [](const ClientKeyLocker& k) { return py::bytes(k.root_key()); });
  cls.def_property_readonly("siv_key", [](const ClientKeyLocker& k) { return py::bytes(k.siv_key()); });
  cls.def_property_readonly("hmac_key", [](const ClientKeyLocker& k) { return py::bytes(k.hmac_key()); });
  cls.def_property_readonly("format_cipher_key",
                            [](const ClientKeyLocker& k) { return py::bytes(k.format_cipher_key()); });
  cls.def_property_readonly("format_cipher_tweak",
                            [](const ClientKeyLocker& k) { return py::bytes(k.format_cipher_tweak()); });
  // Frozen, ==, hash over the five fields; no dict form, since every field is a key.
  vt::bind::detail::finish_record(cls, {std::begin(kFields), std::end(kFields)},
                                  {.frozen = true, .dict_methods = {}, .holds_key = true});
  // Set after finish_record so that this repr is the one that stays; it prints the type's name and
  // no field.
  ps::set_method(cls, "__repr__", [](py::handle self) {
    return py::str(py::type::handle_of(self).attr("__qualname__")).cast<std::string>() + "(<keys hidden>)";
  });

  ps::def_classmethod(
      cls, "from_master",
      [](py::handle cls_, const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("ClientKeyLocker.from_master", args, kwargs, {{"master"}});
        // The converted bytes are a temporary that lives to the end of this statement, so the view
        // from_master takes of them stays valid throughout. A master that is too short raises
        // ValueError from there.
        return build(cls_, ClientKeyLocker::from_master(ps::bytes_arg(v[0], "master")));
      },
      "from_master(cls, master)\n--\n\n"
      "The bundle of a master of at least 16 bytes; the same master always gives the same bundle.");
  ps::def_classmethod(
      cls, "random",
      [](py::handle cls_, const py::args& args, const py::kwargs& kwargs) {
        // Called for its checks alone: the empty parameter list means there is nothing to read
        // back.
        ps::parse_args("ClientKeyLocker.random", args, kwargs, {});
        return build(cls_, ClientKeyLocker::random());
      },
      "random(cls)\n--\n\n"
      "A bundle from a fresh random master that is not kept: it can never be rebuilt.");
  ps::def_classmethod(
      cls, "from_env",
      [](py::handle cls_, const py::args& args, const py::kwargs& kwargs) {
        // The default is built from pointer and size because a string_view does not promise a
        // terminating null. The docstring below spells the same name out by hand, so the two must
        // be changed together.
        auto v = ps::parse_args("ClientKeyLocker.from_env", args, kwargs,
                                {{"var", py::str(ClientKeyLocker::kDefaultEnvVar.data(),
                                                 ClientKeyLocker::kDefaultEnvVar.size())}});
        return build(cls_, ClientKeyLocker::from_env(ps::text_arg(v[0], "var")));
      },
      "from_env(cls, var='VT_PROMPT_PRIVACY_MASTER_KEY')\n--\n\n"
      "The bundle of the hexadecimal master in environment variable `var`, read now;\n"
      "unset, empty or blank gives random().");

  m.def(
      "_derive",
      [](const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("_derive", args, kwargs, {{"master"}, {"label"}, {"length"}});
        const std::int64_t length = ps::clamped_int_arg(v[2], "length");
        // Tested before the cast to std::size_t, where -1 would turn into the largest possible
        // length.
        if (length < 0) throw py::value_error("length must be non-negative");
        // The label is bytes, not text, and the 16-byte minimum of from_master does not apply
        // here. For a master that from_master accepts, label b"vt-pp/root" with length 32 gives
        // the same bytes as its root_key.
        return py::bytes(vt::crypto::key_locker::derive(ps::bytes_arg(v[0], "master"), ps::bytes_arg(v[1], "label"),
                                                        static_cast<std::size_t>(length)));
      },
      py::doc("_derive(master, label, length)\n--\n\nHKDF-SHA256 of master, no salt, label as info."));
}
