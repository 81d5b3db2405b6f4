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

#include "bind/args.hpp"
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

// Holds the two objects just as the provider or the caller gave them. Nothing is converted or
// checked here; conversion to bytes waits until a base64 form or a key file is asked for.
struct PQCKeyPair {
  py::object public_key;
  py::object private_key;
};

// One provider object is made in the constructor and serves every later call on the instance. The
// name and options are kept beside it for inspection and are not read again to rebuild it.
struct LatticeCryptoService {
  py::object provider_name;
  py::dict provider_kwargs;
  py::object provider;
};

// Decoding errors surface as binascii.Error, as Python's own base64 raises them.
template <class F>
decltype(auto) as_binascii(F&& f) {
  // The handler imports a module and sets a Python error, so it needs the GIL. Code that releases
  // the GIL must therefore do so inside f, as load_key does, and have it back before the exception
  // arrives here.
  try {
    return std::forward<F>(f)();
  } catch (const lat::Base64Error& e) {
    PyErr_SetString(py::module_::import("binascii").attr("Error").ptr(), e.what());
    throw py::error_already_set();
  }
}

py::str encode_base64(py::handle data) { return py::str(lat::encode_base64(vt::bind::bytes_like(data))); }

// Any object whose encode method returns bytes will do. A bytes argument has no such method and
// fails with AttributeError before base64 is looked at.
py::bytes decode_base64(py::handle text) {
  // A character outside ASCII: UnicodeEncodeError, from str.encode itself.
  std::string ascii = text.attr("encode")("ascii").cast<std::string>();
  return py::bytes(as_binascii([&] { return lat::decode_base64(ascii); }));
}

fs::path save_key(py::handle key, const fs::path& path) {
  // The key is copied into a C++ string while the GIL is held, because the lambda below runs
  // without it and must not touch Python objects.
  std::string raw = vt::bind::bytes_like(key);
  return vt::bind::without_gil([&] { return lat::save_key(raw, path); });
}

py::bytes load_key(const fs::path& path) {
  try {
    // as_binascii catches Base64Error alone, so an AsciiDecodeError passes through it to the
    // handler below, by which time without_gil has been left.
    return py::bytes(as_binascii([&] { return vt::bind::without_gil([&] { return lat::load_key(path); }); }));
  } catch (const lat::AsciiDecodeError& e) {
    // The real UnicodeDecodeError; its object is the offending byte alone, so
    // no key material travels with the exception.
    const char byte = static_cast<char>(e.byte());
    // The range 0 to 1 covers the one-byte object, so Python reports position 0 whatever the
    // offset in the file was.
    PyObject* err = PyUnicodeDecodeError_Create("ascii", &byte, 1, 0, 1, "ordinal not in range(128)");
    if (!err) throw py::error_already_set();
    // PyErr_SetObject takes its own reference, so the one returned by the create call is dropped
    // right after.
    PyErr_SetObject(PyExc_UnicodeDecodeError, err);
    Py_DECREF(err);
    throw py::error_already_set();
  }
}

