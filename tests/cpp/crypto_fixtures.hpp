// What the crypto tests share: hex in and out, the text of an expected
// exception, and outside Python programs as oracles.
#pragma once

#include <string>

#include "python_oracle.hpp"

namespace vt_test {

// Debian's own interpreter: the one python3-cryptography installs into.
inline constexpr const char* kDebianPython = "/usr/bin/python3";

// The opening of an oracle program that needs python3-cryptography's
// AESSIV: without it the program exits 77, and run_python_program gives
// nullopt.
inline constexpr const char* kImportAesSiv =
    "import sys\n"
    "try:\n"
    "    from cryptography.hazmat.primitives.ciphers.aead import AESSIV\n"
    "except ImportError:\n"
    "    sys.exit(77)\n";

// The message of the E that `f` throws, or "<no exception>".
template <class E, class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

}  // namespace vt_test
