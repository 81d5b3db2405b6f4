// Python display forms against CPython itself, run live on the same inputs.
#include "vt/pyrepr.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "python_oracle.hpp"
#include "vt/errors.hpp"
#include "vt/json.hpp"

namespace {

using vt::json::Value;

// ------------------------------------------------------------ Python oracle

using vt_test::Outcome;
using vt_test::outcome;
using vt_test::python_oracle;

// A double's exact bits as 16 hex digits, which Python unpacks with struct.
std::string bits_hex(double x) {
  // Sixteen digits and the terminator. The zero padding matters because Python needs exactly eight
  // bytes, and the most significant digit comes first to match '>d': 1.0 gives 3ff0000000000000.
  // Passing bits instead of decimal text keeps the sign of -0.0 and avoids any rounding on the
  // way.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(x)));
  return buf;
}

const char* const kUnpack = "def dbl(h):\n    return struct.unpack('>d', bytes.fromhex(h))[0]\n";

// ------------------------------------------------------------ float repr

std::vector<double> tricky_doubles() {
  const double inf = std::numeric_limits<double>::infinity();
  // Many values sit where Python changes its notation: 0.0001 and 9999999999999998.0 print in
  // plain form, while 1e-05 and 1e16 take an exponent. Others are the smallest subnormal, the
  // smallest normal and the largest double.
  return {0.0, -0.0, 1e-05, 1e-4, 9.999999999999999e-05, 0.0001, 1e16, 1e15, 9999999999999998.0,
          1e16 + 2, 0.1, 0.2, 0.30000000000000004, 5e-324, 1e-323, 2.2250738585072014e-308,
          1.7976931348623157e308, 123456789012345678.0, 1.5, -2.5, 100.0, 1e22, 1e23, 3.141592653589793,
          2.675, 1.0 / 3.0, -1e-7, 12345.678, std::nan(""), inf, -inf, 4.35, 0.5, 1e300, 123e-20};
}

TEST(PyFloatRepr, MatchesPython) {
  std::vector<double> xs = tricky_doubles();
  // The fixed seed keeps the engine's sequence the same from run to run, so a failing case can be
  // reproduced.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 3000; ++i) {
    // Arbitrary bit patterns cover every exponent; decimals of a few digits
    // cover the values people write.
    const double any = std::bit_cast<double>(rng());
    // NaN is already in the fixed list, so random NaN patterns are left out.
    if (!std::isnan(any)) xs.push_back(any);
    // An integer from 0 to 99999 scaled by a power of ten from -20 to 19.
    const double decimal = static_cast<double>(rng() % 100000) * std::pow(10.0, static_cast<int>(rng() % 40) - 20);
    xs.push_back(decimal);
  }
  std::vector<std::string> inputs;
  for (double x : xs) inputs.push_back(bits_hex(x));
  const auto expected = python_oracle(std::string(kUnpack) + "def f(arg):\n    return repr(dbl(arg.decode()))\n",
                                      inputs);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    SCOPED_TRACE(inputs[i]);
    EXPECT_EQ(outcome([&] { return vt::py::float_repr(xs[i]); }), expected[i]);
  }
}

// ------------------------------------------------------------ repr / str

// Values as JSON text, read by each side's JSON reader.
const std::vector<std::string> kReprTexts = {
    R"("plain")", R"("it's")", R"("say \"hi\"")", R"("both ' and \"")", R"("back\\slash")",
    R"("tab\t nl\n cr\r")", R"("del\u007f nul\u0000 esc\u001b")", R"("é ü 中文 😀")",
    R"("\u0085 \u00a0 \u00ad \u2028 \u2029 \u200b \u3000 \u1680")",       // Cc, Zs, Cf, Zl, Zp, Cf, Zs, Zs
    R"("\ue000 \udb80\udc00 \u0378 \ufeff \ufffe \ud800")",                 // Co, Co (plane 15), Cn, Cf, Cn, Cs
    R"("\udb40\udc01 \udbff\udfff \ud83e\udd80 \u0300 \u00ff \u0100")",     // Cf, Cn, So, Mn, Ll, Lu
    R"("")", R"("'")", R"("\"")", R"("'\"")",
    "null", "true", "false", "0", "-7", "18446744073709551615", "-9223372036854775808",
    "123456789012345678901234567890", "-18446744073709551617", "1.0", "-0.0", "1e16", "1e-05", "NaN",
    "-Infinity", "[]", "{}", R"([1, "a", [null, true], {"k": 1.5}])", R"({"b": 1, "a": [], "it's": {"x": "y"}})",
    R"([[[]], [{}], ""])",
};

