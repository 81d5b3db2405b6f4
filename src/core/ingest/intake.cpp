#include "core/ingest/intake.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "vt/json.hpp"
#include "vt/pytext.hpp"
#include "vt/re.hpp"

namespace vt::ingest::intake {
namespace {

using vt::re::Pattern;

const Pattern& ws_run() {
  static const Pattern p(R"(\s+)");
  return p;
}

bool is_line_break(char32_t c) {
  return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x85 ||
         c == 0x2028 || c == 0x2029;
}

bool blank(std::string_view s) { return vt::text::strip(s).empty(); }

bool all_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// str.lower(); ASCII text is lowered byte by byte.
std::string lower_ascii_only(std::string_view s) {
  if (!all_ascii(s)) return vt::text::lower(s);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Python's whitespace among ASCII characters (str.isspace, re's \s).
bool ascii_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13) || (c >= 0x1C && c <= 0x1F); }

// re.sub(r"\s+", " ", s); ASCII text without the regex.
std::string collapse_spaces(std::string_view s) {
  if (!all_ascii(s)) return ws_run().sub(" ", s);
  // Most text has nothing to change: single blanks between words.
  std::size_t i = 0;
  const std::size_t n = s.size();
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c > ' ') continue;
    if (c != ' ' ? ascii_space(c) : (i + 1 < n && ascii_space(static_cast<unsigned char>(s[i + 1])))) break;
  }
  std::string out(s.substr(0, i));
  if (i == n) return out;
  out.reserve(n);
  bool gap = false;
  for (; i < n; ++i) {
    const char c = s[i];
    if (ascii_space(static_cast<unsigned char>(c))) {
      if (!gap) out += ' ';
      gap = true;
    } else {
      out += c;
      gap = false;
    }
  }
  return out;
}

// Whether `s` (ASCII) holds one of the words (lower case), ASCII case
// ignored: one pass, each word tried where its first letter stands.
bool holds_word_ascii(std::string_view s, std::initializer_list<std::string_view> words) {
  auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = low(s[i]);
    for (std::string_view w : words) {
      if (w[0] != c || w.size() > n - i) continue;
      std::size_t k = 1;
      while (k < w.size() && low(s[i + k]) == w[k]) ++k;
      if (k == w.size()) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> splitlines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t c = vt::text::next_code_point(s, i);
    if (!is_line_break(c)) continue;
    out.emplace_back(s.substr(start, at - start));
    if (c == U'\r' && i < s.size() && s[i] == '\n') ++i;
    start = i;
  }
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

std::string clean_line(std::string_view value) { return collapse_spaces(vt::text::strip(value)); }

std::string clean_block(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    std::string c = clean_line(l);
    if (c.empty()) continue;
    if (!out.empty()) out += ' ';
    out += c;
  }
  return vt::text::strip(out);
}

std::vector<std::string> split_paragraphs(std::string_view text) {
  static const Pattern para("\n\\s*\n");
  std::vector<std::string> out;
  for (const auto& piece : para.split(text)) {
    std::string b = clean_block(splitlines(piece.value_or("")));
    if (!b.empty()) out.push_back(std::move(b));
  }
  return out;
}

std::string title_from_text(std::string_view text, std::string_view fallback) {
  std::string cleaned = clean_line(text);
  if (cleaned.empty()) return std::string(fallback);
  if (auto dot = cleaned.find('.'); dot != std::string::npos) cleaned = vt::text::strip(cleaned.substr(0, dot));
  cleaned = vt::text::cp_slice(cleaned, std::nullopt, 96);
  return cleaned.empty() ? std::string(fallback) : cleaned;
}

std::string slugify(std::string_view value) {
  static const Pattern non_alnum("[^a-zA-Z0-9]+");
  std::string s = non_alnum.sub("-", vt::text::lower(vt::text::strip(value)));
  std::size_t b = s.find_first_not_of('-');
  if (b == std::string::npos) return "document";
  std::size_t e = s.find_last_not_of('-');
  return s.substr(b, e - b + 1);
}

