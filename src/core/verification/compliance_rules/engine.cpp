/*
 * Runs a table of regular expressions over source text one line at a time and records each match
 * as a finding that carries its rule's id, severity and message. The constructor keeps the rules
 * and their compiled patterns in two vectors matched by index, and scan only reads them. The
 * report that comes back can then be asked whether it blocks the gate or which findings have a
 * given severity.
 */
#include "core/verification/compliance_rules/engine.hpp"

#include "vt/re.hpp"

namespace vt::verification {

bool ComplianceReport::gate_blocked() const {
  for (const auto& f : findings)
    if (f.severity == "high" || f.severity == "critical") return true;
  return false;
}

std::vector<ComplianceFinding> ComplianceReport::by_severity(std::string_view severity) const {
  std::vector<ComplianceFinding> out;
  for (const auto& f : findings)
    if (f.severity == severity) out.push_back(f);
  return out;
}

const std::vector<ComplianceRule>& default_rules() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<ComplianceRule> rules = {
      {"IA-5-HARDCODED-SECRET", "high", "hard-coded credential",
       R"((?i)\b(password|passwd|secret|api_key|token)\s*=\s*["'][^"']+["'])"},
      {"SI-10-DYNAMIC-EXEC", "high", "dynamic code execution (eval/exec)", R"(\b(eval|exec)\s*\()"},
      {"CM-7-SHELL-INJECTION", "high", "subprocess call through a shell", R"(shell\s*=\s*True)"},
      {"SC-8-TLS-UNVERIFIED", "high", "TLS certificate verification disabled", R"(verify\s*=\s*False)"},
      {"SC-13-WEAK-HASH", "medium", "weak hash algorithm (MD5/SHA-1)", R"(hashlib\.(md5|sha1)\s*\()"},
      {"SI-10-UNSAFE-DESERIALIZATION", "medium", "unpickling untrusted data", R"(\bpickle\.loads?\s*\()"},
      {"AU-2-SWALLOWED-ERROR", "low", "bare except hides failures", R"(^\s*except\s*:\s*$)"},
  };
  return rules;
}

ComplianceRuleEngine::ComplianceRuleEngine() : ComplianceRuleEngine(default_rules()) {}
ComplianceRuleEngine::ComplianceRuleEngine(std::vector<ComplianceRule> rules) : rules_(std::move(rules)) {
  patterns_.reserve(rules_.size());
  // Reads rules_ rather than the parameter, which has been moved from by now.
  for (const auto& r : rules_) patterns_.emplace_back(r.pattern, 0, 1000000);
}

ComplianceReport ComplianceRuleEngine::scan(std::string_view code, std::string_view filename) const {
  ComplianceReport report{std::string(filename), {}};
  long long line_no = 0;
  std::size_t pos = 0;
  // The <= gives empty text one empty line, and "a\n" a second one at pos 2.
  while (pos <= code.size()) {
    std::size_t nl = code.find('\n', pos);
    if (nl == std::string_view::npos) nl = code.size();
    const std::string_view line = code.substr(pos, nl - pos);
    ++line_no;
    // A rule adds at most one finding per line, however often its pattern occurs there.
    for (std::size_t i = 0; i < rules_.size(); ++i)
      if (patterns_[i].search(line))
        report.findings.push_back(
            {rules_[i].rule_id, rules_[i].severity, rules_[i].message, std::string(filename), line_no});
    pos = nl + 1;
  }
  return report;
}

}  // namespace vt::verification
