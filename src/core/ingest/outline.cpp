/*
 * Finds section headings in long texts and reduces titles to one comparable form. The normalised
 * title ties it together: the keyword search merges repeats by it, and locate_title falls back on
 * it when an exact match fails. For headings proposed by a language model the pieces run in order:
 * cut the text into overlapping windows, build a prompt for one, pull the JSON array out of the
 * reply, then find each title in its window. The title and window helpers count positions in code
 * points, not bytes.
 */
#include "core/ingest/outline.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "vt/errors.hpp"
#include "vt/pytext.hpp"
#include "vt/re.hpp"

namespace vt::ingest {
namespace {

// UTF-8 to code points and back; lone surrogates pass through as a Python str holds them.
std::u32string u32_of(std::string_view s) {
  std::u32string out;
  // next_code_point moves i forward itself, so the loop has no step of its own.
  for (std::size_t i = 0; i < s.size();) out.push_back(vt::text::next_code_point(s, i));
  return out;
}

std::string utf8_of(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) vt::text::append_utf8(out, c);
  return out;
}

bool is_dash(char32_t c) { return c == U'\u2013' || c == U'\u2014'; }
// Tested after dashes have become '-', so a trailing en or em dash counts here too.
bool is_trail_punct(char32_t c) { return c == U':' || c == U'.' || c == U'-'; }

// Returns a string because one character can fold to several: U+00DF becomes "ss".
std::u32string fold(char32_t c) {
  if (c < 0x80) return std::u32string(1, (c >= 'A' && c <= 'Z') ? c + 32 : c);
  std::string one;
  vt::text::append_utf8(one, c);
  return u32_of(vt::text::casefold(one));
}

}  // namespace

// Keeps `at` in step with the text through trimming, collapsing, cutting and folding. " Price
// List: " gives "price list" with offsets 1 to 6 and then 8 to 11: the second space and the colon
// leave no entry.
std::pair<std::u32string, std::vector<std::int64_t>> normalize_title_mapped(std::u32string_view t) {
  std::size_t b = 0, e = t.size();
  while (b < e && vt::text::is_space(t[b])) ++b;
  while (e > b && vt::text::is_space(t[e - 1])) --e;
  std::u32string s;
  std::vector<std::int64_t> at;
  for (std::size_t i = b; i < e; ++i) {
    char32_t c = t[i];
    if (vt::text::is_space(c)) {
      if (!s.empty() && s.back() == U' ' && i > b && vt::text::is_space(t[i - 1])) continue;
      c = U' ';
    } else if (is_dash(c)) {
      c = U'-';
    }
    s.push_back(c);
    at.push_back(static_cast<std::int64_t>(i));
  }
  // "\s*[:.-]+\s*$": the text is trimmed, so only a punctuation run at the end and one space before it.
  std::size_t n = s.size();
  // Only the last run goes, so "Price - :" becomes "price -". A title of nothing but such
  // punctuation ends up empty.
  if (n && is_trail_punct(s[n - 1])) {
    while (n && is_trail_punct(s[n - 1])) --n;
    if (n && s[n - 1] == U' ') --n;
    s.resize(n);
    at.resize(n);
  }
  std::u32string out;
  std::vector<std::int64_t> out_at;
  out.reserve(s.size());
  // Each folded character repeats the offset of its source, so both results have the same length.
  for (std::size_t i = 0; i < s.size(); ++i)
    for (char32_t f : fold(s[i])) out.push_back(f), out_at.push_back(at[i]);
  return {std::move(out), std::move(out_at)};
}

std::string normalize_title(std::string_view title) {
  return utf8_of(normalize_title_mapped(u32_of(title)).first);
}