std::string normalize_text(std::string_view value) { return vt::text::strip(collapse_spaces(value)); }

std::string page_excerpt(std::string_view text, std::int64_t limit) {
  return vt::text::cp_slice(normalize_text(text), std::nullopt, limit);
}

std::string normalize_page_text(std::string_view value) {
  std::string v(value);
  std::replace(v.begin(), v.end(), '\f', '\n');
  std::string out;
  for (const auto& line : splitlines(v)) {
    std::string c = clean_line(line);
    if (c.empty()) continue;
    if (!out.empty()) out += '\n';
    out += c;
  }
  return vt::text::strip(out);
}

std::string infer_category(std::string_view text, std::string_view section) {
  // The first category, in this order, with a word anywhere in the lowered
  // section and text.
  static constexpr std::pair<const char*, std::array<std::string_view, 7>> kRules[] = {
      {"compliance", {"compliance", "hipaa", "sox", "fedramp", "nist", "audit", "control"}},
      {"regulation", {"regulation", "statute", "law", "legal", "mandate", "rulemaking"}},
      {"security", {"security", "authentication", "authorization", "iam", "encryption", "vulnerability"}},
      {"privacy", {"privacy", "pii", "phi", "consent", "retention", "deletion"}},
      {"data", {"schema", "database", "migration", "record", "lineage", "retention"}},
      {"integration", {"api", "event", "message", "integration", "contract", "interface"}},
      {"operations", {"deploy", "deployment", "monitoring", "runbook", "rollback", "availability"}},
  };
  constexpr std::size_t kCategories = std::size(kRules);
  // For each pair of lower-case letters, the words beginning with it and
  // their categories (every word is two letters or more, all a-z).
  struct Index {
    std::vector<std::pair<std::string_view, std::size_t>> by_pair[26 * 26];
    Index() {
      for (std::size_t c = 0; c < kCategories; ++c)
        for (std::string_view w : kRules[c].second)
          if (w.size() >= 2) by_pair[(w[0] - 'a') * 26 + (w[1] - 'a')].emplace_back(w, c);
    }
  };
  static const Index index;
  const std::string hay = lower_ascii_only(std::string(section) + " " + std::string(text));
  const std::string_view h = hay;
  std::size_t best = kCategories;
  for (std::size_t i = 0; i + 1 < h.size() && best > 0; ++i) {
    const auto c0 = static_cast<unsigned char>(h[i]), c1 = static_cast<unsigned char>(h[i + 1]);
    if (c0 < 'a' || c0 > 'z' || c1 < 'a' || c1 > 'z') continue;
    for (const auto& [w, cat] : index.by_pair[(c0 - 'a') * 26 + (c1 - 'a')]) {
      if (cat >= best || w.size() > h.size() - i) continue;
      std::size_t k = 2;
      while (k < w.size() && h[i + k] == w[k]) ++k;
      if (k == w.size()) best = cat;
    }
  }
  return best < kCategories ? kRules[best].first : "general";
}

std::string page_numbers_json(std::optional<std::int64_t> page) {
  return page && *page != 0 ? "[" + std::to_string(*page) + "]" : "[]";
}

