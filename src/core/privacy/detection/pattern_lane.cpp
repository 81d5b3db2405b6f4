#include "core/privacy/detection/pattern_lane.hpp"

#include <unicode/uchar.h>

#include <string>

#include "vt/json.hpp"
#include "vt/re.hpp"

namespace vt::privacy::detection::pattern_lane {
namespace {

constexpr std::string_view kLane = "regex";

struct MarkingRule {
  vt::re::Pattern pattern;
  double confidence;
  const char* rule_id;
};

struct PiiRule {
  vt::re::Pattern pattern;
  SensitiveKind kind;
  double confidence;
  const char* rule_id;
};

struct Patterns {
  vt::re::Pattern aws_key{R"(\b(AKIA|ASIA)[A-Z0-9]{16}\b)"};
  vt::re::Pattern ssn{R"(\b\d{3}-\d{2}-\d{4}\b)"};
  vt::re::Pattern pan{R"(\b(?:\d[ -]?){13,19}\b)"};
  vt::re::Pattern ssn_context{R"((?i)\b(?:ssn|social\s+security)\D{0,12}(\d{3}[\s-]?\d{2}[\s-]?\d{4})\b)"};
  std::vector<MarkingRule> markings{
      {vt::re::Pattern(R"(\b(?:TOP\s+SECRET|SECRET|CONFIDENTIAL)\s*//[A-Z][A-Z0-9/, -]*)"), 0.97,
       "regex.classification_banner"},
      {vt::re::Pattern(R"(\bCUI\s*//[A-Z][A-Z0-9/, -]*)"), 0.95, "regex.cui_banner"},
      {vt::re::Pattern(R"(\((?:U|C|S|TS)//[A-Z/,-]+\))"), 0.9, "regex.portion_marking"},
      {vt::re::Pattern(R"(\b(?:CUI|FOUO|NOFORN|SBU|LES)\b)"), 0.7, "regex.cui_keyword"},
  };
  std::vector<PiiRule> pii{
      {vt::re::Pattern(R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)"), SensitiveKind::Identifier, 0.9,
       "regex.email"},
      {vt::re::Pattern(R"(\b(?:\+?1[\s.-]?)?\(?\d{3}\)?[\s.-]\d{3}[\s.-]\d{4}\b)"), SensitiveKind::Pii, 0.7,
       "regex.phone_us"},
      {vt::re::Pattern(R"(\b(?:(?:25[0-5]|2[0-4]\d|1?\d?\d)\.){3}(?:25[0-5]|2[0-4]\d|1?\d?\d)\b)"),
       SensitiveKind::Identifier, 0.6, "regex.ipv4"},
  };
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

void add(std::vector<DetectionHit>& out, const vt::re::Match& m, int group, SensitiveKind kind, const char* rule_id,
         double confidence) {
  out.push_back(DetectionHit{*m.group(group), kind, rule_id, confidence, m.start(group), m.end(group),
                             std::string(kLane)});
}

}  // namespace

void warm() { patterns(); }

bool luhn_ok(std::string_view digits) {
  int values[20];
  std::size_t n = 0;
  for (std::size_t i = 0; i < digits.size();) {
    char32_t cp = static_cast<unsigned char>(digits[i]);
    if (cp < 0x80) {
      ++i;
    } else if (!vt::json::decode_utf8(digits, i, cp)) {
      ++i;  // not text; nothing here is a digit
      continue;
    }
    if (u_charType(static_cast<UChar32>(cp)) != U_DECIMAL_DIGIT_NUMBER) continue;
    if (n == 20) return false;  // already more than 19
    values[n++] = u_charDigitValue(static_cast<UChar32>(cp));
  }
  if (n < 13 || n > 19) return false;
  const std::size_t parity = n % 2;
  int total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    int d = values[i];
    if (i % 2 == parity) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    total += d;
  }
  return total % 10 == 0;
}

std::vector<DetectionHit> detect(std::string_view text) {
  const Patterns& p = patterns();
  std::vector<DetectionHit> out;
  for (const auto& m : p.aws_key.finditer(text)) add(out, m, 0, SensitiveKind::Credential, "regex.aws_key", 0.99);
  for (const auto& m : p.ssn.finditer(text)) add(out, m, 0, SensitiveKind::Ssn, "regex.ssn", 0.95);
  for (const auto& m : p.pan.finditer(text)) {
    // A rejected candidate is dropped whole; the search has moved past it.
    if (luhn_ok(*m.group(0))) add(out, m, 0, SensitiveKind::Pan, "regex.pan_luhn", 0.97);
  }
  for (const auto& rule : p.markings)
    for (const auto& m : rule.pattern.finditer(text))
      add(out, m, 0, SensitiveKind::Marking, rule.rule_id, rule.confidence);
  for (const auto& rule : p.pii)
    for (const auto& m : rule.pattern.finditer(text)) add(out, m, 0, rule.kind, rule.rule_id, rule.confidence);
  for (const auto& m : p.ssn_context.finditer(text)) add(out, m, 1, SensitiveKind::Ssn, "regex.ssn_context", 0.85);
  return out;
}

}  // namespace vt::privacy::detection::pattern_lane