TEST(PyRepr, MatchesPython) {
  // One call checks both forms, joined by a newline. They differ only for a top-level string,
  // which str gives without quotes or escapes; strings inside a list or dict are shown by repr
  // either way.
  const auto expected = python_oracle(
      "def f(arg):\n    v = json.loads(arg.decode('utf-8', 'surrogatepass'))\n    return repr(v) + '\\n' + str(v)\n",
      kReprTexts);
  for (std::size_t i = 0; i < kReprTexts.size(); ++i) {
    SCOPED_TRACE(kReprTexts[i]);
    const Value v = vt::json::loads(kReprTexts[i]);
    EXPECT_EQ(outcome([&] { return vt::py::repr(v) + "\n" + vt::py::str(v); }), expected[i]);
  }
}

TEST(PyRepr, PrintableCodePointsAsPython) {
  // Every non-ASCII code point: repr keeps it exactly when str.isprintable()
  // says so. Python lists the non-printable ones as ranges.
  const auto expected = python_oracle(R"PY(
def f(arg):
    out, start, prev = [], None, None
    for c in range(0x80, 0x110000):
        if chr(c).isprintable():
            continue
        if start is not None and c == prev + 1:
            prev = c
            continue
        if start is not None:
            out.append('%x-%x' % (start, prev))
        start = prev = c
    out.append('%x-%x' % (start, prev))
    return ','.join(out)
)PY",
                                      {""});
  // The script ignores its argument, so a single input runs the scan once. Without a successful
  // result there is no range list to compare, hence the assert.
  ASSERT_TRUE(expected[0].ok);
  std::string ours;
  // A start of -1 means that no range is open yet; code points here begin at 0x80, so it can't
  // clash with a real one.
  long start = -1, prev = -1;
  char buf[32];
  // The surrogates d800 to dfff are part of the loop, as they are in Python's, so append_utf8 has
  // to encode them and repr_str has to accept and escape them.
  for (char32_t c = 0x80; c < 0x110000; ++c) {
    std::string s;
    vt::json::append_utf8(s, c);
    const std::string r = vt::py::repr_str(s);
    // A printable character comes back as itself inside single quotes. Neither quotes nor the
    // backslash lie in this range, so any other result means that it was escaped.
    if (r == "'" + s + "'") continue;
    // Neighbouring code points extend the open range, and a gap closes it. The controls 80 to 9f
    // and the no-break space a0 merge into "80-a0"; the soft hyphen then starts "ad-ad".
    if (start >= 0 && static_cast<long>(c) == prev + 1) {
      prev = c;
      continue;
    }
    if (start >= 0) {
      std::snprintf(buf, sizeof buf, "%lx-%lx,", start, prev);
      ours += buf;
    }
    start = prev = static_cast<long>(c);
  }
  // The last range is still open when the loop ends, since 10ffff is not printable. It is written
  // without a comma to match Python's ','.join.
  std::snprintf(buf, sizeof buf, "%lx-%lx", start, prev);
  ours += buf;
  EXPECT_EQ(ours, expected[0].text);
}

TEST(PyRepr, RefusesWhatIsNotAPythonValue) {
  // The byte ff can't occur in UTF-8, so it is a ValueError, while a binary JSON value has no
  // Python form here and is a TypeError. The integer below the 64-bit range must keep all its
  // digits.
  EXPECT_THROW(vt::py::repr_str("bad \xff"), vt::ValueError);
  EXPECT_THROW(vt::py::repr(Value::binary({1, 2})), vt::TypeError);
  EXPECT_EQ(vt::py::repr(vt::json::bigint("-99999999999999999999")), "-99999999999999999999");
  EXPECT_EQ(vt::py::str(Value("it's")), "it's");
}

// ------------------------------------------------------------ % formatting

