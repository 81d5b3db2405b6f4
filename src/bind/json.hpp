// Python values <-> vt::json::Value, by json.dumps's rules. Also a
// type_caster, so bound functions take and return vt::json::Value directly:
// include this header in every binding file where a Value crosses.
#pragma once

#include <pybind11/pybind11.h>

#include "vt/json.hpp"

namespace vt::bind {

struct ToJsonOptions {
  // Anything json.dumps cannot encode becomes str(obj), as default=str does.
  bool default_str = false;
  // Objects with as_dict()/to_dict() are encoded through that dict.
  bool use_as_dict = false;
  // json.dumps's handling of dict keys, for text that must equal its output:
  // items sorted as Python sorts them (9 before 10; mixed types a TypeError),
  bool sort_keys = false;
  // NaN and infinite float keys refused,
  bool allow_nan = true;
  // keys that convert to the same text all kept. Otherwise the last wins, as
  // json.loads(json.dumps(d)) would have it.
  bool keep_colliding_keys = false;
};

// bool before int; int, float and str subclasses (IntEnum, StrEnum) by their
// int/float/str value; ints beyond 64 bits as bigints; dict keys converted as
// json.dumps does; lists and tuples as arrays. Raises TypeError("Object of
// type X is not JSON serializable"), ValueError("Circular reference
// detected") and RecursionError as json.dumps would.
vt::json::Value to_json(pybind11::handle obj, const ToJsonOptions& opts = {});

// json.dumps(obj, **opts), byte for byte, non-string keys included.
std::string dumps(pybind11::handle obj, const vt::json::DumpOptions& opts = {}, ToJsonOptions conv = {});

// Objects become dicts in their order, bigints ints.
pybind11::object to_py(const vt::json::Value& value);

}  // namespace vt::bind

namespace pybind11::detail {

template <>
struct type_caster<vt::json::Value> {
  PYBIND11_TYPE_CASTER(vt::json::Value, const_name("object"));

  // A value json.dumps refuses raises its TypeError here.
  bool load(handle src, bool) {
    value = vt::bind::to_json(src);
    return true;
  }

  static handle cast(const vt::json::Value& src, return_value_policy, handle) {
    return vt::bind::to_py(src).release();
  }
};

}  // namespace pybind11::detail
