// vt::re against CPython 3.12's own `re`: every table below is run through
// both, and the answers must be identical (spans in code points, groups,
// substitutions, splits, errors).
#include <algorithm>
#include <iterator>
#include "vt/re.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <random>
#include <cstdio>
#include <sstream>
#include <thread>

#include "python_oracle.hpp"
#include "vt/errors.hpp"
#include "vt/pytext.hpp"

namespace {

using nlohmann::json;
using namespace vt::re;

using vt_test::run_python_json;

// Checks vt::re by answering the same JSON cases in CPython's re and in our engine. The ReVsPython
// tables are built with C() and given to expect_same_as_python, which runs this script once per
// table, run_ours once per case, and compares by index. The two run functions must return the same
// shapes, with null for None and offsets in code points. Further scripts walk the whole Unicode
// range for categories, boundaries and case partners and return lists of their own. The ReApi
// tests call the C++ interface directly: accessors, lifetimes, errors, threads, match limits, and
// lone surrogates.
constexpr const char* kOracle = R"PY(
import json, re, sys, warnings
warnings.simplefilter("ignore")

def mjson(m):
    if m is None:
        return None
    n = m.re.groups + 1
    return {"spans": [list(m.span(g)) for g in range(n)], "groups": [m.group(g) for g in range(n)]}

def run(c):
    op = c["op"]
    try:
        p = re.compile(c["pattern"], c.get("flags", 0))
        t = c.get("text", "")
        if op == "compile":
            return {"groups": p.groups, "flags": p.flags,
                    "groupindex": [[k, v] for k, v in sorted(p.groupindex.items(), key=lambda kv: kv[1])]}
        if op in ("search", "match", "fullmatch"):
            return mjson(getattr(p, op)(t, c.get("pos", 0)))
        if op == "finditer":
            return [mjson(m) for m in p.finditer(t)]
        if op == "findall":
            return p.findall(t)
        if op == "sub":
            r, n = p.subn(c["repl"], t, count=c.get("count", 0))
            return {"text": r, "n": n}
        if op == "split":
            return p.split(t, maxsplit=c.get("maxsplit", 0))
        if op == "expand":
            return p.search(t).expand(c["repl"])
        if op == "groupdict":
            return [[k, v] for k, v in p.search(t).groupdict().items()]
        raise SystemExit("unknown op " + op)
    except re.error as e:
        return {"error": "ValueError", "msg": str(e)}
    except IndexError as e:
        return {"error": "IndexError", "msg": str(e)}

cases = json.load(open(sys.argv[1], encoding="utf-8"))
json.dump([run(c) for c in cases], open(sys.argv[2], "w", encoding="utf-8"))
)PY";

// Builds what the script's mjson builds: entry 0 is the whole match, followed by the pattern's
// groups. A group that took no part has the span (-1, -1) and a null text, which keeps it apart
// from a group that matched "".
json mjson(const std::optional<Match>& m, const Pattern& p) {
  if (!m) return nullptr;
  json spans = json::array(), groups = json::array();
  for (int g = 0; g <= p.groups(); ++g) {
    auto [s, e] = m->span(g);
    spans.push_back({s, e});
    auto v = m->group(g);
    groups.push_back(v ? json(*v) : json(nullptr));
  }
  return {{"spans", spans}, {"groups", groups}};
}

// split() puts an unset group between the pieces as None; null keeps it distinct from an empty
// piece.
json opt_list(const std::vector<std::optional<std::string>>& v) {
  json out = json::array();
  for (const auto& s : v) out.push_back(s ? json(*s) : json(nullptr));
  return out;
}

// The same evaluation as the Python side, through vt::re.
json run_ours(const json& c) {
  const std::string op = c["op"];
  try {
    // Built inside the try block, so that a refused pattern becomes an error answer to compare.
    Pattern p(c["pattern"].get<std::string>(), c.value("flags", 0u));
    // A pattern's first scan of an ASCII subject takes the general code; this
    // one makes the case below take the code for ASCII subjects, if any.
    (void)p.search("");
    const std::string t = c.value("text", "");
    if (op == "compile") {
      json gi = json::array();
      for (const auto& [name, g] : p.groupindex()) gi.push_back({name, g});
      return {{"groups", p.groups()}, {"flags", p.flags()}, {"groupindex", gi}};
    }
    // pos counts code points, as in Python, not bytes.
    const std::size_t pos = c.value("pos", 0u);
    if (op == "search") return mjson(p.search(t, pos), p);
    if (op == "match") return mjson(p.match(t, pos), p);
    if (op == "fullmatch") return mjson(p.fullmatch(t, pos), p);
    if (op == "finditer") {
      json out = json::array();
      for (const auto& m : p.finditer(t)) out.push_back(mjson(m, p));
      return out;
    }
    // Our findall throws TypeError for a pattern with two or more groups, and that is not caught
    // here, so findall cases need at most one group.
    if (op == "findall") return p.findall(t);
    if (op == "sub") {
      auto [r, n] = p.subn(c["repl"].get<std::string>(), t, c.value("count", 0u));
      return {{"text", r}, {"n", n}};
    }
    if (op == "split") return opt_list(p.split(t, c.value("maxsplit", 0u)));
    // The result is dereferenced unchecked, here and for groupdict: such a case must have a
    // pattern that matches its text. The script relies on the same thing.
    if (op == "expand") return p.search(t)->expand(c["repl"].get<std::string>());
    if (op == "groupdict") {
      json out = json::array();
      for (const auto& [k, v] : p.search(t)->groupdict()) out.push_back({k, v ? json(*v) : json(nullptr)});
      return out;
    }
  } catch (const vt::IndexError& e) {
    return {{"error", "IndexError"}, {"msg", e.what()}};
  } catch (const vt::ValueError& e) {
    return {{"error", "ValueError"}, {"msg", e.what()}};
  }
  // A mistyped op is no vt error, so it escapes and fails the test.
  throw std::runtime_error("unknown op " + op);
}

// Keys set here win over the same keys in extra; the optional ones (flags, pos, repl, count,
// maxsplit, msg) come in through extra.
json C(const char* op, std::string pattern, std::string text, json extra = json::object()) {
  json c = extra;
  c["op"] = op;
  c["pattern"] = std::move(pattern);
  c["text"] = std::move(text);
  return c;
}

// Error messages are compared only where Python's wording is reproduced
// (`"msg": true`); errors that PCRE2 reports keep PCRE2's text.
void expect_same_as_python(const std::vector<json>& cases) {
  const json py = run_python_json(kOracle, cases);
  // Fatal, since the loop below reads py at each case's index.
  ASSERT_EQ(py.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json ours = run_ours(cases[i]);
    json want = py[i];
    // Without "msg" the two sides must still agree on the error type, but the wording is dropped
    // from both. The key is read just here; the Python script ignores it.
    if (want.is_object() && want.contains("error") && !cases[i].value("msg", false)) {
      want.erase("msg");
      // Where Python failed and we did not, our answer may be an array, a string or null, and
      // erasing a key from those throws. Left as it is, it simply compares unequal.
      if (ours.is_object()) ours.erase("msg");
    }
    EXPECT_EQ(ours, want) << "case: " << cases[i].dump();
  }
}

TEST(ReVsPython, WhitespaceIsPythonsSet) {
  // NBSP, EM SPACE, IDEOGRAPHIC SPACE, the four separators U+001C..U+001F, NEL, and ZWSP (not a space).
  const std::string t = "a\u00a0b\u2003c\u3000d\x1c\x1d\x1e\x1f" "e\u0085f\u200bg\vh\u2028i";
  // The same set is tried bare, negated, inside classes, under the ASCII flag and under a scoped
  // one, since these forms can be translated differently. [^\S\n] means whitespace other than
  // newline, so the two newlines added to that text must not match.
  expect_same_as_python({
      C("finditer", R"(\s+)", t),
      C("finditer", R"(\S+)", t),
      C("finditer", R"([\s]+)", t),
      C("finditer", R"([^\s]+)", t),
      C("finditer", R"([\S]+)", t),
      C("finditer", R"([^\S\n]+)", t + "\n\n"),
      C("finditer", R"([\sb]+)", t),
      C("split", R"(\s+)", t),
      C("finditer", R"(\s+)", t, {{"flags", ASCII}}),
      C("finditer", R"([^\s]+)", t, {{"flags", ASCII}}),
      C("finditer", R"((?a:\s+))", t),
      C("finditer", R"(\v)", t),  // Python's \v is the vertical tab itself
  });
}

