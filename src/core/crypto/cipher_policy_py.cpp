// core.crypto.cipher_policy: seals each sensitive value with the technique its
// kind's policy names, and reverses sealed maps. The policy is the caller's
// own object (anything with technique_for); the sealing is C++.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/exceptions.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "core/crypto/cipher_policy.hpp"
#include "core/crypto/py_support.hpp"
#include "core/privacy/models_py.hpp"

namespace py = pybind11;
namespace ps = vt::crypto::py_support;
using vt::crypto::CipherPolicy;
using vt::crypto::ClientKeyLocker;
using vt::privacy::Technique;

namespace {

constexpr const char* kModels = "core.privacy.models";

// Keeps the Python objects beside the C++ policy so that the properties hand back the very objects
// given. Sealing here asks `policy` for the technique and then calls seal_with. When `policy` is
// not a native one, `impl` holds a default policy instead, so calling impl->seal from this binding
// would ignore the caller's choice.
struct PyCipherPolicy {
  py::object keys;
  py::object policy;
  std::shared_ptr<const CipherPolicy> impl;
};

// The type is tested before the cast so that the error names the parameter and the type received,
// in place of pybind11's generic cast error.
std::shared_ptr<const ClientKeyLocker> keys_arg(py::handle obj) {
  if (!py::isinstance<ClientKeyLocker>(obj))
    throw py::type_error("keys must be a ClientKeyLocker, not " + ps::type_name(obj));
  return obj.cast<std::shared_ptr<ClientKeyLocker>>();
}

// Narrows to int without wrapping. A number above INT_MAX is refused here; one below INT_MIN is
// raised to INT_MIN, which the CipherPolicy constructor then rejects as under the minimum. For
// example, -5000000000 becomes INT_MIN and ends as the usual ValueError.
int bits_arg(py::handle obj) {
  const std::int64_t bits = ps::clamped_int_arg(obj, "paillier_bits");
  if (bits > INT_MAX) throw py::value_error("paillier_bits is too large");
  return static_cast<int>(std::max<std::int64_t>(bits, INT_MIN));
}

// The policy's answer, compared by equality with the members in their order.
Technique technique_of(py::handle answer) {
  const auto& techniques = vt::bind::StrEnum<Technique>::cached(kModels);
  for (const auto& entry : vt::table_of<Technique>().entries)
    if (answer.equal(techniques.to_py(entry.value))) return entry.value;
  throw py::value_error("unknown technique " + py::str(answer).cast<std::string>());
}

// Copies the mapping into a plain dict first, so a mapping that is not a dict converts too. The
// result is a C++ value, which reverse() can read without the GIL.
vt::json::Value sealed_arg(py::handle obj) {
  if (!vt::bind::is_mapping(obj))
    throw py::type_error("sealed must be a mapping, not " + ps::type_name(obj));
  return vt::bind::to_json(py::dict(py::reinterpret_borrow<py::object>(obj)));
}

}  // namespace

