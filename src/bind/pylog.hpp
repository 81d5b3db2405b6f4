// Log records straight into Python's logging, for bindings that work on
// host objects and attach a Python exception to a record (exc_info), which
// the vt::log facade cannot carry. Call with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "bind/lazy.hpp"

namespace vt::bind {

class PyLogger {
 public:
  static constexpr int kDebug = 10, kInfo = 20, kWarning = 30, kError = 40;

  // Calls no Python: loggers are function-local statics, and Python run
  // inside a static's initialisation can hand the GIL to a thread that then
  // waits on that initialisation for ever. The logger is looked up on first use.
  explicit PyLogger(std::string name) : name_(std::move(name)) {}

  // logger.log(level, msg, *args, exc_info=exc) — exc an exception instance or None.
  template <class... A>
  void log(int level, const char* msg, pybind11::handle exc, A&&... args) const {
    pybind11::object& logger = get();
    if (!logger.attr("isEnabledFor")(level).cast<bool>()) return;
    pybind11::object exc_info = exc ? pybind11::reinterpret_borrow<pybind11::object>(exc) : pybind11::none();
    logger.attr("log")(level, msg, std::forward<A>(args)..., pybind11::arg("exc_info") = exc_info);
  }
  bool enabled(int level) const { return get().attr("isEnabledFor")(level).cast<bool>(); }
  pybind11::handle object() const { return get(); }

 private:
  // With the GIL held. Two threads may both look it up; one result is kept.
  pybind11::object& get() const {
    return logger_.get([this] { return pybind11::module_::import("logging").attr("getLogger")(name_); });
  }

  std::string name_;
  mutable Lazy<pybind11::object> logger_;  // lives for the process: no decref at exit
};

// The UTF-8 bytes of a str, lone surrogates kept in their three-byte form
// (as json.dumps and repr see them), never a conversion error.
inline std::string utf8_pass(pybind11::handle text) {
  pybind11::object b = pybind11::reinterpret_steal<pybind11::object>(
      PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
  if (!b) throw pybind11::error_already_set();
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

}  // namespace vt::bind
