// vt::text against CPython 3.12's str, int() and float(): each table is run
// through both and the answers (values, error types and messages) must match.
#include "vt/pytext.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>

#include "python_oracle.hpp"
#include "vt/errors.hpp"

namespace {

using nlohmann::json;
namespace text = vt::text;

using vt_test::run_python_json;

// Answers tables of string cases twice, in CPython and through vt::text, and compares the two
// answers as JSON. The PyTextVsPython tests build their cases with C(), and expect_same_as_python
// hands them to this script and to run_ours, pairing the results by index. Both sides therefore
// have to name and shape their results alike: an operation added to one needs a branch with the
// same keys in the other. EveryCodePoint asks a second script once and shares its answer among its
// tests, while the PyText tests check vt::text against values written in place, with no
// interpreter.
constexpr const char* kOracle = R"PY(
import json, struct, sys

def run(c):
    op, s = c["op"], c["s"]
    try:
        if op == "len":
            return len(s)
        if op == "slice":
            return s[c["start"]:c["stop"]]
        if op in ("strip", "lstrip", "rstrip"):
            return getattr(s, op)(c.get("chars"))
        if op == "split":
            return s.split(c.get("sep"), c.get("maxsplit", -1))
        if op in ("lower", "upper", "casefold"):
            return getattr(s, op)()
        if op == "int":
            v = int(s)
            if not -2**63 <= v < 2**63:
                return {"error": "OverflowError"}
            return {"value": v}
        if op == "float":
            return {"bits": struct.unpack("<q", struct.pack("<d", float(s)))[0]}
        raise SystemExit("unknown op " + op)
    except ValueError as e:
        return {"error": "ValueError", "msg": str(e)}

cases = json.load(open(sys.argv[1], encoding="utf-8"))
json.dump([run(c) for c in cases], open(sys.argv[2], "w", encoding="utf-8"))
)PY";

// Mirrors run() in the script, branch by branch. An OverflowError is reported without a message
// because the script, too, gives just the type for an int outside 64 bits; a ValueError carries
// its text, so the wording is compared as well.
json run_ours(const json& c) {
  const std::string op = c["op"];
  const std::string s = c["s"];
  try {
    if (op == "len") return text::cp_len(s);
    if (op == "slice") {
      // A JSON null stands for None, an omitted slice bound, and becomes nullopt; 0 is a real
      // bound and must stay distinct from it.
      auto bound = [&](const char* k) {
        return c[k].is_null() ? std::nullopt : std::optional<std::ptrdiff_t>(c[k].get<std::ptrdiff_t>());
      };
      return text::cp_slice(s, bound("start"), bound("stop"));
    }
    if (op == "strip" || op == "lstrip" || op == "rstrip") {
      // For "lstrip" this gives left = true and right = false; "strip" leaves both true and picks
      // the two-sided call.
      const bool left = op != "rstrip", right = op != "lstrip";
      // Tests for the key, not for an empty string: without chars Python gets None and strips
      // whitespace, while chars = "" strips nothing.
      if (c.contains("chars")) {
        const std::string chars = c["chars"];
        return left && right ? text::strip(s, chars) : left ? text::lstrip(s, chars) : text::rstrip(s, chars);
      }
      return left && right ? text::strip(s) : left ? text::lstrip(s) : text::rstrip(s);
    }
    if (op == "split") {
      // -1 means no limit, the same default the script passes to str.split.
      const std::ptrdiff_t maxsplit = c.value("maxsplit", std::ptrdiff_t{-1});
      if (c.contains("sep")) return text::split(s, c["sep"].get<std::string>(), maxsplit);
      return text::split(s, maxsplit);
    }
    if (op == "lower") return text::lower(s);
    if (op == "upper") return text::upper(s);
    if (op == "casefold") return text::casefold(s);
    if (op == "int") return {{"value", text::parse_int(s)}};
    if (op == "float") {
      const double v = text::parse_float(s);
      std::int64_t bits;
      // Comparing the 64 bits rather than the doubles tells -0.0 from 0.0 and lets a NaN equal
      // itself; JSON has no number for NaN or infinity either. The script unpacks its double as a
      // signed 64-bit integer to match.
      std::memcpy(&bits, &v, sizeof bits);
      return {{"bits", bits}};
    }
  } catch (const vt::OverflowError&) {
    return {{"error", "OverflowError"}};
  } catch (const vt::ValueError& e) {
    return {{"error", "ValueError"}, {"msg", e.what()}};
  }
  // Reached for an op that no branch handles. It is thrown past the handlers above, so a mistyped
  // op fails the test instead of being compared as an answer.
  throw std::runtime_error("unknown op " + op);
}

