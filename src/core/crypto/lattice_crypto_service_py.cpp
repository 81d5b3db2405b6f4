// core.crypto.lattice_crypto_service: a provider-agnostic facade over the
// framework's post-quantum providers. Providers are whatever the factory
// hands back (duck-typed host objects), so the service calls them as Python
// objects; base64, key files and the cache key are C++.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <string>
#include <utility>
#include <vector>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/crypto/lattice_crypto_service.hpp"

namespace py = pybind11;
namespace lat = vt::crypto::lattice;
namespace fs = std::filesystem;

namespace {

constexpr const char* kFactoryModule = "taskloom.crypto.factory";

struct PQCKeyPair {
  py::object public_key;
  py::object private_key;
};

struct LatticeCryptoService {
  py::object provider_name;
  py::dict provider_kwargs;
  py::object provider;
};

// Decoding errors surface as binascii.Error, as Python's own base64 raises them.
template <class F>
decltype(auto) as_binascii(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const lat::Base64Error& e) {
    PyErr_SetString(py::module_::import("binascii").attr("Error").ptr(), e.what());
    throw py::error_already_set();
  }
}

py::str encode_base64(py::handle data) { return py::str(lat::encode_base64(vt::bind::bytes_like(data))); }

py::bytes decode_base64(py::handle text) {
  // A character outside ASCII: UnicodeEncodeError, from str.encode itself.
  std::string ascii = text.attr("encode")("ascii").cast<std::string>();
  return py::bytes(as_binascii([&] { return lat::decode_base64(ascii); }));
}

fs::path save_key(py::handle key, const fs::path& path) {
  std::string raw = vt::bind::bytes_like(key);
  return vt::bind::without_gil([&] { return lat::save_key(raw, path); });
}

py::bytes load_key(const fs::path& path) {
  try {
    return py::bytes(as_binascii([&] { return vt::bind::without_gil([&] { return lat::load_key(path); }); }));
  } catch (const lat::AsciiDecodeError& e) {
    // The real UnicodeDecodeError; its object is the offending byte alone, so
    // no key material travels with the exception.
    const char byte = static_cast<char>(e.byte());
    PyObject* err = PyUnicodeDecodeError_Create("ascii", &byte, 1, 0, 1, "ordinal not in range(128)");
    if (!err) throw py::error_already_set();
    PyErr_SetObject(PyExc_UnicodeDecodeError, err);
    Py_DECREF(err);
    throw py::error_already_set();
  }
}

py::object get_factory() {
  py::module_ module = py::module_::import(kFactoryModule);
  if (!py::hasattr(module, "PQCFactory")) {
    std::string msg = std::string("cannot import name 'PQCFactory' from '") + kFactoryModule + "'";
    PyErr_SetString(PyExc_ImportError, msg.c_str());
    throw py::error_already_set();
  }
  return module.attr("PQCFactory");
}

// `a, b = result`, with Python's messages for the wrong count.
PQCKeyPair unpack_pair(py::handle result) {
  py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(result.ptr()));
  if (!it) {
    PyErr_Clear();
    throw py::type_error("cannot unpack non-iterable " +
                         py::str(result.get_type().attr("__name__")).cast<std::string>() + " object");
  }
  std::vector<py::object> items;
  while (items.size() < 3) {
    py::object item = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
    if (!item) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    items.push_back(std::move(item));
  }
  if (items.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
  if (items.size() < 2)
    throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
  return PQCKeyPair{items[0], items[1]};
}

py::object service_of(py::handle cls, py::object provider, const py::kwargs& options) {
  return cls(py::arg("provider") = provider, **options);
}

}  // namespace

