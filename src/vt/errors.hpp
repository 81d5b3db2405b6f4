// Exception types of the C++ core. Each maps to one Python exception in the
// binding layer; named exceptions of a deliverable derive from the built-in
// they stand for, so a binding that does not know them still maps them well.
#pragma once

#include <functional>
#include <memory>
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

// An exception of the host (a Python exception) carried through C++ code that
// runs without the host's lock: its type name and message, whether it is an
// interrupt, and an opaque handle to the original exception, which only the
// binding layer reads (to raise it again where C++ returns to the host) and
// releases. what() is "Type: message", as the last line of a traceback reads.
class VT_API HostError : public Error {
 public:
  HostError(std::string type_name, std::string message, bool interrupt, std::shared_ptr<void> original);
  ~HostError() override;
  const std::string& type_name() const { return type_name_; }
  const std::string& message() const { return message_; }
  bool interrupt() const { return interrupt_; }
  const std::shared_ptr<void>& original() const { return original_; }

 private:
  std::string type_name_;
  std::string message_;
  bool interrupt_;
  std::shared_ptr<void> original_;
};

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

// The cancellation check of the work this thread is doing (a run's
// cancellation token), for the duration of the scope. poll_interrupt() calls
// the innermost one, so every wait that polls for interrupts (HTTP transfers,
// subprocesses, sleeps) also ends when the work is cancelled: the check
// throws, and its exception passes through like an interrupt's.
class VT_API CancelScope {
 public:
  explicit CancelScope(std::function<void()> check);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  std::function<void()> check_;
  CancelScope* outer_;
};

}  // namespace vt
