/*
 * Turns the content of a deck, meaning given bullets and a free-text brief, into an ordered list
 * of body slides. normalized_bullets merges both sources into one list without duplicates, and
 * brief_target reads a wanted slide count out of a brief. body_slides takes bullets and a count,
 * lets distribute_bullets split the bullets into groups and puts titles on them. closing_bullets
 * and default_subtitle produce further deck text on their own. Bullets travel as string_views into
 * the brief, the Bullets result or static text, so the first two must outlive the use of the
 * slides.
 */
#include "core/presentation/deck_planner.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "vt/errors.hpp"
#include "vt/pytext.hpp"
#include "vt/re.hpp"
#include "vt/utf8.hpp"

#include <unicode/uchar.h>

namespace vt::presentation {

namespace {

const vt::re::Pattern& target_pattern() {
  static const auto* p = new vt::re::Pattern(R"((\d+)\s*(?:slide|page|sheet)s?)", vt::re::IGNORECASE);
  return *p;
}

// Anchored at the start, with three ways to match: a verb followed later by a noun, as in "Create
// a slide deck", a number followed by a noun, or a phrase naming the audience. A change to the
// verbs, nouns or first letters must be repeated in may_be_instruction and names_a_noun, which
// filter lines before this runs.
const vt::re::Pattern& instruction_pattern() {
  static const auto* p = new vt::re::Pattern(
      R"(^\s*(?:(?:generate|create|make|build|produce|write)\b.*\b(?:slide|page|presentation|deck)\b|(?:\d+)\s*(?:slide|page|sheet)s?|(?:target(?:ing)?|for)\s+(?:a\s+)?(?:mixed|technical|executive)\s+audience))",
      vt::re::IGNORECASE);
  return *p;
}

// Strips the five marker characters of brief lines from both ends: '-',
// '*', U+2022 (E2 80 A2 in UTF-8), space and tab.
std::string_view strip_markers(std::string_view s) {
  // Compares the three bytes together, as other characters share the first two: an en dash is E2
  // 80 93 and must stay.
  auto bullet_at = [&](std::size_t i) {
    return i + 3 <= s.size() && s[i] == '\xE2' && s[i + 1] == '\x80' && s[i + 2] == '\xA2';
  };
  std::size_t b = 0, e = s.size();
  while (b < e) {
    const char c = s[b];
    if (c == '-' || c == '*' || c == ' ' || c == '\t') {
      ++b;
    } else if (bullet_at(b) && b + 3 <= e) {
      b += 3;
    } else {
      break;
    }
  }
  while (e > b) {
    const char c = s[e - 1];
    if (c == '-' || c == '*' || c == ' ' || c == '\t') {
      --e;
    } else if (e - b >= 3 && bullet_at(e - 3)) {
      e -= 3;
    } else {
      break;
    }
  }
  return s.substr(b, e - b);
}

// filler_bullet hands out references to these, and distribute_bullets keeps views of them, so they
// must be static. The number of entries is tied to the modulus 8 there.
const std::array<std::string, 8> kFillers = {
    "Additional detail to be provided by the project team.",
    "Further analysis is recommended for this area.",
    "This topic will be expanded in subsequent reviews.",
    "Stakeholder input is requested for this section.",
    "Content pending final review and approval.",
    "Data collection in progress for this topic.",
    "Cross-team coordination needed for this item.",
    "To be refined based on implementation findings.",
};

struct Section {
  const char* title;
  // Null only in the architecture table, whose subtitles body_slides does not read. For the other
  // tables it builds a std::string from this pointer, which must not be null.
  const char* subtitle;  // null: none
};

// Entries are in slide order. body_slides checks k <= 8 before indexing this and the three tables
// below, so a change of length needs that check changed as well.
constexpr Section kArchitectureSections[8] = {
    {"Implementation Notes", nullptr},        {"Integration Points", nullptr},
    {"Data Architecture", nullptr},           {"Security And Governance", nullptr},
    {"Deployment Topology", nullptr},         {"Operational Concerns", nullptr},
    {"Performance Considerations", nullptr},  {"Monitoring And Observability", nullptr},
};
constexpr Section kDeliverySections[8] = {
    {"Delivery Summary", "Current implementation and execution status"},
    {"Completed Work", "Achievements in this delivery cycle"},
    {"Risks And Open Work", "Items requiring attention"},
    {"Quality And Verification", "Test coverage and quality gates"},
    {"Dependencies And Blockers", "External and internal blockers"},
    {"Team And Capacity", "Resource allocation and constraints"},
    {"Metrics And Trends", "Delivery velocity and trend indicators"},
    {"Next Actions", "Immediate priorities for the next cycle"},
};
constexpr Section kRequirementsSections[8] = {
    {"Requirements Summary", "Key requirements distilled into presentation form"},
    {"Implementation Implications", "Technical impact and sequencing constraints"},
    {"Acceptance Criteria", "Conditions for requirement satisfaction"},
    {"Dependencies And Assumptions", "External factors and preconditions"},
    {"Risk Assessment", "Risks and ambiguities in the requirement set"},
    {"Prioritization", "Recommended implementation order"},
    {"Compliance Requirements", "Regulatory and policy constraints"},
    {"Open Questions", "Items requiring stakeholder decisions"},
};
constexpr Section kExecutiveSections[8] = {
    {"Executive Summary", "High-signal overview for decision-makers"},
    {"Strategic Context", "Market position and competitive landscape"},
    {"Key Accomplishments", "Notable outcomes and milestones"},
    {"Financial Impact", "Budget, ROI, and cost considerations"},
    {"Recommended Actions", "Decisions and approvals needed"},
    {"Risk Overview", "Top risks and mitigation strategies"},
    {"Timeline And Milestones", "Key dates and delivery checkpoints"},
    {"Stakeholder Impact", "Effects on teams and customers"},
};

// Whether the instruction pattern can match at all: after leading ASCII
// white space its first character must start one of its alternatives (a
// verb, a digit, "target" or "for", in any case) or be outside ASCII, where
// Unicode digits and white space live. Only then is the pattern run.
// A verb line also needs one of the nouns somewhere; in pure ASCII text
// that is a plain case-insensitive search (outside ASCII, case folding can
// make other letters match, so the pattern decides).
bool names_a_noun(std::string_view line) {
  std::string lowered(line);
  for (char& ch : lowered) {
    if (static_cast<unsigned char>(ch) >= 0x80) return true;
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  for (std::string_view noun : {"slide", "page", "presentation", "deck"})
    if (lowered.find(noun) != std::string::npos) return true;
  return false;
}

// May say true too often but must not say false for a line the pattern would match. "Next steps"
// fails on its n, "2 slides" passes on its digit, and "Provide figures" passes the first letter
// but fails for lack of a noun.
bool may_be_instruction(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) {
      ++i;
      continue;
    }
    if (c >= 0x80 || (c >= '0' && c <= '9')) return true;
    switch (c | 0x20) {
      case 't': case 'f':
        return true;
      case 'g': case 'c': case 'm': case 'b': case 'p': case 'w':
        return names_a_noun(line.substr(i));
      default:
        return false;
    }
  }
  return false;
}

// Code point offset of the first decimal digit (ASCII or any Unicode Nd,
// what \d matches), where a match of the target pattern can start; nullopt
// when there is none.
std::optional<std::size_t> first_digit(std::string_view s) {
  // Counted in code points because the pattern search takes its start in that unit: in "é 12
  // slides" the digit is at byte 3 but the result is 2.
  std::size_t cps = 0;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= '0' && c <= '9') return cps;
      ++i;
    } else {
      const char32_t cp = vt::text::next_code_point(s, i);
      if (u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER) return cps;
    }
    ++cps;
  }
  return std::nullopt;
}

