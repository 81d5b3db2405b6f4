// For binding files that take or return the privacy vocabularies directly:
// SensitiveKind and Technique convert to and from the StrEnum classes that
// core.privacy.models owns.
#pragma once

#include "bind/enums.hpp"
#include "bind/json.hpp"
#include "core/privacy/models.hpp"

VT_STR_ENUM_CASTER(vt::privacy::SensitiveKind, "core.privacy.models")
VT_STR_ENUM_CASTER(vt::privacy::Technique, "core.privacy.models")

namespace pybind11::detail {

// A sealed map crosses as the dict of its map.
template <>
struct type_caster<vt::privacy::SealedMap> {
  PYBIND11_TYPE_CASTER(vt::privacy::SealedMap, const_name("object"));

  bool load(handle src, bool) {
    value = vt::privacy::SealedMap(vt::bind::to_json(src));
    return true;
  }

  static handle cast(const vt::privacy::SealedMap& src, return_value_policy, handle) {
    return vt::bind::to_py(src.view()).release();
  }
};

}  // namespace pybind11::detail
