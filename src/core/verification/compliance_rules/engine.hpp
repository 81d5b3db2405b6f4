// A small compliance rule engine: pattern rules over source text, each with
// a control id and a severity. A report is gate-blocked when any finding is
// high or critical.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vt/re.hpp"

namespace vt::verification {

struct ComplianceFinding {
  std::string rule_id;
  std::string severity;  // "critical", "high", "medium", "low"
  std::string message;
  std::string filename;
  long long line = 0;  // 1-based
  bool operator==(const ComplianceFinding&) const = default;
};

struct ComplianceReport {
  std::string filename;
  std::vector<ComplianceFinding> findings;

  bool gate_blocked() const;
  std::vector<ComplianceFinding> by_severity(std::string_view severity) const;
};

struct ComplianceRule {
  std::string rule_id;
  std::string severity;
  std::string message;
  std::string pattern;  // Python re syntax, searched line by line
};

// The built-in rules, in reporting order.
const std::vector<ComplianceRule>& default_rules();

class ComplianceRuleEngine {
 public:
  ComplianceRuleEngine();
  explicit ComplianceRuleEngine(std::vector<ComplianceRule> rules);
  const std::vector<ComplianceRule>& rules() const { return rules_; }
  // Findings in line order, rules in table order within a line.
  ComplianceReport scan(std::string_view code, std::string_view filename) const;

 private:
  std::vector<ComplianceRule> rules_;
  std::vector<vt::re::Pattern> patterns_;  // one per rule, compiled once
};

}  // namespace vt::verification
