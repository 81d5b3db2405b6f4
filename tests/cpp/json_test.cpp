// The JSON writer and reader against CPython's json module, run live on the
// same inputs.
#include "vt/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "python_oracle.hpp"
#include "vt/errors.hpp"

namespace {

using vt::json::DumpOptions;
using vt::json::Value;

// ------------------------------------------------------------ Python oracle

using vt_test::Outcome;
using vt_test::outcome;
using vt_test::python_oracle;

std::string nested(int depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// ------------------------------------------------------------ writer

// Each option set as Python keyword arguments, next to our DumpOptions.
struct OptionCase {
  std::string kwargs;
  DumpOptions opts;
};

std::vector<OptionCase> option_cases() {
  std::vector<OptionCase> v;
  v.push_back({"", {}});
  DumpOptions o;
  o.indent = 0;
  v.push_back({"indent=0", o});
  o.indent = 2;
  v.push_back({"indent=2", o});
  o.indent = 4;
  v.push_back({"indent=4", o});
  o.indent = -3;
  v.push_back({"indent=-3", o});
  o = {};
  o.sort_keys = true;
  v.push_back({"sort_keys=True", o});
  o = {};
  o.ensure_ascii = false;
  v.push_back({"ensure_ascii=False", o});
  o = {};
  o.item_separator = ",";
  o.key_separator = ":";
  v.push_back({"separators=(',', ':')", o});
  o = {};
  o.item_separator = " ; ";
  v.push_back({"separators=(' ; ', ': ')", o});
  o = {};
  o.indent = 3;
  o.key_separator = " = ";
  v.push_back({"indent=3, separators=(',', ' = ')", o});
  o = {};
  o.indent = 2;
  o.sort_keys = true;
  o.ensure_ascii = false;
  v.push_back({"indent=2, sort_keys=True, ensure_ascii=False", o});
  o = {};
  o.allow_nan = false;
  v.push_back({"allow_nan=False", o});
  return v;
}

// Values given as JSON text, read by each side's own reader.
const std::vector<std::string> kWriterTexts = {
    // floats
    "[1e-05, 1e16, 1e+16, 1e15, 0.1, 5e-324, 1.7976931348623157e308, -0.0, 0.0, "
    "123456789012345678.0, 1e-4, 0.0001, 9.999999999999999e-5, 100.0, 1.5, -2.5e-7, "
    "3.141592653589793, 1e22, 9007199254740993.0, 0.30000000000000004, 2.2250738585072014e-308, "
    "1234567890123456.7, 12345678901234567.0, 1e-323, 4.35, 1E400, -1e400]",
    "[NaN, Infinity, -Infinity, 1.0]",
    // integers: 2**64, -2**63-1, 10**40, int64/uint64 edges
    "[18446744073709551616, -9223372036854775809, 10000000000000000000000000000000000000000, "
    "9223372036854775807, -9223372036854775808, 18446744073709551615, 0, -0, 7]",
    // text: non-ASCII, emoji above U+FFFF, DEL, controls, escapes, a lone surrogate
    R"(["\u00e9t\u00e9", "中文 ünï", "😀 \ud83d\ude00", "del\u007f", "\u0000\u0001\u001f\u0020",
        "\b\f\n\r\t", "q\" b\\ s/", "\u2028\u2029\ufeff\uffff", "\ud800 lone", "", "plain"])",
    // nesting, insertion order, keys that sort differently by code point
    R"({"b": [1, {"c": [], "a": {}}, [[]], [{}]], "a": {"z": 1, "y": [true, false, null]},
        "": "empty key", "é": 1, "Z": 2, "ä": {"é": [1.5, "x"]}, "😀": 0, "\uffff": 1, "a\"b": 2})",
    R"({"a": 1, "b": 2, "a": 3})",
    "[]",
    "{}",
    "[[], {}, [[]], {\"k\": {}}]",
    "\"top\"",
    "-17",
    "null",
    "true",
};

TEST(JsonDumps, MatchesPythonForEveryOptionSet) {
  std::vector<std::string> inputs;
  std::vector<std::pair<std::string, DumpOptions>> ours;
  for (const auto& oc : option_cases()) {
    for (const auto& text : kWriterTexts) {
      inputs.push_back(oc.kwargs + "\n" + text);
      ours.emplace_back(text, oc.opts);
    }
  }
  const auto expected = python_oracle(R"PY(
def f(arg):
    kwargs, text = arg.decode('utf-8', 'surrogatepass').split('\n', 1)
    return eval('json.dumps(json.loads(text), %s)' % kwargs)
)PY",
                                      inputs);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i]);
    const auto& [text, opts] = ours[i];
    EXPECT_EQ(outcome([&text = text, &opts = opts] { return vt::json::dumps(vt::json::loads(text), opts); }),
              expected[i]);
  }
}

