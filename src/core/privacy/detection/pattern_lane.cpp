#include "core/privacy/detection/pattern_lane.hpp"

#include <unicode/uchar.h>

#include <string>

#include "core/privacy/detection/windowed.hpp"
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

// The e-mail, telephone and IPv4 rules, scanned run by run (windowed.hpp):
// `runs` is every character a match can hold and what a run must have.
struct PiiRule {
  vt::re::Pattern pattern;
  SensitiveKind kind;
  double confidence;
  const char* rule_id;
  windowed::RunClass runs;
};

windowed::RunClass email_runs() {
  windowed::RunClass c;
  c.with_letters().with_digits().with("._%+-@").need("@");
  return c;
}
windowed::RunClass phone_runs() {  // digits, white space, + . - ( )
  windowed::RunClass c;
  c.with_digits().with_ascii_spaces().with("+.-()");
  c.other_digits = c.other_spaces = true;
  c.min_digits = 10;
  return c;
}
windowed::RunClass ipv4_runs() {
  windowed::RunClass c;
  c.with_digits().with(".").other_digits = true;
  c.min_digits = 4;
  return c;
}
windowed::RunClass pan_runs() {
  windowed::RunClass c;
  c.with_digits().with(" -").other_digits = true;
  c.min_digits = 13;
  return c;
}

struct Patterns {
  vt::re::Pattern aws_key{R"(\b(AKIA|ASIA)[A-Z0-9]{16}\b)"};
  vt::re::Pattern ssn{R"(\b\d{3}-\d{2}-\d{4}\b)"};
  vt::re::Pattern pan{R"(\b(?:\d[ -]?){13,19}\b)"};
  windowed::RunClass pan_class = pan_runs();
  // Keywords: capitals only, three or more.
  windowed::RunClass keyword_class = [] {
    windowed::RunClass c;
    c.with("ABCDEFGHIJKLMNOPQRSTUVWXYZ").min_chars = 3;
    return c;
  }();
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
       "regex.email", email_runs()},
      {vt::re::Pattern(R"(\b(?:\+?1[\s.-]?)?\(?\d{3}\)?[\s.-]\d{3}[\s.-]\d{4}\b)"), SensitiveKind::Pii, 0.7,
       "regex.phone_us", phone_runs()},
      {vt::re::Pattern(R"(\b(?:(?:25[0-5]|2[0-4]\d|1?\d?\d)\.){3}(?:25[0-5]|2[0-4]\d|1?\d?\d)\b)"),
       SensitiveKind::Identifier, 0.6, "regex.ipv4", ipv4_runs()},
  };
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// `base`: code point offset of the scanned window in the text.
void add(std::vector<DetectionHit>& out, const vt::re::Match& m, int group, SensitiveKind kind, const char* rule_id,
         double confidence, std::int64_t base = 0) {
  out.push_back(DetectionHit{*m.group(group), kind, rule_id, confidence, base + m.start(group),
                             base + m.end(group), std::string(kLane)});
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
  for (const auto& w : windowed::find_runs(text, p.pan_class))
    for (const auto& m : p.pan.finditer(w.text)) {
      // A rejected candidate is dropped whole; the search has moved past it.
      if (luhn_ok(*m.group(0))) add(out, m, 0, SensitiveKind::Pan, "regex.pan_luhn", 0.97, w.base);
    }
  for (std::size_t r = 0; r < p.markings.size(); ++r) {
    const MarkingRule& rule = p.markings[r];
    if (r + 1 == p.markings.size()) {  // the keywords, run by run
      for (const auto& w : windowed::find_runs(text, p.keyword_class))
        for (const auto& m : rule.pattern.finditer(w.text))
          add(out, m, 0, SensitiveKind::Marking, rule.rule_id, rule.confidence, w.base);
    } else {
      for (const auto& m : rule.pattern.finditer(text))
        add(out, m, 0, SensitiveKind::Marking, rule.rule_id, rule.confidence);
    }
  }
  for (const auto& rule : p.pii)
    for (const auto& w : windowed::find_runs(text, rule.runs))
      for (const auto& m : rule.pattern.finditer(w.text)) add(out, m, 0, rule.kind, rule.rule_id, rule.confidence, w.base);
  // The context rule needs nine digits: without them its scan finds nothing.
  if (windowed::has_digits(text, 9))
    for (const auto& m : p.ssn_context.finditer(text)) add(out, m, 1, SensitiveKind::Ssn, "regex.ssn_context", 0.85);
  return out;
}

}  // namespace vt::privacy::detection::pattern_lane