TEST(ReVsPython, DollarAndAnchors) {
  // Without MULTILINE, $ matches at the end and before one final newline: "a$" is found in "a\n"
  // but not in "a\n\n", and \Z accepts just the very end. A pos does not move the start of the
  // text: ^b fails on "ab" from 1, while (?<=a)b succeeds because the character before pos stays
  // visible. A pos past the end is clamped, so $ with pos 10 on "ab" matches at 2.
  expect_same_as_python({
      C("search", "a$", "a\n"),
      C("search", "a$", "a\n\n"),
      C("search", "a$", "ab"),
      C("finditer", "$", "a\nb\n"),
      C("finditer", "$", "a\nb\n", {{"flags", MULTILINE}}),
      C("finditer", "(?m)^", "a\nb\n"),
      C("finditer", "^", "a\nb\n"),
      C("search", R"(a\Z)", "a\n"),
      C("search", R"(a\Z)", "xa"),
      C("search", R"(\Aa)", "ba"),
      C("fullmatch", "a$", "a\n"),
      C("search", "^b", "ab", {{"pos", 1}}),
      C("search", "(?m)^b", "a\nb", {{"pos", 1}}),
      C("search", R"(\Ab)", "ab", {{"pos", 1}}),
      C("search", "(?<=a)b", "ab", {{"pos", 1}}),
      C("search", "$", "ab", {{"pos", 10}}),
      C("finditer", ".", "a\nb"),
      C("finditer", ".", "a\nb", {{"flags", DOTALL}}),
      C("finditer", "(?s).", "a\r\n"),
      C("search", R"(\B)", ""),
      C("finditer", R"(\B)", "ab c"),
  });
}

TEST(ReVsPython, OffsetsCountCodePoints) {
  const std::string mixed = "héllo 世界 😀 wörld ñoño";
  // In "日本語b" the b is at offset 3 but at byte 9, so an offset that was not converted cannot
  // agree. A pos needs the opposite conversion: 2 in "ñoño" is byte 3. The empty pattern on "é😀"
  // must step by whole characters and match at 0, 1 and 2.
  expect_same_as_python({
      C("search", "b", "éb"),
      C("search", "b", "日本語b"),
      C("search", "b", "😀😀b"),
      C("search", "(世)(界)", mixed),
      C("finditer", R"(\w+)", mixed),
      C("finditer", R"(o)", mixed),
      C("search", "o", "ñoño", {{"pos", 2}}),
      C("match", "ñ", "ñoño", {{"pos", 2}}),
      C("fullmatch", "ño", "ñoño", {{"pos", 2}}),
      C("search", "(?P<x>ö)(r)?", mixed),
      C("finditer", "", "é😀"),
      C("split", "😀", "a😀b😀"),
      C("sub", "(😀)", mixed, {{"repl", R"([\1])"}}),
  });
}

TEST(ReVsPython, OffsetsStayRightOverALongText) {
  // Many matches with multi-byte text between them: offsets are converted
  // incrementally along the scan and must still agree at the far end.
  std::string t;
  // Three turns add 4 + 3 + 2 = 9 code points, so the text has 9000 of them in 17000 bytes. The
  // search from 7000 therefore starts well inside it and finds its y at 778 * 9 + 5 = 7007.
  for (int i = 0; i < 3000; ++i) t += (i % 3 == 0 ? "é日 x" : i % 3 == 1 ? "😀y " : "z\u3000");
  expect_same_as_python({
      C("finditer", R"(\w+)", t),
      C("finditer", R"((?<=日) (x))", t),
      C("search", "y", t, {{"pos", 7000}}),
  });
}

TEST(ReVsPython, SubTemplates) {
  // \g<1>0 is group 1 followed by a zero, where \10 would ask for group 10: on "ab" the template
  // \g<1>0\g<0> gives "a0ab0b". A group that took no part becomes empty text, so (a)|b with [\1]
  // turns "ab" into "[a][]". The bad templates ask for the message too, position included.
  expect_same_as_python({
      C("sub", R"((\w+) (\w+))", "hello world, good day", {{"repl", R"(\2 \1)"}}),
      C("sub", R"((?P<first>\w+) (?P<second>\w+))", "hello world", {{"repl", R"(\g<second> \g<first>)"}}),
      C("sub", R"((\w))", "ab", {{"repl", R"(\g<1>0\g<0>)"}}),
      C("sub", R"(,)", "a,b", {{"repl", R"(\n\t\\\a\.)"}}),
      C("sub", R"(b)", "abc", {{"repl", R"(\0\101\x)"}, {"msg", true}}),
      C("sub", R"(b)", "abc", {{"repl", R"(\0\101)"}}),
      C("sub", R"((a)|b)", "ab", {{"repl", R"([\1])"}}),
      C("sub", R"(a)", "aaaa", {{"repl", "-"}, {"count", 2}}),
      C("sub", R"(é)", "éaé", {{"repl", R"(\g<0>\g<0>)"}}),
      C("sub", R"((a))", "a", {{"repl", R"(\2)"}, {"msg", true}}),
      C("sub", R"((a))", "a", {{"repl", R"(\g<2>)"}, {"msg", true}}),
      C("sub", R"((a))", "a", {{"repl", R"(\g<nope>)"}, {"msg", true}}),
      C("sub", R"((a))", "a", {{"repl", R"(\g<1)"}, {"msg", true}}),
      C("sub", R"((a))", "a", {{"repl", R"(\g<a-b>)"}, {"msg", true}}),
      C("sub", R"((a))", "a", {{"repl", R"(\q)"}, {"msg", true}}),
      C("sub", R"((a))", "a", {{"repl", "x\\"}, {"msg", true}}),
      C("sub", R"((a))", "a", {{"repl", R"(\10)"}, {"msg", true}}),
      C("sub", R"(a)", "xyz", {{"repl", "-"}}),
      C("expand", R"((?P<k>\w+)=(?P<v>\w*))", "key=val", {{"repl", R"(\g<v>:\g<k>:\1)"}}),
      C("groupdict", R"((?P<k>\w+)=(?P<v>\d+)?)", "key="),
  });
}

TEST(ReVsPython, EmptyMatchesFollowPython37) {
  // An empty match may directly follow a non-empty one, but not another empty one at the same
  // place: replacing x* in "abxd" by "-" gives "-a-b--d-", where the two dashes in a row are the x
  // and the empty match after it. Splitting "axb" on x* gives "", "a", "", "b", "" for the same
  // reason.
  expect_same_as_python({
      C("sub", "x*", "abxd", {{"repl", "-"}}),
      C("sub", "a*", "baaac", {{"repl", "-"}}),
      C("sub", "", "abc", {{"repl", "-"}}),
      C("sub", "x*", "abxd", {{"repl", "-"}, {"count", 3}}),
      C("split", "x*", "axb"),
      C("split", R"(\b)", "a b"),
      C("split", "(?=b)", "abab"),
      C("split", "", "abc"),
      C("finditer", "x*", "abxd"),
      C("finditer", R"(\b)", "été ok"),
      C("findall", "a|", "bab"),
      C("sub", "$", "a\nb\n", {{"repl", "!"}, {"flags", MULTILINE}}),
      C("sub", "(?m)^", "a\nb\n", {{"repl", ">"}}),
  });
}

TEST(ReVsPython, Fullmatch) {
  // fullmatch has to go back for another alternative instead of checking where the first match
  // ended: a|ab on "ab" matches all of it, while match() stops after the a. Likewise the lazy a*?
  // must stretch over "aaa".
  expect_same_as_python({
      C("fullmatch", "a|ab", "ab"),
      C("fullmatch", R"(\d+)", "123"),
      C("fullmatch", R"(\d+)", "123a"),
      C("fullmatch", R"(\d+)", "a123", {{"pos", 1}}),
      C("fullmatch", "a*?", "aaa"),
      C("fullmatch", "", ""),
      C("match", "a|ab", "ab"),
      C("match", "b", "ab"),
      C("match", "b", "ab", {{"pos", 1}}),
  });
}

TEST(ReVsPython, IgnorecaseBeyondAscii) {
  // Case partners reach beyond simple pairs: σ and ς share Σ, k has U+212A, s has ſ, and i has
  // both dotted and dotless relatives. With ASCII added, folding is confined to ASCII letters, so
  // é finds the é and not É, and k does not reach U+212A. A flag scoped to a group must end with
  // it, as in (?i:é)é.
  expect_same_as_python({
      C("search", "(?i)été", "ÉTÉ"),
      C("search", "straße", "STRAẞE", {{"flags", IGNORECASE}}),
      C("finditer", "(?i)σ", "Σσς"),
      C("finditer", "(?i)[à-þ]+", "ÀÉÎ àéî"),
      C("finditer", "(?i)i", "İıIi"),
      C("finditer", "(?i)[h-j]", "İıIiJ"),
      C("finditer", "(?i)[^i]", "İıIia"),
      C("finditer", "(?i)k", "kK\u212a"),
      C("finditer", "(?i)s", "sSſ"),
      C("finditer", "(?i)ΐ", "ΐΐ"),
      C("finditer", "(?i:é)é", "ÉéÉÉ"),
      C("finditer", "é", "ÉéÉ", {{"flags", IGNORECASE | ASCII}}),
      C("finditer", "k", "kK\u212a", {{"flags", IGNORECASE | ASCII}}),
      C("finditer", "[a-z]+", "HeLLo\u212a\u017f", {{"flags", IGNORECASE | ASCII}}),
      C("finditer", "[^a-z]", "HeL\u212a", {{"flags", IGNORECASE | ASCII}}),
      C("finditer", "(?ai)é|x", "ÉéX"),
      C("search", R"((?i)(é)\1)", "éÉ"),
  });
}

