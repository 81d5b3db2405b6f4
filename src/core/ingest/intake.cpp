#include "core/ingest/intake.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>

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
  std::size_t i = 0;
  const std::size_t n = s.size();
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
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

namespace {

constexpr std::pair<const char*, std::array<std::string_view, 7>> kCategoryRules[] = {
    {"compliance", {"compliance", "hipaa", "sox", "fedramp", "nist", "audit", "control"}},
    {"regulation", {"regulation", "statute", "law", "legal", "mandate", "rulemaking"}},
    {"security", {"security", "authentication", "authorization", "iam", "encryption", "vulnerability"}},
    {"privacy", {"privacy", "pii", "phi", "consent", "retention", "deletion"}},
    {"data", {"schema", "database", "migration", "record", "lineage", "retention"}},
    {"integration", {"api", "event", "message", "integration", "contract", "interface"}},
    {"operations", {"deploy", "deployment", "monitoring", "runbook", "rollback", "availability"}},
};
constexpr std::size_t kCategories = std::size(kCategoryRules);

// The first category (by index) with a word in `s`, below `best`; `best`
// when none. Every word is a-z only, so a word never spans a blank and the
// category of "section text" is the better of the two parts'. ASCII is
// lowered on the fly; other text needs the full mapping (it can yield ASCII
// letters), which has no context that reaches an ASCII letter.
std::size_t category_index(std::string_view s, std::size_t best, bool ascii = false) {
  // Letters are numbered 0..25 (either case), any other byte 26; three in a
  // row make a key below 27^3. The words under each key (all a-z, three
  // letters or more) sit in one array: key t owns words[first[t] ..
  // first[t + 1]), and a bit per key says whether it owns any.
  constexpr std::size_t kKeys = 27 * 27 * 27;
  struct Index {
    std::array<unsigned char, 256> letter;
    std::vector<std::pair<std::string_view, std::size_t>> words;
    std::vector<std::uint16_t> first;
    std::array<std::uint64_t, (kKeys + 63) / 64> any{};
    Index() : first(kKeys + 1) {
      letter.fill(26);
      for (int c = 'a'; c <= 'z'; ++c) letter[c] = letter[c - 32] = static_cast<unsigned char>(c - 'a');
      std::vector<std::vector<std::pair<std::string_view, std::size_t>>> by_key(kKeys);
      for (std::size_t c = 0; c < kCategories; ++c)
        for (std::string_view w : kCategoryRules[c].second)
          if (w.empty()) continue;  // a shorter list's padding
          else if (w.size() < 3) throw std::logic_error("category words are looked up by three letters");
          else by_key[static_cast<std::size_t>(((w[0] - 'a') * 27 + (w[1] - 'a')) * 27 + (w[2] - 'a'))].emplace_back(w, c);
      for (std::size_t t = 0; t < kKeys; ++t) {
        first[t] = static_cast<std::uint16_t>(words.size());
        if (!by_key[t].empty()) any[t / 64] |= std::uint64_t{1} << (t % 64);
        words.insert(words.end(), by_key[t].begin(), by_key[t].end());
      }
      first[kKeys] = static_cast<std::uint16_t>(words.size());
    }
  };
  static const Index idx;
  std::string full;
  if (!ascii && !all_ascii(s)) {
    full = vt::text::lower(s);
    s = full;
  }
  const std::size_t n = s.size();
  if (n < 3) return best;
  const auto& letter = idx.letter;
  std::size_t a = letter[static_cast<unsigned char>(s[0])], b = letter[static_cast<unsigned char>(s[1])];
  for (std::size_t i = 0; i + 2 < n && best > 0; ++i) {
    const std::size_t c = letter[static_cast<unsigned char>(s[i + 2])];
    const std::size_t key = a * (27 * 27) + b * 27 + c;
    a = b;
    b = c;
    if (!((idx.any[key / 64] >> (key % 64)) & 1)) continue;
    for (std::size_t x = idx.first[key]; x < idx.first[key + 1]; ++x) {
      const auto& [w, cat] = idx.words[x];
      if (cat >= best || w.size() > n - i) continue;
      std::size_t k = 3;
      while (k < w.size() && letter[static_cast<unsigned char>(s[i + k])] == static_cast<unsigned>(w[k] - 'a')) ++k;
      if (k == w.size()) best = cat;
    }
  }
  return best;
}

std::string_view category_name(std::size_t cat) {
  return cat < kCategories ? std::string_view(kCategoryRules[cat].first) : std::string_view("general");
}

// ASCII white space off both ends.
std::string_view strip_ascii(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && ascii_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && ascii_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// str.strip() as a view of `s` (the stripped text is a piece of it).
std::string_view strip_view(std::string_view s) {
  if (all_ascii(s)) return strip_ascii(s);
  const std::string t = vt::text::strip(s);
  if (t.empty()) return {};
  return s.substr(s.find(t), t.size());
}

// Whether none of p[0..6] starts a blank run that collapsing changes: no
// byte below 0x20 among p[0..7] and no ' ' followed by a byte up to ' '.
// May say false where nothing changes, never true where something does.
bool quiet_blanks(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;   // some byte < 0x20
  const std::uint64_t upto_blank = (w - kOnes * 0x21) & ~w & kHigh;  // flags every byte <= 0x20 (and maybe more)
  return control == 0 && (upto_blank & (upto_blank >> 8)) == 0;
}

// clean_block of the lines, appended to `out` (empty); ASCII lines are
// stripped and their blank runs collapsed in place.
void clean_block_into(std::string& out, const std::vector<std::string_view>& lines, bool ascii) {
  std::size_t total = 0;
  for (std::string_view l : lines) total += l.size() + 1;
  out.reserve(total);
  bool plain = true;
  for (std::string_view l : lines) {
    if (!ascii && !all_ascii(l)) {
      plain = false;
      std::string c = clean_line(l);
      if (c.empty()) continue;
      if (!out.empty()) out += ' ';
      out += c;
      continue;
    }
    l = strip_ascii(l);
    if (l.empty()) continue;
    if (!out.empty()) out += ' ';
    // Copied in pieces between the blank runs that change: a run of more
    // than one blank, or of another blank than ' ', becomes one ' '.
    const std::size_t n = l.size();
    std::size_t from = 0, i = 0;
    while (i < n) {
      if (i + 8 <= n && quiet_blanks(l.data() + i)) {
        i += 7;
        continue;
      }
      const auto c = static_cast<unsigned char>(l[i]);
      if (c > ' ' || !ascii_space(c) || (c == ' ' && !ascii_space(static_cast<unsigned char>(l[i + 1])))) {
        ++i;  // the line ends in a non-blank, so l[i + 1] is there
        continue;
      }
      out.append(l.data() + from, i - from);
      out += ' ';
      while (ascii_space(static_cast<unsigned char>(l[i]))) ++i;
      from = i;
    }
    out.append(l.data() + from, n - from);
  }
  if (!plain) out = vt::text::strip(out);
}

bool ascii_word_char(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
}

// The signal pattern, \b(must|shall|should|will|required|needs to|supports?)\b
// with IGNORECASE, on ASCII text: found where a word starts on a boundary and
// ends on one. Unicode \b and caseless matching agree with ASCII's on ASCII text.
bool signal_ascii(std::string_view s) {
  static constexpr std::string_view kWords[] = {"must", "shall", "should", "will", "required", "needs to", "support",
                                                "supports"};
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(s[i] | 0x20);
    if (c != 'm' && c != 's' && c != 'w' && c != 'r' && c != 'n') continue;
    if (i > 0 && ascii_word_char(static_cast<unsigned char>(s[i - 1]))) continue;
    for (std::string_view w : kWords) {
      if (w[0] != c || w.size() > n - i) continue;
      std::size_t k = 1;
      while (k < w.size() && (w[k] == ' ' ? s[i + k] == ' ' : static_cast<char>(s[i + k] | 0x20) == w[k])) ++k;
      if (k == w.size() && (i + k == n || !ascii_word_char(static_cast<unsigned char>(s[i + k])))) return true;
    }
  }
  return false;
}

// The list pattern, ^\s*(?:[-*+]|(?:\d+)[.)])\s+(?P<body>.+?)\s*$, on a
// stripped ASCII line: a marker, blanks, and the rest of the line as the body
// (the blanks take all they can, and the line ends in a non-blank).
bool list_body_ascii(std::string_view s, std::string_view& body) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  if (n > 0 && (s[0] == '-' || s[0] == '*' || s[0] == '+')) {
    i = 1;
  } else {
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == 0 || i == n || (s[i] != '.' && s[i] != ')')) return false;
    ++i;
  }
  const std::size_t marker = i;
  while (i < n && ascii_space(static_cast<unsigned char>(s[i]))) ++i;
  if (i == marker || i == n) return false;
  body = s.substr(i);
  return true;
}