// Format and arguments (a JSON array) per case.
const std::vector<std::pair<std::string, std::string>> kFormats = {
    // s r a
    {"%s", R"(["abc"])"}, {"%s", "[1.0]"}, {"%s", "[null]"}, {"%s", "[true]"}, {"%s", "[1e16]"},
    {"%s", R"([[1, "a", {"k": null}]])"}, {"%r", R"(["it's"])"}, {"%r", "[-0.0]"}, {"%a", R"(["é😀\u007f\u0085"])"},
    {"%a", R"([["é"]])"}, {"%5s|%-5s|", R"(["ab", "cd"])"}, {"%.2s", R"(["abcdef"])"}, {"%5.1s", R"(["abc"])"},
    {"%05s", R"(["ab"])"}, {"%+s", R"(["ab"])"}, {"% s", R"(["ab"])"}, {"%4s|", R"(["é中"])"}, {"%.1r", R"(["x"])"},
    {"%-6.3a|", R"(["ééé"])"},
    // integers
    {"%d", "[42]"}, {"%i", "[-42]"}, {"%u", "[7]"}, {"%5d", "[42]"}, {"%-5d|", "[42]"}, {"%05d", "[-42]"},
    {"%+d", "[42]"}, {"% d", "[42]"}, {"% d", "[-42]"}, {"%+05d", "[42]"}, {"% 05d", "[42]"}, {"%.3d", "[-5]"},
    {"%010.3d", "[-5]"}, {"%-010d|", "[-5]"}, {"%d", "[3.99]"}, {"%d", "[-3.99]"}, {"%d", "[-0.5]"},
    {"%d", "[1e300]"}, {"%d", "[true]"}, {"%d", "[18446744073709551616]"}, {"%+d", "[-9223372036854775808]"},
    {"%x", "[255]"}, {"%X", "[255]"}, {"%#x", "[255]"}, {"%#X", "[-255]"}, {"%#o", "[8]"}, {"%o", "[-8]"},
    {"%#10x", "[255]"}, {"%#010x", "[255]"}, {"%-#10x|", "[255]"}, {"%+#010x", "[255]"}, {"% #x", "[255]"},
    {"%x", "[-1180591620717411303424]"}, {"%#o", "[-1180591620717411303424]"}, {"%X", "[18446744073709551615]"},
    {"%.5x", "[255]"}, {"%#.5x", "[-255]"}, {"%#.5o", "[8]"}, {"%x", "[true]"}, {"%x", "[0]"}, {"%#x", "[0]"},
    {"%ld", "[3]"}, {"%hd", "[3]"}, {"%Lx", "[3]"},
    {"%x", "[1.5]"}, {"%X", "[1.0]"}, {"%d", R"(["x"])"}, {"%u", "[null]"}, {"%o", "[[1]]"}, {"%i", "[{}]"},
    {"%d", "[NaN]"}, {"%d", "[Infinity]"}, {"%d", "[-Infinity]"},
    // floats
    {"%f", "[1.5]"}, {"%.2f", "[2.675]"}, {"%.0f", "[0.5]"}, {"%.0f", "[1.5]"}, {"%.0f", "[2.5]"},
    {"%#.0f", "[1.0]"}, {"%e", "[12345.678]"}, {"%.3E", "[0.000123]"}, {"%#.0e", "[1.0]"}, {"%.0e", "[25.0]"},
    {"%g", "[1e-5]"}, {"%g", "[0.0001]"}, {"%g", "[123456789.0]"}, {"%G", "[1e-10]"}, {"%.0g", "[123.0]"},
    {"%#g", "[1.0]"}, {"%#.1g", "[1.0]"}, {"%#.3g", "[1e10]"}, {"%.3g", "[0.0001234]"}, {"%g", "[100000.0]"},
    {"%g", "[1000000.0]"}, {"%g", "[999999.5]"}, {"%.2g", "[9.96]"}, {"%10.3f", "[-3.14159]"},
    {"%-10.3f|", "[3.14159]"}, {"%010.3f", "[-3.14159]"}, {"%+.2f", "[0.0]"}, {"%+.2e", "[-0.0]"},
    {"% f", "[1.0]"}, {"%f", "[NaN]"}, {"%F", "[Infinity]"}, {"%10.3F", "[-Infinity]"}, {"%010f", "[NaN]"},
    {"%+f", "[NaN]"}, {"% E", "[Infinity]"}, {"%G", "[NaN]"}, {"%-8f|", "[-Infinity]"}, {"%f", "[1]"},
    {"%.1f", "[true]"}, {"%e", "[18446744073709551617]"}, {"%f", "[1" + std::string(400, '0') + "]"},
    {"%.20f", "[0.1]"}, {"%.30e", "[5e-324]"}, {"%f", "[1e300]"}, {"%.100g", "[0.1]"}, {"%g", "[0.0]"},
    {"%g", "[-0.0]"}, {"%g", "[1e16]"}, {"%.17g", "[0.1]"}, {"%.16g", "[0.3]"}, {"%f", R"(["x"])"},
    {"%e", "[null]"}, {"%g", "[[]]"},
    // c
    {"%c", "[65]"}, {"%c", R"(["é"])"}, {"%5c", "[233]"}, {"%-3c|", R"(["x"])"}, {"%c", "[128512]"},
    {"%.0c", "[66]"}, {"%05c", "[67]"}, {"%c", "[true]"}, {"%c", "[1114112]"}, {"%c", "[-1]"},
    {"%c", "[99999999999999999999]"}, {"%c", R"(["ab"])"}, {"%c", R"([""])"}, {"%c", "[1.0]"}, {"%c", "[null]"},
    // '*'
    {"%*d", "[5, 1]"}, {"%-*d|", "[5, 1]"}, {"%*d|", "[-5, 1]"}, {"%.*f", "[2, 3.14159]"}, {"%.*f", "[-3, 1.5]"},
    {"%*.*f", "[8, 2, 3.14159]"}, {"%*s", "[true, \"x\"]"}, {"%*d", R"(["a", 1])"}, {"%.*d", "[1.5, 1]"},
    {"%*d", "[5]"}, {"%*", "[5]"}, {"%*", "[]"},
    // literals, %% and malformed formats
    {"100%%", "[]"}, {"%%%s%%", "[1]"}, {"", "[]"}, {"plain", "[]"}, {"é%sü", R"(["中"])"},
    {"x%sy%dz", R"(["é", 3])"}, {"%5%", "[]"}, {"%5%", "[1]"}, {"%y", "[]"}, {"%y", "[1]"}, {"é%é", "[1]"},
    {"%\x07", "[1]"}, {"ab%", "[1]"}, {"%", "[]"}, {"%-", "[1]"}, {"%.", "[1]"}, {"%5", "[1]"}, {"%5.", "[1]"},
    {"%0", "[1]"}, {"%l", "[1]"}, {"%(a)s", "[1]"}, {"%-(a)s", "[1]"}, {"%s %s", "[1]"}, {"%s", "[1, 2]"},
    {"%s", "[]"}, {"plain", "[1]"}, {"%%", "[1]"},
};

TEST(PyPercentFormat, MatchesPython) {
  std::vector<std::string> inputs;
  // The script splits at the first newline, so a format in the table must not contain one; the
  // arguments may.
  for (const auto& [fmt, args] : kFormats) inputs.push_back(fmt + '\n' + args);
  // The tuple makes each element of the JSON array one argument: [[1]] passes the list [1] as a
  // single value. Too few or too many arguments raise in Python, as with "%s" and [1, 2], so the
  // expected result of such cases is an error and not text.
  const auto expected = python_oracle(R"PY(
def f(arg):
    fmt, args = arg.decode('utf-8').split('\n', 1)
    return fmt % tuple(json.loads(args))
)PY",
                                      inputs);
  for (std::size_t i = 0; i < kFormats.size(); ++i) {
    const auto& [fmt, args] = kFormats[i];
    // The arguments are cut to 80 characters because one case holds an integer of 401 digits.
    SCOPED_TRACE(fmt + "  %  " + args.substr(0, 80));
    const Value arr = vt::json::loads(args);
    const std::vector<Value> list(arr.begin(), arr.end());
    // The init capture gives the lambda an ordinary reference to fmt, as C++17 doesn't allow a
    // structured binding to be captured directly.
    EXPECT_EQ(outcome([&fmt = fmt, &list] { return vt::py::percent_format(fmt, list); }), expected[i]);
  }
}