// \W, \D and \S under IGNORECASE: 'k' and 's' have case partners beyond
// ASCII (KELVIN SIGN, LONG S) and still are word characters, on ASCII
// subjects (scanned twice, so each code serves) and on mixed ones.
TEST(ReVsPython, NegatedCategoriesUnderIgnorecase) {
  std::vector<json> cases;
  // The scoped forms put an ASCII category inside a Unicode pattern or the reverse, so the
  // category has to follow the flags at its own place and not those of the whole pattern.
  const std::vector<std::pair<std::string, unsigned>> patterns = {
      {R"(\W)", IGNORECASE},      {R"(\W+)", IGNORECASE},        {R"([\W\d]+)", IGNORECASE},
      {R"((?i)\D)", 0},           {R"((?i)\S\W)", 0},            {R"((?i:\W)k)", 0},
      {R"((?a:\W)+)", IGNORECASE}, {R"((?ai)\W+)", 0},            {R"((?a:\S)+)", IGNORECASE},
      {R"((?a:\D)+)", IGNORECASE}, {R"(\W)", IGNORECASE | ASCII}, {R"((?u:\w)\W)", IGNORECASE | ASCII},
      {R"((?a:\w)+)", IGNORECASE}, {R"((?a:\b)\w)", IGNORECASE},   {R"((?a:\B).)", IGNORECASE},
  };
  // 15 patterns on 6 texts, two operations, twice over: 360 cases, answered by one interpreter
  // run.
  for (const auto& [pat, flags] : patterns)
    for (const char* text : {"k", "s", "Kiss Sky", "ks-KS", "k\u212a\u017fs", "kiss \u00e9"})
      for (int twice = 0; twice < 2; ++twice) {
        cases.push_back(C("finditer", pat, text, {{"flags", flags}}));
        cases.push_back(C("split", pat, text, {{"flags", flags}}));
      }
  expect_same_as_python(cases);
}

TEST(ReVsPython, WordBoundariesAndAsciiFlag) {
  // Under ASCII, \w+ cuts "héllo" into "h" and "llo". With a scoped flag both rules meet in one
  // match: (?a:\w+)\w on "héllo" takes h by the ASCII rule and é by the Unicode one, giving "hé"
  // first. [^\W\d] is a double negation, word characters without the digits, and leaves "ab" and
  // "é_" of its text.
  expect_same_as_python({
      C("finditer", R"(\bé\w*)", "café éclair"),
      C("finditer", R"(\b\w+\b)", "naïve façade 東京 ok"),
      C("finditer", R"(\Bé)", "café éclair"),
      C("finditer", R"(\b)", "日本 語"),
      C("finditer", R"(\b\w+\b)", "naïve café", {{"flags", ASCII}}),
      C("finditer", R"(\b)", "café", {{"flags", ASCII}}),
      C("finditer", R"(\w+)", "héllo wörld", {{"flags", ASCII}}),
      C("finditer", R"(\d+)", "12 ١٢٣ ４５"),
      C("finditer", R"(\d+)", "12 ١٢٣ ４５", {{"flags", ASCII}}),
      C("finditer", R"(\D+)", "12 ١٢٣ x"),
      C("finditer", R"([\W\d]+)", "ab 12 é_ ١"),
      C("finditer", R"([^\W\d]+)", "ab 12 é_ ١"),
      C("finditer", R"([\W_]+)", "a_b c-d é"),
      C("finditer", R"((?a)\w+)", "héllo"),
      C("finditer", R"((?a:\w+)\w)", "héllo wörld"),
      C("finditer", R"((?a:\b)\w)", "éa"),
      C("finditer", R"((?a:[\w\d]+))", "aé1١"),
      C("finditer", R"((?u:\w+) \w+)", "héllo wörld", {{"flags", ASCII}}),
      C("finditer", R"(\W+)", "a, é! b", {{"flags", ASCII}}),
      C("finditer", R"(\w+)", "\U00031350\U00011f50 \u4e00"),  // letters newer than PCRE2's tables
  });
}

// \b and \B take PCRE2's own boundary on all-ASCII subjects and beside
// ASCII neighbours, and Python's rule beside anything else: random texts of
// both kinds, over letters, digits and marks on either side of the rule
// (combining marks, other scripts' digits, superscripts, Roman numerals,
// letters newer than PCRE2's tables), through every entry point.
TEST(ReVsPython, BoundaryFastPathsAgreeOnRandomTexts) {
  // "ss" is a single entry of two letters, so a text may have more characters than the number of
  // entries drawn. The control characters matter too: \x1c and \x1f are whitespace in Python.
  const std::vector<std::string> ascii = {"a", "Z", "0", "9", "_", " ", "-", ".", "\n", "ss", "x", "k",
                                         "\t", "\x0b", "\x1c", "\x1f", "\x7f"};
  // Starts from the ASCII entries, so the wider characters turn up beside ASCII ones, where the
  // two boundary rules meet.
  std::vector<std::string> mixed = ascii;
  for (const char* extra : {"é", "\u0301", "\u0661", "\u00b2", "\u216b", "東", "\u00a0", "ß", "\U0001d7d8",
                            "\u200b", "\u017f", "\U00031350", "\u212a", "\u2028"})
    mixed.push_back(extra);
  const std::vector<std::pair<std::string, unsigned>> patterns = {
      {R"(\b)", 0},           {R"(\B)", 0},         {R"(\b\w+\b)", 0},        {R"(\B\w)", 0},
      {R"(\b\d+\b)", 0},      {R"((?i)\bss\b)", 0}, {R"(x\b|\by)", 0},        {R"((?<=\b)a)", 0},
      {R"((?<!\b)a)", 0},     {R"((?a:\b)\w)", 0},  {R"(\b(?a:\w+))", 0},     {R"(\b$|^\B)", 0},
      {R"(\b\w+\b)", ASCII},  {R"(\B)", ASCII},     {R"((?u:\b)\w)", ASCII},  {R"(\b.\B)", IGNORECASE},
      {R"(\b[\w\u0301]+\b)", 0}, {R"((?m)^\b\w*\b$)", 0},
      // \d \w \s and their complements, alone and in classes
      {R"(\d+)", 0},          {R"(\w+)", 0},          {R"(\s+)", 0},           {R"(\S+)", 0},
      {R"(\D\W)", 0},        {R"([\w.-]+)", 0},      {R"([^\W\d]+)", 0},     {R"([\W_]+)", 0},
      {R"([\D\s]+)", 0},     {R"([^\S\d])", 0},     {R"((?i)[^k]+)", 0},      {R"((?i)\u212a\w)", 0},
      {R"((?i)\u017f+)", 0},  {R"((?a)\s+\w)", 0},   {R"((?a:\w)\d)", 0},    {R"(\s+)", ASCII},
      {R"((?i)[a-z]+\b)", 0}, {R"(\w+)", IGNORECASE | ASCII},
  };
  // The seed is fixed, and mt19937 with a plain remainder gives the same numbers with any standard
  // library, so a failing case comes back on the next run.
  std::mt19937 rng(41);
  std::vector<json> cases;
  for (const std::vector<std::string>* alphabet : std::initializer_list<const std::vector<std::string>*>{&ascii, &mixed}) {
    for (int t = 0; t < 40; ++t) {
      std::string text;
      // Between 0 and 11 entries, short enough that text edges and neighbouring classes meet
      // often.
      const int len = static_cast<int>(rng() % 12);
      for (int k = 0; k < len; ++k) text += (*alphabet)[rng() % alphabet->size()];
      // The pos of the match cases below is drawn from the same generator, so adding or removing a
      // pattern changes the later texts as well.
      for (const auto& [pat, flags] : patterns) {
        cases.push_back(C("finditer", pat, text, {{"flags", flags}}));
        // Five of the 40 texts (0, 8, 16, 24 and 32) also go through the other operations, which
        // keeps the table from growing fivefold.
        if (t % 8 == 0) {
          // Each entry has at least one code point, so a pos up to len lies within the text.
          cases.push_back(C("match", pat, text, {{"flags", flags}, {"pos", static_cast<unsigned>(rng() % (len + 1))}}));
          cases.push_back(C("fullmatch", pat, text, {{"flags", flags}}));
          cases.push_back(C("sub", pat, text, {{"flags", flags}, {"repl", "<\\g<0>>"}}));
          cases.push_back(C("split", pat, text, {{"flags", flags}}));
        }
      }
    }
  }
  // The random lengths may or may not include 0, so the empty text is added on purpose.
  for (const auto& [pat, flags] : patterns) cases.push_back(C("finditer", pat, "", {{"flags", flags}}));
  expect_same_as_python(cases);
}