// The fixed keys are set after extra is copied, so an "op" or "s" inside extra is overwritten.
json C(const char* op, std::string s, json extra = json::object()) {
  json c = extra;
  c["op"] = op;
  c["s"] = std::move(s);
  return c;
}

// The whole table goes to one interpreter process, which is much cheaper than starting Python per
// case.
void expect_same_as_python(const std::vector<json>& cases) {
  const json py = run_python_json(kOracle, cases);
  // Has to be fatal: the loop indexes py by the position of the case.
  ASSERT_EQ(py.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // nlohmann compares integers by value across its signed and unsigned kinds, so an int64 from
    // our side equals the unsigned number the parser makes of the same digits.
    EXPECT_EQ(run_ours(cases[i]), py[i]) << "case: " << cases[i].dump();
  }
}

// Unicode spaces Python strips and splits on, plus look-alikes it does not.
const std::string kSpaces = "\u00a0\u2003\u3000\x1c\x1d\x1e\x1f\u0085\u2028\t\v";

// The sample has 8 code points in 16 bytes, so a bound counted in bytes shows at once. Bounds 20
// and -20 lie past either end and must be clamped, and the 10 by 10 grid also holds starts beyond
// their stops, which give "".
TEST(PyTextVsPython, LengthAndSlices) {
  const std::string s = "héllo😀日本";
  std::vector<json> cases = {C("len", s), C("len", ""), C("len", "\u0301e")};
  const json bounds[] = {nullptr, 0, 1, 3, 8, 20, -1, -3, -8, -20};
  for (const auto& a : bounds) {
    for (const auto& b : bounds) cases.push_back(C("slice", s, {{"start", a}, {"stop", b}}));
  }
  cases.push_back(C("slice", "", {{"start", -1}, {"stop", nullptr}}));
  expect_same_as_python(cases);
}

TEST(PyTextVsPython, StripWithUnicodeSpaces) {
  // The spaces inside the body must survive; stripping may touch just the two ends.
  const std::string body = "a \u00a0b";
  // chars is a set, not a prefix or suffix: "xyabcyx" with "yx" gives "abc". Its members are whole
  // code points, so "é" must not be taken as two separate bytes.
  expect_same_as_python({
      C("strip", kSpaces + body + kSpaces),
      C("lstrip", kSpaces + body + kSpaces),
      C("rstrip", kSpaces + body + kSpaces),
      C("strip", "\u200b x \u200b"),  // ZERO WIDTH SPACE is not whitespace
      C("strip", kSpaces),
      C("strip", ""),
      C("strip", "éaéxé", {{"chars", "é"}}),
      C("strip", "xyabcyx", {{"chars", "yx"}}),
      C("lstrip", "😀😀a😀", {{"chars", "😀"}}),
      C("rstrip", "😀😀a😀", {{"chars", "😀a"}}),
      C("strip", " abc ", {{"chars", ""}}),
      C("strip", "aaa", {{"chars", "a"}}),
  });
}

