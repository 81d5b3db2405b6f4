/*
 * Turns free text into predicate and object pairs by running a fixed set of regular expressions
 * over it. extract_claims takes the simple kinds straight from their patterns and leaves amounts
 * to extract_contract_values, which tries labelled amounts first and falls back to the largest
 * bare currency figure. The compiled patterns are the only shared state; they are built on first
 * use and only read afterwards. A pattern that hits an engine limit adds no claims, and the other
 * patterns still run.
 */
#include "core/kgraph/claim_extractor.hpp"

#include <unordered_set>

#include "vt/errors.hpp"
#include "vt/pytext.hpp"
#include "vt/re.hpp"

namespace vt::kgraph {
namespace {

using vt::re::Pattern;
constexpr unsigned I = vt::re::IGNORECASE;

// A macro rather than a constant, because adjacent string literals join at compile time and each
// labelled pattern can end with the same named group. Whole words stand before their initials so
// that "$3 million" is taken whole and not cut after the "m".
#define VT_AMOUNT R"((?P<value>\$\s*[\d,]+(?:\.\d+)?(?:\s*(?:million|M|billion|B|thousand|K))?))"

struct Patterns {
  Pattern naics{R"(\b(\d{6})\b)"};
  Pattern solicitation{R"(\b(RFP|RFI|RFQ|IFB)\s*#?\s*([A-Z0-9\-_/]+)\b)", I};
  Pattern date{R"(\b(?:\d{1,2}[/-]\d{1,2}[/-]\d{2,4}|(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)[a-z]*\s+\d{1,2},\s*\d{4})\b)", I};
  Pattern cert{R"(\b(ISO\s?9001|ISO\s?27001|SOC\s?2|CMMI\s?\d)\b)", I};
  Pattern total{R"((?:total\s+(?:contract\s+)?(?:value|amount|price|cost)|not[- ]to[- ]exceed|ceiling(?:\s+amount)?|maximum\s+(?:contract\s+)?value|total\s+estimated\s+(?:value|cost|price)|IDIQ\s+ceiling|grand\s+total|total\s+obligated\s+amount|new\s+total\s+(?:contract\s+)?(?:value|amount))\s*(?:of|is|:)?\s*)" VT_AMOUNT, I};
  Pattern base{R"((?:base\s+(?:period|year)\s*(?:value|amount|price|cost)?)\s*(?:of|is|:)?\s*)" VT_AMOUNT, I};
  Pattern option{R"((?:option\s+(?:period|year)\s*(?:\d+|[IVX]+)?)\s*(?:of|is|:)?\s*)" VT_AMOUNT, I};
  // The lazy gap runs to the nearest dollar amount after the item number and, as "." stops at a
  // newline, stays on that line. "CLIN 0001 Support $5,000" gives clin "0001" and value "$5,000".
  Pattern clin{R"((?:CLIN|SLIN|Sub-?CLIN)\s*(?P<clin>[A-Z0-9]{4,10}).*?(?P<value>\$\s*[\d,]+(?:\.\d+)?(?:\s*[MBK])?))", I};
  Pattern mod{R"((?:(?:this\s+)?modification\s+(?:amount|value|increases?|decreases?)|amount\s+(?:of\s+)?(?:this\s+)?modification|mod(?:ification)?\s+(?:is\s+)?(?:funded|obligated)\s+(?:by|for|at))\s*(?:of|is|by|:)?\s*)" VT_AMOUNT, I};
  Pattern currency{R"(\$\s?\d{1,3}(?:,\d{3})*(?:\.\d+)?(?:\s?[MBK])?)", I};
};
#undef VT_AMOUNT

// The patterns are compiled once, on the first call; C++ makes that initialisation safe for
// threads that arrive together.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// A pattern that hits an engine limit (where Python's engine would only be
// slow) counts as finding nothing, never as an error of the extraction.
std::vector<vt::re::Match> matches(const Pattern& p, std::string_view text) {
  try {
    return p.finditer(text);
  } catch (const vt::RuntimeError&) {
    return {};
  }
}

// As with Python's findall, a pattern with one group yields that group's text, as for naics and
// cert, and a pattern without groups yields the whole match, as for date and currency.
std::vector<std::string> all_of(const Pattern& p, std::string_view text) {
  try {
    return p.findall(text);
  } catch (const vt::RuntimeError&) {
    return {};
  }
}

std::string value_of(const vt::re::Match& m) { return vt::text::strip(m.group("value").value_or("")); }

}  // namespace

std::vector<std::string> unique_texts(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& v : values)
    if (seen.insert(v).second) out.push_back(v);
  return out;
}

