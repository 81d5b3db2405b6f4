// taskloom.crypto.factory: the framework's post-quantum provider factory.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "taskloom/crypto/factory.hpp"

namespace py = pybind11;
namespace tc = vt::taskloom::crypto;

namespace {

struct PQCFactory {};

py::tuple pair(const tc::KeyPair& kp) { return py::make_tuple(py::bytes(kp.public_key), py::bytes(kp.private_key)); }

}  // namespace

PYBIND11_MODULE(factory, m) {
  vt::bind::install_common(m);
  m.doc() = "Post-quantum crypto providers of the agent framework.";

  py::class_<tc::PQCProvider, std::shared_ptr<tc::PQCProvider>>(
      m, "PQCProvider", "Key generation, encryption and signing over byte strings.")
      .def_property_readonly("name", &tc::PQCProvider::name)
      .def("generate_keypair",
           [](const tc::PQCProvider& p) { return pair(vt::bind::without_gil([&] { return p.generate_keypair(); })); })
      .def("generate_signing_keypair",
           [](const tc::PQCProvider& p) {
             return pair(vt::bind::without_gil([&] { return p.generate_signing_keypair(); }));
           })
      .def(
          "encrypt",
          [](const tc::PQCProvider& p, py::handle data, py::handle public_key) {
            std::string d = vt::bind::bytes_like(data), k = vt::bind::bytes_like(public_key);
            return py::bytes(vt::bind::without_gil([&] { return p.encrypt(d, k); }));
          },
          py::arg("data"), py::arg("public_key"))
      .def(
          "decrypt",
          [](const tc::PQCProvider& p, py::handle ciphertext, py::handle private_key) {
            std::string c = vt::bind::bytes_like(ciphertext), k = vt::bind::bytes_like(private_key);
            return py::bytes(vt::bind::without_gil([&] { return p.decrypt(c, k); }));
          },
          py::arg("ciphertext"), py::arg("private_key"))
      .def(
          "sign",
          [](const tc::PQCProvider& p, py::handle data, py::handle private_key) {
            std::string d = vt::bind::bytes_like(data), k = vt::bind::bytes_like(private_key);
            return py::bytes(vt::bind::without_gil([&] { return p.sign(d, k); }));
          },
          py::arg("data"), py::arg("private_key"))
      .def(
          "verify",
          [](const tc::PQCProvider& p, py::handle data, py::handle signature, py::handle public_key) {
            std::string d = vt::bind::bytes_like(data), s = vt::bind::bytes_like(signature), k = vt::bind::bytes_like(public_key);
            return vt::bind::without_gil([&] { return p.verify(d, s, k); });
          },
          py::arg("data"), py::arg("signature"), py::arg("public_key"))
      .def("__repr__", [](const tc::PQCProvider& p) { return "<PQCProvider " + p.name() + ">"; });

  py::class_<tc::KyberProvider, tc::PQCProvider, std::shared_ptr<tc::KyberProvider>>(
      m, "KyberProvider",
      "ML-KEM-768 (FIPS 203) hybrid encryption: a fresh encapsulated secret per message, HKDF-SHA256 to an "
      "AES-256-GCM key. Keys: public 1184 bytes, private 2400 bytes.\n\n"
      "Signing uses Ed25519 (32-byte raw keys, 64-byte signatures). It stands in for a post-quantum signature, "
      "which is not available here: signatures made now are not quantum-resistant.");

  py::class_<PQCFactory>(m, "PQCFactory", "Hands out post-quantum providers by name; used on the class itself.")
      .def_static(
          "get_provider",
          [](const std::string& name, py::kwargs options) -> std::shared_ptr<tc::PQCProvider> {
            std::shared_ptr<tc::PQCProvider> provider = tc::get_provider(name);
            if (options && !options.empty()) {
              std::string given;
              for (auto item : options) given += (given.empty() ? "" : ", ") + py::repr(item.first).cast<std::string>();
              throw py::type_error("PQC provider " + py::repr(py::str(provider->name())).cast<std::string>() +
                                   " takes no options (got " + given + ")");
            }
            return provider;
          },
          py::arg("name"))
      .def_static("available_providers", &tc::available_providers);
}
