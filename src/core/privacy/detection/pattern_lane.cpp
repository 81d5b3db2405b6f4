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
windowed::RunClass ssn_runs() {  // digits and hyphens, nine digits or more
  windowed::RunClass c;
  c.with_digits().with("-").other_digits = true;
  c.min_digits = 9;
  return c;
}
// Digits, white space and hyphens with nine digits or more: the digit group
// of a social-security context match lies in such a run.
windowed::RunClass ssn_group_runs() {
  windowed::RunClass c;
  c.with_digits().with_ascii_spaces().with("-").other_digits = c.other_spaces = true;
  c.min_digits = 9;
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
  windowed::RunClass ssn_class = ssn_runs();
  windowed::RunClass ssn_group_class = ssn_group_runs();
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
  // Never destroyed: a host's daemon thread may still be matching while
  // the process exits.
  static const Patterns& p = *new Patterns();
  return p;
}

// `base`: code point offset of the scanned window in the text.
void add(std::vector<DetectionHit>& out, const vt::re::Match& m, int group, SensitiveKind kind, const char* rule_id,
         double confidence, std::int64_t base = 0) {
  out.push_back(DetectionHit{*m.group(group), kind, rule_id, confidence, base + m.start(group),
                             base + m.end(group), std::string(kLane)});
}

// Windows for the social-security context rule. Its digit group (nine
// digits, single white space or hyphen between the groups) lies in a run of
// digits, white space and hyphens, and begins at the run's first digit: the
// twelve non-digits before it cannot hold a digit. The keyword and those
// non-digits hold no digit either, so the match begins after the previous
// such run, and at most 12 + 8 characters, the white space before them, and
// 6 more before that first digit (ssn, or social, white space, security).
// Each window covers that stretch and the run, with a character of context.
std::vector<windowed::Window> ssn_context_windows(std::string_view text, const windowed::RunClass& cls) {
  namespace wd = windowed::detail;
  std::vector<windowed::Window> out;
  std::size_t prev_end = 0, counted = 0;
  std::int64_t cp = 0;
  for (const auto& run : windowed::find_runs(text, cls)) {
    std::size_t first_digit = run.run_begin;
    for (std::size_t k = run.run_begin; k < run.run_end; k = wd::next_cp(text, k)) {
      std::size_t next = k;
      if (windowed::is_digit(wd::decode(text, next))) {
        first_digit = k;
        break;
      }
    }
    auto back = [&](std::size_t k, int steps) {
      for (int i = 0; i < steps && k > prev_end; ++i) k = wd::prev_cp(text, k);
      return std::max(k, prev_end);
    };
    std::size_t s0 = back(first_digit, 20);
    while (s0 > prev_end) {  // the white space inside "social security"
      const std::size_t p = wd::prev_cp(text, s0);
      if (wd::find_stop(text, p, "") != p) break;
      s0 = p;
    }
    s0 = back(s0, 6);
    const std::size_t w0 = wd::prev_cp(text, s0);
    const std::size_t w1 = wd::next_cp(text, run.run_end);
    cp += wd::count_cps(text, counted, w0);
    counted = w0;
    out.push_back(windowed::Window{text.substr(w0, w1 - w0), cp, s0, run.run_end});
    prev_end = run.run_end;
  }
  return out;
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

namespace {

// `c` null: every rule over the whole text.
std::vector<DetectionHit> run(std::string_view text, const one_pass::Candidates* c) {
  using one_pass::Rule;
  const Patterns& p = patterns();
  std::vector<DetectionHit> out;
  // Most rules are scanned only over the runs their matches can lie in
  // (windowed.hpp), and only those holding a candidate end when there are
  // candidates; `base` moves a window's offsets to the text's.
  auto windows = [&](Rule r, const windowed::RunClass& cls) {
    return c && !c->full[r] ? windowed::runs_at(text, cls, c->ends[r], c->code_points) : windowed::find_runs(text, cls);
  };
  auto skip = [&](Rule r) { return c && !c->may_match(r); };
  auto all = [&](const vt::re::Pattern& pattern) { return c ? c->finditer(pattern, text) : pattern.finditer(text); };
  auto each = [&](const vt::re::Pattern& pattern, const std::vector<windowed::Window>& windows, auto&& on_match) {
    windowed::for_each_run_match(pattern, windows, on_match);
  };
  if (!skip(Rule::AwsKey))
    for (const auto& m : all(p.aws_key)) add(out, m, 0, SensitiveKind::Credential, "regex.aws_key", 0.99);
  each(p.ssn, windows(Rule::Ssn, p.ssn_class), [&](const vt::re::Match& m, std::int64_t base) {
    add(out, m, 0, SensitiveKind::Ssn, "regex.ssn", 0.95, base);
  });
  each(p.pan, windows(Rule::Pan, p.pan_class), [&](const vt::re::Match& m, std::int64_t base) {
    // A rejected candidate is dropped whole; the search has moved past it.
    if (luhn_ok(*m.group(0))) add(out, m, 0, SensitiveKind::Pan, "regex.pan_luhn", 0.97, base);
  });
  constexpr Rule kMarkingRules[] = {Rule::ClassificationBanner, Rule::CuiBanner, Rule::PortionMarking};
  for (std::size_t r = 0; r + 1 < p.markings.size(); ++r) {
    if (skip(kMarkingRules[r])) continue;
    const MarkingRule& rule = p.markings[r];
    for (const auto& m : all(rule.pattern)) add(out, m, 0, SensitiveKind::Marking, rule.rule_id, rule.confidence);
  }
  const MarkingRule& keywords = p.markings.back();
  each(keywords.pattern, windows(Rule::CuiKeyword, p.keyword_class), [&](const vt::re::Match& m, std::int64_t base) {
    add(out, m, 0, SensitiveKind::Marking, keywords.rule_id, keywords.confidence, base);
  });
  constexpr Rule kPiiRules[] = {Rule::Email, Rule::Phone, Rule::Ipv4};
  for (std::size_t r = 0; r < p.pii.size(); ++r) {
    const PiiRule& rule = p.pii[r];
    each(rule.pattern, windows(kPiiRules[r], rule.runs), [&](const vt::re::Match& m, std::int64_t base) {
      add(out, m, 0, rule.kind, rule.rule_id, rule.confidence, base);
    });
  }
  if (!skip(Rule::SsnContext))
    windowed::for_each_match(p.ssn_context, ssn_context_windows(text, p.ssn_group_class), [&](const vt::re::Match& m, std::int64_t base) {
      add(out, m, 1, SensitiveKind::Ssn, "regex.ssn_context", 0.85, base);
    });
  return out;
}

}  // namespace

std::vector<DetectionHit> detect(std::string_view text) { return run(text, nullptr); }

std::vector<DetectionHit> detect(std::string_view text, const one_pass::Candidates& candidates) {
  return run(text, &candidates);
}

}  // namespace vt::privacy::detection::pattern_lane