// The unit is read from the last letter in upper case: "$2.5k" becomes "2.5k", K sets the factor
// to 1e3, the letter is dropped and 2.5 * 1e3 gives 2500. Text that does not parse ends as 0.0, so
// it cannot win the search for the largest amount over a positive one.
double parse_dollar_value(std::string_view s) {
  std::string cleaned;
  for (char c : s)
    if (c != '$' && c != ',') cleaned += c;
  cleaned = vt::text::strip(cleaned);
  const std::string up = vt::text::upper(cleaned);
  double mult = 1.0;
  if (!up.empty()) {
    const char last = up.back();
    if (last == 'B' || last == 'M' || last == 'K') {
      mult = last == 'B' ? 1e9 : last == 'M' ? 1e6 : 1e3;
      // The upper-cased text ends with an ASCII letter; drop the original's last code point.
      std::size_t i = cleaned.size();
      while (i > 0 && vt::text::is_continuation(static_cast<unsigned char>(cleaned[i - 1]))) --i;
      cleaned.resize(i > 0 ? i - 1 : 0);
    }
  }
  try {
    return vt::text::parse_float(vt::text::strip(cleaned)) * mult;
  } catch (const vt::ValueError&) {
    return 0.0;
  }
}

std::vector<Claim> extract_contract_values(std::string_view text, bool prior_work) {
  const Patterns& p = patterns();
  const std::string value_pred = prior_work ? "prior_work_value" : "contract_value";
  std::vector<Claim> facts;
  // Shared by all the labelled passes, so an amount text belongs to the first pattern that finds
  // it and the order total, base, option, CLIN, modification decides its predicate. Texts are
  // compared as written: "$5M" and "$5 M" are two amounts.
  std::unordered_set<std::string> seen;
  bool found = false;

  for (const auto& m : matches(p.total, text)) {
    std::string v = value_of(m);
    if (!seen.insert(v).second) continue;
    facts.push_back({value_pred, std::move(v), {{"value_context", "total"}}});
    found = true;
  }
  auto plain = [&](const Pattern& re, const char* predicate) {
    for (const auto& m : matches(re, text)) {
      std::string v = value_of(m);
      if (!seen.insert(v).second) continue;
      facts.push_back({predicate, std::move(v), {}});
      found = true;
    }
  };
  plain(p.base, "base_period_value");
  plain(p.option, "option_period_value");
  for (const auto& m : matches(p.clin, text)) {
    std::string c = vt::text::strip(m.group("clin").value_or(""));
    std::string v = value_of(m);
    // The prefixed key, such as "clin:0001:$5,000", keeps line items apart from the plain amounts.
    // The same sum may thus be a total and a line item, or belong to two line items, but not twice
    // to one.
    if (!seen.insert("clin:" + c + ":" + v).second) continue;
    facts.push_back({"clin_value", std::move(v), {{"clin_id", std::move(c)}}});
    found = true;
  }
  plain(p.mod, "modification_amount");

  // Bare currency figures count only when no labelled pattern gave a claim, and then just one is
  // reported.
  if (!found) {
    const auto all = unique_texts(all_of(p.currency, text));
    if (!all.empty()) {
      std::size_t best = 0;
      double best_value = parse_dollar_value(all[0]);
      for (std::size_t i = 1; i < all.size(); ++i) {
        const double v = parse_dollar_value(all[i]);
        // The strict comparison keeps the earlier text on a tie. For "$900K" and "$1.2M" the
        // values are 900000 and 1200000, so the second is chosen.
        if (v > best_value) best = i, best_value = v;
      }
      facts.push_back({value_pred, vt::text::strip(all[best]), {{"value_context", "largest_in_document"}}});
    }
  }
  return facts;
}

std::vector<Claim> extract_claims(std::string_view text, bool prior_work) {
  const Patterns& p = patterns();
  std::vector<Claim> facts;
  for (auto& code : unique_texts(all_of(p.naics, text))) facts.push_back({"has_naics", std::move(code), {}});
  for (auto& f : extract_contract_values(text, prior_work)) facts.push_back(std::move(f));
  // Both groups are mandatory in the pattern, so a match holds them and they are dereferenced
  // without a check. Only the kind is upper-cased: "rfp #ab-12" gives "RFP ab-12". Repeated
  // mentions give repeated claims.
  for (const auto& m : matches(p.solicitation, text))
    facts.push_back({"solicitation_id", vt::text::upper(*m.group(1)) + " " + *m.group(2), {}});
  for (auto& d : unique_texts(all_of(p.date, text))) facts.push_back({"mentions_date", std::move(d), {}});
  // Repeats are removed on the text as written, before the upper-casing.
  for (auto& c : unique_texts(all_of(p.cert, text)))
    facts.push_back({"has_certification", vt::text::upper(c), {}});
  return facts;
}

}  // namespace vt::kgraph
