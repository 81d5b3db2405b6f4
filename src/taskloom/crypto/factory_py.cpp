// taskloom.crypto.factory: the framework's post-quantum provider factory.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "taskloom/crypto/factory.hpp"

namespace py = pybind11;
namespace tc = vt::taskloom::crypto;

namespace {

// Has no data: it exists only to carry the static methods on a Python class.
struct PQCFactory {};

using Bytes = std::vector<std::string>;

// Built as bytes because raw keys are not text. The order is (public, private), and the GIL must
// be held.
py::tuple pair(const tc::KeyPair& kp) { return py::make_tuple(py::bytes(kp.public_key), py::bytes(kp.private_key)); }

// A provider method over byte strings that reads its own arguments, so a
// wrong call never shows a key. `f(provider, bytes of each argument)`.
template <class Cls, class F>
void def_secret(Cls& cls, const char* name, std::vector<vt::bind::Param> params, F f) {
  // The signature and f are copied into the lambda, but name is kept as a bare pointer, so it must
  // outlive the module, as a string literal does.
  vt::bind::Signature sig(std::string("PQCProvider.") + name, std::move(params), true);
  vt::bind::def_parsed(cls, name, sig, [sig, name, f](py::handle self, py::args args, py::kwargs kwargs) -> py::object {
    const auto& provider = vt::bind::self_as<tc::PQCProvider>(self, "PQCProvider", name);
    std::vector<std::string> raw;
    // Arguments are copied into C++ strings while the GIL is held, so f can release it without
    // touching Python objects. Their order follows params, and the callbacks below index them by
    // that order.
    for (const py::object& v : sig.bind(args, kwargs)) raw.push_back(vt::bind::bytes_like(v));
    return f(provider, raw);
  });
}

}  // namespace

PYBIND11_MODULE(factory, m) {
  vt::bind::install_common(m);
  m.doc() = "Post-quantum crypto providers of the agent framework.";

  // No constructor is bound, so Python code gets its instances from PQCFactory. The shared_ptr
  // holder has to match that of the derived class below.
  py::class_<tc::PQCProvider, std::shared_ptr<tc::PQCProvider>> provider(
      m, "PQCProvider", "Key generation, encryption and signing over byte strings.");
  provider.def_property_readonly("name", &tc::PQCProvider::name)
      .def("generate_keypair",
           [](const tc::PQCProvider& p) { return pair(vt::bind::without_gil([&] { return p.generate_keypair(); })); })
      .def("generate_signing_keypair",
           [](const tc::PQCProvider& p) {
             // Only the key generation runs without the GIL; pair makes Python objects and so runs
             // after it is taken back.
             return pair(vt::bind::without_gil([&] { return p.generate_signing_keypair(); }));
           })
      .def("__repr__", [](const tc::PQCProvider& p) { return "<PQCProvider " + p.name() + ">"; });

  // a[0] is data and a[1] is public_key, as listed in the parameters; reordering the list without
  // the indexes would swap them.
  def_secret(provider, "encrypt", {{"data"}, {"public_key"}}, [](const tc::PQCProvider& p, const Bytes& a) {
    return py::bytes(vt::bind::without_gil([&] { return p.encrypt(a[0], a[1]); }));
  });
  def_secret(provider, "decrypt", {{"ciphertext"}, {"private_key"}}, [](const tc::PQCProvider& p, const Bytes& a) {
    return py::bytes(vt::bind::without_gil([&] { return p.decrypt(a[0], a[1]); }));
  });
  def_secret(provider, "sign", {{"data"}, {"private_key"}}, [](const tc::PQCProvider& p, const Bytes& a) {
    return py::bytes(vt::bind::without_gil([&] { return p.sign(a[0], a[1]); }));
  });
  def_secret(provider, "verify", {{"data"}, {"signature"}, {"public_key"}},
             [](const tc::PQCProvider& p, const Bytes& a) {
               return py::bool_(vt::bind::without_gil([&] { return p.verify(a[0], a[1], a[2]); }));
             });

  // Registered after PQCProvider, because pybind11 needs the base class to be known first.
  py::class_<tc::KyberProvider, tc::PQCProvider, std::shared_ptr<tc::KyberProvider>>(
      m, "KyberProvider",
      "ML-KEM-768 (FIPS 203) hybrid encryption: a fresh encapsulated secret per message, HKDF-SHA256 to an "
      "AES-256-GCM key. Keys: public 1184 bytes, private 2400 bytes.\n\n"
      "Signing uses Ed25519 (32-byte raw keys, 64-byte signatures). It stands in for a post-quantum signature, "
      "which is not available here: signatures made now are not quantum-resistant.");

  py::class_<PQCFactory>(m, "PQCFactory", "Hands out post-quantum providers by name; used on the class itself.")
      .def_static(
          "get_provider",
          // Options may hold key material: the arguments are read by hand.
          [](py::args args, py::kwargs kwargs) -> std::shared_ptr<tc::PQCProvider> {
            // Collects the keywords in a dict of its own, so that popping name leaves just the
            // options.
            py::dict options;
            if (kwargs)
              for (auto item : kwargs) options[item.first] = item.second;
            py::kwargs named;
            // Moves name, if given by keyword, to the arguments that parse_args sees. A positional
            // name stays in args, and options never reach the parser.
            if (options.contains("name")) named["name"] = options.attr("pop")("name");
            py::object name = vt::bind::parse_args("PQCFactory.get_provider", args, named, {{"name"}})[0];
            if (!PyUnicode_Check(name.ptr()))
              throw py::type_error(std::string("name must be str, not ") + Py_TYPE(name.ptr())->tp_name);
            // The lookup precedes the option check, so an unknown name is reported first even when
            // options were passed.
            std::shared_ptr<tc::PQCProvider> provider = tc::get_provider(name.cast<std::string>());
            if (!options.empty()) {
              std::string given;
              // Lists the option names and not their values, which may be keys. For example,
              // get_provider("kyber", level=3) ends in "takes no options (got 'level')".
              for (auto item : options) given += (given.empty() ? "" : ", ") + py::repr(item.first).cast<std::string>();
              throw py::type_error("PQC provider " + py::repr(py::str(provider->name())).cast<std::string>() +
                                   " takes no options (got " + given + ")");
            }
            // pybind11 resolves the dynamic type of a polymorphic object, so Python receives a
            // KyberProvider here.
            return provider;
          },
          "get_provider(name, **options)\n--\n\nThe provider of that name.")
      .def_static("available_providers", &tc::available_providers);
}
