/*
 * Turns an operation name into a construction decision by trying the rule sets in a fixed order,
 * where the first match wins.
 */
#include "core/tool_generation/policy.hpp"

namespace vt::toolgen {

std::string_view action_word(Action a) {
  switch (a) {
    case Action::Allow: return "allow";
    case Action::Withhold: return "withhold";
    case Action::Wrap: return "wrap";
    case Action::Constrain: return "constrain";
  }
  return "allow";
}

Decision decide(const PolicyRules& rules, std::string_view op_view) {
  std::string op(op_view);
  if (rules.deny.count(op)) return {Action::Withhold, {}};
  // An empty allowlist restricts nothing. With allow holding only "read", "write" is withheld even
  // if wrap names it.
  if (!rules.allow.empty() && !rules.allow.count(op)) return {Action::Withhold, {}};
  if (auto it = rules.wrap.find(op); it != rules.wrap.end()) return {Action::Wrap, it->second};
  if (rules.constrained.count(op)) return {Action::Constrain, {}};
  return {Action::Allow, {}};
}

}  // namespace vt::toolgen