// str.splitlines(): LF, CR, CR LF, VT, FF, FS, GS, RS, NEL, LS, PS.
std::vector<std::string_view> split_lines(std::string_view s) {
  // Views into s, without their line ends. The text a, LF, LF, b, LF gives a, an empty line and b:
  // a break at the very end opens no further line.
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    if (c == '\n' || c == '\x0b' || c == '\x0c' || c == 0x1c || c == 0x1d || c == 0x1e) {
      len = 1;
    } else if (c == '\r') {
      len = (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      len = 2;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      len = 3;
    }
    if (len) {
      out.push_back(s.substr(start, i - start));
      i += len;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

// Whether the text holds anything but white space (str.strip() would leave something).
bool has_content(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!vt::text::is_space(c)) return true;
      ++i;
    } else if (!vt::text::is_space(vt::text::next_code_point(s, i))) {
      return true;
    }
  }
  return false;
}

std::string overflow_title(Body body, std::size_t k) {
  const char* prefix = body == Body::DeliveryStatus ? "Status (" : body == Body::Requirements ? "Requirements (" : "Details (";
  return prefix + std::to_string(k) + ")";
}

}  // namespace

// Markers go first, so that "- Create a slide deck" is still seen as an instruction and dropped. A
// brief of that line, "* Scope" and an empty line gives just Scope. The results are views into
// text.
std::vector<std::string_view> parse_content_brief(std::string_view text) {
  std::vector<std::string_view> out;
  const auto& instruction = instruction_pattern();
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = strip_markers(raw);
    if (line.empty()) continue;
    if (may_be_instruction(line) && instruction.match(line)) continue;
    out.push_back(line);
  }
  return out;
}