// ------------------------------------------------------------ round

TEST(PyRound, MatchesPython) {
  const double inf = std::numeric_limits<double>::infinity();
  // The second member is the number of digits, negative for tens and hundreds; nullopt selects
  // rounding without a digit count. An exact tie goes to the even digit, so 0.125 gives 0.12 and
  // 25.0 at -1 gives 20.0. The double nearest 2.675 lies just below the tie and gives 2.67. The
  // largest double at -308 would become 2e308, which doesn't fit, so Python raises OverflowError.
  std::vector<std::pair<double, std::optional<int>>> cases = {
      {2.675, 2}, {0.125, 2}, {0.375, 2}, {2.5, 0}, {0.5, 0}, {1.5, 0}, {-2.5, 0}, {25.0, -1}, {35.0, -1},
      {15.0, -1}, {-25.0, -1}, {25.000000000000004, -1}, {1234.5678, -2}, {1250.0, -2}, {1350.0, -2},
      {950.0, -2}, {999.0, -3}, {0.0, 2}, {-0.0, 2}, {-0.001, 2}, {-0.004, 2}, {1e-300, 2},
      {1.7976931348623157e308, -308}, {1.7976931348623157e308, -307}, {1e308, -308}, {4e307, -308},
      {5e-324, 323}, {1e-323, 323}, {5e-324, 400}, {1e300, 400}, {123.456, -400}, {-123.456, -400},
      {123.456, -309}, {123.456, -308}, {1e22, -21}, {std::nan(""), 2}, {inf, 2}, {-inf, -3},
      {1.0 / 3.0, 16}, {1.0 / 3.0, 17}, {0.1 + 0.2, 15}, {9007199254740993.0, -1}, {1e16 + 2, 0},
      {4.5, std::nullopt}, {5.5, std::nullopt}, {-0.5, std::nullopt}, {-1.5, std::nullopt}, {0.49999999999999994, std::nullopt},
      {4503599627370497.0, std::nullopt}, {1e300, std::nullopt}, {std::nan(""), std::nullopt},
      {inf, std::nullopt}, {-inf, std::nullopt},
  };
  std::mt19937_64 rng(7);
  for (int i = 0; i < 1500; ++i) {
    // Few-digit decimals hit exact and near ties; raw doubles of every size.
    const double tie = (static_cast<double>(rng() % 200000) + 0.5) * std::pow(10.0, -static_cast<int>(rng() % 6));
    // The sign comes from one random bit, and the digit count runs from -2 to 5.
    cases.push_back({(rng() & 1) ? tie : -tie, static_cast<int>(rng() % 8) - 2});
    const double any = std::bit_cast<double>(rng());
    // Digit counts from -20 to 19 on doubles of any size include many that leave the value
    // unchanged and many that round it to zero.
    if (!std::isnan(any)) cases.push_back({any, static_cast<int>(rng() % 40) - 20});
  }
  std::vector<std::string> inputs;
  // A space separates the bits from the digit count, and the word None marks a missing count for
  // the script.
  for (const auto& [x, n] : cases) inputs.push_back(bits_hex(x) + " " + (n ? std::to_string(*n) : "None"));
  // Without a digit count, Python's round returns an int, so float() is needed to compare it as a
  // double: 4.5 gives 4 and then "4.0". The int also loses the sign of zero, so -0.5 must give 0.0
  // here. NaN and the infinities raise in this form, but with a digit count they are returned
  // unchanged.
  const auto expected = python_oracle(std::string(kUnpack) + R"PY(
def f(arg):
    h, n = arg.decode().split()
    if n == 'None':
        return repr(float(round(dbl(h))))
    return repr(round(dbl(h), int(n)))
)PY",
                                      inputs);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Shows the readable value next to the exact bits and digit count, as the decimal text alone
    // doesn't show how close a case is to a tie.
    SCOPED_TRACE(vt::py::float_repr(cases[i].first) + " " + inputs[i]);
    const auto& [x, n] = cases[i];
    // The two overloads are tested separately: a present count goes to the two-argument form, and
    // nullopt to the one that stands for round(x).
    EXPECT_EQ(outcome([&x = x, &n = n] {
                return vt::py::float_repr(n ? vt::py::round_half_even(x, *n) : vt::py::round_half_even(x));
              }),
              expected[i]);
  }
}

}  // namespace
