// Construction decisions under a tenant's policy: deny, then a non-empty
// allowlist, then wrap, then constrain, else allow.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vt::toolgen {

enum class Action { Allow, Withhold, Wrap, Constrain };
std::string_view action_word(Action a);

struct PolicyRules {
  std::unordered_set<std::string> allow, deny, constrained;
  std::unordered_map<std::string, std::string> wrap;  // op -> wrapper name
};

struct Decision {
  Action action = Action::Allow;
  std::string wrapper;  // Wrap only
};

Decision decide(const PolicyRules& rules, std::string_view op);

}  // namespace vt::toolgen
