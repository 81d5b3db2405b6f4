// core.crypto.digest_chain: the audit trail's hash chain over host dicts.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bind/args.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/crypto/digest_chain.hpp"
#include "core/crypto/digest_chain_py.hpp"

namespace py = pybind11;
namespace audit = vt::audit;
namespace py_rows = vt::audit::py_rows;

namespace {

using py_rows::kRowForm;
using py_rows::row_json;

// The whole iterable is read into memory before any hashing, so a generator is used up here. One
// row that is not a map raises and the caller gets no partial result.
std::vector<vt::json::Value> rows_json(py::handle entries) {
  std::vector<vt::json::Value> rows;
  for (py::handle row : entries) rows.push_back(row_json(row));
  return rows;
}

// Absent and empty stay distinct: None becomes nullopt and selects plain SHA-256, while b""
// becomes an engaged empty string and selects HMAC.
audit::Key key_of(const std::optional<py::bytes>& key) {
  if (!key) return std::nullopt;
  return std::string(*key);
}

// A key argument: bytes or None. The key's value never reaches a message.
std::optional<py::bytes> key_arg(py::handle key) {
  if (key.is_none()) return std::nullopt;
  // Subclasses of bytes pass; bytearray, memoryview and str do not. The error names only the type.
  if (!PyBytes_Check(key.ptr()))
    throw py::type_error(std::string("key must be bytes or None, not ") + Py_TYPE(key.ptr())->tp_name);
  // Borrowing takes a new reference, so the key can be stored in a PyDigestChain beyond the call
  // that passed it.
  return py::reinterpret_borrow<py::bytes>(key);
}

// Copies the text out as UTF-8, because the buffer belongs to the str object. The explicit size
// keeps embedded NUL characters, which a plain C string copy would cut off.
std::string text_arg(py::handle obj, const char* what) {
  if (!PyUnicode_Check(obj.ptr()))
    throw py::type_error(std::string(what) + " must be str, not " + Py_TYPE(obj.ptr())->tp_name);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);  // a lone surrogate: UnicodeEncodeError
  if (!data) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

using Parsed = std::vector<py::object>;

// Every function here may take the chain key, so each reads its own arguments.
template <class F>
void def_function(py::module_& m, const char* name, std::vector<vt::bind::Param> params, const char* doc, F f) {
  // The lambda captures sig and f by value, since the bound function outlives this call.
  vt::bind::Signature sig(name, std::move(params));
  vt::bind::def_parsed(
      m, name, sig, [sig, f](py::args args, py::kwargs kwargs) { return f(sig.bind(args, kwargs)); }, doc);
}

// Chain state as the host sees it. The key stays a bytes object so the property hands back what
// was set, and key_of converts it for each row. An empty optional means unkeyed; prev is the hash
// the next row will link to.
struct PyDigestChain {
  std::optional<py::bytes> key;
  std::string prev;
};

}  // namespace

PYBIND11_MODULE(digest_chain, m) {
  vt::bind::install_common(m);
  m.doc() = "Hash chain and head commitments of the per-tenant audit trail.";

  m.attr("GENESIS") = audit::kGenesis;

  const py::none none;
  def_function(m, "compute_row_hash", {{"entry"}, {"prev_hash"}, {"key", none}},
               "The hash of one row chained to the previous row's hash; keyed (HMAC) when a key is given.",
               [](const Parsed& a) {
    return py::str(audit::compute_row_hash(row_json(a[0]), text_arg(a[1], "prev_hash"), key_of(key_arg(a[2]))));
  });

  py::class_<PyDigestChain> chain_cls(m, "DigestChain", "Chains rows one after another, each hashed over the one before.");
  chain_cls
      .def(py::init([](py::args args, py::kwargs kwargs) {
             auto a = vt::bind::parse_args("DigestChain.__init__", args, kwargs,
                                           {{"key", py::none()}, {"prev", py::str(audit::kGenesis)}}, true);
             return PyDigestChain{key_arg(a[0]), text_arg(a[1], "prev")};
           }),
           "DigestChain(key=None, prev=GENESIS)\n\nA chain continuing from prev, keyed when key (bytes) is given.")
      .def_property(
          "key", [](const PyDigestChain& self) { return self.key; },
          [](PyDigestChain& self, py::handle key) { self.key = key_arg(key); })
      .def_readwrite("prev", &PyDigestChain::prev)
      .def(
          "chain",
          [](PyDigestChain& self, vt::bind::As<"dict[str, Any]"> entry) {
            // The hash covers the JSON form of the entry, and the returned row is built afterwards
            // from the entry itself.
            std::string h = audit::compute_row_hash(row_json(entry), self.prev, key_of(self.key));
            // A prev_hash or row_hash already in the entry is overwritten in the returned copy;
            // the caller's own map is left as it was.
            py::dict row = py_rows::chained_row(entry, self.prev, h);
            // The head moves last. If the conversion, the hashing or the row building throws, prev
            // still names the last row handed out and the next call links to it.
            self.prev = std::move(h);
            return row;
          },
          py::arg("entry"), "The entry with prev_hash and row_hash added; the chain moves on to it.")
      .def("__repr__", [](const PyDigestChain& self) {
        // The key never appears in a repr.
        return "DigestChain(key=" + std::string(self.key ? "<set>" : "None") + ", prev=" +
               std::string(py::repr(py::str(self.prev))) + ")";
      });

  m.def(
      "chain_head", [](vt::bind::As<"Iterable[dict[str, Any]]"> entries) { return audit::chain_head(rows_json(entries)); },
      py::arg("entries"), "The row_hash of the last entry, or GENESIS for none.");
  def_function(m, "verify_chain", {{"entries"}, {"key", none}},
               "Whether every entry links to the one before and its hash matches.", [](const Parsed& a) {
    // The key is checked before the entries are touched, so a wrong key type does not use up an
    // iterator.
    auto key = key_of(key_arg(a[1]));
    return py::bool_(audit::verify_chain(rows_json(a[0]), key));
  });
  def_function(m, "head_commitment", {{"entries"}, {"key", none}},
               "The chain's length and a commitment over its head, to anchor elsewhere.", [](const Parsed& a) {
    auto key = key_of(key_arg(a[1]));
    return vt::bind::to_py(audit::head_commitment(rows_json(a[0]), key).to_json());
  });
  def_function(m, "verify_commitment", {{"entries"}, {"expected"}, {"key", none}},
               "Whether the entries still match an anchored head commitment.", [](const Parsed& a) {
    auto key = key_of(key_arg(a[2]));
    // Rows are converted before the anchor is examined, so a row that is not a map raises even
    // when the anchor would have given False.
    auto rows = rows_json(a[0]);
    if (!PyDict_Check(a[1].ptr())) return py::bool_(false);  // an anchor is a map
    auto anchor = audit::read_anchor(vt::bind::to_json(a[1], kRowForm));
    // An unreadable anchor counts as a mismatch, not an error: the caller gets False.
    if (!anchor) return py::bool_(false);
    return py::bool_(audit::verify_commitment(rows, anchor->length, anchor->commitment, key));
  });
}