TEST(JsonDumps, ValuesBuiltInCpp) {
  // Integers of both nlohmann kinds, floats and insertion order as a caller builds them.
  Value v = Value::object();
  v["z"] = std::uint64_t{18446744073709551615ULL};
  v["a"] = std::int64_t{-5};
  v["f"] = 2.0;
  v["big"] = vt::json::bigint("-123456789012345678901234567890");
  v["list"] = Value::array({1, "x", nullptr});
  EXPECT_EQ(vt::json::dumps(v),
            R"({"z": 18446744073709551615, "a": -5, "f": 2.0, "big": -123456789012345678901234567890, )"
            R"("list": [1, "x", null]})");
  DumpOptions sorted;
  sorted.sort_keys = true;
  EXPECT_EQ(vt::json::dumps(v, sorted),
            R"({"a": -5, "big": -123456789012345678901234567890, "f": 2.0, "list": [1, "x", null], )"
            R"("z": 18446744073709551615})");
}

TEST(JsonDumps, RefusesWhatPythonCannotHold) {
  // Bytes other than a bigint are not JSON serialisable.
  Value bytes = Value::binary({1, 2, 3});
  EXPECT_THROW(vt::json::dumps(bytes), vt::TypeError);
  Value tagged = Value::binary({'1'}, 7);
  EXPECT_THROW(vt::json::dumps(Value::array({tagged})), vt::TypeError);

  // Malformed UTF-8 in values and keys, whichever escaping is asked for.
  DumpOptions raw;
  raw.ensure_ascii = false;
  for (const std::string bad : {"\xff", "a\xc3", "\xc0\xaf", "\xe2\x82x", "\xf4\x90\x80\x80", "\xed\xa0"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(vt::json::dumps(Value(bad)), vt::ValueError);
    EXPECT_THROW(vt::json::dumps(Value(bad), raw), vt::ValueError);
    Value obj = Value::object();
    obj[bad] = 1;
    EXPECT_THROW(vt::json::dumps(obj), vt::ValueError);
  }
}

TEST(JsonDumps, NestingLimitAsCPython) {
  Value deep = 1;
  for (int i = 0; i < 1497; ++i) deep = Value::array({std::move(deep)});
  const std::string text = vt::json::dumps(deep);
  EXPECT_EQ(text, nested(1497, "[", "1", "]"));
  Value deeper = Value::array({deep});
  try {
    vt::json::dumps(deeper);
    FAIL() << "no error";
  } catch (const vt::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "maximum recursion depth exceeded while encoding a JSON object");
  }
}

// Random values, each built twice: as our Value and as a Python expression
// that makes the same object without going through any JSON text (floats
// from their exact hex form, strings from their UTF-8 bytes with
// surrogatepass), so a writer fault cannot hide behind a reader fault.
class RandomValues {
 public:
  explicit RandomValues(std::uint64_t seed) : rng_(seed) {}

  std::pair<Value, std::string> any(int depth) {
    switch (pick(depth >= 4 ? 6 : 8)) {
      case 0: return {nullptr, "None"};
      case 1: return pick(2) ? std::pair<Value, std::string>{true, "True"} : std::pair<Value, std::string>{false, "False"};
      case 2: return integer();
      case 3: case 4: return floating();
      case 5: {
        std::string s = text();
        return {s, py_str(s)};
      }
      case 6: return array(depth);
      default: return object(depth);
    }
  }

  // Over 16 KB of the same pieces, so sequences and escapes straddle the
  // writer's chunk boundaries.
  std::pair<Value, std::string> long_text() {
    std::string s;
    while (s.size() < 40000) s += text();
    return {s, py_str(s)};
  }

  std::string options(DumpOptions& o) {
    std::string kw;
    const auto add = [&kw](const std::string& arg) { kw += (kw.empty() ? "" : ", ") + arg; };
    if (pick(2)) {
      const int indents[] = {0, 1, 2, 4, -2};
      o.indent = indents[pick(5)];
      add("indent=" + std::to_string(*o.indent));
    }
    if (pick(2)) o.sort_keys = true, add("sort_keys=True");
    if (pick(2)) o.ensure_ascii = false, add("ensure_ascii=False");
    if (pick(6) == 0) o.allow_nan = false, add("allow_nan=False");
    switch (pick(4)) {
      case 1: o.item_separator = ",", o.key_separator = ":", add("separators=(',', ':')"); break;
      case 2: o.item_separator = " ; ", o.key_separator = " = ", add("separators=(' ; ', ' = ')"); break;
      case 3: o.item_separator = "\n,", o.key_separator = ":\t", add("separators=('\\n,', ':\\t')"); break;
      default: break;
    }
    return kw;
  }

