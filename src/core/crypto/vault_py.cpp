// core.crypto.vault: tier roots, post-quantum key slots, sealed secrets and
// recovery shares, as free functions over caller-held key material.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/crypto/py_support.hpp"
#include "core/crypto/vault.hpp"

namespace py = pybind11;
namespace ps = vt::crypto::py_support;
namespace vault = vt::crypto::vault;

namespace {

// Holds the keys as Python bytes objects, unlike vault::Recipient with its C++ strings. The base64
// methods copy them out to strings before calling the vault functions.
struct PyRecipient {
  py::bytes public_key;
  py::bytes private_key;
};

// The named entries of a caller's map, those present; others are never read.
vt::json::Value entries_of(py::handle map, std::initializer_list<const char*> keys, const char* what) {
  // The type is checked before any entry is looked up, so a list or a string gets this message and
  // not a lookup error.
  if (!vt::bind::is_mapping(map))
    throw py::type_error(std::string(what) + " must be a mapping, not " + ps::type_name(map));
  return ps::named_entries(map, keys);
}

// Base64 text (str, or ASCII bytes as b64decode also takes).
std::string b64_text_arg(py::handle obj, const char* what) {
  // A str is tried first, then bytes. Anything else falls through to the TypeError, worded as
  // Python's b64decode does. Only the type is judged here; the base64 itself is decoded later by
  // vault::unb64.
  if (PyUnicode_Check(obj.ptr())) return ps::text_arg(obj, what);
  if (auto b = ps::maybe_bytes(obj)) return std::move(*b);
  throw py::type_error("argument should be a bytes-like object or ASCII string, not '" + ps::type_name(obj) + "'");
}

// One recovery share, unpacked as `index, share = item` would.
vault::RecoveryShare share_arg(py::handle item) {
  py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(item.ptr()));
  if (!it) {
    // The pending Python error is cleared because the TypeError thrown next replaces it.
    PyErr_Clear();
    throw py::type_error("cannot unpack non-iterable " + ps::type_name(item) + " object");
  }
  std::vector<py::object> parts;
  // PyIter_Next returns a new reference, which is stolen into `parts` so that it is released on
  // every exit. It returns null both at the end and on an error.
  while (PyObject* next = PyIter_Next(it.ptr())) {
    parts.push_back(py::reinterpret_steal<py::object>(next));
    // Checked after each push, so unpacking stops at the third item: (1, "AQ==", 0) fails there,
    // and a longer iterator is read no further.
    if (parts.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
  }
  // Tells the two meanings of null apart. Without this check, an iterator that raised midway would
  // look like one that was merely short, and its error would be left pending.
  if (PyErr_Occurred()) throw py::error_already_set();
  if (parts.size() < 2)
    throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(parts.size()) + ")");
  // Braces evaluate left to right, so when both parts are bad the index is the one reported.
  return {ps::clamped_int_arg(parts[0], "share index"), b64_text_arg(parts[1], "share")};
}

// Calls the Python class itself, so a generated pair goes through the same constructor as one
// built by a caller.
py::object recipient_of(py::handle cls, vault::Recipient r) {
  return py::reinterpret_borrow<py::object>(cls)(py::bytes(r.public_key), py::bytes(r.private_key));
}

}  // namespace

