/*
 * Gives the error classes their out-of-line members; the destructors defined here anchor each
 * class's type information in one place.
 */
#include "taskloom/utils/exceptions.hpp"

#include <utility>

namespace vt::taskloom {

ConfigurationError::~ConfigurationError() = default;

// Leaves role, scope and op unset, which tells the Python translator to pass on only the message.
MemoryAccessDenied::MemoryAccessDenied(const std::string& message) : vt::PermissionError(message) {}

// The base is initialised first, so message_for() reads the strings before they are moved into the
// fields.
MemoryAccessDenied::MemoryAccessDenied(std::string role, std::string scope, std::string op)
    : vt::PermissionError(message_for(role, scope, op)),
      role_(std::move(role)),
      scope_(std::move(scope)),
      op_(std::move(op)) {}

MemoryAccessDenied::~MemoryAccessDenied() = default;

std::string MemoryAccessDenied::message_for(const std::string& role, const std::string& scope,
                                            const std::string& op) {
  return "role '" + role + "' denied " + op + " on memory scope '" + scope + "'";
}

OperationCancelled::~OperationCancelled() = default;
ToolAccessDenied::~ToolAccessDenied() = default;
ApprovalRequired::~ApprovalRequired() = default;

}  // namespace vt::taskloom
