// Binding helpers shared by the voice profile and job modules: records go
// between C++ JSON and the model classes, fields given by name are checked
// as JSON, org and owner scope keywords read.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "bind/json.hpp"
#include "bind/model.hpp"
#include "bind/text.hpp"
#include "core/voice/voiceprints.hpp"

namespace vt::voice::py_records {

namespace py = pybind11;

inline py::object to_py(const vt::model::Schema& schema, const Record& rec) {
  return vt::bind::model::instance(schema, *rec);
}

inline py::object to_py(const vt::model::Schema& schema, const std::optional<Record>& rec) {
  if (!rec) return py::none();
  return to_py(schema, *rec);
}

inline py::list to_py_list(const vt::model::Schema& schema, const std::vector<Record>& recs) {
  py::list out;
  for (const auto& r : recs) out.append(to_py(schema, r));
  return out;
}

// A value given for a field: model instances (and lists of them) by their
// fields, everything else as json.dumps would see it.
inline vt::json::Value value_in(py::handle v) {
  if (py::isinstance(v, vt::bind::model::base_model())) return vt::bind::model::values_of(v);
  if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) {
    vt::json::Value out = vt::json::Value::array();
    for (py::handle item : v) out.push_back(value_in(item));
    return out;
  }
  return vt::bind::to_json(v);
}

inline vt::json::Value fields_in(const py::dict& kwargs) {
  vt::json::Value out = vt::json::Value::object();
  for (auto kv : kwargs) out[vt::bind::text_in(kv.first, "field name")] = value_in(kv.second);
  return out;
}

inline std::optional<std::string> opt_text(py::handle v, const char* what) {
  if (v.is_none()) return std::nullopt;
  return vt::bind::text_in(v, what);
}

inline Scope scope_of(py::handle org_id, py::handle owner_user_id) {
  return Scope{opt_text(org_id, "org_id"), opt_text(owner_user_id, "owner_user_id")};
}

}  // namespace vt::voice::py_records
