// Host rows of the audit chain, as core.crypto.digest_chain and
// core.audit.sealed_audit_log both take and hand them back.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "bind/convert.hpp"
#include "bind/json.hpp"
#include "core/crypto/digest_chain.hpp"

namespace vt::audit::py_rows {

// Values without a JSON form enter a row, and so its digest, as their display text.
inline const vt::bind::ToJsonOptions kRowForm{.default_str = true};

// A host row: a dict or any other Mapping (read as dict(row) reads it).
inline json::Value row_json(pybind11::handle entry) {
  if (PyDict_Check(entry.ptr())) return vt::bind::to_json(entry, kRowForm);
  if (!vt::bind::is_mapping(entry))
    throw pybind11::type_error("audit rows must be maps, not " +
                               std::string(pybind11::str(entry.get_type().attr("__name__"))));
  return vt::bind::to_json(pybind11::dict(pybind11::reinterpret_borrow<pybind11::object>(entry)), kRowForm);
}

// The chained row handed back: a shallow copy of the entry, so it holds the
// caller's own values, then the two links.
inline pybind11::dict chained_row(pybind11::handle entry, std::string_view prev_hash, std::string_view row_hash) {
  pybind11::dict row;
  for (auto item : pybind11::dict(pybind11::reinterpret_borrow<pybind11::object>(entry)))
    row[item.first] = item.second;
  row[pybind11::str(kPrevHashKey.data(), kPrevHashKey.size())] = pybind11::str(prev_hash.data(), prev_hash.size());
  row[pybind11::str(kRowHashKey.data(), kRowHashKey.size())] = pybind11::str(row_hash.data(), row_hash.size());
  return row;
}

}  // namespace vt::audit::py_rows
