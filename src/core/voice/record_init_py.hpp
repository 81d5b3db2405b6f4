// The keyword signature of a voice record whose __init__ stamps times: its
// fields, required ones first as declared, each optional one with its default.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "bind/json.hpp"
#include "vt/model.hpp"

namespace vt::voice::record_init_py {

inline std::string init_doc(const vt::model::Schema& schema, const std::string& text) {
  std::string sig = schema.name + "(*";
  for (const auto& f : schema.fields) {
    sig += ", " + f.name;
    if (!f.required) sig += "=" + pybind11::repr(vt::bind::to_py(f.default_value)).cast<std::string>();
  }
  return sig + ")\n\n" + text;
}

}  // namespace vt::voice::record_init_py