// A long subject, ASCII and then with one non-ASCII letter at the end, so
// each scan takes the other variant of the same pattern.
TEST(ReVsPython, BoundaryFastPathsAgreeOnLongTexts) {
  std::string text;
  // Gives "w0_-. w1 w2 w3_-. " and so on. The underscore is a word character, so "w10" is a
  // three-character word, but "w12_" has four and must not match \b\w{3}\b.
  for (int i = 0; text.size() < 200000; ++i) text += "w" + std::to_string(i) + (i % 3 ? " " : "_-. ");
  // findall returns texts and no offsets, which keeps the answers for a 200000-byte subject small.
  expect_same_as_python({C("findall", R"(\b\w{3}\b)", text), C("findall", R"(\b\w{3}\b)", text + "é"),
                         C("findall", R"(\B\d\d\b)", text), C("findall", R"(\B\d\d\b)", text + "東")});
}

// Lone surrogates are no word characters, as in Python: a boundary on each
// side of one between letters, on ASCII and other subjects alike.
TEST(ReApi, BoundariesBesideLoneSurrogates) {
  const std::string sur = "\xed\xa0\x80";
  // Collects start offsets in code points; a lone surrogate counts as one, though it takes three
  // bytes.
  auto starts = [](const std::string& pat, const std::string& text) {
    std::vector<std::ptrdiff_t> out;
    for (const auto& m : Pattern(pat).finditer(text)) out.push_back(m.start());
    return out;
  };
  // Both letters border on a non-word character, so each of the four positions is a boundary. With
  // two surrogates and no letter, next, none is, and \B holds at all three.
  EXPECT_EQ(starts(R"(\b)", "a" + sur + "b"), (std::vector<std::ptrdiff_t>{0, 1, 2, 3}));
  EXPECT_EQ(starts(R"(\B)", sur + sur), (std::vector<std::ptrdiff_t>{0, 1, 2}));
  // The words are "ab" at 0 and "é1" at 3, past the surrogate at 2.
  EXPECT_EQ(starts(R"(\b\w+\b)", "ab" + sur + "é1"), (std::vector<std::ptrdiff_t>{0, 3}));
}

// Classes mixing \W or \D with characters they overlap: every character
// matches two branches, and a quantifier once retried each both ways.
TEST(ReVsPython, OverlappingNegatedClassesDoNotBacktrackExponentially) {
  // Sizes at which the old blow-up (2^n steps) would never finish.
  const std::string pluses(64, '+'), spaces = "123" + std::string(64, ' ');
  // In [\W+] the plus is both a non-word character and a literal, so trying both readings of 64 of
  // them would double the work per character. The texts without a fitting ending make the engine
  // give up from each start; those with one, such as the spaces followed by 4567, check that the
  // match of 3 + 64 + 4 = 71 characters is still found.
  expect_same_as_python({
      C("finditer", R"([\W+]+\d)", pluses),
      C("finditer", R"([\W+]+\d)", pluses + "1"),
      C("finditer", R"(\d{3}[\W\s]*\d{4})", spaces),
      C("finditer", R"(\d{3}[\W\s]*\d{4})", spaces + "4567"),
      C("finditer", R"([\D.]+\d\d)", std::string(64, '.') + "x"),
      C("finditer", R"([\D.]+?[\W\s]*?\d)", std::string(64, '.') + "é 7"),
      C("finditer", R"(([\W\s]|x)*\d)", std::string(64, ' ') + "x"),
  });
}

TEST(ReVsPython, SplitWithGroupsAndMaxsplit) {
  // Captured groups are placed between the pieces and do not count toward maxsplit: "(,)" with a
  // limit of 1 on "a,b,c" gives "a", ",", "b,c". For (-)|(\+) each separator adds two entries, one
  // of them null: "a", "-", null, "b", null, "+", "c".
  expect_same_as_python({
      C("split", "(,)", "a,b,c", {{"maxsplit", 1}}),
      C("split", ",", "a,b,c,d", {{"maxsplit", 2}}),
      C("split", R"((-)|(\+))", "a-b+c"),
      C("split", R"(\W+)", "Words, words, words.", {{"maxsplit", 1}}),
      C("split", R"((\W+))", "Words, words, words."),
      C("split", R"((?:,))", "a,b"),
      C("split", R"(x)", ""),
      C("split", R"(,)", ",a,"),
      C("split", R"(\s*(é)\s*)", "a é b é c", {{"maxsplit", 1}}),
  });
}

TEST(ReVsPython, PythonSyntax) {
  // These are spellings that other regex dialects read differently. a{,2} means from 0 to 2, while
  // a{} and a{1,x} are literal text. There are no POSIX classes: [[:alpha:]]+ is a set of the
  // characters [:alph followed by one or more ], so it finds "[]" in "alpha:[] x". The pattern
  // with the optional quote uses the raw-string delimiter x because its own text contains a
  // parenthesis followed by a quote. The compile cases compare the flags too, inline ones
  // included.
  expect_same_as_python({
      C("search", R"((?P<word>\w+) (?P=word))", "say hello hello there"),
      C("search", R"((?<=é)x)", "ax éx"),
      C("search", R"((?<!a)b)", "ab cb"),
      C("finditer", R"((?i)AbC)", "abc ABC"),
      C("finditer", "a{,2}", "aaaaa"),
      C("finditer", "a{2,}", "a aa aaa"),
      C("finditer", "a{}", "a{}"),
      C("finditer", "a{1,x}", "a{1,x}"),
      C("finditer", "x{2}?", "xxx"),
      C("search", R"((a)?(?(1)b|c))", "c ab"),
      C("search", R"x((?P<q>")?\w+(?(q)"))x", "\"quoted\" plain"),
      C("search", R"((?>a+)b)", "aab"),
      C("search", R"(a++b)", "aab"),
      C("finditer", R"(\x41\u00e9\U0001F600\N{EM DASH}\N{LATIN SMALL LETTER A})", "Aé😀—a"),
      C("finditer", R"(\0\101\12)", std::string("\0A\n", 3)),
      C("finditer", R"([]a]+)", "a]b"),
      C("finditer", R"([^]a]+)", "a]b"),
      C("finditer", R"([[:alpha:]]+)", "alpha:[] x"),
      C("finditer", R"([\d-]+)", "1-2 a"),
      C("finditer", R"([a-])", "a-b"),
      C("finditer", R"([\]\\\-\^])", R"(]\-^)"),
      C("finditer", R"(\.\*\#)", ".*#"),
      C("finditer", R"(#)", "#"),
      C("search", R"((?x) a b  # comment
                     c \  d [ ]  \# )", "abc d #"),
      C("search", R"(a b # comment)", "ab", {{"flags", VERBOSE}}),
      C("search", R"((?x: a b ) c)", "ab c"),
      C("search", R"(a (?-x: b ))", "a b ", {{"flags", VERBOSE}}),
      C("search", R"((?#a comment)x)", "x"),
      C("search", R"(a(?#c)*)", "aaa"),
      C("search", R"((?i)(?s)a.b)", "A\nB"),
      C("search", R"((?s:a.)b)", "a\nb"),
      C("search", R"((?-i:a)b)", "aB", {{"flags", IGNORECASE}}),
      C("search", R"(\ud800|x)", "x"),
      C("finditer", R"([\ud800-\ud8ff\u00e9]|[^\udc00])", "éa"),
      C("finditer", R"(\N{em dash}a{,}x{2}+)", "—aaxx"),
      C("finditer", R"([\b][\101][\x41-\x43]+[\u00e9-\u00ea])", "\bAABCé"),
      C("finditer", R"((?x)[# ]+ \  [\ ])", "# #   "),
      C("compile", R"((?P<a>x)(y)(?P<b>z))", ""),
      C("compile", R"((?i)x)", ""),
      C("compile", R"(x)", "", {{"flags", ASCII | IGNORECASE}}),
      C("compile", R"((?a)(?x)x)", ""),
      C("compile", R"((?P<naïve>x))", ""),
      C("search", R"((?P<naïve>x))", "x"),
  });
}

TEST(ReVsPython, BadPatterns) {
  expect_same_as_python({
      C("compile", "(", "", {{"msg", true}}),
      C("compile", "a)", "", {{"msg", true}}),
      C("compile", "[a", "", {{"msg", true}}),
      C("compile", "a**", "", {{"msg", true}}),
      C("compile", "*a", "", {{"msg", true}}),
      C("compile", "a|*", "", {{"msg", true}}),
      C("compile", "^*", "", {{"msg", true}}),
      C("compile", R"(\q)", "", {{"msg", true}}),
      C("compile", R"([\q])", "", {{"msg", true}}),
      C("compile", "x\\", "", {{"msg", true}}),
      C("compile", R"(\x4)", "", {{"msg", true}}),
      C("compile", R"(\777)", "", {{"msg", true}}),
      C("compile", R"(\N{NOT A NAME})", "", {{"msg", true}}),
      C("compile", R"((?P<1a>x))", "", {{"msg", true}}),
      C("compile", R"((?P<a>x)(?P<a>y))", "", {{"msg", true}}),
      C("compile", R"((?P=nope))", "", {{"msg", true}}),
      C("compile", R"((a)\2)", "", {{"msg", true}}),
      C("compile", R"((a\1))", "", {{"msg", true}}),
      C("compile", R"((?<foo>x))", "", {{"msg", true}}),
      C("compile", R"((?Q))", "", {{"msg", true}}),
      C("compile", R"(x(?i))", "", {{"msg", true}}),
      C("compile", R"((?z))", "", {{"msg", true}}),
      C("compile", R"((?i-i:x))", "", {{"msg", true}}),
      C("compile", R"((?-a:x))", "", {{"msg", true}}),
      C("compile", R"((?au:x))", "", {{"msg", true}}),
      C("compile", R"(a{3,1})", "", {{"msg", true}}),
      C("compile", R"([z-a])", "", {{"msg", true}}),
      C("compile", R"([\d-z])", "", {{"msg", true}}),
      C("compile", R"((?(1)a|b|c))", "", {{"msg", true}}),
      C("compile", "(?#unterminated", "", {{"msg", true}}),
      C("compile", "ab\n(", "", {{"msg", true}}),
      C("compile", "é(", "", {{"msg", true}}),
      C("compile", R"((?<=a+)b)", ""),   // PCRE2's message
      C("compile", R"((?(3)a))", ""),
  });
}

// ---------------------------------------------------------------------------
// Every code point: \w, \d, \s and single-letter IGNORECASE classes.

constexpr const char* kClassOracle = R"PY(
import json, re, sys
cps = [c for c in range(0x110000) if not 0xd800 <= c <= 0xdfff]
everything = "".join(map(chr, cps))
out = {}
for name, pat in [("w", r"\w"), ("d", r"\d"), ("s", r"\s"), ("wa", r"(?a)\w")]:
    out[name] = [cps[m.start()] for m in re.finditer(pat, everything)]
json.dump(out, open(sys.argv[2], "w"))
)PY";

