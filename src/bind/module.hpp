// Set-up every extension module runs once in its init.
#pragma once

#include <pybind11/pybind11.h>

namespace vt::bind {

// Installs what every module needs: exception translation, the logging
// sink and the os.environ hook. Each is once per process, so every module
// calls it.
void install_common(pybind11::module_& m);

}  // namespace vt::bind
