// Binding helper: stops the document extractions still running when the
// interpreter exits, before the libraries they read with are torn down.
#pragma once

#include <pybind11/pybind11.h>

#include "bind/gil.hpp"
#include "core/ingest/extract_limits.hpp"

namespace vt::ingest::bind {

// Registers the stop with Python's atexit once per process.
inline void stop_extractions_at_exit() {
  namespace py = pybind11;
  constexpr const char* kKey = "vt.ingest.stop_extractions_at_exit";
  if (py::get_shared_data(kKey)) return;
  py::module_::import("atexit").attr("register")(
      py::cpp_function([] { vt::bind::without_gil([] { stop_all_extractions(5.0); }); }));
  py::set_shared_data(kKey, reinterpret_cast<void*>(1));
}

}  // namespace vt::ingest::bind
