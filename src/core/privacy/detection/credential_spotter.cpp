#include "core/privacy/detection/credential_spotter.hpp"

#include <string>

#include "core/privacy/detection/_util.hpp"
#include "core/privacy/detection/windowed.hpp"
#include "vt/re.hpp"

namespace vt::privacy::detection::credential_spotter {
namespace {

struct Patterns {
  vt::re::Pattern bearer{R"((?i)\bBearer\s+([A-Za-z0-9._\-]{8,}))"};
  vt::re::Pattern auth{R"((?i)\bAuthorization\s*[:=]\s*([^\s,]{8,}))"};
  vt::re::Pattern secret_kv{R"((?i)\b(password|passwd|pwd|secret|api[_-]?key|token)\b\s*[:=]\s*\"?([^\s\",]+))"};
  // At least 20 token characters: shorter runs are never tested for entropy.
  vt::re::Pattern opaque{R"(\b[A-Za-z0-9+/=_\-]{20,}\b)"};
  // The user information of a URL: the password runs to the last "@" before
  // the path, query or fragment.
  vt::re::Pattern url_password{R"((?i)\b[a-z][a-z0-9+.\-]*://[^\s/?#@:]*:([^\s/?#]+)@)"};
  // A connection string's quoted password: in single or double quotes (with
  // backslash escapes) or in braces ("}}" for a brace), which the assignment
  // rule cuts at the first blank or quote. A plain value is the assignment
  // rule's.
  vt::re::Pattern dsn_password{
      R"re((?i)(?<![\w.\-])(?:password|pwd)\s*=\s*(?:'((?:[^'\\]|\\.)*)'|"((?:[^"\\]|\\.)*)"|\{((?:[^}]|\}\})*)\}))re"};
  // The key words of the Authorization and assignment rules with white space
  // and the separator, in any case (the long s, Kelvin sign and dotted and
  // dotless i fold to s, k and i): their matches begin with such a run.
  windowed::RunClass auth_keys = [] {
    windowed::RunClass c;
    c.with("authorizonAUTHORIZON").with_ascii_spaces().with(":=").need(":=");
    c.other_spaces = true;
    c.other = [](char32_t ch) { return ch == 0x130 || ch == 0x131; };
    return c;
  }();
  windowed::RunClass kv_keys = [] {
    windowed::RunClass c;
    c.with("acdeiknoprstwyACDEIKNOPRSTWY_-").with_ascii_spaces().with(":=").need(":=");
    c.other_spaces = true;
    c.other = [](char32_t ch) { return ch == 0x17F || ch == 0x212A || ch == 0x130 || ch == 0x131; };
    return c;
  }();
  // Opaque tokens are scanned run by run (windowed.hpp).
  windowed::RunClass opaque_runs = [] {
    windowed::RunClass c;
    c.with_letters().with_digits().with("+/=_-").min_chars = 20;
    return c;
  }();
};

const Patterns& patterns() {
  // Never destroyed: a host's daemon thread may still be matching while
  // the process exits.
  static const Patterns& p = *new Patterns();
  return p;
}

void add(std::vector<DetectionHit>& out, const vt::re::Match& m, int group, const char* rule_id, double confidence,
         std::int64_t base = 0) {
  out.push_back(DetectionHit{*m.group(group), SensitiveKind::Credential, rule_id, confidence, base + m.start(group),
                             base + m.end(group), "secrets"});
}

// Python's identifier pattern [a-z]+(?:[_\-][a-z]+)+ in full, for the
// ASCII tokens of the opaque rule: two or more runs of small letters, each
// pair joined by one '_' or '-'.
bool identifier_like(std::string_view s) {
  std::size_t runs = 0, len = 0;
  for (const char c : s) {
    if (c >= 'a' && c <= 'z') {
      ++len;
    } else if ((c == '_' || c == '-') && len > 0) {
      ++runs;
      len = 0;
    } else {
      return false;
    }
  }
  return len > 0 && runs >= 1;
}

}  // namespace

void warm() { patterns(); }

namespace {

// `c` null: every rule over the whole text.
std::vector<DetectionHit> run(std::string_view text, const one_pass::Candidates* c) {
  using one_pass::Rule;
  const Patterns& p = patterns();
  auto skip = [&](Rule r) { return c && !c->may_match(r); };
  auto all = [&](const vt::re::Pattern& pattern) { return c ? c->finditer(pattern, text) : pattern.finditer(text); };
  std::vector<DetectionHit> out;
  if (!skip(Rule::Bearer))
    for (const auto& m : all(p.bearer)) add(out, m, 1, "secrets.bearer", 0.95);
  // A keyed match's run holds the end of its key, white space and separator.
  auto runs = [&](Rule r, const windowed::RunClass& cls) {
    return c && !c->full[r] ? windowed::runs_at(text, cls, c->ends[r], c->code_points) : windowed::find_runs(text, cls);
  };
  if (!skip(Rule::Authorization))
    windowed::for_each_keyed_match(p.auth, text, runs(Rule::Authorization, p.auth_keys), ",",
                                   [&](const vt::re::Match& m, std::int64_t base) {
                                     add(out, m, 1, "secrets.authorization", 0.9, base);
                                   });
  if (!skip(Rule::Assignment))
    windowed::for_each_keyed_match(p.secret_kv, text, runs(Rule::Assignment, p.kv_keys), "\",",
                                   [&](const vt::re::Match& m, std::int64_t base) {
                                     add(out, m, 2, "secrets.assignment", 0.9, base);
                                   });
  const auto windows = c && !c->full[Rule::Opaque] ? windowed::runs_at(text, p.opaque_runs, c->ends[Rule::Opaque], c->code_points)
                                                   : windowed::find_runs(text, p.opaque_runs);
  windowed::for_each_run_match(p.opaque, windows, [&](const vt::re::Match& m, std::int64_t base) {
    // The opaque class is ASCII, so the identifier test needs no regex.
    const std::string token = *m.group(0);
    if (!identifier_like(token) && shannon_entropy(token) >= kMinOpaqueEntropy)
      add(out, m, 0, "secrets.high_entropy", 0.6, base);
  });
  if (!skip(Rule::UrlPassword))
    for (const auto& m : all(p.url_password)) add(out, m, 1, "secrets.url_password", 0.9);
  if (!skip(Rule::DsnPassword))
    for (const auto& m : all(p.dsn_password))
      for (int g = 1; g <= 3; ++g)
        if (m.group(g) && !m.group(g)->empty()) {
          add(out, m, g, "secrets.dsn_password", 0.9);
          break;
        }
  return out;
}

}  // namespace

std::vector<DetectionHit> detect(std::string_view text) { return run(text, nullptr); }

std::vector<DetectionHit> detect(std::string_view text, const one_pass::Candidates& candidates) {
  return run(text, &candidates);
}

}  // namespace vt::privacy::detection::credential_spotter
