// One pass over a prompt for every built-in detection rule.
//
// Hyperscan scans the text once with one expression per rule, each written so
// that it matches wherever the rule's Python pattern can (a superset: \b
// dropped, any non-ASCII character allowed where \d, \s or a case-folded
// letter could match one, bytes rather than code points so lone surrogates
// are harmless). The lanes then run their exact patterns only where the scan
// found something:
//   - located rules: the expression ends wherever a match of the rule can
//     end (the keyed rules: where its key and separator end), and the lane
//     scans only the runs (windowed.hpp) holding an end;
//   - gated rules: the expression is found whenever the rule matches at all,
//     and the lane scans the whole text as before, or skips the rule.
// Hits, order and errors are those of the per-pattern scans: the candidates
// only leave out text where no match can lie.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/privacy/detection/windowed.hpp"
#include "vt/re.hpp"

namespace vt::privacy::detection::one_pass {

enum Rule : int {
  // pattern lane
  AwsKey, Ssn, Pan, ClassificationBanner, CuiBanner, PortionMarking, CuiKeyword, Email, Phone, Ipv4, SsnContext,
  // credential lane
  Bearer, Authorization, Assignment, Opaque, UrlPassword, DsnPassword,
  // entity lane's fallback (its e-mail rule is Email's pattern)
  Date, Address,
  kRules
};

struct Candidates {
  // Per rule: no prefilter, scan as without one.
  std::array<bool, kRules> full{};
  // Per located rule: byte offsets where a match may end, ascending (may
  // repeat). Per gated rule: non-empty when the rule may match.
  std::array<std::vector<std::uint32_t>, kRules> ends;
  // Code point offsets of the scanned text.
  windowed::CodePoints code_points;
  // The scanned text, checked once for the lanes' whole-text scans.
  vt::re::CheckedText subject;

  bool may_match(Rule r) const { return full[r] || !ends[r].empty(); }
  // All matches of `pattern` in `text`; through the checked subject when
  // `text` is the scanned text.
  std::vector<vt::re::Match> finditer(const vt::re::Pattern& pattern, std::string_view text) const {
    const std::string_view t = subject.text();
    return t.data() == text.data() && t.size() == text.size() ? pattern.finditer(subject) : pattern.finditer(text);
  }
};

// Validates `text` (vt::ValueError as the regex wrapper raises for text that
// is not UTF-8; lone surrogates pass) and scans it once. Without a usable
// Hyperscan (CPU, compile) every rule is marked full.
void scan(std::string_view text, Candidates& out);

// Whether the prefilter is in use in this process.
bool available();

}  // namespace vt::privacy::detection::one_pass
