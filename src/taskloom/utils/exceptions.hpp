// The framework's own error kinds. Each maps to one Python class of
// taskloom.utils.exceptions (a module that throws them imports that one, so
// the translators exist); each derives from the vt:: built-in it stands for.
#pragma once

#include <optional>
#include <string>

#include "vt/errors.hpp"

namespace vt::taskloom {

// A configuration file or section that cannot be used. Python:
// ConfigurationError(Exception).
class VT_API ConfigurationError : public vt::Error {
 public:
  using vt::Error::Error;
  ~ConfigurationError() override;
};

// A memory operation that the access hook refused. Python:
// MemoryAccessDenied(PermissionError), built from one message or from
// (role, scope, op).
class VT_API MemoryAccessDenied : public vt::PermissionError {
 public:
  explicit MemoryAccessDenied(const std::string& message);
  MemoryAccessDenied(std::string role, std::string scope, std::string op);
  ~MemoryAccessDenied() override;

  // "role 'clerk' denied write on memory scope 'org'".
  static std::string message_for(const std::string& role, const std::string& scope, const std::string& op);

  // Set only when built from (role, scope, op).
  const std::optional<std::string>& role() const { return role_; }
  const std::optional<std::string>& scope() const { return scope_; }
  const std::optional<std::string>& op() const { return op_; }

 private:
  std::optional<std::string> role_, scope_, op_;
};

// CancellationToken::check() after cancel(). Python:
// OperationCancelled(RuntimeError), an ordinary Exception, so worker pools
// that turn task errors into failed results catch it too.
class VT_API OperationCancelled : public vt::RuntimeError {
 public:
  using vt::RuntimeError::RuntimeError;
  ~OperationCancelled() override;
};

// A role's policy does not expose the tool (name or action class). Python:
// ToolAccessDenied(PermissionError).
class VT_API ToolAccessDenied : public vt::PermissionError {
 public:
  using vt::PermissionError::PermissionError;
  ~ToolAccessDenied() override;
};

// A side-effecting tool that no approval covers. Python:
// ApprovalRequired(ToolAccessDenied).
class VT_API ApprovalRequired : public ToolAccessDenied {
 public:
  using ToolAccessDenied::ToolAccessDenied;
  ~ApprovalRequired() override;
};

}  // namespace vt::taskloom