TEST(PyTextVsPython, SplitOnWhitespaceAndSeparators) {
  // The literal is broken after \x1c because a hex escape takes as many hex digits as follow, and
  // the d would become part of it.
  const std::string s = "  a  b" + kSpaces + "c\x1c" "d  é\u3000";
  std::vector<json> cases;
  // With whitespace splitting, a limit of 0 still drops the leading spaces but keeps the trailing
  // ones: "  a  b  c  " gives ["a  b  c  "]. With a separator, 2 splits of "a,b,,c," leave ",c,"
  // as the last piece.
  for (int maxsplit : {-1, 0, 1, 2, 10}) {
    cases.push_back(C("split", s, {{"maxsplit", maxsplit}}));
    cases.push_back(C("split", "  a  b  c  ", {{"maxsplit", maxsplit}}));
    cases.push_back(C("split", "a,b,,c,", {{"sep", ","}, {"maxsplit", maxsplit}}));
    cases.push_back(C("split", "a—b——c", {{"sep", "—"}, {"maxsplit", maxsplit}}));
  }
  // Text that is empty or just whitespace splits into an empty list, whereas "" with a separator,
  // in the next case, gives one empty string.
  for (const char* t : {"", "   ", "\u3000", "one"}) cases.push_back(C("split", t));
  cases.push_back(C("split", "", {{"sep", ","}}));
  cases.push_back(C("split", "a<>b<><>c", {{"sep", "<>"}}));
  // Separators are taken from the left without overlap: "aaa" split on "aa" gives "" and "a".
  cases.push_back(C("split", "aaa", {{"sep", "aa"}}));
  cases.push_back(C("split", "a b", {{"sep", ""}}));
  expect_same_as_python(cases);
}

TEST(PyTextVsPython, CaseMappings) {
  std::vector<json> cases;
  // Some mappings change the length ("ß" in upper case is "SS"), and capital sigma depends on its
  // neighbours: in "ΑΣ'Σ" the first becomes σ, since a letter follows beyond the apostrophe, and
  // the last becomes ς.
  for (const char* s : {"İ", "İstanbul", "ß", "Straße", "ΣΑΣ ΟΔΟΣ. Σ", "ΑΣ'Σ", "ǅ", "ﬁ", "ŉ", "ΐ", "ǰ",
                        "ῼ", "Ω", "K", "ſ", "ﬅ", "Ⅻ", "ⓐ", "𐐀", "ꭰ", "Ꭰ", "mixed ÀÉ 123", ""}) {
    for (const char* op : {"lower", "upper", "casefold"}) cases.push_back(C(op, s));
  }
  expect_same_as_python(cases);
}

TEST(PyTextVsPython, IntAcceptsAndRefuses) {
  std::vector<json> cases;
  for (const std::string s : {"0", "-0", "+17", "  42  ", "\t\n42\r\n\v\f", "1_000", "0_0", "007", "١٢٣",
                              "\u3000-5\u2003", "\u00851\u0085", "9223372036854775807", "-9223372036854775808",
                              "٣_٤", "𝟙𝟚", "１２"}) {
    cases.push_back(C("int", s));
  }
  // U+001C and U+001F are whitespace to str.strip(), yet int() refuses them around ASCII digits,
  // so the space test of strip cannot simply be reused for parsing.
  for (const std::string s : {"", " ", "1 2", "1__0", "_1", "1_", "+", "-", "+-1", "- 1", "+_1", "1.0", "0x10",
                              "1e3", "²", "①", "一", "a'b", "x\"y'z", "\x1c" "1", "1\x1f", "\u200b1", "é",
                              "😀", "\u00ad1", "tab\there", "back\\slash", "ctl\x7f\x01"}) {
    cases.push_back(C("int", s));
  }
  // The explicit length keeps the NUL; built from a plain C string the text would be "1" and be
  // accepted.
  cases.push_back(C("int", std::string("1\0", 2)));
  cases.push_back(C("int", std::string(300, 'z')));        // the message shows 200 characters of the repr
  cases.push_back(C("int", std::string(150, 'z') + "é'")); // cut after a multi-byte character
  // Each is a good Python int that lies outside 64 bits, the first by one (2^63); the script turns
  // them into OverflowError.
  for (const std::string s : {"9223372036854775808", "-9223372036854775809", "123456789012345678901234567890"}) {
    cases.push_back(C("int", s));
  }
  cases.push_back(C("int", std::string(4301, '7')));  // Python's digit limit speaks first
  // 4300 digits are still within that limit, so the refusal has to be a ValueError about the text,
  // not an overflow.
  cases.push_back(C("int", std::string(4300, '7') + "x"));
  expect_same_as_python(cases);
}

