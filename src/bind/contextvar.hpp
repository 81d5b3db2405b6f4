// A real contextvars.ContextVar, for values a host or a test reads and that
// asyncio tasks must not share. Every call needs the GIL. Expose object() in
// the module; keep the C++ handle in leaked storage or a lambda capture, not
// a C++ static (that would release it after the interpreter is gone).
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace vt::bind {

class ContextVar {
 public:
  // A new variable; without a default, get() raises LookupError until set.
  explicit ContextVar(const char* name);
  ContextVar(const char* name, pybind11::handle default_value);
  // An existing variable (a module attribute, say).
  static ContextVar wrap(pybind11::object var);

  // The ContextVar itself, to expose in a module.
  const pybind11::object& object() const { return var_; }

  pybind11::object get() const;  // LookupError when unset and no default
  pybind11::object get(pybind11::handle fallback) const;
  pybind11::object set(pybind11::handle value) const;  // the Token
  void reset(pybind11::handle token) const;

 private:
  explicit ContextVar(pybind11::object var) : var_(std::move(var)) {}
  pybind11::object var_;
};

// Sets the variable for a scope and restores the previous value on exit.
class ContextVarScope {
 public:
  ContextVarScope(const ContextVar& var, pybind11::handle value);
  ~ContextVarScope();
  ContextVarScope(const ContextVarScope&) = delete;
  ContextVarScope& operator=(const ContextVarScope&) = delete;

 private:
  const ContextVar& var_;
  pybind11::object token_;
};

}  // namespace vt::bind