std::vector<Candidate> extract_requirements(std::string_view text, const RequirementQuery& q) {
  static const Pattern heading(R"(^\s{0,3}(?:#{1,6}\s+.+|[A-Z][A-Za-z0-9 /()_-]{2,}:?)\s*$)");
  static const Pattern req_id(R"(^\s*(?P<id>[A-Z]{2,}(?:[-_][A-Z0-9]+)+|\bREQ[-_][A-Z0-9-]+)\s*[:.-]\s*(?P<body>.+?)\s*$)");
  static const Pattern list_item(R"(^\s*(?:[-*+]|(?:\d+)[.)])\s+(?P<body>.+?)\s*$)");
  static const Pattern signal(R"(\b(must|shall|should|will|required|needs to|supports?)\b)", vt::re::IGNORECASE);

  std::vector<Candidate> out;
  if (blank(text)) return out;
  const std::string prefix = slugify(q.prefix_source);
  std::string heading_now;
  std::vector<std::string> pending;
  std::optional<std::string> pending_id;
  std::int64_t fallback_index = 1;

  auto make = [&](std::string id, std::string body, const std::string& section) {
    Candidate c;
    c.title = title_from_text(body, id);
    c.evidence = page_excerpt(body);
    c.category = infer_category(body, section);
    c.section = section;
    c.id = std::move(id);
    c.text = std::move(body);
    out.push_back(std::move(c));
  };
  auto flush = [&] {
    if (pending.empty()) return;
    std::string body = clean_block(pending);
    pending.clear();
    if (body.empty()) {
      pending_id.reset();
      return;
    }
    std::string id;
    if (pending_id && !pending_id->empty()) id = *pending_id;
    else id = prefix + "-req-" + std::to_string(fallback_index), fallback_index += pending_id ? 0 : 1;
    make(std::move(id), std::move(body), heading_now);
    pending_id.reset();
  };

  // A line holds a signal word only if the regex finds one; on ASCII lines
  // none of its words can match unless it is there in some case.
  auto has_signal = [&](std::string_view s) {
    if (all_ascii(s) && !holds_word_ascii(s, {"must", "shall", "should", "will", "required", "needs", "support"}))
      return false;
    return signal.search(s).has_value();
  };
  for (const std::string_view line : vt::text::splitlines(text)) {
    const std::string stripped = vt::text::strip(line);
    if (stripped.empty()) {
      flush();
      continue;
    }
    // The stripped line starts with no white space, so each pattern below
    // can only match from a first character it allows.
    const auto first = static_cast<unsigned char>(stripped[0]);
    const bool capital = first >= 'A' && first <= 'Z';
    if ((capital || first == '#') && heading.match(stripped)) {
      flush();
      std::string h = stripped;
      h.erase(0, h.find_first_not_of('#') == std::string::npos ? h.size() : h.find_first_not_of('#'));
      heading_now = vt::text::strip(vt::text::strip(h), ":");
      continue;
    }
    if (auto m = capital ? req_id.match(stripped) : std::nullopt) {
      flush();
      std::string id = *m->group("id");
      std::replace(id.begin(), id.end(), '_', '-');
      pending_id = std::move(id);
      pending = {*m->group("body")};
      continue;
    }
    const bool may_list = first == '-' || first == '*' || first == '+' || (first >= '0' && first <= '9') || first >= 0x80;
    if (auto m = may_list ? list_item.match(stripped) : std::nullopt) {
      const std::string body = *m->group("body");
      if ((!heading_now.empty() && vt::text::lower(heading_now).find("requirement") != std::string::npos) ||
          has_signal(body)) {
        flush();
        pending = {body};
        flush();
        continue;
      }
    }
    if (!pending.empty()) {
      pending.push_back(stripped);
      continue;
    }
    if (has_signal(stripped)) {
      pending = {stripped};
      flush();
    }
  }
  flush();
  if (!out.empty()) return out;

  std::int64_t n = 0;
  for (auto& para : split_paragraphs(text)) {
    ++n;
    if (!signal.search(para)) continue;
    make(prefix + "-req-" + std::to_string(n), std::move(para), "");
  }
  return out;
}