// The import happens on each call and not when this module loads, so the module can be imported
// before the factory is available. A missing PQCFactory becomes ImportError, as a from-import
// would raise, where a plain attribute read would give AttributeError.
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
  // A null result leaves a Python error set. It is cleared before the type name is read, since
  // Python calls should not be made with an error pending, and a TypeError takes its place.
  py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(result.ptr()));
  if (!it) {
    PyErr_Clear();
    throw py::type_error("cannot unpack non-iterable " +
                         py::str(result.get_type().attr("__name__")).cast<std::string>() + " object");
  }
  std::vector<py::object> items;
  // Three items are enough to know that there are too many, so even an endless iterator stops
  // here. One item gives "expected 2, got 1".
  while (items.size() < 3) {
    py::object item = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
    if (!item) {
      // PyIter_Next returns null both at the end and on failure; the error indicator alone tells
      // them apart.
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

// Calls the Python class, so the constructor parses these arguments again. options must not hold
// "provider", or the keyword would be passed twice; provider_and_options has already taken it out.
py::object service_of(py::handle cls, py::object provider, const py::dict& options) {
  return cls(py::arg("provider") = provider, **options);
}

// os.fspath(obj) as a path, with Python's TypeError for anything else.
fs::path path_arg(py::handle obj) {
  // PyOS_FSPath returns a new reference to a str or bytes, which the steal takes over, or null
  // with the TypeError already set.
  py::object p = py::reinterpret_steal<py::object>(PyOS_FSPath(obj.ptr()));
  if (!p) throw py::error_already_set();
  return p.cast<fs::path>();
}

// (provider="kyber", **options): the options go to the provider and may
// hold key material, so nothing here ever shows them.
std::pair<py::object, py::dict> provider_and_options(const char* fname, const py::args& args,
                                                     const py::kwargs& kwargs) {
  // A fresh dict, so that taking "provider" out below leaves the caller's kwargs as they were.
  py::dict options;
  if (kwargs)
    for (auto item : kwargs) options[item.first] = item.second;
  py::kwargs named;
  // Only the provider goes through the argument parser. For ("kyber", level=3) the parser sees the
  // positional "kyber" and no keywords, while options keeps level=3 for the factory.
  if (options.contains("provider")) named["provider"] = options.attr("pop")("provider");
  auto a = vt::bind::parse_args(fname, args, named, {{"provider", py::str("kyber")}});
  return {a[0], options};
}

using Parsed = std::vector<py::object>;

// A method of the service that reads its own arguments: f(self, arguments).
template <class F>
void def_method(py::class_<LatticeCryptoService>& cls, const char* name, std::vector<vt::bind::Param> params,
                const char* doc, F f) {
  // The lambda outlives this call, so it holds its own copy of sig. name is kept as a bare pointer
  // and must point to storage that lasts as long as the module, as the string literals passed
  // below do.
  vt::bind::Signature sig(std::string("LatticeCryptoService.") + name, std::move(params), true);
  vt::bind::def_parsed(
      cls, name, sig,
      [sig, name, f](py::handle self, py::args args, py::kwargs kwargs) {
        vt::bind::self_as<LatticeCryptoService>(self, "LatticeCryptoService", name);
        return f(self, sig.bind(args, kwargs));
      },
      doc);
}

// The counterpart for functions without a self: f receives just the bound arguments, in the order
// of params.
template <class F>
void def_static_method(py::class_<LatticeCryptoService>& cls, const char* name, std::vector<vt::bind::Param> params,
                       const char* doc, F f) {
  vt::bind::Signature sig(std::string("LatticeCryptoService.") + name, std::move(params));
  vt::bind::def_parsed_static(
      cls, name, sig, [sig, f](py::args args, py::kwargs kwargs) { return f(sig.bind(args, kwargs)); }, doc);
}

// The reference points into the Python object, so it is good only while self is alive, which holds
// for the length of a method call.
const LatticeCryptoService& service(py::handle self) { return self.cast<const LatticeCryptoService&>(); }

}  // namespace

// PQCKeyPair is registered before the service whose methods return it, so pybind11 can already
// name it by its Python type when it writes their signatures. The accessor comes last because it
// captures the finished service class.
PYBIND11_MODULE(lattice_crypto_service, m) {
  vt::bind::install_common(m);
  m.doc() = "Provider-agnostic post-quantum crypto facade over the framework's PQC providers.";

  py::class_<PQCKeyPair> keypair(m, "PQCKeyPair", "Generated key material: the public and the private half.");
  keypair.def(py::init([](py::args args, py::kwargs kwargs) {
                auto a = vt::bind::parse_args("PQCKeyPair.__init__", args, kwargs,
                                              {{"public_key"}, {"private_key"}}, true);
                return PQCKeyPair{a[0], a[1]};
              }),
              "PQCKeyPair(public_key, private_key)");
  // The __repr__ set below has to follow this call, so that it is the one left in place whatever
  // the record helper installs.
  vt::bind::def_record(keypair, {.frozen = true, .dict_methods = {}},
                       vt::bind::field("public_key", &PQCKeyPair::public_key),
                       vt::bind::field("private_key", &PQCKeyPair::private_key));
  // The private half never reaches a repr.
  py::setattr(keypair, "__repr__", py::cpp_function(
                                       [](const PQCKeyPair& kp) {
                                         // Python's len is asked for the size, so a key of 1184
                                         // bytes shows as "public_key=<1184 bytes>". A public_key
                                         // without a length makes repr raise.
                                         return "PQCKeyPair(public_key=<" + std::to_string(py::len(kp.public_key)) +
                                                " bytes>, private_key=<hidden>)";
                                       },
                                       py::name("__repr__"), py::is_method(keypair)));
  keypair.def("public_key_b64", [](const PQCKeyPair& kp) { return encode_base64(kp.public_key); },
              "The public key as base64 text.");
  keypair.def("private_key_b64", [](const PQCKeyPair& kp) { return encode_base64(kp.private_key); },
              "The private key as base64 text.");

  py::class_<LatticeCryptoService> svc(m, "LatticeCryptoService",
                                       "Post-quantum encryption and signing through one provider of the framework's "
                                       "factory, on bytes and on text (base64), with base64 key files.");
  svc.def(py::init([](py::args args, py::kwargs kwargs) {
            auto [provider, options] = provider_and_options("LatticeCryptoService.__init__", args, kwargs);
            // The stored dict is a separate, shallow copy: the mapping is its own, the values are
            // shared with the provider's arguments.
            py::dict copy;
            for (auto item : options) copy[item.first] = item.second;
            // An exception from the factory passes straight to the caller, and no service is
            // created.
            py::object made = get_factory().attr("get_provider")(provider, **options);
            return LatticeCryptoService{provider, std::move(copy), std::move(made)};
          }),
          "LatticeCryptoService(provider='kyber', **provider_kwargs)");
  svc.def_readonly("provider_name", &LatticeCryptoService::provider_name);
  // Python gets the stored dict itself, which it can change; doing so alters this attribute but
  // not the provider already built.
  svc.def_readonly("provider_kwargs", &LatticeCryptoService::provider_kwargs);
  svc.def_readonly("_provider", &LatticeCryptoService::provider);
  svc.def("__repr__", [](const LatticeCryptoService& s) {
    // Shows the name but not the options, which may hold key material.
    return "LatticeCryptoService(provider=" + py::repr(s.provider_name).cast<std::string>() + ")";
  });

  // The constructor calls the C++ function directly, so replacing this attribute from Python does
  // not change which factory it uses.
  svc.def_static("_get_factory", &get_factory);
  svc.def_static("available_providers", [] { return get_factory().attr("available_providers")(); },
                 "The names of the providers the factory can make.");
  // Base64 text and key files carry keys: every one of these reads its own arguments.
  def_static_method(svc, "encode_base64", {{"data"}}, "The bytes as base64 text.", [](const Parsed& a) { return encode_base64(a[0]); });
  def_static_method(svc, "decode_base64", {{"data"}}, "The bytes of base64 text.", [](const Parsed& a) { return decode_base64(a[0]); });
  // The path is converted before save_key reads the key, so a bad path fails before the key is
  // copied.
  def_static_method(svc, "save_key", {{"key"}, {"path"}}, "Writes the key to path as base64; returns the path.",
                    [](const Parsed& a) { return save_key(a[0], path_arg(a[1])); });
  def_static_method(svc, "load_key", {{"path"}}, "The key bytes read from a base64 key file.", [](const Parsed& a) { return load_key(path_arg(a[0])); });

  // The provider may return any iterable of exactly two items, public key first; unpack_pair turns
  // it into a PQCKeyPair.
  svc.def("generate_keypair",
          [](const LatticeCryptoService& s) { return unpack_pair(s.provider.attr("generate_keypair")()); },
          "A new encryption key pair from the provider.");
  svc.def("generate_signing_keypair",
          [](const LatticeCryptoService& s) { return unpack_pair(s.provider.attr("generate_signing_keypair")()); },
          "A new signing key pair from the provider.");
  // The provider's result is returned unconverted, and its errors pass through. The arguments go
  // by position, so a provider must take the data first and the key second.
  def_method(svc, "encrypt_bytes", {{"data"}, {"public_key"}}, "The data encrypted to the public key.", [](py::handle self, const Parsed& a) {
    return service(self).provider.attr("encrypt")(a[0], a[1]);
  });
  def_method(svc, "decrypt_bytes", {{"encrypted_data"}, {"private_key"}}, "The plaintext bytes of data encrypted to this private key.", [](py::handle self, const Parsed& a) {
    return service(self).provider.attr("decrypt")(a[0], a[1]);
  });
  def_method(svc, "sign_bytes", {{"data"}, {"private_key"}}, "The signature of the data under the private key.", [](py::handle self, const Parsed& a) {
    return service(self).provider.attr("sign")(a[0], a[1]);
  });
  def_method(svc, "verify_bytes", {{"data"}, {"signature"}, {"public_key"}}, "Whether the signature of the data checks out against the public key.", [](py::handle self, const Parsed& a) {
    // Reduces whatever the provider returns to a real bool by its truth value: 1 becomes True,
    // None becomes False. An exception from the provider is not turned into False.
    return py::object(py::bool_(py::bool_(service(self).provider.attr("verify")(a[0], a[1], a[2])).cast<bool>()));
  });

  const py::str utf8("utf-8");
  def_method(svc, "encrypt_text", {{"text"}, {"public_key"}, {"encoding", utf8, true}}, "The text encoded and encrypted to the public key, as base64.",
             [](py::handle self, const Parsed& a) {
               py::object data = a[0].attr("encode")(a[2]);
               // The call goes through the Python attribute, so a subclass that overrides
               // encrypt_bytes is honoured here too. The other text methods do the same.
               return py::object(encode_base64(self.attr("encrypt_bytes")(data, a[1])));
             });
  def_method(svc, "decrypt_text", {{"encrypted_b64"}, {"private_key"}, {"encoding", utf8, true}}, "The text of base64 ciphertext decrypted with the private key.",
             [](py::handle self, const Parsed& a) {
               // The base64 is decoded before the provider is called, so malformed text raises
               // binascii.Error without any decryption being tried.
               py::object plain = self.attr("decrypt_bytes")(decode_base64(a[0]), a[1]);
               return plain.attr("decode")(a[2]);
             });
  def_method(svc, "sign_text", {{"text"}, {"private_key"}, {"encoding", utf8, true}}, "The base64 signature of the encoded text.",
             [](py::handle self, const Parsed& a) {
               // The signature covers the encoded bytes, so verify_text needs the same encoding:
               // "é" is two bytes in UTF-8 but one in Latin-1.
               py::object data = a[0].attr("encode")(a[2]);
               return py::object(encode_base64(self.attr("sign_bytes")(data, a[1])));
             });
  def_method(svc, "verify_text", {{"text"}, {"signature_b64"}, {"public_key"}, {"encoding", utf8, true}}, "Whether the base64 signature of the encoded text checks out.",
             [](py::handle self, const Parsed& a) {
               py::object data = a[0].attr("encode")(a[3]);
               // A signature that is not valid base64 raises here; False is kept for one that
               // decodes but does not check out.
               py::bytes signature = decode_base64(a[1]);
               return self.attr("verify_bytes")(data, signature, a[2]);
             });
  def_method(svc, "save_keypair", {{"keypair"}, {"public_key_path", {}, true}, {"private_key_path", {}, true}},
             "Writes both halves as base64 key files; returns their paths.",
             [](py::handle, const Parsed& a) {
               // Both paths are converted before either file is written, so a second path of the
               // wrong type leaves no public key file behind.
               const fs::path public_key_path = path_arg(a[1]), private_key_path = path_arg(a[2]);
               py::dict out;
               // Any object with public_key and private_key attributes will do. The files are
               // written one after the other, not as a unit: if the second write fails, the first
               // file stays.
               out["public_key_path"] = save_key(a[0].attr("public_key"), public_key_path);
               out["private_key_path"] = save_key(a[0].attr("private_key"), private_key_path);
               return py::object(out);
             });

  // Process-wide cache of services by provider name (any case) and options.
  py::dict singletons;
  // The module attribute and the lambda below share one dict, so clearing it from Python empties
  // the cache. Binding the attribute to another dict would not, as the lambda keeps the original.
  m.attr("_service_singletons") = singletons;
  py::object service_cls = svc;
  m.def(
      "get_lattice_crypto_service",
      [singletons, service_cls](py::args args, py::kwargs kwargs) {
        auto [provider, options] = provider_and_options("get_lattice_crypto_service", args, kwargs);
        std::vector<std::pair<std::string, std::string>> texts;
        for (auto item : options) {
          // This runs the value's own __format__, which can raise; null means the error is already
          // set.
          py::object text = py::reinterpret_steal<py::object>(PyObject_Format(item.second.ptr(), py::str("").ptr()));
          if (!text) throw py::error_already_set();
          texts.emplace_back(item.first.cast<std::string>(), text.cast<std::string>());
        }
        // A hit returns before the factory is touched. The key is lower-cased but the service is
        // built with the name as given, so after a first call with "Kyber", a call with "kyber"
        // gets the service whose provider_name is "Kyber".
        py::str key(lat::service_cache_key(provider.cast<std::string>(), std::move(texts)));
        if (singletons.contains(key)) return py::object(singletons[key]);
        // The original option values go to the provider; their text forms serve the key alone.
        py::object made = service_of(service_cls, provider, options);
        // Building can give up the GIL: the first facade stored is everyone's.
        PyObject* kept = PyDict_SetDefault(singletons.ptr(), key.ptr(), made.ptr());
        // PyDict_SetDefault returns a borrowed reference to the stored entry. If another thread
        // stored one first, kept is that one and made is dropped; the borrow below adds the
        // reference the caller will own.
        if (!kept) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(kept);
      },
      "get_lattice_crypto_service(provider='kyber', **provider_kwargs)\n\nReturn a cached PQC facade instance.");
}