TEST(ReVsPython, CategoryEscapesAgreeOnEveryCodePoint) {
  // The script builds its own input and does not read the cases.
  const json py = run_python_json(kClassOracle, json::object());
  // Same characters in the same order as in the script, surrogates left out, so the index in this
  // string is the code point offset of a match. Above the gap it is 2048 less than the code point:
  // U+E000 stands at 0xD800.
  std::u32string all;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c < 0xD800 || c > 0xDFFF) all += c;
  }
  const std::string everything = vt::text::from_u32(all);
  // One row checks a category in three forms against one list from Python: the escape, its
  // complement, and the escape inside a class.
  struct Row { const char* name; const char* pat; const char* neg; const char* cls; };
  for (const Row& row : {Row{"w", R"(\w)", R"(\W)", R"([\w])"}, Row{"d", R"(\d)", R"(\D)", R"([\d])"},
                         Row{"s", R"(\s)", R"(\S)", R"([\s])"}, Row{"wa", R"((?a)\w)", R"((?a)\W)", R"((?a)[\w])"}}) {
    std::vector<char32_t> want;
    for (unsigned c : py[row.name]) want.push_back(c);
    // The code points each pattern matches, one character per match.
    auto matched = [&](const char* pat, bool complement) {
      std::vector<bool> hit(all.size(), false);
      // Relies on start() counting code points and on each pattern matching one character at a
      // time, so a start identifies one entry of all.
      for (const auto& m : Pattern(pat).finditer(everything)) hit[static_cast<std::size_t>(m.start())] = true;
      std::vector<char32_t> out;
      for (std::size_t i = 0; i < all.size(); ++i) {
        // With complement set this keeps the characters that did not match: what \W leaves over
        // must be exactly what \w matches.
        if (hit[i] != complement) out.push_back(all[i]);
      }
      return out;
    };
    EXPECT_EQ(matched(row.pat, false), want) << row.pat;
    EXPECT_EQ(matched(row.neg, true), want) << row.neg;
    EXPECT_EQ(matched(row.cls, false), want) << row.cls;
  }
}

// Returns match offsets rather than code points, which can be compared because the test joins the
// same characters in the same order. "ud" places a Unicode \d inside an ASCII group, and "D" mixes
// a negated category with whitespace in one class.
constexpr const char* kBoundaryOracle = R"PY(
import json, re, sys
everything = "".join(chr(c) for c in range(0x110000) if not 0xd800 <= c <= 0xdfff)
out = {name: [m.start() for m in re.finditer(pat, everything)]
       for name, pat in [("b", r"\b"), ("B", r"\B"), ("d", r"(?i)\d"), ("D", r"[\D\s]"), ("ud", r"(?a:x|(?u:\d))")]}
json.dump(out, open(sys.argv[2], "w"))
)PY";

// Boundaries fall where Python's word characters begin and end, newer
// letters included; \d also in case-blind, mixed-class and scoped forms.
TEST(ReVsPython, BoundariesAndDigitsAgreeOnEveryCodePoint) {
  const json py = run_python_json(kBoundaryOracle, json::object());
  std::u32string all;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c < 0xD800 || c > 0xDFFF) all += c;
  }
  const std::string everything = vt::text::from_u32(all);
  for (const auto& [name, pat] : {std::pair{"b", R"(\b)"}, std::pair{"B", R"(\B)"}, std::pair{"d", R"((?i)\d)"},
                                  std::pair{"D", R"([\D\s])"}, std::pair{"ud", R"((?a:x|(?u:\d)))"}}) {
    std::vector<std::ptrdiff_t> want = py[name].get<std::vector<std::ptrdiff_t>>(), got;
    for (const auto& m : Pattern(pat).finditer(everything)) got.push_back(m.start());
    std::vector<std::ptrdiff_t> only_want, only_got;
    // set_difference needs sorted ranges; finditer yields its matches from left to right, so both
    // lists are.
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(only_want));
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(only_got));
    // Prints counts and the first difference, since either list can hold a great many offsets.
    EXPECT_TRUE(only_want.empty() && only_got.empty())
        << pat << ": " << only_want.size() << " only in Python (first at " << (only_want.empty() ? -1 : only_want[0])
        << "), " << only_got.size() << " only here (first at " << (only_got.empty() ? -1 : only_got[0]) << ")";
  }
}

constexpr const char* kCaseOracle = R"PY(
import json, re, sys, collections
from re import _casefix
# Cased letters and the single characters their mappings lead to.
pool = set()
for c in range(0x110000):
    if 0xd800 <= c <= 0xdfff:
        continue
    ch = chr(c)
    maps = (ch.lower(), ch.upper(), ch.casefold())
    if any(m != ch for m in maps):
        pool.add(c)
        pool.update(ord(m) for m in maps if len(m) == 1)
for k, v in _casefix._EXTRA_CASES.items():
    pool.add(k)
    pool.update(v)
by = collections.defaultdict(set)
for c in pool:
    ch = chr(c)
    for key in ("l" + ch.lower(), "u" + ch.upper(), "f" + ch.casefold()):
        by[key].add(c)
rows = []
for c in sorted(pool):
    ch = chr(c)
    cand = by["l" + ch.lower()] | by["u" + ch.upper()] | by["f" + ch.casefold()]
    if len(ch.lower()) == 1:
        cand |= set(_casefix._EXTRA_CASES.get(ord(ch.lower()), ()))
    cand.discard(c)
    if not cand:
        continue
    pat = "\\U%08x" % c
    r, ra = re.compile(pat, re.I), re.compile(pat, re.I | re.A)
    for d in sorted(cand):
        rows.append([c, d, bool(r.fullmatch(chr(d))), bool(ra.fullmatch(chr(d)))])
json.dump(rows, open(sys.argv[2], "w"))
)PY";

TEST(ReVsPython, IgnorecasePartnersAgreeOnEveryCasedLetter) {
  const json rows = run_python_json(kCaseOracle, json::object());
  // Makes sure that the loop has real work; an empty answer would otherwise pass.
  ASSERT_GT(rows.size(), 2000u);
  int bad = 0;
  for (const auto& r : rows) {
    const unsigned c = r[0], d = r[1];
    // The escape is a backslash, a U and eight hex digits, 10 characters, and fits with its
    // terminator.
    char pat[16];
    std::snprintf(pat, sizeof pat, "\\U%08x", c);
    const std::string subj = vt::text::from_u32(std::u32string(1, static_cast<char32_t>(d)));
    const bool uni = Pattern(pat, IGNORECASE).fullmatch(subj).has_value();
    const bool asc = Pattern(pat, IGNORECASE | ASCII).fullmatch(subj).has_value();
    // A class takes its case partners by another route than a single character may, so the
    // bracketed form is held to the same answer as the bare one.
    const bool cls = Pattern(std::string("[") + pat + "]", IGNORECASE).fullmatch(subj).has_value();
    if (uni != r[2].get<bool>() || asc != r[3].get<bool>() || cls != r[2].get<bool>()) {
      // Reports five pairs by name; the total is checked after the loop.
      if (++bad <= 5) ADD_FAILURE() << std::hex << "U+" << c << " vs U+" << d;
    }
  }
  EXPECT_EQ(bad, 0);
}