// Whether an ASCII line that starts with a capital can be a heading by its
// second form, [A-Z][A-Za-z0-9 /()_-]{2,}:? and blanks: false rules it out,
// true leaves it to the pattern.
bool may_be_heading_ascii(std::string_view s) {
  auto ok = [](unsigned char c) {
    return ascii_word_char(c) || c == ' ' || c == '/' || c == '(' || c == ')' || c == '-' || c == ':' || ascii_space(c);
  };
  // Prose mostly ends in a stop: try the last byte first.
  if (!ok(static_cast<unsigned char>(s.back()))) return false;
  for (std::size_t i = 1; i < s.size(); ++i)
    if (!ok(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

}  // namespace

std::string infer_category(std::string_view text, std::string_view section) {
  return std::string(category_name(category_index(text, category_index(section, kCategories))));
}

std::string page_numbers_json(std::optional<std::int64_t> page) {
  return page && *page != 0 ? "[" + std::to_string(*page) + "]" : "[]";
}

std::vector<Candidate> extract_requirements(std::string_view text, const RequirementQuery& q) {
  static const Pattern heading(R"(^\s{0,3}(?:#{1,6}\s+.+|[A-Z][A-Za-z0-9 /()_-]{2,}:?)\s*$)");
  static const Pattern req_id(R"(^\s*(?P<id>[A-Z]{2,}(?:[-_][A-Z0-9]+)+|\bREQ[-_][A-Z0-9-]+)\s*[:.-]\s*(?P<body>.+?)\s*$)");
  static const Pattern list_item(R"(^\s*(?:[-*+]|(?:\d+)[.)])\s+(?P<body>.+?)\s*$)");
  static const Pattern signal(R"(\b(must|shall|should|will|required|needs to|supports?)\b)", vt::re::IGNORECASE);
  static const int req_id_group = req_id.group_index("id"), req_body_group = req_id.group_index("body");
  static const int list_body_group = list_item.group_index("body");

  std::vector<Candidate> out;
  // Most text is ASCII throughout: then no line needs checking on its own.
  const bool text_ascii = all_ascii(text);
  if (text_ascii ? strip_ascii(text).empty() : blank(text)) return out;
  const std::string prefix = slugify(q.prefix_source);
  std::string heading_now;
  bool heading_requirement = false;  // "requirement" in heading_now.lower()
  std::size_t heading_category = kCategories;
  // Views of `text`, so no line is copied until it becomes a candidate.
  std::vector<std::string_view> pending;
  std::optional<std::string> pending_id;
  std::int64_t fallback_index = 1;
  vt::re::Spans sp;

  // `body` is clean_block's output: collapsing and stripping it again
  // changes nothing, so the title and excerpt are cut from it directly.
  auto make = [&](std::string id, std::string body, const std::string& section, std::size_t section_cat) {
    Candidate c;
    const bool ascii = text_ascii || all_ascii(body);
    if (ascii) {
      std::string_view t = body;
      if (auto dot = t.find('.'); dot != std::string_view::npos) t = strip_ascii(t.substr(0, dot));
      t = t.substr(0, 96);
      c.title = t.empty() ? id : std::string(t);
      c.evidence = body.substr(0, 240);
    } else {
      c.title = title_from_text(body, id);
      c.evidence = page_excerpt(body);
    }
    c.category = category_name(category_index(body, section_cat, ascii));  // a short name: no allocation
    c.section = section;
    c.id = std::move(id);
    c.text = std::move(body);
    out.push_back(std::move(c));
  };
  auto flush = [&] {
    if (pending.empty()) return;
    std::string body;
    clean_block_into(body, pending, text_ascii);
    pending.clear();
    if (body.empty()) {
      pending_id.reset();
      return;
    }
    std::string id;
    if (pending_id && !pending_id->empty()) id = *pending_id;
    else {
      const std::string number = std::to_string(fallback_index);
      id.reserve(prefix.size() + 5 + number.size());
      id.append(prefix).append("-req-", 5).append(number);
      fallback_index += pending_id ? 0 : 1;
    }
    make(std::move(id), std::move(body), heading_now, heading_category);
    pending_id.reset();
  };

  auto has_signal = [&](std::string_view s) {
    if (text_ascii || all_ascii(s)) return signal_ascii(s);
    return signal.search(s, sp);
  };
  const std::vector<std::string_view> lines = vt::text::splitlines(text);
  // Each candidate takes a line at least: room for one per eight lines
  // saves most regrowth of a large result.
  out.reserve(lines.size() / 8);
  for (const std::string_view line : lines) {
    const std::string_view stripped = text_ascii ? strip_ascii(line) : strip_view(line);
    if (stripped.empty()) {
      flush();
      continue;
    }
    // The stripped line starts with no white space, so each pattern below
    // can only match from a first character it allows.
    const auto first = static_cast<unsigned char>(stripped[0]);
    const bool capital = first >= 'A' && first <= 'Z';
    const bool ascii_line = text_ascii || all_ascii(stripped);
    if ((first == '#' || (capital && (!ascii_line || may_be_heading_ascii(stripped)))) && heading.match(stripped, sp)) {
      flush();
      std::string h(stripped);
      h.erase(0, h.find_first_not_of('#') == std::string::npos ? h.size() : h.find_first_not_of('#'));
      heading_now = vt::text::strip(vt::text::strip(h), ":");
      heading_requirement = vt::text::lower(heading_now).find("requirement") != std::string::npos;
      heading_category = category_index(heading_now, kCategories, text_ascii);
      continue;
    }
    // Both forms of an id start with two capitals.
    if (capital && stripped.size() > 1 && stripped[1] >= 'A' && stripped[1] <= 'Z' && req_id.match(stripped, sp)) {
      flush();
      std::string id(sp.view(stripped, req_id_group));
      std::replace(id.begin(), id.end(), '_', '-');
      pending_id = std::move(id);
      pending.assign(1, sp.view(stripped, req_body_group));
      continue;
    }
    const bool may_list = first == '-' || first == '*' || first == '+' || (first >= '0' && first <= '9') || first >= 0x80;
    std::string_view body;
    const bool listed = may_list && (ascii_line ? list_body_ascii(stripped, body) : list_item.match(stripped, sp) &&
                                                                                  (body = sp.view(stripped, list_body_group), true));
    if (listed) {
      if ((!heading_now.empty() && heading_requirement) || has_signal(body)) {
        flush();
        pending.assign(1, body);
        flush();
        continue;
      }
    }
    if (!pending.empty()) {
      pending.push_back(stripped);
      continue;
    }
    if (has_signal(stripped)) {
      pending.assign(1, stripped);
      flush();
    }
  }
  flush();
  if (!out.empty()) return out;

  std::int64_t n = 0;
  for (auto& para : split_paragraphs(text)) {
    ++n;
    if (!signal.search(para, sp)) continue;
    make(prefix + "-req-" + std::to_string(n), std::move(para), "", kCategories);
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