TEST(PyTextVsPython, FloatAcceptsAndRefuses) {
  std::vector<json> cases;
  // Out-of-range exponents are no error for float(): 1e400 becomes infinity and 1e-400 becomes
  // 0.0. The sign of "-nan" is compared too, through the bits.
  for (const std::string s :
       {"1.5", "-0.0", "  .5 ", "5.", "1e5", "1E-5", "+1.5e+3", "1_000.000_1", "1e1_0", "inf", "-Infinity", "nAn",
        "-nan", "+INF", "iNfInItY", "1e400", "-1e400", "1e-400", "4.9e-324", "0.1", "2.2250738585072011e-308",
        "1.7976931348623157e308", "١.٥", "\u3000 2.5\u2003", "123456789012345678901234567890", "00012", "𝟙.𝟝"}) {
    cases.push_back(C("float", s));
  }
  for (const std::string s :
       {"", " ", ".", "e5", ".e5", "1e", "1e+", "1.5.5", "0x1p3", "nan(1)", "infinit", "in f", "1__0", "_1", "1_",
        "1_.5", "1._5", "1_e5", "inf_", "1 2", "--1", "i", "1,5", "a'b", "\x1c" "1.5", "1.5\x1c", "½", "1e5.0",
        "infinityy", "+-1"}) {
    cases.push_back(C("float", s));
  }
  cases.push_back(C("float", std::string(300, 'z')));  // float() quotes the whole text
  expect_same_as_python(cases);
}

// ---------------------------------------------------------------------------
// Every code point: isspace, case mappings, decimal digits.

constexpr const char* kCodePointOracle = R"PY(
import json, sys
cps = [c for c in range(0x110000) if not 0xd800 <= c <= 0xdfff]
out = {"space": [], "case": [], "decimal": []}
for c in cps:
    ch = chr(c)
    if ch.isspace():
        out["space"].append(c)
    l, u, f = ch.lower(), ch.upper(), ch.casefold()
    if l != ch or u != ch or f != ch:
        out["case"].append([c, l, u, f])
    if ch.isdecimal():
        out["decimal"].append([c, int(ch)])
json.dump(out, open(sys.argv[2], "w", encoding="utf-8"))
)PY";

// The script's answer is computed once for the suite and held in py_, so the tests must treat it
// as read-only.
class EveryCodePoint : public ::testing::Test {
 protected:
  // The script makes its own input and ignores the cases, so an empty object is enough.
  static void SetUpTestSuite() { py_ = new json(run_python_json(kCodePointOracle, json::object())); }
  static void TearDownTestSuite() { delete py_; }
  static std::string chr(char32_t c) { return text::from_u32(std::u32string(1, c)); }
  // Leaves out the surrogates, as the script's own list does; chr() needs this check first because
  // from_u32 throws on them.
  static bool valid(char32_t c) { return c < 0xD800 || (c > 0xDFFF && c < 0x110000); }
  static json* py_;
};
json* EveryCodePoint::py_ = nullptr;

TEST_F(EveryCodePoint, IsSpaceMatchesPython) {
  std::vector<char32_t> want;
  for (unsigned c : (*py_)["space"]) want.push_back(c);
  std::vector<char32_t> got;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (valid(c) && text::is_space(c)) got.push_back(c);
  }
  // Both lists were filled in ascending order, so plain equality compares them as sets.
  EXPECT_EQ(got, want);
}

TEST_F(EveryCodePoint, CaseMappingsMatchPython) {
  std::vector<bool> mapped(0x110000, false);
  int bad = 0;
  for (const auto& row : (*py_)["case"]) {
    const char32_t c = row[0].get<char32_t>();
    mapped[c] = true;
    const std::string s = chr(c);
    if (text::lower(s) != row[1] || text::upper(s) != row[2] || text::casefold(s) != row[3]) {
      // Names the first five mismatches and merely counts the rest.
      if (++bad <= 5) ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
    }
  }
  EXPECT_EQ(bad, 0);
  // Everything else maps to itself (one call over all of it: no context-dependent letters left).
  std::u32string rest;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (valid(c) && !mapped[c]) rest += c;
  }
  const std::string s = text::from_u32(rest);
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of about a million
  // characters.
  EXPECT_TRUE(text::lower(s) == s);
  EXPECT_TRUE(text::upper(s) == s);
  EXPECT_TRUE(text::casefold(s) == s);
}