std::vector<HeadingHit> detect_headings_heuristic(std::string_view text) {
  // Compiled on the first call and kept. The order matters: a match of an earlier pattern blocks
  // later ones that start inside it.
  static const std::vector<vt::re::Pattern> patterns = [] {
    std::vector<vt::re::Pattern> v;
    for (const char* p : {R"((?i)\bSection\s+[A-Z]\b[^\n]*)", R"((?i)\bSection\s+\d+(?:[.\-]\d+)*\b[^\n]*)",
                          R"((?i)\bInstructions\s+to\s+Offerors[^\n]*)", R"((?i)\bEvaluation\s+(?:Factors|Criteria)[^\n]*)",
                          R"((?i)\bStatement\s+of\s+Work[^\n]*)", R"((?i)\bScope\s+of\s+Work[^\n]*)",
                          R"((?i)\bPerformance\s+Work\s+Statement[^\n]*)", R"((?i)\bPast\s+Performance[^\n]*)",
                          R"((?i)\b(?:Pricing|Price|Cost)\b[^\n]*)"})
      v.emplace_back(p);
    return v;
  }();
  std::vector<HeadingHit> out;
  if (text.empty()) return out;
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  std::vector<HeadingHit> cands;
  for (const auto& p : patterns) {
    std::vector<vt::re::Match> found;
    try {
      found = p.finditer(text);
    } catch (const vt::RuntimeError&) {
      continue;  // an engine limit counts as no match, where Python would only be slow
    }
    for (const auto& m : found) {
      const std::string raw = *m.group(0);
      std::string norm = normalize_title(raw);
      if (norm.empty()) continue;
      const auto start = static_cast<std::int64_t>(m.start());
      // In "Section M - Evaluation Factors" the first pattern claims [0, 30), so the evaluation
      // pattern's match at 12 is skipped. Only the start is tested: "Pricing for Section L" yields
      // both the section at 12 and the pricing line at 0.
      bool inside = false;
      for (const auto& [a, b] : spans)
        if (a <= start && start < b) inside = true;
      if (inside) continue;
      cands.push_back({std::move(norm), vt::text::strip(raw), start});
      spans.emplace_back(start, static_cast<std::int64_t>(m.end()));
    }
  }
  std::unordered_map<std::string, std::size_t> index;
  // Candidates come in pattern order, not text order, so a repeat may lie earlier in the text. The
  // earliest start wins and takes its raw spelling along.
  for (auto& c : cands) {
    auto it = index.find(c.title);
    if (it == index.end()) {
      index.emplace(c.title, out.size());
      out.push_back(std::move(c));
    } else if (c.start < out[it->second].start) {
      out[it->second].start = c.start;
      out[it->second].raw = std::move(c.raw);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const HeadingHit& a, const HeadingHit& b) { return a.start < b.start; });
  return out;
}

std::vector<std::pair<std::int64_t, std::string>> heading_windows(std::string_view text, std::int64_t size,
                                                                   std::int64_t overlap) {
  // The clamps keep the step at 1 or more. With 25 code points, size 10 and overlap 3, windows
  // start at 0, 7, 14 and 21.
  size = std::max<std::int64_t>(1, size);
  overlap = std::max<std::int64_t>(0, std::min(overlap, size - 1));
  std::vector<std::size_t> offs;
  for (std::size_t i = 0; i < text.size();) {
    offs.push_back(i);
    vt::text::next_code_point(text, i);
  }
  const auto n = static_cast<std::int64_t>(offs.size());
  // The extra entry makes offs[n] valid as the end of the last window.
  offs.push_back(text.size());
  std::vector<std::pair<std::int64_t, std::string>> out;
  // Empty text also lands here and gives one empty window.
  if (n <= size) {
    out.emplace_back(0, std::string(text));
    return out;
  }
  for (std::int64_t pos = 0; pos < n;) {
    const std::int64_t end = std::min(pos + size, n);
    out.emplace_back(pos, std::string(text.substr(offs[pos], offs[end] - offs[pos])));
    // Without this stop, 17 code points at size 10 and overlap 3 would get a third window at 14
    // holding only text the second already covers.
    if (end >= n) break;
    pos = std::max(pos + 1, pos + size - overlap);
  }
  return out;
}

std::string heading_prompt(std::string_view window) {
  std::string p =
      "Return ONLY a JSON array of ordered section headings found in the given text chunk. Each item MUST have: "
      "{\"title\": string, \"startCharIndex\": number} where \"startCharIndex\" is the character index RELATIVE TO "
      "THIS CHUNK (0-based) for the first character of the heading title in the chunk.\n\nStrictly output JSON "
      "only, no commentary.\n\nText chunk:\n<<<\n";
  p += window;
  p += "\n>>>\n";
  return p;
}

std::string fenced_payload(std::string_view reply) {
  // The lazy body still has to reach a "]" followed by the closing fence, so brackets nested in
  // the array don't end it early.
  static const vt::re::Pattern fence(R"(```(?:json)?\s*(\[[\s\S]*?\])\s*```)");
  if (auto m = fence.search(reply)) return *m->group(1);
  return std::string(reply);
}

std::optional<std::int64_t> locate_title(std::string_view window, std::string_view title_raw) {
  const std::u32string w = u32_of(window), t = u32_of(title_raw);
  if (auto p = w.find(t); p != std::u32string::npos) return static_cast<std::int64_t>(p);
  const std::u32string norm_title = normalize_title_mapped(t).first;
  // For the window "  SECTION  L" and the title "Section L" the exact search fails, the normalised
  // one matches at 0, and at[0] gives 2, past the leading spaces.
  auto [norm_window, at] = normalize_title_mapped(w);
  const auto p = norm_window.find(norm_title);
  if (p == std::u32string::npos) return std::nullopt;
  // Offsets of the normalised window point back into the raw one.
  if (p >= at.size()) return at.empty() ? 0 : at.back() + 1;
  return at[p];
}

}  // namespace vt::ingest