std::vector<std::string_view> default_bullets(Body body) {
  switch (body) {
    case Body::Architecture:
      return {"Summarize the current platform boundary and primary user-facing capabilities.",
              "Show the major runtime components and the data/control flows between them.",
              "Highlight memory, knowledge graph, integration, and verification responsibilities.",
              "Call out planned areas and implementation gaps without overstating maturity."};
    case Body::DeliveryStatus:
      return {"Summarize completed work with a bias toward observable implemented capabilities.",
              "List the largest open delivery gaps and the current blockers or prerequisites.",
              "Call out quality or verification status for the current implementation slice.",
              "End with the immediate next actions required to continue execution."};
    case Body::Requirements:
      return {"Summarize the most important requirements in presentation-ready language.",
              "Highlight implementation implications and sequencing constraints.",
              "Identify risks, ambiguities, or missing approvals that affect delivery."};
    case Body::ExecutiveSummary:
      break;
  }
  return {"Summarize the initiative in concise business and delivery terms.",
          "Highlight current progress, immediate risks, and required decisions.",
          "Keep the deck concise and suitable for non-implementation stakeholders."};
}

// Given bullets come first, then the lines of the brief; the defaults step in only when both yield
// nothing. With bullets " A ", "B", "A" and a brief of the lines B and "- C", the result is A, B,
// C. The items may point into c.brief, so c must outlive the result.
Bullets normalized_bullets(const DeckContent& c) {
  Bullets out;
  out.owned.reserve(c.bullets.size());  // no reallocation: views point into it
  for (const auto& b : c.bullets) {
    std::string t = vt::text::strip(b);
    if (!t.empty()) out.owned.push_back(std::move(t));
  }
  std::vector<std::string_view> bullets(out.owned.begin(), out.owned.end());
  if (c.brief && has_content(*c.brief)) {
    auto lines = parse_content_brief(*c.brief);
    bullets.insert(bullets.end(), lines.begin(), lines.end());
  }
  if (bullets.empty()) bullets = default_bullets(c.body);
  std::unordered_set<std::string_view> seen;
  seen.reserve(bullets.size() * 2);
  out.items.reserve(bullets.size());
  for (auto b : bullets)
    if (seen.insert(b).second) out.items.push_back(b);
  // Moving owned hands over its buffer and leaves the strings where they are, so the views stay
  // valid even for short strings stored inside the string object. A copy of the result would still
  // point into the original.
  return out;
}

// The first number followed by a noun wins: "Phase 2: 10 slides" gives 10. Without one the default
// Target is returned. Small counts are raised to 3 and large ones cut to kMaxTargetSlides; clamped
// is set here only for the cut.
Target brief_target(std::string_view brief) {
  Target t;
  const auto from = first_digit(brief);
  if (!from) return t;
  auto m = target_pattern().search(brief, *from);
  if (!m) return t;
  const std::string digits = *m->group(1);
  std::int64_t n = 0;
  try {
    n = vt::text::parse_int(digits);
  } catch (const vt::Error&) {
    // A digit run too long for an integer (or for Python's int()): far above the cap.
    t.slides = kMaxTargetSlides;
    t.clamped = true;
    return t;
  }
  if (n > kMaxTargetSlides) {
    t.slides = kMaxTargetSlides;
    t.clamped = true;
    return t;
  }
  t.slides = std::max<std::int64_t>(n, 3);
  return t;
}

// Cycles through the list: 9 gives entry 1. In C++ the remainder takes the sign of the dividend,
// so -1 % 8 is -1 and is shifted to 7.
const std::string& filler_bullet(std::int64_t index) {
  std::int64_t r = index % 8;
  if (r < 0) r += 8;
  return kFillers[static_cast<std::size_t>(r)];
}

