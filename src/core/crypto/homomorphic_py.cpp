// core.crypto.homomorphic: Paillier encryption of non-negative integers.
// Values cross as Python ints; keys are frozen records.
#include <pybind11/pybind11.h>

#include <climits>
#include <string>
#include <utility>

#include "bind/exceptions.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/crypto/homomorphic.hpp"
#include "core/crypto/py_support.hpp"

namespace py = pybind11;
namespace ps = vt::crypto::py_support;
namespace hm = vt::crypto::homomorphic;
using vt::crypto::BigInt;
using vt::crypto::PaillierPrivateKey;
using vt::crypto::PaillierPublicKey;

namespace {

// Narrows to int without wrapping: too large raises ValueError, too small saturates at INT_MIN. So
// 2**40 is refused here, while -2**40 becomes INT_MIN, which is still below kMinBits and draws the
// ValueError of generate_keypair.
int bits_arg(py::handle obj, const char* what) {
  const std::int64_t bits = ps::clamped_int_arg(obj, what);
  if (bits > INT_MAX) throw py::value_error(std::string(what) + " is too large");
  return static_cast<int>(std::max<std::int64_t>(bits, INT_MIN));
}

// The reference points into the C++ object held by `obj`, so it is valid only while the caller
// keeps that Python object alive. Testing the type first gives a TypeError that names the
// parameter instead of pybind11's own cast error.
const PaillierPublicKey& pub_arg(py::handle obj) {
  if (!py::isinstance<PaillierPublicKey>(obj))
    throw py::type_error("pub must be a PaillierPublicKey, not " + ps::type_name(obj));
  return obj.cast<const PaillierPublicKey&>();
}

const PaillierPrivateKey& priv_arg(py::handle obj) {
  if (!py::isinstance<PaillierPrivateKey>(obj))
    throw py::type_error("priv must be a PaillierPrivateKey, not " + ps::type_name(obj));
  return obj.cast<const PaillierPrivateKey&>();
}

}  // namespace