// The sibling modules are imported before the class is bound because pybind11 can cast only types
// that have already been registered, and the constructor and the key pair accessor depend on
// theirs.
PYBIND11_MODULE(cipher_policy, m) {
  vt::bind::install_common(m);
  py::module_::import("core.crypto.key_locker");
  py::module_::import("core.crypto.homomorphic");  // owns PaillierKeyMismatch and the key classes
  py::object models = py::module_::import(kModels);
  py::options options;
  options.disable_function_signatures();
  m.doc() = "The sealing policy of prompt privacy: one technique per sensitive kind, self-describing sealed maps.";

  // Static, so the exception object outlives this init function; the translation set up below is
  // needed whenever a later call throws.
  static vt::bind::NamedException not_reversible(
      m, "NotReversibleError", PyExc_Exception, "Raised when reversing a technique that is one-way by design (HMAC).");
  not_reversible.translate<vt::crypto::NotReversibleError>();

  py::class_<PyCipherPolicy> cls(
      m, "CipherPolicy",
      "CipherPolicy(keys, policy=None, *, paillier_bits=1024)\n--\n\n"
      "Seals values with the technique the policy names for their kind, under the key\n"
      "bundle `keys`; reverses any sealed map made under an equal bundle. Homomorphic\n"
      "maps reverse only in the instance that sealed them: its Paillier pair of\n"
      "`paillier_bits` bits is made once, on first use, and never stored.");
  // Checks the keys first, then settles the policy, then the modulus size, so with several bad
  // arguments the keys error is the one raised. The lambda holds `models` to reach the default
  // policy class.
  cls.def(py::init([models](const py::args& args, const py::kwargs& kwargs) {
            auto v = ps::parse_args("CipherPolicy.__init__", args, kwargs,
                                    {{"keys"},
                                     {"policy", py::none()},
                                     {"paillier_bits", py::int_(CipherPolicy::kDefaultPaillierBits), true}},
                                    true);
            auto keys = keys_arg(v[0]);
            // None is replaced here and not left to the C++ default, so that the `policy` property
            // and the sealing call have a Python object to use.
            py::object policy = v[1].is_none() ? models.attr("EncryptionPolicy")() : v[1];
            // A native policy is shared with the C++ side; any other answers through Python.
            std::shared_ptr<const vt::privacy::EncryptionPolicy> native;
            // True for Python subclasses as well. One that overrides technique_for is still
            // honoured, since sealing asks the Python object.
            if (py::isinstance<vt::privacy::EncryptionPolicy>(policy))
              native = policy.cast<std::shared_ptr<vt::privacy::EncryptionPolicy>>();
            auto impl = std::make_shared<const CipherPolicy>(std::move(keys), std::move(native), bits_arg(v[2]));
            return PyCipherPolicy{v[0], std::move(policy), std::move(impl)};
          }),
          py::doc("__init__(self, keys, policy=None, *, paillier_bits=1024)\n--\n\n"));
  cls.def_property_readonly(
      "keys", [](const PyCipherPolicy& self) { return self.keys; }, "The ClientKeyLocker given (the same object).");
  cls.def_property_readonly(
      "policy", [](const PyCipherPolicy& self) { return self.policy; },
      "The policy given, or the default EncryptionPolicy.");
  cls.def_property_readonly(
      "paillier_bits", [](const PyCipherPolicy& self) { return self.impl->paillier_bits(); },
      "Modulus size of the instance's Paillier pair.");

  // Everything that touches Python happens with the GIL held: reading the arguments, asking the
  // policy and building the result. Only seal_with runs without it, on a copied string and an enum
  // value. `kind` goes to the policy as given, so what counts as a valid kind is the policy's
  // decision.
  cls.def(
      "seal",
      [](py::handle self_obj, const py::args& args, const py::kwargs& kwargs) {
        const auto& self = vt::bind::self_as<PyCipherPolicy>(self_obj, "CipherPolicy", "seal");
        auto v = ps::parse_args("CipherPolicy.seal", args, kwargs, {{"value"}, {"kind"}}, true);
        const std::string value = ps::text_arg(v[0], "value");
        const Technique technique = technique_of(self.policy.attr("technique_for")(v[1]));
        const auto& impl = *self.impl;
        return vt::bind::to_py(vt::bind::without_gil([&] { return impl.seal_with(value, technique); }));
      },
      py::doc("seal(self, value, kind)\n--\n\n"
              "The sealed map of `value`: \"t\" names the technique, the other entries hold the\n"
              "sealed form. A policy answer that is no Technique raises ValueError."));
  cls.def(
      "reverse",
      [](py::handle self_obj, const py::args& args, const py::kwargs& kwargs) {
        const auto& self = vt::bind::self_as<PyCipherPolicy>(self_obj, "CipherPolicy", "reverse");
        auto v = ps::parse_args("CipherPolicy.reverse", args, kwargs, {{"sealed"}}, true);
        const vt::json::Value sealed = sealed_arg(v[0]);
        const auto& impl = *self.impl;
        // Yields a std::string; pybind11 turns it into a str after the lambda returns, when the
        // GIL is held again.
        return vt::bind::without_gil([&] { return impl.reverse(sealed); });
      },
      py::doc("reverse(self, sealed)\n--\n\n"
              "The text of a sealed map. HMAC maps raise NotReversibleError; a homomorphic map\n"
              "sealed by another instance raises PaillierKeyMismatch."));
  cls.def(
      "_paillier_keys",
      [](const PyCipherPolicy& self) {
        const auto& impl = *self.impl;
        // Key generation can be slow, and a second thread may wait on the once-flag; without the
        // GIL neither holds up the interpreter. The explicit return type keeps this a reference to
        // the stored pair, where a deduced one would copy the keys.
        const auto& pair = vt::bind::without_gil([&]() -> const CipherPolicy::PaillierPair& {
          return impl.paillier_keys();
        });
        // Casting an lvalue makes pybind11 copy it, so the tuple's keys do not depend on the
        // policy staying alive.
        return py::make_tuple(py::cast(pair.first), py::cast(pair.second));
      },
      py::doc("_paillier_keys(self)\n--\n\n"
              "The instance's (public key, private key) Paillier pair, made on the first call."));
}
