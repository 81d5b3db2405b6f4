// Exception types of the C++ core. Each maps to one Python exception in the
// binding layer; named exceptions of a deliverable derive from the built-in
// they stand for, so a binding that does not know them still maps them well.
#pragma once

#include <stdexcept>
#include <string>

// Classes thrown across the library boundary keep default visibility, so a
// module built with hidden visibility still catches them by type.
#define VT_API __attribute__((visibility("default")))

namespace vt {

class VT_API Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~Error() override;  // defined in the library: one vtable and typeinfo per process
};

// The built-ins, by the Python name they map to.
class VT_API ValueError : public Error { public: using Error::Error; };
class VT_API TypeError : public Error { public: using Error::Error; };
class VT_API KeyError : public Error { public: using Error::Error; };
class VT_API IndexError : public Error { public: using Error::Error; };
class VT_API RuntimeError : public Error { public: using Error::Error; };
// Python's RecursionError (a RuntimeError): nesting deeper than Python goes.
class VT_API RecursionError : public RuntimeError { public: using RuntimeError::RuntimeError; };
class VT_API PermissionError : public Error { public: using Error::Error; };
class VT_API FileNotFoundError : public Error { public: using Error::Error; };
class VT_API OSError : public Error { public: using Error::Error; };
class VT_API IsADirectoryError : public OSError { public: using OSError::OSError; };
class VT_API TimeoutError : public Error { public: using Error::Error; };
class VT_API OverflowError : public Error { public: using Error::Error; };
class VT_API NotImplementedError : public Error { public: using Error::Error; };
class VT_API AttributeError : public Error { public: using Error::Error; };
class VT_API ZeroDivisionError : public Error { public: using Error::Error; };

// Whether an exception must pass through every handler that turns failures
// into error values: a host's interrupt or exit request (Python's
// KeyboardInterrupt, SystemExit, GeneratorExit). Only the binding layer knows
// such exceptions; it installs the test. Handlers rethrow when it is true.
VT_API bool is_interrupt(const std::exception& e);
using InterruptTest = bool (*)(const std::exception&);
VT_API void set_interrupt_test(InterruptTest test);

// Lets long C++ work and waits notice the host's interrupt (Ctrl-C) and stop:
// call it often; it asks the host at most every 50 ms and throws what the
// host raises (is_interrupt() is then true). With no host it does nothing.
VT_API void poll_interrupt();
using InterruptPoll = void (*)();
VT_API void set_interrupt_poll(InterruptPoll poll);
// Sleeps in slices of at most 100 ms, polling for the host's interrupt.
VT_API void sleep_interruptibly(double seconds);

}  // namespace vt
