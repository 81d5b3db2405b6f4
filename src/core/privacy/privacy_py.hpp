// Conversions shared by the bindings of the redaction modules: prompt text
// in and out, detection hits and anonymisation records from whatever the
// host hands in.
//
// Text crosses as UTF-8 with lone surrogates kept in their three-byte form,
// so any str the host holds goes through and comes back unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "bind/enums.hpp"
#include "bind/json.hpp"
#include "core/crypto/py_support.hpp"
#include "core/privacy/models.hpp"
#include "core/privacy/models_py.hpp"

namespace vt::privacy::py_support {

namespace py = pybind11;

inline std::string text_in(py::handle obj, const char* what) { return vt::bind::text_in(obj, what); }

inline py::str text_out(const std::string& text) { return vt::bind::text_out(text); }

// Which fields of a hit a caller reads; the others keep their defaults.
struct HitFields {
  bool value = true;
  bool span = true;
  bool label = true;  // rule_id and confidence
};

// A hit of core.privacy.models as it is, or any object with the fields asked
// for (kind always; lane never needed).
inline DetectionHit hit_from(py::handle obj, HitFields fields = {}) {
  if (py::isinstance<DetectionHit>(obj)) return obj.cast<const DetectionHit&>();
  namespace ps = vt::crypto::py_support;
  DetectionHit hit;
  hit.kind = vt::bind::StrEnum<SensitiveKind>::cached("core.privacy.models").from_py(obj.attr("kind"));
  if (fields.value) hit.value = text_in(obj.attr("value"), "hit value");
  if (fields.label) {
    hit.rule_id = text_in(obj.attr("rule_id"), "hit rule_id");
    hit.confidence = py::float_(obj.attr("confidence")).cast<double>();
  }
  if (fields.span) {
    hit.start = ps::clamped_int_arg(obj.attr("start"), "hit start");
    hit.end = ps::clamped_int_arg(obj.attr("end"), "hit end");
  }
  return hit;
}

inline std::vector<DetectionHit> hits_from(py::handle hits, HitFields fields = {}) {
  std::vector<DetectionHit> out;
  if (PyList_Check(hits.ptr())) out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(hits.ptr())));
  for (py::handle h : hits) out.push_back(hit_from(h, fields));
  return out;
}

// A record of core.privacy.models as it is; any other object is read through
// its `sealed` mapping (an object without one raises AttributeError).
inline AnonymizationRecord record_from(py::handle obj) {
  if (py::isinstance<AnonymizationRecord>(obj)) return obj.cast<const AnonymizationRecord&>();
  AnonymizationRecord record;
  record.sealed = vt::bind::to_json(py::dict(obj.attr("sealed")));
  return record;
}

}  // namespace vt::privacy::py_support
