// Role-based access rules over the governed memory scopes: a role -> scope ->
// {read, write} matrix that fails closed. The rules hold the matrix they are
// given and nothing else; enforcing and auditing are the callers' work.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vt/enum_table.hpp"
#include "vt/errors.hpp"

namespace vt::memory {

inline constexpr std::string_view kAccessRulesLogger = "core.memory.recall_access_rules";

// The canonical governed scopes, written out everywhere by value.
enum class MemoryScope : int { Thread, User, Project, Org, Global, Audit };
inline constexpr std::size_t kScopeCount = 6;
inline constexpr EnumEntry<MemoryScope> kMemoryScopeEntries[] = {
    {MemoryScope::Thread, "THREAD", "thread"}, {MemoryScope::User, "USER", "user"},
    {MemoryScope::Project, "PROJECT", "project"}, {MemoryScope::Org, "ORG", "org"},
    {MemoryScope::Global, "GLOBAL", "global"}, {MemoryScope::Audit, "AUDIT", "audit"}};
inline constexpr EnumTable<MemoryScope> kMemoryScopeTable{"MemoryScope", kMemoryScopeEntries};
constexpr const EnumTable<MemoryScope>& enum_table(MemoryScope) { return kMemoryScopeTable; }

constexpr std::size_t scope_index(MemoryScope s) { return static_cast<std::size_t>(s); }
inline std::string_view scope_value(MemoryScope s) { return to_text(s); }

// The grant of one role on one scope.
struct ScopePermission {
  bool read = false;
  bool write = false;

  // Exactly "read" or "write"; any other operation is refused.
  constexpr bool allows(std::string_view op) const {
    if (op == "read") return read;
    if (op == "write") return write;
    return false;
  }
  bool operator==(const ScopePermission&) const = default;
};

// What every missing grant answers with.
inline constexpr ScopePermission kDeny{};

// One scope slot of a role. A slot may hold something that is not a
// permission: construction validates nothing, so only an access that asks
// for that slot fails.
struct Grant {
  enum class Kind : unsigned char { Absent, Permission, Invalid };
  Kind kind = Kind::Absent;
  ScopePermission permission{};
  std::string invalid_type;  // Python type name of an invalid value

  static Grant of(ScopePermission p) { return {Kind::Permission, p, {}}; }
  static Grant invalid(std::string type_name) { return {Kind::Invalid, {}, std::move(type_name)}; }
};
using ScopeGrants = std::array<Grant, kScopeCount>;
using GrantTable = std::unordered_map<std::string, ScopeGrants>;

class VT_API RecallAccessRules {
 public:
  RecallAccessRules() = default;
  explicit RecallAccessRules(GrantTable grants) : grants_(std::move(grants)) {}

  // The role's grant on the scope, or kDeny. Roles match exactly.
  // vt::AttributeError for a slot that holds no permission.
  const ScopePermission& permission(std::string_view role, MemoryScope scope) const;

  // Whether the role's permission allows the operation. A refusal logs one
  // DEBUG line "memory access denied: role=%s scope=%s op=%s"; nothing else.
  bool can(std::string_view role, MemoryScope scope, std::string_view op) const;

  const GrantTable& grants() const { return grants_; }

 private:
  GrantTable grants_;
};

// The DEBUG line of a refusal: "memory access denied: role=%s scope=%s op=%s".
void log_access_denied(std::string_view role, MemoryScope scope, std::string_view op);

// A role attempted a memory operation it is not granted.
class VT_API MemoryAccessDenied : public PermissionError {
 public:
  MemoryAccessDenied(std::string role, MemoryScope scope, std::string op);
  // "role 'clerk' denied write on memory scope 'org'".
  static std::string message(std::string_view role, std::string_view op, std::string_view scope_value);

  const std::string& role() const { return role_; }
  MemoryScope scope() const { return scope_; }
  const std::string& op() const { return op_; }

 private:
  std::string role_;
  MemoryScope scope_;
  std::string op_;
};

}  // namespace vt::memory