// With a positive target the bullets are dealt out in turn: three over two groups give {0, 2} and
// {1}. With two bullets and four groups, fillers 2 and 3 fill the rest. Otherwise they are cut in
// runs of at most kMaxBulletsPerSlide, a cap that the dealt groups do not use.
std::vector<std::vector<std::string_view>> distribute_bullets(const std::vector<std::string_view>& bullets,
                                                              std::optional<std::int64_t> target_groups) {
  // One empty group rather than none, whatever the target, so body_slides still produces a slide.
  if (bullets.empty()) return {{}};
  if (target_groups && *target_groups > 0) {
    const auto groups = static_cast<std::size_t>(*target_groups);
    std::vector<std::vector<std::string_view>> out(groups);
    const std::size_t total = std::max(groups, bullets.size());
    for (std::size_t g = 0; g < groups; ++g) out[g].reserve(total / groups + 1);
    for (std::size_t i = 0; i < total; ++i)
      out[i % groups].push_back(i < bullets.size() ? bullets[i] : filler_bullet(static_cast<std::int64_t>(i)));
    out.erase(std::remove_if(out.begin(), out.end(), [](const auto& g) { return g.empty(); }), out.end());
    return out;
  }
  std::vector<std::vector<std::string_view>> out;
  for (std::size_t i = 0; i < bullets.size(); i += kMaxBulletsPerSlide)
    out.emplace_back(bullets.begin() + static_cast<std::ptrdiff_t>(i),
                     bullets.begin() + static_cast<std::ptrdiff_t>(std::min(bullets.size(), i + kMaxBulletsPerSlide)));
  return out;
}

std::vector<Slide> body_slides(Body body, const std::vector<std::string_view>& bullets,
                               std::optional<std::int64_t> target) {
  const std::int64_t reserved = body == Body::Architecture ? 3 : 2;
  std::optional<std::int64_t> slots;
  // Target 10 leaves 7 slots for architecture and 8 for the others; target 2 would leave none, so
  // the minimum is 1. A target of 0 counts as not given, and the bullets are split by size
  // instead.
  if (target && *target != 0) slots = std::max<std::int64_t>(*target - reserved, 1);
  auto groups = distribute_bullets(bullets, slots);
  std::vector<Slide> out;
  if (body == Body::Architecture) {
    if (!groups.empty())
      out.push_back({"bullet_list", "Architecture Overview", "Current system shape and major design elements",
                     groups[0], false});
    out.push_back({"architecture_diagram", "System Architecture", "Logical components and flow",
                   groups.size() >= 2 ? groups[1] : std::vector<std::string_view>{}, true});
    // Groups 0 and 1 are used above, so group 2 is section 1, Implementation Notes, and group 10
    // is section 9, past the table and titled Details (9).
    for (std::size_t i = 2; i < groups.size(); ++i) {
      const std::size_t k = i - 1;
      out.push_back({"bullet_list", k <= 8 ? kArchitectureSections[k - 1].title : overflow_title(body, k),
                     std::nullopt, std::move(groups[i]), false});
    }
    return out;
  }
  const Section* table = body == Body::DeliveryStatus ? kDeliverySections
                         : body == Body::Requirements ? kRequirementsSections
                                                      : kExecutiveSections;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const std::size_t k = i + 1;
    if (k <= 8)
      out.push_back({"bullet_list", table[k - 1].title, std::string(table[k - 1].subtitle), std::move(groups[i]), false});
    else
      out.push_back({"bullet_list", overflow_title(body, k), std::string(), std::move(groups[i]), false});
  }
  return out;
}

std::vector<std::string> closing_bullets(std::size_t source_paths, std::size_t source_artifacts) {
  std::vector<std::string> out{"Review the generated deck for audience fit and content density.",
                               "Regenerate with revised scope, theme, or source material if needed."};
  if (source_paths) out.push_back("Source inputs referenced: " + std::to_string(source_paths) + " path(s).");
  if (source_artifacts)
    out.push_back("Source artifacts referenced: " + std::to_string(source_artifacts) + " item(s).");
  if (out.size() > kMaxBulletsPerSlide) out.resize(kMaxBulletsPerSlide);
  return out;
}

// With a project_id of atlas, no repo_id and an environment of prod, the head is followed by " |
// atlas | prod": an absent part leaves no separator behind.
std::string default_subtitle(const DeckContent& c) {
  std::string out = c.default_subtitle_head;
  for (const auto* part : {&c.project_id, &c.repo_id, &c.environment})
    if (*part) out += " | " + **part;
  return out;
}

}  // namespace vt::presentation