PYBIND11_MODULE(vault, m) {
  vt::bind::install_common(m);
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Tiered secret store engine: tier roots, ML-KEM-768 key slots, sealed secrets, recovery shares.";

  m.attr("TIER_ROOT_BYTES") = vault::kTierRootBytes;
  m.attr("_MIN_MASTER_BYTES") = vault::kMinMasterBytes;
  // The length is passed because a string_view does not promise a terminating zero.
  m.attr("KEM_ALG") = py::str(vault::kKemAlg.data(), vault::kKemAlg.size());

  py::class_<PyRecipient> recipient(
      m, "Recipient",
      "Recipient(public_key, private_key)\n--\n\n"
      "An ML-KEM-768 recipient key pair. The private key guards a tier: treat it as a\n"
      "root secret, never log it or store it in the clear. Its repr shows neither key.");
  recipient.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
                  auto v = ps::parse_args("Recipient.__init__", args, kwargs, {{"public_key"}, {"private_key"}}, true);
                  // New bytes objects are built, so the record shares no memory with the
                  // arguments. Key sizes are not checked here; a wrong one comes up when the key
                  // is used to wrap or unwrap.
                  return PyRecipient{py::bytes(ps::bytes_arg(v[0], "public_key")),
                                     py::bytes(ps::bytes_arg(v[1], "private_key"))};
                }),
                py::doc("__init__(self, public_key, private_key)\n--\n\n"));
  vt::bind::def_record(recipient, {.frozen = true, .dict_methods = {}},
                       vt::bind::field("public_key", &PyRecipient::public_key),
                       vt::bind::field("private_key", &PyRecipient::private_key));
  // Placed after def_record, so a __repr__ set there cannot replace this one. A full-size key
  // prints as Recipient(public_key=<1184 bytes>, private_key=<hidden>); not even the private key's
  // length is shown.
  ps::set_method(recipient, "__repr__", [](const PyRecipient& r) {
    return "Recipient(public_key=<" + std::to_string(py::len(r.public_key)) + " bytes>, private_key=<hidden>)";
  });
  // The returned std::string becomes a Python str. An ML-KEM-768 public key of 1184 bytes gives
  // 1580 characters.
  recipient.def(
      "public_key_b64", [](const PyRecipient& r) { return vault::b64(r.public_key.cast<std::string>()); },
      py::doc("public_key_b64(self)\n--\n\nBase64 text of public_key."));
  recipient.def(
      "private_key_b64", [](const PyRecipient& r) { return vault::b64(r.private_key.cast<std::string>()); },
      py::doc("private_key_b64(self)\n--\n\nBase64 text of private_key."));

  // The lambda captures the class object, which holds a reference to it. The result keeps its type
  // even if the module's Recipient name is later rebound.
  m.def(
      "new_recipient",
      [recipient](const py::args& args, const py::kwargs& kwargs) {
        // The result is unused; the call is there to check the arguments against an empty
        // parameter list.
        ps::parse_args("new_recipient", args, kwargs, {});
        // Key generation runs without the GIL. The Python object is made only after without_gil
        // has returned.
        return recipient_of(recipient, vt::bind::without_gil([] { return vault::new_recipient(); }));
      },
      py::doc("new_recipient()\n--\n\nA fresh ML-KEM-768 recipient key pair."));
  m.def(
      "new_tier_root",
      [](const py::args& args, const py::kwargs& kwargs) {
        ps::parse_args("new_tier_root", args, kwargs, {});
        // Random bytes must be wrapped in py::bytes: pybind11 turns a plain std::string into str
        // by decoding UTF-8, which would fail on most roots.
        return py::bytes(vault::new_tier_root());
      },
      py::doc("new_tier_root()\n--\n\n32 fresh random bytes: a new tier root."));
  m.def(
      "derive_tier_root",
      [](const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("derive_tier_root", args, kwargs, {{"master"}, {"tier"}});
        const std::string master = ps::bytes_arg(v[0], "master");
        // None becomes an empty label, so it ends in "tier label is required" and not in a type
        // error. The master's length is still checked first, so a 5-byte master with tier None
        // reports the master.
        const std::string tier = v[1].is_none() ? std::string() : ps::text_arg(v[1], "tier");
        return py::bytes(vault::derive_tier_root(master, tier));
      },
      py::doc("derive_tier_root(master, tier)\n--\n\n"
              "The 32-byte root of tier label `tier` under a master secret of at least 16 bytes;\n"
              "the same master and label always give the same root."));
  m.def(
      "seal_secret",
      [](const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("seal_secret", args, kwargs, {{"secret"}, {"tier_root"}});
        const std::string secret = ps::text_arg(v[0], "secret");
        const std::string root = ps::bytes_arg(v[1], "tier_root");
        return vt::bind::to_py(vault::seal_secret(secret, root));
      },
      py::doc("seal_secret(secret, tier_root)\n--\n\nThe envelope-sealed payload of `secret` under the tier root."));
  m.def(
      "open_secret",
      [](const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("open_secret", args, kwargs, {{"payload"}, {"tier_root"}});
        const std::string root = ps::bytes_arg(v[1], "tier_root");
        // open_secret makes this check again. Doing it here as well means a wrong root size is
        // reported before the payload is looked at, even when the payload is not a mapping.
        vault::require_root(root);
        // Only these three entries are read from the caller's map. The result becomes a str, so
        // opened bytes that are not valid UTF-8 raise UnicodeDecodeError.
        return vault::open_secret(entries_of(v[0], {"v", "n", "ct"}, "payload"), root);
      },
      py::doc("open_secret(payload, tier_root)\n--\n\nThe secret text of a payload sealed under the tier root."));
  m.def(
      "wrap_tier_root",
      [](const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("wrap_tier_root", args, kwargs, {{"tier_root"}, {"recipient_public_key"}});
        const std::string root = ps::bytes_arg(v[0], "tier_root");
        const std::string pk = ps::bytes_arg(v[1], "recipient_public_key");
        // Both arguments are C++ copies by now, so the encapsulation and encryption can run
        // without the GIL. to_py needs it back to build the dict.
        return vt::bind::to_py(vt::bind::without_gil([&] { return vault::wrap_tier_root(root, pk); }));
      },
      py::doc("wrap_tier_root(tier_root, recipient_public_key)\n--\n\n"
              "A new key slot {\"alg\", \"kem_ct\", \"n\", \"ct\"} holding the root for that recipient."));
  m.def(
      "unwrap_tier_root",
      [](const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("unwrap_tier_root", args, kwargs, {{"slot"}, {"recipient_private_key"}});
        // "alg" is not asked for because unwrapping does not read it. An absent entry passes here
        // and raises KeyError later, when unwrap_tier_root looks for it.
        const vt::json::Value slot = entries_of(v[0], {"kem_ct", "n", "ct"}, "slot");
        const std::string sk = ps::bytes_arg(v[1], "recipient_private_key");
        return py::bytes(vt::bind::without_gil([&] { return vault::unwrap_tier_root(slot, sk); }));
      },
      py::doc("unwrap_tier_root(slot, recipient_private_key)\n--\n\n"
              "The 32-byte tier root in a key slot; ValueError when the key does not open it."));
  m.def(
      "split_recovery",
      [](const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("split_recovery", args, kwargs, {{"secret"}, {"n", {}, true}, {"k", {}, true}});
        const std::string secret = ps::bytes_arg(v[0], "secret");
        auto shares = vault::split_recovery(secret, ps::clamped_int_arg(v[1], "n"), ps::clamped_int_arg(v[2], "k"));
        py::list out;
        // The share text is base64, so it can become a str, unlike the raw bytes that
        // share_splitter.split returns.
        for (const auto& [index, text] : shares) out.append(py::make_tuple(index, text));
        return out;
      },
      py::doc("split_recovery(secret, *, n, k)\n--\n\n"
              "n recovery shares (index, base64 share) of which any k rebuild the secret."));
  m.def(
      "combine_recovery",
      [](const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("combine_recovery", args, kwargs, {{"shares"}});
        std::vector<vault::RecoveryShare> shares;
        // Each item is unpacked and type-checked before the next is fetched, but base64 is decoded
        // only in combine_recovery. In [(1, "A"), 5] the non-iterable 5 is therefore reported
        // before the bad padding of "A".
        for (py::handle item : v[0]) shares.push_back(share_arg(item));
        return py::bytes(vault::combine_recovery(shares));
      },
      py::doc("combine_recovery(shares)\n--\n\nThe secret rebuilt from (index, base64 share) pairs."));

  m.def(
      "_kdf",
      [](const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("_kdf", args, kwargs, {{"shared_secret"}, {"info"}});
        return py::bytes(vault::kdf(ps::bytes_arg(v[0], "shared_secret"), ps::bytes_arg(v[1], "info")));
      },
      py::doc("_kdf(shared_secret, info)\n--\n\nHKDF-SHA256, no salt, 32 bytes."));
  m.def(
      "_require_root",
      [](const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("_require_root", args, kwargs, {{"tier_root"}});
        // Nothing is returned, so Python sees None when the size is right.
        vault::require_root(ps::bytes_arg(v[0], "tier_root"));
      },
      py::doc("_require_root(tier_root)\n--\n\nValueError unless the root has exactly 32 bytes."));
  m.def(
      "_b64",
      [](const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("_b64", args, kwargs, {{"b"}});
        return vault::b64(ps::bytes_arg(v[0], "b"));
      },
      py::doc("_b64(b)\n--\n\nStandard base64 text of bytes."));
  m.def(
      "_unb64",
      [](const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("_unb64", args, kwargs, {{"s"}});
        // Accepts both str and bytes, as share text does, and returns bytes because the decoded
        // data need not be valid UTF-8.
        return py::bytes(vault::unb64(b64_text_arg(v[0], "s")));
      },
      py::doc("_unb64(s)\n--\n\nThe bytes of base64 text; other characters are skipped, bad padding raises."));
}