MarkdownSections markdown_sections(std::string_view text) {
  MarkdownSections r;
  std::vector<std::pair<std::string, std::vector<std::string>>> secs{{"body", {}}};
  std::size_t cur = 0;
  for (const auto& raw : splitlines(text)) {
    const std::string line = vt::text::rstrip(raw);
    const std::string stripped = vt::text::strip(line);
    if (stripped.empty()) {
      secs[cur].second.emplace_back();
      continue;
    }
    if (!r.title && stripped[0] == '#') {
      r.title = vt::text::strip(stripped.substr(stripped.find_first_not_of('#') == std::string::npos
                                                    ? stripped.size()
                                                    : stripped.find_first_not_of('#')));
      continue;
    }
    if (stripped.rfind("##", 0) == 0) {
      std::string k = stripped.substr(stripped.find_first_not_of('#') == std::string::npos ? stripped.size()
                                                                                            : stripped.find_first_not_of('#'));
      k = vt::text::lower(clean_line(vt::text::strip(k, ":")));
      auto it = std::find_if(secs.begin(), secs.end(), [&](const auto& s) { return s.first == k; });
      if (it == secs.end()) {
        secs.emplace_back(k, std::vector<std::string>{});
        cur = secs.size() - 1;
      } else {
        cur = static_cast<std::size_t>(it - secs.begin());
      }
      continue;
    }
    secs[cur].second.push_back(line);
  }
  for (auto& [k, lines] : secs) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) joined += '\n';
      joined += lines[i];
    }
    joined = vt::text::strip(joined);
    if (!joined.empty()) r.sections.emplace_back(k, std::move(joined));
  }
  return r;
}

std::optional<Decision> extract_adr(std::string_view text, std::string_view source_name, std::string_view decision_id) {
  static const Pattern adr_id(R"(\bADR[-_\s:]*(?P<id>\d+|[A-Z0-9_-]+)\b)", vt::re::IGNORECASE);
  static const Pattern status_re(R"(^\s*status\s*:\s*(?P<value>.+?)\s*$)", vt::re::IGNORECASE);
  static const Pattern title_re(R"(^\s*title\s*:\s*(?P<value>.+?)\s*$)", vt::re::IGNORECASE);
  static const Pattern req_ref(R"(\bREQ[-_][A-Z0-9-]+\b)", vt::re::IGNORECASE);
  if (blank(text)) return std::nullopt;
  MarkdownSections ms = markdown_sections(text);
  Decision d;
  d.status = "proposed";
  const auto lines = splitlines(text);
  for (const auto& l : lines) {
    const std::string t = vt::text::strip(l);
    if (auto m = status_re.match(t)) {
      d.status = vt::text::lower(clean_line(*m->group("value")));
      break;
    }
    if (!ms.title)
      if (auto m = title_re.match(t)) ms.title = clean_line(*m->group("value"));
  }
  std::string title = ms.title && !ms.title->empty() ? *ms.title
                      : !source_name.empty()         ? std::string(source_name)
                                                     : "Architecture decision";
  if (!decision_id.empty()) d.id = decision_id;
  else if (auto m = adr_id.search(text)) d.id = "ADR-" + vt::text::upper(*m->group("id"));
  else d.id = "ADR-" + slugify(!source_name.empty() ? source_name : std::string_view(title));
  auto section = [&](std::initializer_list<const char*> keys) -> std::string {
    for (const char* k : keys)
      for (const auto& [name, body] : ms.sections)
        if (name == k && !body.empty()) return body;
    return {};
  };
  d.context = section({"context", "background"});
  const std::string decision = section({"decision", "body"});
  d.consequences = section({"consequences", "trade-offs", "outcome"});
  std::string desc;
  for (const std::string* p : {&decision, static_cast<const std::string*>(&d.consequences), static_cast<const std::string*>(&d.context)}) {
    if (p->empty()) continue;
    if (!desc.empty()) desc += "\n\n";
    desc += *p;
  }
  desc = vt::text::strip(desc);
  if (desc.empty()) desc = vt::text::cp_slice(clean_block(lines), std::nullopt, 400);
  d.description = std::move(desc);
  std::set<std::string> refs;  // byte order of UTF-8 is code point order
  for (const auto& m : req_ref.finditer(text)) refs.insert(vt::text::upper(*m.group(0)));
  vt::json::Value arr = vt::json::Value::array();
  for (const auto& r : refs) arr.push_back(r);
  d.requirement_refs_json = vt::json::dumps(arr);
  d.title = clean_line(title);
  return d;
}

}  // namespace vt::ingest::intake
