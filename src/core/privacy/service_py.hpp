// The Python-side state of core.privacy.service's ZellPromptPrivacyService,
// shared with the boundary module so that it can run the platform service's
// detection without a round trip through Python.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "core/privacy/service.hpp"

namespace vt::privacy::service_py {

struct PyService {
  pybind11::object keys;    // ClientKeyLocker
  pybind11::object engine;  // CipherPolicy over keys
  std::shared_ptr<const PromptPrivacyService> impl;
};

}  // namespace vt::privacy::service_py