// ---------------------------------------------------------------------------
// The C++ surface itself.

TEST(ReApi, MatchAccessors) {
  const Pattern p(R"((?P<word>\w+)(?:-(?P<num>\d+))?)");
  auto m = p.search("→ café rest");
  ASSERT_TRUE(m);
  // Spans count code points: the arrow and the space are 0 and 1, so "café" is 2 to 6, while the
  // byte offsets below are 4 to 9.
  EXPECT_EQ(m->span(), std::make_pair(std::ptrdiff_t{2}, std::ptrdiff_t{6}));
  EXPECT_EQ(m->byte_start(), 4u);  // "→ " is four bytes
  EXPECT_EQ(m->byte_end(), 9u);    // "café" is five
  EXPECT_EQ(m->group("word"), "café");
  // An unset group answers -1 in code points and npos in bytes, and its text is nullopt. Asking
  // for a group the pattern does not have is an error instead.
  EXPECT_EQ(m->start("num"), -1);
  EXPECT_EQ(m->byte_start(2), std::string::npos);
  EXPECT_EQ(m->group(2), std::nullopt);
  EXPECT_EQ(m->groups(), (std::vector<std::optional<std::string>>{"café", std::nullopt}));
  EXPECT_THROW(m->group("nope"), vt::IndexError);
  EXPECT_THROW(m->group(3), vt::IndexError);
  EXPECT_THROW(m->group(-1), vt::IndexError);
  // In a template, an unknown name is an IndexError but a number out of range is a ValueError, as
  // in Python.
  EXPECT_THROW(m->expand(R"(\g<nope>)"), vt::IndexError);
  EXPECT_THROW(m->expand(R"(\3)"), vt::ValueError);
  // Group 2 took no part and expands to nothing.
  EXPECT_EQ(m->expand(R"(<\g<word>|\2>)"), "<café|>");
  EXPECT_EQ(p.pattern(), R"((?P<word>\w+)(?:-(?P<num>\d+))?)");
  EXPECT_EQ(p.groups(), 2);
}

TEST(ReApi, MatchOutlivesSubjectAndPattern) {
  std::optional<Match> m;
  {
    const Pattern p("(b+)(c)");
    std::string text = "aébbbc";
    m = p.search(text);
    // Overwrites the bytes at the same length before the pattern, too, goes out of scope. A Match
    // that merely pointed at the caller's text would now read z's.
    text.assign(text.size(), 'z');
  }
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "bbb");
  // In "aébbbc" the c is the sixth code point, offset 5, though it is byte 6.
  EXPECT_EQ(m->span(2), std::make_pair(std::ptrdiff_t{5}, std::ptrdiff_t{6}));
  EXPECT_EQ(m->expand(R"(\2\1)"), "cbbb");
}

TEST(ReApi, CallableReplacementMayUseOtherPatterns) {
  // The callback runs regexes with more groups than the outer pattern on the
  // same thread; the outer scan must not be disturbed.
  const Pattern outer(R"(\d+)");
  // Has many more groups than the outer pattern, so match storage shared on this thread would be
  // overwritten or resized during the callback.
  const Pattern inner(R"((\d)(\d)?(\d)?(\d)?(\d)?(\d)?(\d)?(\d)?(\d)?(\d)?(\d)?(\d)?)");
  const std::string out = outer.sub(
      [&](const Match& m) {
        const auto im = inner.fullmatch(*m.group());
        return std::to_string(im->start(0)) + ":" + inner.sub("<\\1>", *m.group()) + "@" + std::to_string(m.start());
      },
      "a1 é22 😀333");
  // For "22" the inner match starts at 0, the inner sub replaces both digits by "<2>", and the
  // outer match starts at code point 4, giving "0:<2>@4".
  EXPECT_EQ(out, "a0:<1>@1 é0:<2>@4 😀0:<3>@8");
  // The count of 2 stops before the third number, and the returned total is the number of
  // replacements made.
  EXPECT_EQ(outer.subn([](const Match&) { return std::string("#"); }, "1 2 3", 2),
            std::make_pair(std::string("# # 3"), std::size_t{2}));
}

TEST(ReApi, FindallAndFlags) {
  EXPECT_EQ(Pattern(R"(\d+)").findall("a1 b22 é333"), (std::vector<std::string>{"1", "22", "333"}));
  // With one group findall returns that group, and an unset one as "". Two groups would need
  // tuples, which a list of strings cannot hold, hence the TypeError below.
  EXPECT_EQ(Pattern(R"((\d)?x)").findall("x 1x"), (std::vector<std::string>{"", "1"}));
  EXPECT_THROW(Pattern(R"((a)(b))").findall("ab"), vt::TypeError);
  // UNICODE is added when ASCII is not given, as Python does for str patterns; asking for both is
  // refused.
  EXPECT_EQ(Pattern("x", IGNORECASE).flags(), IGNORECASE | UNICODE);
  EXPECT_THROW(Pattern("x", ASCII | UNICODE), vt::ValueError);
}

TEST(ReApi, InvalidUtf8IsRefused) {
  const Pattern p("a");
  // A stray byte, a cut-off sequence, an overlong form and a value above U+10FFFF must be refused
  // in a subject and in a pattern; the replacement text is checked after the loop.
  for (const std::string bad : {"\xff", "a\xc3", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
    EXPECT_THROW(p.search(bad), vt::ValueError);
    EXPECT_THROW(p.sub("x", bad), vt::ValueError);
    EXPECT_THROW(Pattern(bad + "a"), vt::ValueError);
  }
  EXPECT_THROW(Pattern("\xed\xa0\x80a"), vt::ValueError);
  EXPECT_THROW(p.sub("\xff", "a"), vt::ValueError);
}

TEST(ReApi, BadPatternMessageHasPosition) {
  try {
    Pattern("ab[c");
    // Reached when the pattern is accepted. FAIL returns from the test, so the handler does not
    // hide it.
    FAIL() << "no error";
  } catch (const vt::ValueError& e) {
    // Position 2 is the opening bracket, where the set began, not the end of the pattern where the
    // lack was noticed.
    EXPECT_STREQ(e.what(), "unterminated character set at position 2");
  }
  try {
    Pattern("é(?<=a+)b");  // refused by PCRE2: its message, our position in code points
    FAIL() << "no error";
  } catch (const vt::ValueError& e) {
    // Checks for the position phrase alone, because the words before it belong to PCRE2 and may
    // change with the library.
    EXPECT_NE(std::string(e.what()).find("at position "), std::string::npos) << e.what();
  }
}

TEST(ReApi, OnePatternServesManyThreads) {
  const Pattern p(R"((?P<w>\w+)(\s*))");
  std::string text;
  for (int i = 0; i < 200; ++i) text += "wörd" + std::to_string(i) + (i % 2 ? "\u3000" : " ");
  // Worked out on this thread before the others start, and just read by them afterwards.
  const auto want = p.finditer(text);
  const std::string want_sub = p.sub(R"(<\g<w>>)", text);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The threads count mismatches in an atomic and make no gtest checks themselves; the one check
    // follows the joins.
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        const auto got = p.finditer(text);
        // Skips the rest of the round, because the loop below indexes want by the size of got.
        if (got.size() != want.size()) { ++mismatches; continue; }
        for (std::size_t i = 0; i < got.size(); ++i) {
          if (got[i].span() != want[i].span() || got[i].group(1) != want[i].group(1)) ++mismatches;
        }
        if (p.sub(R"(<\g<w>>)", text) != want_sub) ++mismatches;
        if (!p.fullmatch("wörd1\u3000")) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  // The word and the space after it are one match, so the 200 words give 200 matches; this also
  // shows that the threads compared something.
  EXPECT_EQ(want.size(), 200u);
}

// Sixteen threads make a fresh pattern's code for ASCII subjects at once,
// through every entry point, while others scan text that is not ASCII.
TEST(ReApi, CodeForAsciiSubjectsMadeByManyThreadsAtOnce) {
  const std::string ascii = "Kiss the sky, 12 words_here; k-s", mixed = "Kiss \u212a\u017fs t\u00e9 12 w\u00f6rds";
  const std::string pat = R"((?i)\b\w+\b|\W+|\d)";
  // The expected answers come from a separate Pattern, so that the one under test in each round
  // has not scanned anything yet.
  const Pattern ref(pat);
  auto spans = [](const std::vector<Match>& ms) {
    std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> out;
    for (const auto& m : ms) out.push_back(m.span());
    return out;
  };
  const auto want_a = spans(ref.finditer(ascii)), want_m = spans(ref.finditer(mixed));
  const auto want_full = ref.fullmatch("sky").has_value(), want_match = ref.match(ascii).has_value();
  for (int round = 0; round < 20; ++round) {
    // A new object per round, because its code for ASCII subjects is made just once and the race
    // would otherwise be tried a single time.
    const Pattern p(pat);
    std::atomic<int> ready{0}, mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&, t] {
        // Together with the wait below this is a starting line: no thread scans until all 16 have
        // arrived, so the first scans fall together.
        ++ready;
        while (ready.load() < 16) std::this_thread::yield();
        for (int k = 0; k < 4; ++k) {
          // Threads 3, 7, 11 and 15 scan the mixed text; the other twelve use ASCII subjects.
          if (t % 4 == 3) {
            if (spans(p.finditer(mixed)) != want_m) ++mismatches;
            continue;
          }
          if (spans(p.finditer(ascii)) != want_a) ++mismatches;
          if (p.fullmatch("sky").has_value() != want_full || p.match(ascii).has_value() != want_match) ++mismatches;
        }
      });
    }
    for (auto& th : threads) th.join();
    // Fatal, so that one bad round is reported with its number instead of twenty in a row.
    ASSERT_EQ(mismatches.load(), 0) << "round " << round;
  }
}

}  // namespace

