#include "bind/module.hpp"

namespace vt::bind {

void install_common(pybind11::module_&) {}

}  // namespace vt::bind
