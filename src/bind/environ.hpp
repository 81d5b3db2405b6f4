// With a Python host, os.environ is the environment: the C++ reads and
// writes it through this hook (a C setenv would be invisible to Python).
#pragma once

namespace vt::bind {

// Installs the vt::env hook once per process (later calls do nothing). It
// works under the GIL from any thread; while the interpreter is down or
// finalising it falls back to the C environment.
void install_environ_hook();

}  // namespace vt::bind
