// Binding side of provider profiles, shared by the modules that hand them
// across: profiles reach Python as the registry's own records.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "core/resources/vendor_registry.hpp"

namespace vt::resources::pyb {

namespace py = pybind11;

// Python holds profiles through a non-const holder; they are never changed.
inline py::object profile_to_py(const ProfilePtr& p) {
  if (!p) return py::none();
  return py::cast(std::const_pointer_cast<ProviderProfile>(p));
}

inline py::list profiles_to_py(const std::vector<ProfilePtr>& profiles) {
  py::list out;
  for (const auto& p : profiles) out.append(profile_to_py(p));
  return out;
}

}  // namespace vt::resources::pyb