PYBIND11_MODULE(homomorphic, m) {
  vt::bind::install_common(m);
  py::options options;
  // The function and class docstrings below start with their own signature line and a `--` marker,
  // which CPython reads as the text signature; one added in front by pybind11 would hide it.
  // `options` restores the previous setting when destroyed, so it has to live to the end of this
  // function.
  options.disable_function_signatures();
  m.doc() = "Paillier encryption: additively homomorphic over non-negative integers.";

  // Static because exceptions are translated long after module initialisation has returned. The
  // ValueError base mirrors the C++ hierarchy, so Python code that catches ValueError catches a
  // key mismatch as well.
  static vt::bind::NamedException mismatch(
      m, "PaillierKeyMismatch", PyExc_ValueError,
      "A value sealed under one Paillier key was presented with another key.");
  mismatch.translate<vt::crypto::PaillierKeyMismatch>();

  py::class_<PaillierPublicKey> pub(m, "PaillierPublicKey",
                                    "PaillierPublicKey(n)\n--\n\nThe modulus n of a Paillier key pair.");
  pub.def(py::init([](py::handle n) { return PaillierPublicKey{ps::bigint_arg(n, "n")}; }), py::arg("n"),
          py::doc("__init__(self, n)\n--\n\n"));
  pub.def_property_readonly("n", [](const PaillierPublicKey& k) { return ps::to_py_int(k.n); });
  pub.def_property_readonly(
      "g", [](const PaillierPublicKey& k) { return ps::to_py_int(k.g()); }, "n + 1, the generator.");
  pub.def_property_readonly(
      "n_sq", [](const PaillierPublicKey& k) { return ps::to_py_int(k.n_sq()); }, "n * n, the ciphertext modulus.");
  pub.def_property_readonly("fingerprint", &PaillierPublicKey::fingerprint,
                            "SHA-256 of n's big-endian bytes in hex: records which key sealed a value.");
  vt::bind::detail::finish_record(pub, {"n"}, {.frozen = true});

  py::class_<PaillierPrivateKey> priv(
      m, "PaillierPrivateKey",
      "PaillierPrivateKey(lam, mu, pub)\n--\n\nlam = lcm(p1 - 1, p2 - 1), mu = lam^-1 mod n, and the public key. "
      "Its repr hides lam and mu.");
  // The braced initialiser evaluates left to right, so a bad lam is reported before a bad mu or
  // pub. The public key is copied in, which leaves the new record independent of the `pub` object
  // passed.
  priv.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
             auto v = ps::parse_args("PaillierPrivateKey.__init__", args, kwargs, {{"lam"}, {"mu"}, {"pub"}}, true);
             return PaillierPrivateKey{ps::bigint_arg(v[0], "lam"), ps::bigint_arg(v[1], "mu"), pub_arg(v[2])};
           }),
           py::doc("__init__(self, lam, mu, pub)\n--\n\n"));
  priv.def_property_readonly("lam", [](const PaillierPrivateKey& k) { return ps::to_py_int(k.lam); });
  priv.def_property_readonly("mu", [](const PaillierPrivateKey& k) { return ps::to_py_int(k.mu); });
  // Returned by value, so each read gives a new Python object that does not depend on the private
  // key staying alive.
  priv.def_property_readonly("pub", [](const PaillierPrivateKey& k) { return k.pub; });
  // No dict form: it would carry the secret values.
  vt::bind::detail::finish_record(priv, {"lam", "mu", "pub"}, {.frozen = true, .dict_methods = {}, .holds_key = true});
  // Assigned after finish_record so that this is the repr that stays. The name comes from the type
  // of `self`, so a subclass prints under its own name.
  ps::set_method(priv, "__repr__", [](py::handle self) {
    return py::str(py::type::handle_of(self).attr("__qualname__")).cast<std::string>() +
           "(lam=<hidden>, mu=<hidden>, pub=" + py::repr(self.attr("pub")).cast<std::string>() + ")";
  });

  m.def(
      "generate_keypair",
      [](py::handle bits_obj) {
        const int bits = bits_arg(bits_obj, "bits");
        // Only plain C++ values are touched while the GIL is released; the tuple needs the GIL and
        // is built afterwards. With bits = 6 the primes are the 3-bit 5 and 7, so n = 35; with
        // bits = 5 the only 2-bit candidate would be 3, hence the lower limit.
        auto pair = vt::bind::without_gil([&] { return hm::generate_keypair(bits); });
        return py::make_tuple(py::cast(std::move(pair.first)), py::cast(std::move(pair.second)));
      },
      py::arg("bits") = hm::kDefaultBits,
      py::doc("generate_keypair(bits=2048)\n--\n\n"
              "(public key, private key) over two distinct primes of bits // 2 bits each; bits < 6 is refused."));
  m.def(
      "encrypt",
      [](const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("encrypt", args, kwargs, {{"pub"}, {"m"}});
        const PaillierPublicKey& key = pub_arg(v[0]);
        const BigInt plain = ps::bigint_arg(v[1], "m");
        // `v` keeps the key object alive and `plain` is a C++ value, so the lambda reads no Python
        // state; the result becomes a Python int once the GIL is held again.
        return ps::to_py_int(vt::bind::without_gil([&] { return hm::encrypt(key, plain); }));
      },
      py::doc("encrypt(pub, m)\n--\n\nA randomised ciphertext of 0 <= m < n; else ValueError."));
  m.def(
      "decrypt",
      [](const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("decrypt", args, kwargs,
                                {{"priv"}, {"c"}, {"fingerprint", py::none(), /*keyword_only=*/true}});
        const PaillierPrivateKey& key = priv_arg(v[0]);
        const BigInt c = ps::bigint_arg(v[1], "c");
        // Runs before any decryption, against the public half stored in the private key. Left at
        // None, the check is skipped and a wrong key raises nothing.
        if (!v[2].is_none()) hm::require_fingerprint(key.pub, ps::text_arg(v[2], "fingerprint"));
        return ps::to_py_int(vt::bind::without_gil([&] { return hm::decrypt(key, c); }));
      },
      py::doc("decrypt(priv, c, *, fingerprint=None)\n--\n\n"
              "The plaintext of c. With the fingerprint recorded when c was sealed, a different key\n"
              "raises PaillierKeyMismatch instead of giving an unrelated number."));
  m.def(
      "add",
      [](const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("add", args, kwargs, {{"pub"}, {"c1"}, {"c2"}});
        const PaillierPublicKey& key = pub_arg(v[0]);
        const BigInt c1 = ps::bigint_arg(v[1], "c1");
        const BigInt c2 = ps::bigint_arg(v[2], "c2");
        // The sum wraps at n: under n = 35, ciphertexts of 20 and 20 decrypt to 40 mod 35 = 5, so
        // callers must keep totals below n.
        return ps::to_py_int(vt::bind::without_gil([&] { return hm::add(key, c1, c2); }));
      },
      py::doc("add(pub, c1, c2)\n--\n\nA ciphertext of the sum of the two plaintexts, modulo n."));
  m.def(
      "_gen_prime",
      [](py::handle bits_obj) {
        const int bits = bits_arg(bits_obj, "bits");
        return ps::to_py_int(vt::bind::without_gil([&] { return hm::gen_prime(bits); }));
      },
      py::arg("bits"), py::doc("_gen_prime(bits)\n--\n\nA random probable prime of exactly `bits` bits."));
  // A candidate may be a private factor: the arguments are read by hand.
  const vt::bind::Signature prime_sig("_is_probable_prime", {{"n"}, {"rounds", py::int_(40)}});
  // The lambda takes its own copy of prime_sig because the local one is gone once initialisation
  // ends, while the function is called later.
  vt::bind::def_parsed(m, "_is_probable_prime", prime_sig, [prime_sig](py::args args, py::kwargs kwargs) {
    auto v = prime_sig.bind(args, kwargs);
    const BigInt n = ps::bigint_arg(v[0], "n");
    const std::int64_t rounds = ps::clamped_int_arg(v[1], "rounds");
    if (rounds > INT_MAX) throw py::value_error("rounds is too large");
    return vt::bind::without_gil([&] { return hm::is_probable_prime(n, static_cast<int>(rounds)); });
  }, "Trial division by the primes to 37, then Miller-Rabin.");
}
