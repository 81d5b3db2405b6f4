#include "bind/module.hpp"

#include "bind/environ.hpp"
#include "bind/exceptions.hpp"
#include "bind/gil.hpp"
#include "bind/logging.hpp"

namespace vt::bind {

void install_common(pybind11::module_&) {
  detail::note_main_thread();
  PythonGate::for_process();  // C++ threads of this module take the GIL through it
  install_builtin_translators();
  install_log_sink();
  install_environ_hook();
}

}  // namespace vt::bind
