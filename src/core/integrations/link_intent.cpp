/*
 * Picks connection settings out of free text with regular expressions, classifies the findings and
 * masks secrets. In extract, the text is lowered once, a prefilter notes which literal words occur
 * in it, and a pattern is searched only when one of its words is there. The Extracted result then
 * goes to kind_of and auth_of, which look at its fields and run no pattern. mask_secrets and
 * sqlite_stem_name take plain text and need no earlier extract call. All of them share one
 * immutable set of compiled patterns.
 */
#include "core/integrations/link_intent.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "vt/errors.hpp"
#include "vt/re.hpp"

namespace vt::link_intent {

namespace {

using vt::re::Pattern;

struct Patterns {
  Pattern url{R"(https?://[^\s'"<>]+)", vt::re::IGNORECASE};
  // The path must hold a slash, so a bare "app.db" is not taken for one.
  Pattern sqlite_path{R"((?P<path>(?:/|~\/)[^\s'"<>]+\.(?:sqlite|db)))", vt::re::IGNORECASE};
  Pattern name{R"(\b(?:called|named|name it|save it as)\s+(?P<name>[A-Za-z0-9_.-]+))", vt::re::IGNORECASE};
  // The value stands before its label here, as in "alice as username"; the next pattern reads
  // "username is alice" and "use alice".
  Pattern username_label{R"(\b(?P<username>[A-Za-z0-9_.@-]+)\s+as\s+username\b)", vt::re::IGNORECASE};
  Pattern username{R"((?:username\s*(?:is|=|:|as)?\s*|use\s+)(?P<username>[A-Za-z0-9_.@-]+)(?:\s+as\s+username)?)",
                   vt::re::IGNORECASE};
  Pattern password_label{R"(\b(?P<password>[^\s,;]+)\s+as\s+password\b)", vt::re::IGNORECASE};
  Pattern password{R"(password\s*(?:is|=|:|as)?\s*(?P<password>[^\s,;]+))", vt::re::IGNORECASE};
  Pattern token{R"((?:bearer\s+token|token)\s*(?:is|=|:|as)?\s*(?P<token>[^\s,;]+))", vt::re::IGNORECASE};
  Pattern api_key{R"((?:api[_\s-]?key)\s*(?:is|=|:|as)?\s*(?P<api_key>[^\s,;]+))", vt::re::IGNORECASE};
  Pattern api_key_name{R"((?:api[_\s-]?key\s+name|header\s+name)\s*(?:is|=|:|as)?\s*(?P<api_key_name>[A-Za-z0-9_.-]+))",
                       vt::re::IGNORECASE};
  Pattern index{R"((?:default\s+index|index)\s*(?:is|=|:|as)?\s*(?P<index>[A-Za-z0-9*._-]+))", vt::re::IGNORECASE};
  // The closing \b makes "prod" fail inside "production", so the search falls back to the longer
  // alternative and captures the whole word.
  Pattern env{R"(\benvironment\s*(?:is|=|:|as)?\s*(?P<env>dev|staging|prod|production|test)\b)", vt::re::IGNORECASE};
  Pattern shared{R"(\b(?:share(?:d)?\s+with\s+org|org[-\s]?shared|shared)\b)", vt::re::IGNORECASE};
  // Blanks and commas belong to the captured class, so "tags: sales, eu" is captured as one run,
  // "sales, eu", and split afterwards.
  Pattern tags{R"(\btags?\s*(?:are|=|:|as)?\s*(?P<tags>[A-Za-z0-9_,\s-]+))", vt::re::IGNORECASE};
  Pattern tag_split{"[, ]+"};
  Pattern stem_clean{"[^A-Za-z0-9_.-]+"};
};

const Patterns& patterns() {
  // Built on the first call; the language makes that initialisation happen once even when threads
  // arrive together.
  static const Patterns p;
  return p;
}

// The ASCII blanks of Python's str.strip, which include 0x1c to 0x1f. Bytes from 0x80 up never
// count, so trimming cannot cut into a UTF-8 sequence.
bool space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13) || (c >= 0x1c && c <= 0x1f); }