TEST(ReApi, MatchLimitStopsCatastrophicBacktracking) {
  const std::string text = std::string(60, 'a') + "b";
  // The third argument is the match limit. The 60 a's can be divided among the nested repeats in
  // 2^59 ways, and the final b makes them all fail, so without a limit this search could run
  // practically for ever.
  vt::re::Pattern limited("(a+)+$", 0, 100000);
  EXPECT_THROW(limited.search(text), vt::re::MatchLimitError);
  EXPECT_THROW(limited.finditer(text), vt::re::MatchLimitError);
  // Within the limit it matches as ever, and the limit stays with that pattern.
  EXPECT_TRUE(limited.search("aaaa"));
  vt::re::Pattern unlimited("(a+)+$");
  // With 12 a's there are 2^11 = 2048 divisions, few enough to finish without a limit and answer
  // "no match".
  EXPECT_TRUE(unlimited.search(std::string(12, 'a') + "b") == std::nullopt);
}

// A Python str may hold lone surrogates; they arrive in their three-byte form.
TEST(ReApi, LoneSurrogatesInTheSubjectBehaveAsInPython) {
  const std::string sur = "\xed\xa0\x80";  // U+D800
  const std::string text = "ab" + sur + "c d";
  // The dot takes the surrogate as one character, and the group gives back its own three bytes; b
  // is at offset 1 and the match ends at 4.
  auto m = Pattern("b.c").search(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m->group(), "b" + sur + "c");
  EXPECT_EQ(m->span(), (std::pair<std::ptrdiff_t, std::ptrdiff_t>{1, 4}));
  // A surrogate is no word character and lies outside [a-z], so it matches \W and [^x], and it can
  // be named by an escape or by a range.
  EXPECT_FALSE(Pattern(R"(b\wc)").search(text));
  EXPECT_TRUE(Pattern(R"(b\Wc)").search(text));
  EXPECT_TRUE(Pattern(R"(b[^x]c)").search(text));
  EXPECT_FALSE(Pattern(R"(b[a-z]c)").search(text));
  EXPECT_TRUE(Pattern(R"(b\ud800c)").search(text));
  EXPECT_TRUE(Pattern(R"([\ud800-\udfff])").search(text));
  EXPECT_EQ(Pattern(R"(\s)").sub("_", text), "ab" + sur + "c_d");
  EXPECT_EQ(Pattern("(.)c").sub("<\\1>", text), "ab<" + sur + "> d");
  // The single c cuts the text in two, and the first piece must still end with the surrogate's own
  // bytes.
  const auto parts = Pattern("c").split(text);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(*parts[0], "ab" + sur);
}

// A pattern (or a replacement) may hold lone surrogates too, as Python's re
// compiles them: each matches itself, not another surrogate nor U+FFFF. (Each
// is matched through a private-use stand-in, U+E000 + its offset from U+D800,
// which alone it cannot be told from.)
TEST(ReApi, LoneSurrogatesInThePatternMatchOnlyThemselves) {
  const std::string d800 = "\xed\xa0\x80", dc00 = "\xed\xb0\x80", dbff = "\xed\xaf\xbf";
  const std::string ffff = "\xef\xbf\xbf";
  auto m = Pattern("a" + d800 + "b").search("x" + std::string("a") + d800 + "b");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->span(), (std::pair<std::ptrdiff_t, std::ptrdiff_t>{1, 4}));
  for (const std::string& other : {dc00, ffff, std::string("\xee\x80\x81")}) {
    EXPECT_FALSE(Pattern(d800).search(other));
    EXPECT_FALSE(Pattern(R"(\ud800)").search(other));
    EXPECT_TRUE(Pattern("[^" + d800 + "]").search(other));
  }
  EXPECT_FALSE(Pattern(ffff).search(d800));
  // The range ends at U+DBFF, so U+DC00 between the two hits is left out, and a range of
  // surrogates has to keep its order once translated.
  EXPECT_EQ(Pattern(R"([\ud800-\udbff]+)").findall("a" + d800 + dc00 + "b" + dbff), (std::vector<std::string>{d800, dbff}));
  // U+D000 is matched by a range that stops just short of the surrogates, beside a class member in
  // the private-use area; U+D800 itself must not slip in through either.
  EXPECT_EQ(Pattern(R"([\ud000-\ud7ff\ue800])").findall(d800 + "\xed\x80\x80" + ffff), (std::vector<std::string>{"\xed\x80\x80"}));
  // The replacement holds a surrogate although neither pattern nor subject does.
  EXPECT_EQ(Pattern("b").sub(d800, "abc"), "a" + d800 + "c");
  EXPECT_EQ(Pattern("(?i)" + d800 + ".").findall(d800 + "X" + dc00 + "y"), (std::vector<std::string>{d800 + "X"}));
}

// A text checked once and scanned by many patterns gives what scanning the
// text itself gives, over ASCII, wider text and lone surrogates, from many
// threads sharing the one checked text.
TEST(ReApi, CheckedTextScansAsTheTextItself) {
  const std::string sur = "\xed\xa0\x80";  // U+D800
  const std::vector<std::string> texts = {
      "", "plain ascii a1 b22 c333", "wörd1 東京 b22\u3000c333 déjà", "ab" + sur + "c d " + sur + "e1 f22",
      sur, std::string(3000, 'x') + " é " + sur + "z9",
  };
  const std::vector<Pattern> patterns = {Pattern(R"(\w+)"), Pattern(R"(b.c)"), Pattern(R"(\b\d+\b)"),
                                         Pattern(R"([^a-z ]+)"), Pattern(R"(\ud800\w?)"), Pattern("(?i)É|z")};
  // Compares code point span, text and byte offset, so a wrong conversion shows even where the
  // matched text happens to agree.
  auto same = [](const std::vector<Match>& a, const std::vector<Match>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i].span() != b[i].span() || a[i].group() != b[i].group() || a[i].byte_start() != b[i].byte_start())
        return false;
    return true;
  };
  for (const std::string& text : texts) {
    const CheckedText checked(text);
    // The same address, not just equal bytes: text() gives back the caller's own storage, so the
    // string has to stay alive while the checked text is in use.
    EXPECT_EQ(checked.text().data(), text.data());
    for (const Pattern& p : patterns) EXPECT_TRUE(same(p.finditer(checked), p.finditer(text))) << p.pattern() << " on " << text;
  }
  // The surrogate text: its matches carry the surrogate itself, not a stand-in.
  const CheckedText checked(texts[3]);
  // The fourth text has the surrogate between b and c, so the dot has to match it.
  const auto got = Pattern(R"(b.c)").finditer(checked);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].group(), "b" + sur + "c");

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        // Moves on by one pattern per round and starts elsewhere per thread, so different patterns
        // scan the one checked text at the same time.
        const Pattern& p = patterns[static_cast<std::size_t>(t + round) % patterns.size()];
        if (!same(p.finditer(checked), p.finditer(texts[3]))) ++mismatches;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);

  for (const std::string bad : {"\xff", "a\xc3", "\xc0\xaf", "\xf4\x90\x80\x80"})
    EXPECT_THROW(CheckedText{bad}, vt::ValueError);
  // A default-made CheckedText acts as the empty text, on which the empty pattern matches once.
  EXPECT_TRUE(Pattern("").finditer(CheckedText()).size() == 1u);
}