TEST_F(EveryCodePoint, EveryDecimalDigitParses) {
  // Guards against an empty or short answer, with which the loop would pass without testing much.
  ASSERT_GT((*py_)["decimal"].size(), 600u);
  for (const auto& row : (*py_)["decimal"]) {
    const std::string d = chr(row[0].get<char32_t>());
    const int v = row[1];
    // Two equal digits have the value v * 11: a digit worth 7 gives 77.
    EXPECT_EQ(text::parse_int(d + d), v * 11) << row.dump();
    const std::string a = std::to_string(v);
    EXPECT_EQ(text::parse_float(d + "." + d), text::parse_float(a + "." + a)) << row.dump();
  }
}

// ---------------------------------------------------------------------------

TEST(PyText, Utf32RoundTripAndRefusals) {
  EXPECT_EQ(text::to_u32("aé日😀"), std::u32string(U"aé日😀"));
  // The length of 3 keeps the NUL inside the string.
  const std::string with_nul("a\0b", 3);
  EXPECT_EQ(text::from_u32(text::to_u32(with_nul)), with_nul);
  EXPECT_EQ(text::from_u32(U"\U0010FFFF\u00e9"), "\U0010FFFF\u00e9");
  // A lone surrogate (a Python str may hold one) is a caseless, non-space
  // code point to the str methods; only the UTF-32 form refuses it.
  const std::string surrogate = "\xed\xa0\x80";
  EXPECT_THROW(text::to_u32(surrogate), vt::ValueError);
  EXPECT_FALSE(text::is_valid_utf8(surrogate));
  EXPECT_EQ(text::cp_len("a" + surrogate), 2u);
  EXPECT_EQ(text::strip(" " + surrogate + " "), surrogate);
  EXPECT_EQ(text::lower("AB" + surrogate + "\xc3\x89"), "ab" + surrogate + "\xc3\xa9");
  EXPECT_EQ(text::split("a " + surrogate), (std::vector<std::string>{"a", surrogate}));
  // In order: a byte UTF-8 does not use, a cut-off sequence, overlong forms of "/" and NUL, a
  // value above U+10FFFF, and a continuation byte with no lead.
  for (const std::string bad : {"\xff", "a\xc3", "\xc0\xaf", "\xe0\x80\x80", "\xf4\x90\x80\x80", "\x80"}) {
    EXPECT_THROW(text::to_u32(bad), vt::ValueError) << bad.size();
    EXPECT_THROW(text::cp_len(bad), vt::ValueError);
    EXPECT_THROW(text::strip(bad), vt::ValueError);
    EXPECT_THROW(text::lower(bad), vt::ValueError);
    EXPECT_FALSE(text::is_valid_utf8(bad));
  }
  EXPECT_THROW(text::from_u32(std::u32string(1, char32_t{0xD800})), vt::ValueError);
  EXPECT_THROW(text::from_u32(std::u32string(1, char32_t{0x110000})), vt::ValueError);
}

TEST(PyText, StripAndLowerKeepLoneSurrogates) {
  const std::string sur = "\xed\xa0\x80";  // U+D800 as a Python str may carry it
  EXPECT_EQ(text::strip(" \t" + sur + "X \u3000"), sur + "X");
  EXPECT_EQ(text::lower("AB" + sur + "\xc3\x89"), "ab" + sur + "\xc3\xa9");
  EXPECT_EQ(text::strip("  "), "");
  EXPECT_EQ(text::strip(" " + sur + " "), sur);
  EXPECT_THROW(text::strip("\xff"), vt::ValueError);
  // The lead byte \xc3 is followed by the surrogate's first byte, not by a continuation byte, so
  // accepting surrogates must not hide the broken sequence.
  EXPECT_THROW(text::lower("a\xc3" + sur), vt::ValueError);
}

TEST(PyText, ErrorTypes) {
  EXPECT_THROW(text::split("a b", ""), vt::ValueError);
  EXPECT_THROW(text::parse_int("9223372036854775808"), vt::OverflowError);
  EXPECT_THROW(text::parse_int("x"), vt::ValueError);
  EXPECT_THROW(text::parse_float("x"), vt::ValueError);
  // The smallest value has to parse although its digits without the sign, 9223372036854775808, do
  // not fit.
  EXPECT_EQ(text::parse_int("-9223372036854775808"), INT64_MIN);
}

}  // namespace