PYBIND11_MODULE(lattice_crypto_service, m) {
  vt::bind::install_common(m);
  m.doc() = "Provider-agnostic post-quantum crypto facade over the framework's PQC providers.";

  py::class_<PQCKeyPair> keypair(m, "PQCKeyPair", "Generated key material: the public and the private half.");
  keypair.def(py::init([](py::object public_key, py::object private_key) {
                return PQCKeyPair{std::move(public_key), std::move(private_key)};
              }),
              py::arg("public_key"), py::arg("private_key"));
  vt::bind::def_record(keypair, {.frozen = true, .dict_methods = {}},
                       vt::bind::field("public_key", &PQCKeyPair::public_key),
                       vt::bind::field("private_key", &PQCKeyPair::private_key));
  // The private half never reaches a repr.
  py::setattr(keypair, "__repr__", py::cpp_function(
                                       [](const PQCKeyPair& kp) {
                                         return "PQCKeyPair(public_key=<" + std::to_string(py::len(kp.public_key)) +
                                                " bytes>, private_key=<hidden>)";
                                       },
                                       py::name("__repr__"), py::is_method(keypair)));
  keypair.def("public_key_b64", [](const PQCKeyPair& kp) { return encode_base64(kp.public_key); });
  keypair.def("private_key_b64", [](const PQCKeyPair& kp) { return encode_base64(kp.private_key); });

  py::class_<LatticeCryptoService> svc(m, "LatticeCryptoService",
                                       "Post-quantum encryption and signing through one provider of the framework's "
                                       "factory, on bytes and on text (base64), with base64 key files.");
  svc.def(py::init([](py::object provider, py::kwargs options) {
            py::dict copy;
            for (auto item : options) copy[item.first] = item.second;
            py::object made = get_factory().attr("get_provider")(provider, **options);
            return LatticeCryptoService{std::move(provider), std::move(copy), std::move(made)};
          }),
          py::arg("provider") = "kyber");
  svc.def_readonly("provider_name", &LatticeCryptoService::provider_name);
  svc.def_readonly("provider_kwargs", &LatticeCryptoService::provider_kwargs);
  svc.def_readonly("_provider", &LatticeCryptoService::provider);
  svc.def("__repr__", [](const LatticeCryptoService& s) {
    return "LatticeCryptoService(provider=" + py::repr(s.provider_name).cast<std::string>() + ")";
  });

  svc.def_static("_get_factory", &get_factory);
  svc.def_static("available_providers", [] { return get_factory().attr("available_providers")(); });
  svc.def_static("encode_base64", &encode_base64, py::arg("data"));
  svc.def_static("decode_base64", &decode_base64, py::arg("data"));
  svc.def_static("save_key", &save_key, py::arg("key"), py::arg("path"));
  svc.def_static("load_key", &load_key, py::arg("path"));

  svc.def("generate_keypair",
          [](const LatticeCryptoService& s) { return unpack_pair(s.provider.attr("generate_keypair")()); });
  svc.def("generate_signing_keypair",
          [](const LatticeCryptoService& s) { return unpack_pair(s.provider.attr("generate_signing_keypair")()); });
  svc.def(
      "encrypt_bytes",
      [](const LatticeCryptoService& s, py::object data, py::object public_key) {
        return s.provider.attr("encrypt")(data, public_key);
      },
      py::arg("data"), py::arg("public_key"));
  svc.def(
      "decrypt_bytes",
      [](const LatticeCryptoService& s, py::object encrypted_data, py::object private_key) {
        return s.provider.attr("decrypt")(encrypted_data, private_key);
      },
      py::arg("encrypted_data"), py::arg("private_key"));
  svc.def(
      "sign_bytes",
      [](const LatticeCryptoService& s, py::object data, py::object private_key) {
        return s.provider.attr("sign")(data, private_key);
      },
      py::arg("data"), py::arg("private_key"));
  svc.def(
      "verify_bytes",
      [](const LatticeCryptoService& s, py::object data, py::object signature, py::object public_key) {
        return py::bool_(s.provider.attr("verify")(data, signature, public_key)).cast<bool>();
      },
      py::arg("data"), py::arg("signature"), py::arg("public_key"));

  svc.def(
      "encrypt_text",
      [](py::object self, py::object text, py::object public_key, py::object encoding) {
        py::object data = text.attr("encode")(encoding);
        return encode_base64(self.attr("encrypt_bytes")(data, public_key));
      },
      py::arg("text"), py::arg("public_key"), py::kw_only(), py::arg("encoding") = "utf-8");
  svc.def(
      "decrypt_text",
      [](py::object self, py::object encrypted_b64, py::object private_key, py::object encoding) {
        py::object plain = self.attr("decrypt_bytes")(decode_base64(encrypted_b64), private_key);
        return plain.attr("decode")(encoding);
      },
      py::arg("encrypted_b64"), py::arg("private_key"), py::kw_only(), py::arg("encoding") = "utf-8");
  svc.def(
      "sign_text",
      [](py::object self, py::object text, py::object private_key, py::object encoding) {
        py::object data = text.attr("encode")(encoding);
        return encode_base64(self.attr("sign_bytes")(data, private_key));
      },
      py::arg("text"), py::arg("private_key"), py::kw_only(), py::arg("encoding") = "utf-8");
  svc.def(
      "verify_text",
      [](py::object self, py::object text, py::object signature_b64, py::object public_key, py::object encoding) {
        py::object data = text.attr("encode")(encoding);
        py::bytes signature = decode_base64(signature_b64);
        return self.attr("verify_bytes")(data, signature, public_key);
      },
      py::arg("text"), py::arg("signature_b64"), py::arg("public_key"), py::kw_only(),
      py::arg("encoding") = "utf-8");
  svc.def(
      "save_keypair",
      [](const LatticeCryptoService&, py::object keypair, const fs::path& public_key_path,
         const fs::path& private_key_path) {
        py::dict out;
        out["public_key_path"] = save_key(keypair.attr("public_key"), public_key_path);
        out["private_key_path"] = save_key(keypair.attr("private_key"), private_key_path);
        return out;
      },
      py::arg("keypair"), py::kw_only(), py::arg("public_key_path"), py::arg("private_key_path"));

  // Process-wide cache of services by provider name (any case) and options.
  py::dict singletons;
  m.attr("_service_singletons") = singletons;
  py::object service_cls = svc;
  m.def(
      "get_lattice_crypto_service",
      [singletons, service_cls](py::object provider, py::kwargs options) {
        std::vector<std::pair<std::string, std::string>> texts;
        for (auto item : options) {
          py::object text = py::reinterpret_steal<py::object>(PyObject_Format(item.second.ptr(), py::str("").ptr()));
          if (!text) throw py::error_already_set();
          texts.emplace_back(item.first.cast<std::string>(), text.cast<std::string>());
        }
        py::str key(lat::service_cache_key(provider.cast<std::string>(), std::move(texts)));
        if (singletons.contains(key)) return py::object(singletons[key]);
        py::object made = service_of(service_cls, provider, options);
        singletons[key] = made;
        return made;
      },
      py::arg("provider") = "kyber", "Return a cached PQC facade instance.");
}
