// core.crypto.digest_chain: the audit trail's hash chain over host dicts.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bind/json.hpp"
#include "bind/module.hpp"
#include "core/crypto/digest_chain.hpp"
#include "core/crypto/digest_chain_py.hpp"

namespace py = pybind11;
namespace audit = vt::audit;
namespace py_rows = vt::audit::py_rows;

namespace {

using py_rows::kRowForm;
using py_rows::row_json;

std::vector<vt::json::Value> rows_json(py::handle entries) {
  std::vector<vt::json::Value> rows;
  for (py::handle row : entries) rows.push_back(row_json(row));
  return rows;
}

audit::Key key_of(const std::optional<py::bytes>& key) {
  if (!key) return std::nullopt;
  return std::string(*key);
}

struct PyDigestChain {
  std::optional<py::bytes> key;
  std::string prev;
};

}  // namespace

PYBIND11_MODULE(digest_chain, m) {
  vt::bind::install_common(m);
  m.doc() = "Hash chain and head commitments of the per-tenant audit trail.";

  m.attr("GENESIS") = audit::kGenesis;

  m.def(
      "compute_row_hash",
      [](py::handle entry, const std::string& prev_hash, std::optional<py::bytes> key) {
        return audit::compute_row_hash(row_json(entry), prev_hash, key_of(key));
      },
      py::arg("entry"), py::arg("prev_hash"), py::arg("key") = py::none());

  py::class_<PyDigestChain>(m, "DigestChain")
      .def(py::init([](std::optional<py::bytes> key, std::string prev) {
             return PyDigestChain{std::move(key), std::move(prev)};
           }),
           py::arg("key") = py::none(), py::arg("prev") = audit::kGenesis)
      .def_readwrite("key", &PyDigestChain::key)
      .def_readwrite("prev", &PyDigestChain::prev)
      .def(
          "chain",
          [](PyDigestChain& self, py::handle entry) {
            std::string h = audit::compute_row_hash(row_json(entry), self.prev, key_of(self.key));
            py::dict row = py_rows::chained_row(entry, self.prev, h);
            self.prev = std::move(h);
            return row;
          },
          py::arg("entry"))
      .def("__repr__", [](const PyDigestChain& self) {
        // The key never appears in a repr.
        return "DigestChain(key=" + std::string(self.key ? "<set>" : "None") + ", prev=" +
               std::string(py::repr(py::str(self.prev))) + ")";
      });

  m.def(
      "chain_head", [](py::handle entries) { return audit::chain_head(rows_json(entries)); },
      py::arg("entries"));
  m.def(
      "verify_chain",
      [](py::handle entries, std::optional<py::bytes> key) {
        return audit::verify_chain(rows_json(entries), key_of(key));
      },
      py::arg("entries"), py::arg("key") = py::none());
  m.def(
      "head_commitment",
      [](py::handle entries, std::optional<py::bytes> key) {
        return vt::bind::to_py(audit::head_commitment(rows_json(entries), key_of(key)).to_json());
      },
      py::arg("entries"), py::arg("key") = py::none());
  m.def(
      "verify_commitment",
      [](py::handle entries, py::handle expected, std::optional<py::bytes> key) {
        auto rows = rows_json(entries);
        if (!PyDict_Check(expected.ptr())) return false;  // an anchor is a map
        auto anchor = audit::read_anchor(vt::bind::to_json(expected, kRowForm));
        if (!anchor) return false;
        return audit::verify_commitment(rows, anchor->length, anchor->commitment, key_of(key));
      },
      py::arg("entries"), py::arg("expected"), py::arg("key") = py::none());
}