 private:
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  std::pair<Value, std::string> integer() {
    switch (pick(4)) {
      case 0: {
        const std::int64_t v = static_cast<std::int64_t>(rng_()) >> pick(64);
        return {v, std::to_string(v)};
      }
      case 1: {
        const std::uint64_t v = rng_() | (1ULL << 63);
        return {v, std::to_string(v)};
      }
      case 2: {
        std::string digits = pick(2) ? "-" : "";
        digits += static_cast<char>('1' + pick(9));
        for (std::size_t k = 18 + pick(30); k > 0; --k) digits += static_cast<char>('0' + pick(10));
        return {vt::json::bigint(digits), digits};
      }
      default: {
        const int v = static_cast<int>(pick(2001)) - 1000;
        return {v, std::to_string(v)};
      }
    }
  }

  std::pair<Value, std::string> floating() {
    static const double kEdges[] = {0.0, -0.0, 1e16, 1e16 - 2, 1e15, 9999999999999998.0, 1e-4, 1e-5,
                                    9.999999999999999e-5, 0.1, 0.3, 5e-324, 2.2250738585072014e-308,
                                    1.7976931348623157e308, 1e22, 1e21, 123456789012345678.0, 0.5, 100.0,
                                    1.0 / 3, 2.0 / 3 * 1e-10, 4.35, 1e100, 1e-100};
    double x;
    switch (pick(5)) {
      case 0: {
        const std::uint64_t bits = rng_();
        std::memcpy(&x, &bits, sizeof x);
        break;
      }
      case 1: {  // few digits at any scale: the positional/exponent boundaries
        x = static_cast<double>(rng_() % 100000) * std::pow(10.0, static_cast<int>(pick(50)) - 25);
        break;
      }
      case 2: {  // seventeen digits near the boundaries
        x = static_cast<double>(rng_() % 100000000000000000ULL) * std::pow(10.0, static_cast<int>(pick(40)) - 36);
        break;
      }
      case 3: x = pick(3) == 0 ? (pick(2) ? HUGE_VAL : -HUGE_VAL) : std::nan(""); break;
      default: x = kEdges[pick(std::size(kEdges))]; break;
    }
    if (pick(4) == 0) x = -x;
    if (std::isnan(x)) return {x, "float('nan')"};
    if (std::isinf(x)) return {x, x > 0 ? "float('inf')" : "float('-inf')"};
    char hexbuf[64];
    std::snprintf(hexbuf, sizeof hexbuf, "%a", x);
    return {x, std::string("float.fromhex('") + hexbuf + "')"};
  }

  std::string text() {
    // Pieces that exercise each branch, and long plain runs for the word-at-a-time copy.
    static const std::vector<std::string> kPieces = {
        "a", "Z", " ", "/", "\"", "\\", "\x7f", std::string(1, '\0'), "\x01", "\x1f", "\b", "\f", "\n", "\r",
        "\t", "\xc3\xa9", "\xc3\x9f", "\xe6\x9d\xb1", "\xe2\x80\xa8", "\xef\xbb\xbf", "\xef\xbf\xbf",
        "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "\xed\xa0\x80", "\xed\xbf\xbf", "\xed\xa0\xbd\xed\xb8\x80",
        "plain text run", "0123456789abcdefghij"};
    std::string s;
    for (std::size_t k = pick(12); k > 0; --k) {
      if (pick(4) == 0) {
        s.append(pick(40), static_cast<char>('a' + pick(26)));
      } else if (pick(5) == 0) {
        vt::json::append_utf8(s, static_cast<char32_t>(1 + pick(0x10FFFF)));  // any code point, surrogates too
      } else {
        s += kPieces[pick(kPieces.size())];
      }
    }
    return s;
  }

  static std::string py_str(const std::string& s) {
    return "bytes.fromhex('" + vt_test::hex(s) + "').decode('utf-8', 'surrogatepass')";
  }

  std::pair<Value, std::string> array(int depth) {
    Value v = Value::array();
    std::string py = "[";
    for (std::size_t k = pick(7); k > 0; --k) {
      auto [e, e_py] = any(depth + 1);
      v.push_back(std::move(e));
      py += e_py + ", ";
    }
    return {std::move(v), py + "]"};
  }

