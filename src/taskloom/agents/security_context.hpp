// Role-based tool security for multi-agent runs: which tools each role may
// see and run, which action classes need an approval, and an audit log of
// every decision.
//
// A tool is run under a role only when, in this order:
//   1. the role's policy lists the tool's name in allowed_tools;
//   2. the tool's action class (from the tool registry; "read" when it names
//      none) is among the policy's allowed_action_classes;
//   3. when approvals are enforced and the class is approval-required (the
//      context's set or the policy's own), the approval context approves the
//      tool or its class.
// A role without a policy of its own gets the default policy, which allows
// no tools: unknown roles can do nothing. Action classes compare without
// regard to case.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vt/json.hpp"

namespace vt::taskloom {

using NameSet = std::set<std::string>;

struct RolePolicy {
  std::string role;
  NameSet allowed_tools;
  std::string authority_level = "read_only";
  NameSet allowed_action_classes = {"read"};  // empty counts as {"read"}
  NameSet approval_required_actions;
  bool allow_shell = false;
  bool allow_write = false;
  int max_recursion = 20;

  bool operator==(const RolePolicy&) const = default;
};

// What a host (or a task) has approved.
struct ApprovalContext {
  NameSet approved_tool_names;
  NameSet approved_action_classes;
  std::optional<std::string> approver;
  std::optional<std::string> reason;

  // True when the tool is approved by name, or its action class is. An empty
  // tool name asks about the class alone; an empty class, about the name.
  bool approves(std::string_view tool_name, std::string_view action_class) const;
  bool operator==(const ApprovalContext&) const = default;
};

struct AuditEntry {
  double timestamp = 0.0;  // epoch seconds
  std::string agent_id;
  std::string role;
  std::string tool_name;
  bool allowed = false;
  std::string detail;
};

inline const NameSet kDefaultApprovalRequiredActions = {"write", "build", "deploy"};

// The approval rule of every orchestrator (step 3 above): when approvals are
// enforced and the tool's action class is one of `required` (without regard
// to case), the call needs `approval` to approve the tool or its class.
bool approval_missing(bool enforce, const NameSet& required, const ApprovalContext& approval,
                      std::string_view tool_name, std::string_view action_class);

class SecurityContext {
 public:
  // `security_level` is kept for callers that read it; the decisions above
  // do not depend on it.
  explicit SecurityContext(int security_level = 1,
                           NameSet approval_required_actions = kDefaultApprovalRequiredActions,
                           bool enforce_approval = true);
  SecurityContext(const SecurityContext&) = delete;
  SecurityContext& operator=(const SecurityContext&) = delete;

  int security_level() const { return security_level_; }

  // The role's policy, or the default one (no tools) for a role without.
  RolePolicy get_policy(std::string_view role) const;
  bool has_policy(std::string_view role) const;
  // Installs the policy for policy.role, replacing one it had.
  void set_policy(RolePolicy policy);
  std::vector<std::string> roles() const;  // in the order policies were first set

  // Either part may be left as it is.
  void configure_approval_policy(std::optional<NameSet> approval_required_actions,
                                 std::optional<bool> enforce_approval);
  NameSet approval_required_actions() const;
  bool enforce_approval() const;

  void set_approval_context(ApprovalContext approval);  // replaces; an empty one approves nothing
  ApprovalContext approval_context() const;

  // Whether the policy lets the role see the tool (steps 1 and 2). No audit.
  bool tool_visible(std::string_view role, std::string_view tool_name, std::string_view action_class) const;

  // Of the action classes stated for one tool (by its own metadata and by
  // every registry that holds a tool of its name), the one to decide on:
  // one that needs approval (for this context or the role's policy), else
  // any other than "read", else "read". Nothing stated gives "read".
  std::string strictest_class(std::string_view role, const std::vector<std::string>& stated) const;

  // Decides steps 1 to 3, appends one audit entry either way, and throws
  // ToolAccessDenied (steps 1, 2) or ApprovalRequired (step 3) on refusal.
  void authorize_tool(std::string_view role, std::string_view tool_name, std::string_view action_class,
                      std::string_view agent_id = "");

  std::vector<AuditEntry> audit_log() const;
  void clear_audit_log();

  // {"role", "authority_level", "allowed_tools", "allowed_action_classes",
  //  "approval_required_actions", "allow_shell", "allow_write",
  //  "max_recursion"}; name lists sorted.
  vt::json::Value describe_role_policy(std::string_view role) const;

  // The audit log keeps at most this many entries, dropping the oldest.
  static constexpr std::size_t kMaxAuditEntries = 10000;

 private:
  RolePolicy policy_locked(std::string_view role) const;

  const int security_level_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, RolePolicy> policies_;
  std::vector<std::string> role_order_;
  NameSet approval_required_actions_;
  bool enforce_approval_;
  ApprovalContext approval_;
  std::vector<AuditEntry> audit_;
};

}  // namespace vt::taskloom