std::string trim(std::string_view s, std::string_view also = {}) {
  auto drop = [&](unsigned char c) { return space(c) || also.find(static_cast<char>(c)) != std::string_view::npos; };
  std::size_t b = 0, e = s.size();
  while (b < e && drop(s[b])) ++b;
  while (e > b && drop(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Whether any of the words (lower case) occurs in the ASCII-lowered text. A
// pattern whose literal words are all absent cannot match, so its search is
// skipped; only for ASCII text, since caseless matching also folds a few
// non-ASCII letters (the Kelvin sign, the long s) onto k and s. The text is
// read once, every word tried where its first letter stands.
enum Word : unsigned {
  // Each value is both an index into kWordText and a bit number in a 32-bit mask, so kWords must
  // stay last and must not exceed 32.
  kHttp, kSqliteExt, kDbExt, kCalled, kName, kSaveItAs, kUsername, kUse, kPassword, kToken, kApi, kHeader,
  kIndex, kEnvironment, kTag, kShar, kOrg, kWords
};
// Same order as Word. A text left out would be an empty view, and building the table below reads
// the first letter of each.
constexpr std::string_view kWordText[kWords] = {
    "http", ".sqlite", ".db", "called", "name", "save it as", "username", "use", "password", "token", "api", "header",
    "index", "environment", "tag", "shar", "org"};

struct Prefilter {
  bool ascii = false;
  std::uint32_t found = 0;

  Prefilter(std::string_view lowered, bool is_ascii) : ascii(is_ascii) {
    if (!ascii) return;
    // For each byte, the words that start with it.
    static const auto by_first = [] {
      std::array<std::uint32_t, 256> t{};
      for (unsigned w = 0; w < kWords; ++w) t[static_cast<unsigned char>(kWordText[w][0])] |= 1u << w;
      return t;
    }();
    const std::size_t n = lowered.size();
    const char* s = lowered.data();
    for (std::size_t i = 0; i < n; ++i) {
      // Words already found are dropped from the candidates, so each is compared only until its
      // first hit.
      std::uint32_t cand = by_first[static_cast<unsigned char>(s[i])] & ~found;
      while (cand) {
        const unsigned w = static_cast<unsigned>(__builtin_ctz(cand));
        // Clears the lowest set bit, the one just taken by ctz. Several words can be found at one
        // place: the u of "username" yields both username and use.
        cand &= cand - 1;
        const std::string_view word = kWordText[w];
        // Keeps the comparison below from reading past the end of the text.
        if (word.size() > n - i) continue;
        std::size_t k = 1;
        while (k < word.size() && s[i + k] == word[k]) ++k;
        if (k == word.size()) found |= 1u << w;
      }
    }
  }
  bool any(std::initializer_list<Word> words) const {
    // For non-ASCII text nothing was scanned, so every pattern has to run.
    if (!ascii) return true;
    for (Word w : words)
      if (found & (1u << w)) return true;
    return false;
  }
};

std::string_view trim_view(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && space(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// The named group (or the whole match) of the first match, trimmed; nullopt
// when there is no match or the group is empty. Read through spans: no
// match object is built.
std::optional<std::string> group(const Pattern& p, std::string_view text, const char* name) {
  // Reused by later calls on the same thread, so the result is copied into a string of its own.
  thread_local vt::re::Spans sp;
  if (!p.search(text, sp)) return std::nullopt;
  const int g = name ? p.group_index(name) : 0;
  if (g < 0) throw vt::IndexError("no such group");
  if (!sp.matched(g) || sp.start(g) == sp.end(g)) return std::nullopt;
  return std::string(trim_view(sp.view(text, g)));
}

// ASCII letters only, as the C locale's tolower.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace

std::vector<std::string> parse_tags(std::string_view text) {
  std::vector<std::string> out;
  auto m = patterns().tags.search(text);
  if (!m) return out;
  std::string raw = m->group(std::string_view("tags")).value_or("");
  // Splitting "sales, eu" gives "sales" and "eu". Duplicates are kept, in the order of the text.
  for (const auto& piece : patterns().tag_split.split(raw)) {
    if (!piece) continue;
    std::string cleaned = trim(trim(*piece), ",");
    if (!cleaned.empty()) out.push_back(cleaned);
    if (out.size() == 10) break;
  }
  return out;
}

// The patterns search the original text, so values keep their case; the lowered copy serves the
// prefilter and kind_of. The words given to f.any must cover every alternative of the pattern they
// guard, or a match would be lost.
Extracted extract(std::string_view text) {
  const Patterns& p = patterns();
  Extracted e;
  e.lowered = lower(text);
  Prefilter f(e.lowered, std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; }));
  if (f.any({kHttp})) e.base_url = group(p.url, text, nullptr);
  if (f.any({kSqliteExt, kDbExt})) e.resource_path = group(p.sqlite_path, text, "path");
  if (f.any({kCalled, kName, kSaveItAs})) e.explicit_name = group(p.name, text, "name");
  if (f.any({kUsername})) e.username = group(p.username_label, text, "username");
  // Testing "use" is enough for both forms of this pattern, since "username" begins with it.
  if (!e.username && f.any({kUse})) e.username = group(p.username, text, "username");
  if (f.any({kPassword})) {
    e.password = group(p.password_label, text, "password");
    if (!e.password) e.password = group(p.password, text, "password");
  }
  if (f.any({kToken})) e.token = group(p.token, text, "token");
  if (f.any({kApi})) e.api_key = group(p.api_key, text, "api_key");
  if (f.any({kApi, kHeader})) e.api_key_name = group(p.api_key_name, text, "api_key_name");
  if (f.any({kIndex})) e.default_index = group(p.index, text, "index");
  if (f.any({kEnvironment})) e.environment = group(p.env, text, "env");
  if (f.any({kTag})) e.tags = parse_tags(text);
  e.shared = f.any({kShar, kOrg}) && p.shared.search(text).has_value();
  return e;
}

std::string kind_of(const Extracted& e) {
  // SQLite is decided first. If the text says sqlite but gives no path, the result is "" even when
  // a URL was found.
  if (e.resource_path || e.lowered.find("sqlite") != std::string::npos) return e.resource_path ? "sqlite" : "";
  std::string kind;
  if (e.lowered.find("elastic") != std::string::npos)
    kind = e.lowered.find("esql") != std::string::npos ? "elastic_esql" : "elastic_rest";
  else if (e.base_url)
    kind = "generic_rest";
  else
    return "";
  return e.base_url ? kind : "";
}

std::string auth_of(const Extracted& e) {
  // An incomplete pair is passed over: a username with a token but no password gives
  // "bearer_token".
  if (e.username && e.password) return "basic";
  if (e.token) return "bearer_token";
  if (e.api_key) return "api_key_header";
  return "none";
}

std::string mask_secrets(std::string_view text) {
  const Patterns& p = patterns();
  std::string out(text);
  // Each secret pattern masks every value it finds, not only the first.
  for (const auto* pat : {&p.password_label, &p.password, &p.token, &p.api_key}) {
    const char* name = pat == &p.token ? "token" : pat == &p.api_key ? "api_key" : "password";
    std::vector<std::string> values;
    std::size_t pos = 0;
    while (pos <= out.size()) {
      auto m = pat->search(out, pos);
      if (!m) break;
      // Later patterns search text that earlier ones have masked, so a captured mask is not
      // collected as a value.
      if (auto g = m->group(std::string_view(name)); g && !g->empty() && *g != "***") values.push_back(*g);
      auto end = static_cast<std::size_t>(m->end(0));
      // Moves on by at least one position, so the loop ends even on an empty match.
      pos = end > pos ? end : pos + 1;
    }
    // Replacing waits until the search is done, because it shifts offsets. Every occurrence of a
    // value is masked, also away from its label. Continuing at + 3 steps over the new mask, so a
    // value such as "*" cannot match inside it forever.
    for (const auto& v : values) {
      for (std::size_t at = out.find(v); at != std::string::npos; at = out.find(v, at + 3)) out.replace(at, v.size(), "***");
    }
  }
  return out;
}

std::string sqlite_stem_name(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view stem = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Cut at the first dot, not the last: "/data/my sales.v2.db" gives "my sales" and then
  // "my-sales".
  stem = stem.substr(0, stem.find('.'));
  std::string cleaned = trim(patterns().stem_clean.sub("-", stem), "-");
  // trim() also drops blanks, which the cleaning already turned into "-".
  return cleaned.empty() ? "sqlite-connection" : cleaned;
}

}  // namespace vt::link_intent