  std::pair<Value, std::string> object(int depth) {
    Value v = Value::object();
    std::string py = "{";
    for (std::size_t k = pick(7); k > 0; --k) {
      std::string key = text();
      if (v.contains(key)) continue;
      auto [e, e_py] = any(depth + 1);
      v[key] = std::move(e);
      py += py_str(key) + ": " + e_py + ", ";
    }
    return {std::move(v), py + "}"};
  }

  std::mt19937_64 rng_;
};

TEST(JsonDumps, RandomValuesMatchPython) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  RandomValues gen(seed);
  std::vector<std::string> inputs;
  std::vector<std::pair<Value, DumpOptions>> ours;
  for (int i = 0; i < 600; ++i) {
    // mostly nested containers, some bare scalars, a few long strings
    auto [v, py] = i % 100 == 99 ? gen.long_text() : gen.any(i % 5 == 0 ? 3 : 0);
    DumpOptions opts;
    const std::string kw = gen.options(opts);
    inputs.push_back(kw + "\n" + py);
    ours.emplace_back(std::move(v), opts);
  }
  const auto expected = python_oracle(R"PY(
def f(arg):
    kwargs, expr = arg.decode('utf-8').split('\n', 1)
    return eval('json.dumps(%s, %s)' % (expr, kwargs))
)PY",
                                      inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  int failures = 0;
  for (std::size_t i = 0; i < inputs.size() && failures < 5; ++i) {
    const auto& [v, opts] = ours[i];
    const Outcome got = outcome([&v = v, &opts = opts] { return vt::json::dumps(v, opts); });
    if (got != expected[i]) {
      ++failures;
      ADD_FAILURE() << inputs[i] << "\nours:   " << got << "\npython: " << expected[i];
    }
  }
}

// ------------------------------------------------------------ reader

const std::vector<std::string> kReaderTexts = {
    // accepted
    "NaN", "Infinity", "-Infinity", "[NaN, -Infinity, Infinity]", " \t\n\r[1] \r\n ", "1E400", "-1e-400",
    "-0", "-0.0", "0.5e-3", "1e5", "1E+2", "123456789012345678901234567890", "-18446744073709551616",
    "18446744073709551615", "-9223372036854775808", R"("\ud83d\ude00 \ud83d \udc00\ud800 \ud800\u0041")",
    R"("\/\"\\\b\f\n\r\t\u00e9")", "\"del \x7f ok\"", R"({"a":1,"b":2,"a":3})", R"({"k": {"k": [1, {}]}, "": []})",
    "\"\xed\xa0\x80 encoded surrogate\"", "[1,2.5,\"x\",true,false,null,[],{}]", "\"é中😀\"",
    std::string(4300, '7'), "-" + std::string(4300, '7'), "1" + std::string(400, '0') + ".5",
    nested(1497, "[", "", "]"), nested(1497, "{\"k\":", "1", "}"),
    // refused
    "", "  ", "[1,]", "{\"a\":1,}", "[", "{", "-", "1.", "2.x", ".5", "01", "-01", "1.5e", "1e+", "1e5x",
    "[1,2", "[1 2]", "{\"a\" 1}", "{\"a\":1 \"b\":2}", "{1:2}", "{'a':1}", "true false", "tru", "nulls", "-NaN",
    "-Inf", "Infinityx", "nul", "NaN1", R"("\u12")", R"("\u12345)", R"("\ud800\u")", R"("\ud800\uzzzz")",
    R"("\uZZZZ")", R"("\x")", R"("\é")", "\"abc", "\"a\x01\"", "\"tab\there\"", "[\"é\", \"\\q\"]",
    "{\"é\": 1,\n \"ü\": x}", "[1,\n 2,\n x]", "\n\n  ]", "\xef\xbb\xbf[1]", "1 2", "[] []",
    std::string(4301, '7'), "-" + std::string(4301, '7'), nested(1498, "[", "", "]"),
    nested(1498, "{\"k\":", "1", "}"),
    // malformed UTF-8 (Python decodes bytes with 'surrogatepass')
    "\"\xff\"", "[\"\xe2\x82\"]", "\"\xe2\x82", "\"\xc0\xaf\"", "\"\xf4\x90\x80\x80\"", "\"\xed\xa0\x41\"",
    "\"ok\" \xf0\x9f\x98", "\"\xf0\x9f\x41\"", "[\"\xc3\"]", "\x80",
};