// The span forms answer as the Match forms do: same match or none, the same
// byte offsets for every group, unset groups as npos.
TEST(ReApi, SpanFormsAgreeWithMatchForms) {
  const std::string sur = "\xed\xa0\x80";  // U+D800
  // The texts cover an empty subject, ASCII, wider characters and a surrogate. One puts U+1123F
  // directly before "shall", so \b depends on whether that counts as a word character, and the
  // last has a real U+E000 next to a surrogate.
  const std::vector<std::string> texts = {
      "", "REQ-7: must encrypt", "- item one", "  x", "wörd1 東京 b22\u3000c333 déjà", "ab" + sur + "c d",
      "\xf0\x91\x88\xbfshall \xf0\x9f\x98\x80 shall", "a\xee\x80\x80" + sur + "b",
  };
  const std::vector<Pattern> patterns = {
      Pattern(R"(\w+)"), Pattern(R"((?P<id>[A-Z]{2,}(?:[-_][A-Z0-9]+)+)\s*[:.-]\s*(?P<body>.+?)\s*$)"),
      Pattern(R"(^\s*(?:[-*+]|(\d+)[.)])\s+(?P<body>.+?)\s*$)"), Pattern(R"((?i)\bshall\b)"), Pattern(R"(b.c)"),
      Pattern(R"(\ue000|(\ud800))"), Pattern(R"(x*)")};
  for (const std::string& text : texts) {
    for (const Pattern& p : patterns) {
      // One Spans is refilled by all three forms, so values left from an earlier call must not
      // show in a later result.
      Spans sp;
      using Fn = std::optional<Match> (Pattern::*)(std::string_view, std::size_t) const;
      using SpanFn = bool (Pattern::*)(std::string_view, Spans&) const;
      // The named pointer types pick one overload each; the bare address of Pattern::search would
      // be ambiguous.
      const std::pair<Fn, SpanFn> forms[] = {{&Pattern::search, &Pattern::search},
                                             {&Pattern::match, &Pattern::match},
                                             {&Pattern::fullmatch, &Pattern::fullmatch}};
      for (const auto& [whole, spans] : forms) {
        const auto m = (p.*whole)(text, 0);
        // Checked for a failed match too: the span form returns false exactly when the other
        // returns nullopt. Its contents are compared just after a match.
        ASSERT_EQ((p.*spans)(text, sp), m.has_value()) << p.pattern() << " on " << text;
        if (!m) continue;
        for (int g = 0; g <= p.groups(); ++g) {
          EXPECT_EQ(sp.start(g), m->byte_start(g)) << p.pattern() << " group " << g;
          EXPECT_EQ(sp.end(g), m->byte_end(g)) << p.pattern() << " group " << g;
          EXPECT_EQ(sp.matched(g), m->group(g).has_value());
          if (m->group(g)) EXPECT_EQ(std::string(sp.view(text, g)), *m->group(g));
        }
        // An index one past the last group answers npos, where Match::group would throw
        // IndexError.
        EXPECT_EQ(sp.start(p.groups() + 1), std::string::npos);
      }
    }
  }
  // "body" is the second group, after "id"; an unknown name gives -1 rather than an exception.
  EXPECT_EQ(patterns[1].group_index("body"), 2);
  EXPECT_EQ(patterns[1].group_index("nope"), -1);
}

// A text that holds lone surrogates and private-use characters in all three
// blocks of 2048: its stand-ins take a free run of its own, so a pattern that
// names one still tells it from the other, through CheckedText as well.
TEST(ReApi, StandInsFindAFreeRunWhenEveryBlockIsHeld) {
  // One character from each of the blocks starting at U+E000, U+E800 and U+F000, so none of the
  // three is free as a whole. From U+F001 there is still room for 2048 within the private-use
  // area, up to U+F800.
  const std::string d800 = "\xed\xa0\x80", e000 = "\xee\x80\x80", e800 = "\xee\xa0\x80", f000 = "\xef\x80\x80";
  const std::string f001 = "\xef\x80\x81";  // the stand-in of U+D800 here
  const std::string text = d800 + e000 + e800 + f000;
  for (const char* pat : {"\\ue000", "\\ue800", "\\uf000", "\\uf001"}) {
    const Pattern p(pat);
    const auto hits = p.finditer(text);
    const auto checked = p.finditer(CheckedText(text));
    // U+F001 is not in the text, so naming it must find nothing, although the surrogate is matched
    // through that very value.
    const std::string want = std::string(pat) == "\\uf001" ? "" : std::string(pat) == "\\ue000" ? e000
                             : std::string(pat) == "\\ue800" ? e800 : f000;
    ASSERT_EQ(hits.size(), want.empty() ? 0u : 1u) << pat;
    ASSERT_EQ(checked.size(), hits.size()) << pat;
    if (!want.empty()) EXPECT_EQ(*hits[0].group(0), want) << pat;
  }
  const auto sur = Pattern("\\ud800").finditer(text);
  ASSERT_EQ(sur.size(), 1u);
  EXPECT_EQ(sur[0].start(0), 0);
  EXPECT_EQ(*sur[0].group(0), d800);
  // Four of the five characters are private-use ones, the added U+F001 among them; the surrogate
  // must not be counted as a fifth.
  EXPECT_EQ(Pattern("[\\ue000-\\uf8ff]").finditer(text + f001).size(), 4u);
}

// Texts whose lone surrogates stand in plane 15 (a byte longer than they),
// in plane 16, or nowhere (no run of 2048 private-use characters is free:
// matched by code units): a checked text, the span forms and the Match forms
// all give the text's own offsets and surrogates.
TEST(ReApi, StandInsBeyondTheBmpAndNoneAtAllScanAsTheTextItself) {
  // Uses append_utf8 because it is also called for U+D800 and U+DFFF, which from_u32 refuses.
  auto utf8 = [](char32_t c) {
    std::string s;
    vt::text::append_utf8(s, c);
    return s;
  };
  std::string bmp, p15, p16;
  // One character in every 2000 leaves gaps of 1999, so no run of 2048 stays free in the area. The
  // next two loops do the same for planes 15 and 16.
  for (char32_t c = 0xE000; c < 0xF900; c += 2000) bmp += utf8(c);
  for (char32_t c = 0xF0000; c < 0xFFFFE; c += 2000) p15 += utf8(c);
  for (char32_t c = 0x100000; c < 0x10FFFE; c += 2000) p16 += utf8(c);
  const std::string d800 = utf8(0xD800), dfff = utf8(0xDFFF), e000 = utf8(0xE000);
  // Each text closes off one area more than the one before: the BMP, then plane 15 as well, then
  // plane 16 too.
  const std::vector<std::string> texts = {
      bmp + " a" + d800 + "b " + dfff + e000,
      bmp + p15 + " a" + d800 + "b " + dfff + utf8(0xF0001),
      bmp + p15 + p16 + " a" + d800 + "b " + dfff + e000 + d800,
  };
  const std::vector<Pattern> patterns = {Pattern("a.b"), Pattern(R"(\ud800)"), Pattern(R"((.)\1)"),
                                         Pattern(R"([\ud800-\udfff]+)"), Pattern(R"(\ue000|(\udfff))"), Pattern(R"(\W+)")};
  for (const std::string& text : texts) {
    const CheckedText checked(text);
    for (const Pattern& p : patterns) {
      const auto direct = p.finditer(text);
      const auto via = p.finditer(checked);
      ASSERT_EQ(direct.size(), via.size()) << p.pattern();
      for (std::size_t i = 0; i < direct.size(); ++i) {
        EXPECT_EQ(direct[i].span(), via[i].span());
        EXPECT_EQ(direct[i].group(), via[i].group());
        EXPECT_EQ(*direct[i].group(), text.substr(direct[i].byte_start(), direct[i].byte_end() - direct[i].byte_start()));
      }
      Spans sp;
      const auto m = p.search(text);
      ASSERT_EQ(p.search(text, sp), m.has_value());
      if (m) EXPECT_EQ(std::string(sp.view(text)), *m->group());
    }
    const auto sur = Pattern(R"(a(.)b)").search(text);
    ASSERT_TRUE(sur);
    EXPECT_EQ(*sur->group(1), d800);
    std::string wrapped;  // every U+D800 as <U+D800>
    // Builds the expected result by a plain byte search, independent of the engine. UTF-8
    // sequences do not start inside one another, so a hit is a real U+D800, and moving on by its
    // three bytes keeps the rest of the text unchanged.
    for (std::size_t at = 0;;) {
      const std::size_t next = text.find(d800, at);
      if (next == std::string::npos) {
        wrapped += text.substr(at);
        break;
      }
      wrapped += text.substr(at, next - at) + "<" + d800 + ">";
      at = next + d800.size();
    }
    EXPECT_EQ(Pattern(R"(\ud800)").sub("<\\g<0>>", text), wrapped);
    // The filler starts with U+E000, so each text holds a real one; it must be found as itself and
    // not be confused with a surrogate.
    const auto own = Pattern(e000).search(text);
    ASSERT_TRUE(own);
    EXPECT_EQ(*own->group(), e000);
    // U+D800 followed by U+E000 must not count as a repeated character, which it would if the
    // first were scanned as the second.
    EXPECT_FALSE(Pattern(R"((.)\1)").search(d800 + e000 + " " + text));
  }
}
