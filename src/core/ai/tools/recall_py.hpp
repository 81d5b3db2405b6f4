// What the retrieval and document tool bindings share: the tenant from the
// run configuration and the lazily imported service accessors.
#pragma once

#include <pybind11/pybind11.h>

#include "bind/convert.hpp"
#include "core/ai/tools/tool_py.hpp"
#include "vt/log.hpp"

namespace vt::ai::pyb {

namespace py = pybind11;

using vt::bind::truthy;

// config["configurable"][key], or None. A configuration (or its
// "configurable" entry) that is present but no mapping raises.
inline py::object scope(py::handle cfg, const char* key) {
  if (cfg.is_none() || !truthy(cfg)) return py::none();
  py::object conf = cfg.attr("get")("configurable");
  if (conf.is_none() || !truthy(conf)) return py::none();
  return conf.attr("get")(key);
}

// A tenant the tools act for: a value that is present and true.
inline bool has_tenant(py::handle org_id) { return !org_id.is_none() && truthy(org_id); }

// The service an accessor of `module` gives for the process configuration
// (its `taskloom` section when `taskloom_section`), or None after logging
// `unavailable` with the error. Modules are imported here, at call time, so
// the tool loads even when a service module is absent.
template <class Call>
py::object service_or_none(const vt::log::Logger& log, const char* unavailable, Call&& call) {
  try {
    py::object config = py::module_::import("core.config").attr("get_module_config_or_load")();
    return call(config);
  } catch (py::error_already_set& e) {
    if (!is_exception(e)) throw;
    log.exception(unavailable);
  } catch (const std::exception&) {
    log.exception(unavailable);
  }
  return py::none();
}

}  // namespace vt::ai::pyb
