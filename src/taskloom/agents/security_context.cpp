/*
 * Decides whether a role may see or call a tool, and keeps a bounded log of the decisions on
 * calls. A call is checked against the role's policy, first by tool name and then by action class,
 * and after that against the approval rule, which joins the context's required classes with the
 * role's own. tool_visible() answers only the first two questions, so a visible tool can still be
 * refused for want of an approval. The policies, settings, current approval and log share one
 * mutex, and the getters return copies.
 */
#include "taskloom/agents/security_context.hpp"

#include <utility>

#include "taskloom/utils/exceptions.hpp"
#include "vt/clock.hpp"
#include "vt/pytext.hpp"

namespace vt::taskloom {

using vt::json::Value;

namespace {

// An exact match, used for tool names: "Search" and "search" are two different tools, while action
// classes are also compared folded.
bool contains(const NameSet& set, std::string_view name) { return set.find(std::string(name)) != set.end(); }

// Action classes compare without regard to case or surrounding white space
// ("Deploy" and "deploy\n" are "deploy"), as approvals and settings name them.
std::string folded_class(std::string_view c) { return vt::text::casefold(vt::text::strip(c)); }

bool same_class(std::string_view a, std::string_view b) { return a == b || folded_class(a) == folded_class(b); }

bool contains_class(const NameSet& set, std::string_view action_class) {
  // The direct lookup comes first; only when it fails is each entry folded and compared, because
  // the set is ordered by raw spelling and cannot find "Deploy" when asked for "deploy".
  if (contains(set, action_class)) return true;
  const std::string folded = folded_class(action_class);
  for (const auto& c : set)
    if (folded_class(c) == folded) return true;
  return false;
}

// No class, or only white space, counts as "read". The case is kept, so " Deploy " becomes
// "Deploy" and refusals show it as it was written.
std::string class_or_read(std::string_view action_class) {
  std::string cls = vt::text::strip(action_class);
  return cls.empty() ? std::string("read") : cls;
}

bool is_read(std::string_view action_class) { return same_class(class_or_read(action_class), "read"); }

Value sorted_list(const NameSet& names) {
  Value out = Value::array();
  for (const auto& n : names) out.push_back(n);  // std::set: byte order, which is code-point order in UTF-8
  return out;
}

}  // namespace

// True only when approvals are enforced, the class is in `required`, and neither the tool nor the
// class is approved. With "deploy" required, a tool of class "Deploy" passes once the approval
// names that tool or "deploy".
bool approval_missing(bool enforce, const NameSet& required, const ApprovalContext& approval,
                      std::string_view tool_name, std::string_view action_class) {
  const std::string cls = class_or_read(action_class);
  return enforce && contains_class(required, cls) && !approval.approves(tool_name, cls);
}

bool ApprovalContext::approves(std::string_view tool_name, std::string_view action_class) const {
  // Either the tool's name or its class is enough. An empty name or class approves nothing, even
  // if a set holds an empty string.
  if (!tool_name.empty() && contains(approved_tool_names, tool_name)) return true;
  return !action_class.empty() && contains_class(approved_action_classes, action_class);
}

SecurityContext::SecurityContext(int security_level, NameSet approval_required_actions, bool enforce_approval)
    : security_level_(security_level),
      approval_required_actions_(std::move(approval_required_actions)),
      enforce_approval_(enforce_approval) {}

// The caller must already hold mu_. An unknown role gets a default policy under its own name,
// which is returned but not stored, so has_policy() still answers false for it.
RolePolicy SecurityContext::policy_locked(std::string_view role) const {
  auto it = policies_.find(std::string(role));
  if (it != policies_.end()) return it->second;
  RolePolicy fallback;
  fallback.role = std::string(role);
  return fallback;
}

RolePolicy SecurityContext::get_policy(std::string_view role) const {
  std::lock_guard lock(mu_);
  return policy_locked(role);
}

bool SecurityContext::has_policy(std::string_view role) const {
  std::lock_guard lock(mu_);
  return policies_.count(std::string(role)) > 0;
}

void SecurityContext::set_policy(RolePolicy policy) {
  std::lock_guard lock(mu_);
  // Copied out first, because the policy is moved into the map below while its role still serves
  // as the key.
  std::string role = policy.role;
  // Only a new role is appended, so replacing a policy keeps the role's place in roles() and adds
  // no duplicate.
  if (!policies_.count(role)) role_order_.push_back(role);
  policies_[role] = std::move(policy);
}

std::vector<std::string> SecurityContext::roles() const {
  std::lock_guard lock(mu_);
  return role_order_;
}

void SecurityContext::configure_approval_policy(std::optional<NameSet> approval_required_actions,
                                                std::optional<bool> enforce_approval) {
  std::lock_guard lock(mu_);
  // nullopt leaves a setting as it is, while an empty set replaces it and leaves only the classes
  // that a role's own policy requires.
  if (approval_required_actions) approval_required_actions_ = std::move(*approval_required_actions);
  if (enforce_approval) enforce_approval_ = *enforce_approval;
}

NameSet SecurityContext::approval_required_actions() const {
  std::lock_guard lock(mu_);
  return approval_required_actions_;
}

bool SecurityContext::enforce_approval() const {
  std::lock_guard lock(mu_);
  return enforce_approval_;
}

void SecurityContext::set_approval_context(ApprovalContext approval) {
  std::lock_guard lock(mu_);
  approval_ = std::move(approval);
}

ApprovalContext SecurityContext::approval_context() const {
  std::lock_guard lock(mu_);
  return approval_;
}

bool SecurityContext::tool_visible(std::string_view role, std::string_view tool_name,
                                   std::string_view action_class) const {
  std::lock_guard lock(mu_);
  RolePolicy policy = policy_locked(role);
  if (!contains(policy.allowed_tools, tool_name)) return false;
  const NameSet& classes = policy.allowed_action_classes;
  std::string cls = class_or_read(action_class);
  // An empty class list allows reading only, not everything; authorize_tool() applies the same
  // rule.
  return classes.empty() ? is_read(cls) : contains_class(classes, cls);
}

std::string SecurityContext::strictest_class(std::string_view role, const std::vector<std::string>& stated) const {
  NameSet required;
  {
    std::lock_guard lock(mu_);
    required = approval_required_actions_;
    // Uses policy_locked(), as get_policy() would take mu_ a second time. The loop binds to a
    // member of the returned temporary, which C++ keeps alive until the loop ends.
    for (const auto& c : policy_locked(role).approval_required_actions) required.insert(c);
  }
  // Rank: needs approval, then any other side effect, then read; the
  // smallest name first within a rank, so the answer never depends on order.
  auto rank = [&](const std::string& c) { return contains_class(required, c) ? 0 : is_read(c) ? 2 : 1; };
  // Also the answer for an empty list. With "deploy" required, "write" and "build" share rank 1
  // and give "build", the smaller name; adding "deploy" gives "deploy", at rank 0.
  std::string best = "read";
  int best_rank = 2;
  for (const auto& raw : stated) {
    const std::string c = class_or_read(raw);
    const int r = rank(c);
    // Names are compared only below rank 2, so a plain read is returned as "read" and not in a
    // spelling such as "READ".
    if (r < best_rank || (r == best_rank && r < 2 && c < best)) {
      best = c;
      best_rank = r;
    }
  }
  return best;
}

// Decides and logs under one hold of the lock, so the entry matches the settings that were
// applied, and throws only after releasing it.
void SecurityContext::authorize_tool(std::string_view role, std::string_view tool_name, std::string_view action_class,
                                     std::string_view agent_id) {
  const std::string cls = class_or_read(action_class);
  const std::string quoted_role = "'" + std::string(role) + "'";
  const std::string quoted_tool = "'" + std::string(tool_name) + "'";
  std::string refusal;
  bool needs_approval = false;
  std::string detail;
  {
    std::lock_guard lock(mu_);
    RolePolicy policy = policy_locked(role);
    const NameSet& classes = policy.allowed_action_classes;
    if (!contains(policy.allowed_tools, tool_name)) {
      refusal = "Tool " + quoted_tool + " is not allowed for role " + quoted_role + ".";
    } else if (classes.empty() ? !is_read(cls) : !contains_class(classes, cls)) {
      refusal = "Action class '" + cls + "' of tool " + quoted_tool + " is not allowed for role " + quoted_role + ".";
    } else if (enforce_approval_ && (contains_class(approval_required_actions_, cls) ||
                                     contains_class(policy.approval_required_actions, cls))) {
      // The union of both sets: a role's policy can add classes that need an approval but cannot
      // take away those of the context.
      NameSet required = approval_required_actions_;
      required.insert(policy.approval_required_actions.begin(), policy.approval_required_actions.end());
      if (!approval_missing(true, required, approval_, tool_name, cls)) {
        detail = "approved";
        if (approval_.approver && !approval_.approver->empty()) detail += " by " + *approval_.approver;
      } else {
        needs_approval = true;
        refusal = "Approval required before running tool " + quoted_tool + " (action class '" + cls +
                  "') for role " + quoted_role + ".";
      }
    } else {
      detail = "allowed";
    }
    // Logged before any throw, so refused calls are recorded too, with the same text as the
    // exception. An empty refusal is what marks the call as allowed.
    AuditEntry entry{vt::clock::now_epoch(), std::string(agent_id), std::string(role), std::string(tool_name),
                     refusal.empty(), refusal.empty() ? detail : refusal};
    // The oldest entry makes room for the new one, which keeps the log at no more than
    // kMaxAuditEntries.
    if (audit_.size() >= kMaxAuditEntries) audit_.erase(audit_.begin());
    audit_.push_back(std::move(entry));
  }
  if (refusal.empty()) return;
  // A type of its own, so a caller can tell a call that an approval would let through from one the
  // role's policy forbids.
  if (needs_approval) throw ApprovalRequired(refusal);
  throw ToolAccessDenied(refusal);
}

std::vector<AuditEntry> SecurityContext::audit_log() const {
  std::lock_guard lock(mu_);
  return audit_;
}

void SecurityContext::clear_audit_log() {
  std::lock_guard lock(mu_);
  audit_.clear();
}

Value SecurityContext::describe_role_policy(std::string_view role) const {
  // Works on a copy, so the lock is not held while the value is built. An unknown role is
  // described by the default policy.
  RolePolicy p = get_policy(role);
  Value out = Value::object();
  out["role"] = p.role;
  out["authority_level"] = p.authority_level;
  out["allowed_tools"] = sorted_list(p.allowed_tools);
  out["allowed_action_classes"] = sorted_list(p.allowed_action_classes);
  out["approval_required_actions"] = sorted_list(p.approval_required_actions);
  out["allow_shell"] = p.allow_shell;
  out["allow_write"] = p.allow_write;
  out["max_recursion"] = p.max_recursion;
  return out;
}

}  // namespace vt::taskloom