TEST(JsonLoads, MatchesPython) {
  // Python reads a text that decodes (with surrogates) as a str, as our
  // strings are; anything else as bytes, which reports the bad sequence.
  const auto expected = python_oracle(R"PY(
def f(arg):
    try:
        doc = arg.decode('utf-8', 'surrogatepass')
    except UnicodeDecodeError:
        doc = arg
    return json.dumps(json.loads(doc))
)PY",
                                      kReaderTexts);
  for (std::size_t i = 0; i < kReaderTexts.size(); ++i) {
    SCOPED_TRACE(kReaderTexts[i].size() < 200 ? kReaderTexts[i] : kReaderTexts[i].substr(0, 60) + "...");
    EXPECT_EQ(outcome([&] { return vt::json::dumps(vt::json::loads(kReaderTexts[i])); }), expected[i]);
  }
}

TEST(JsonLoads, ValueKinds) {
  const Value v = vt::json::loads(
      R"([18446744073709551616, 18446744073709551615, -9223372036854775808, 1.0, 1, NaN, "s", -Infinity])");
  ASSERT_TRUE(vt::json::is_bigint(v[0]));
  EXPECT_EQ(vt::json::bigint_text(v[0]), "18446744073709551616");
  EXPECT_TRUE(v[1].is_number_unsigned());
  EXPECT_EQ(v[1].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_TRUE(v[2].is_number_integer());
  EXPECT_EQ(v[2].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_TRUE(v[4].is_number_integer());
  EXPECT_TRUE(std::isnan(v[5].get<double>()));
  EXPECT_EQ(v[6], "s");
  EXPECT_EQ(v[7].get<double>(), -HUGE_VAL);
}

TEST(JsonLoads, DuplicateKeysKeepFirstPositionAndLastValue) {
  const Value small = vt::json::loads(R"({"a": 1, "b": 2, "a": 3, "c": 4, "b": 5})");
  EXPECT_EQ(vt::json::dumps(small), R"({"a": 3, "b": 5, "c": 4})");
  // Enough members to take the sorted path.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i % 25) + "\": " + std::to_string(i) + ",";
  text += "\"k3\": \"last\"}";
  const Value big = vt::json::loads(text);
  ASSERT_EQ(big.size(), 25u);
  auto it = big.items().begin();
  for (int i = 0; i < 25; ++i, ++it) {
    std::string key = "k";
    key += std::to_string(i);  // built in two steps: GCC 12 warns falsely on "k" + to_string
    EXPECT_EQ(it.key(), key);
    if (i == 3) EXPECT_EQ(it.value(), "last");
    else EXPECT_EQ(it.value(), i < 15 ? i + 25 : i);
  }
}

TEST(JsonLoads, ErrorMessages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"[1] x", "Extra data: line 1 column 5 (char 4)"},
      {"\xef\xbb\xbf{}", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"[\"é\",\n  \"ü\" 1]", "Expecting ',' delimiter: line 2 column 7 (char 12)"},
      {"\"\xff\"", "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte"},
  };
  for (const auto& [text, message] : cases) {
    try {
      vt::json::loads(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const vt::ValueError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

// ------------------------------------------------------------ bigints

TEST(JsonBigint, NormalisesAndValidates) {
  EXPECT_EQ(vt::json::bigint("0"), Value(0));
  EXPECT_EQ(vt::json::bigint("-0"), Value(0));
  EXPECT_EQ(vt::json::bigint("007"), Value(7));
  EXPECT_EQ(vt::json::bigint("-9223372036854775808"), Value(INT64_MIN));
  EXPECT_TRUE(vt::json::bigint("18446744073709551615").is_number_unsigned());
  EXPECT_FALSE(vt::json::is_bigint(vt::json::bigint("18446744073709551615")));

  const Value big = vt::json::bigint("-000123456789012345678901234567890");
  ASSERT_TRUE(vt::json::is_bigint(big));
  EXPECT_EQ(vt::json::bigint_text(big), "-123456789012345678901234567890");
  EXPECT_EQ(big, vt::json::loads("-123456789012345678901234567890"));
  EXPECT_EQ(vt::json::bigint_text(Value(42)), "42");
  EXPECT_THROW(vt::json::bigint_text(Value(1.5)), vt::TypeError);

  for (const char* bad : {"", "-", "+1", " 1", "1 ", "1.5", "1e5", "0x10", "--1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(vt::json::bigint(bad), vt::ValueError);
  }
  try {
    vt::json::bigint("12a");
  } catch (const vt::ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: '12a'");
  }
}

}  // namespace
