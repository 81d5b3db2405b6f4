/*
 * Gives JSON values the text and number results Python would: repr and str, the % operator, float
 * repr, rounding and float sums. percent_format runs a one-use Formatter, which parses each
 * conversion field, draws its arguments from left to right, turns the value into text and pads it
 * into the output. There, integers travel as a sign and decimal digits, so those beyond 64 bits
 * stay exact. Formatting measures text in code points, and malformed UTF-8 raises ValueError there
 * and in repr.
 */
#include "vt/pyrepr.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include <unicode/uchar.h>

#include "vt/errors.hpp"

namespace vt::py {

namespace {

using vt::json::Value;

const char* const kHex = "0123456789abcdef";

// Correctly rounded decimal text to double, whatever the process locale.
double parse_double(const std::string& text) {
  // Made on the first call and kept for the process, so a decimal comma in the global locale
  // cannot change how '.' is read.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(text.c_str(), nullptr, c_locale);
}

void append_hex(std::string& out, char32_t c, int digits) {
  // Starts at the highest wanted nibble, so leading zeros are kept: 0xA with two digits gives
  // "0a".
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(c >> shift) & 15];
}

// \xhh, \uhhhh or \Uhhhhhhhh, as repr() and backslashreplace write them.
void append_escape(std::string& out, char32_t c) {
  if (c <= 0xFF) {
    out += "\\x";
    append_hex(out, c, 2);
  } else if (c <= 0xFFFF) {
    out += "\\u";
    append_hex(out, c, 4);
  } else {
    out += "\\U";
    append_hex(out, c, 8);
  }
}

// str.isprintable() for one code point: everything but the categories
// Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs, except the ASCII space.
bool is_printable(char32_t c) {
  // The ASCII space is itself a U_SPACE_SEPARATOR, so it has to be let through before the category
  // is looked up.
  if (c == ' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Decodes s into code points; ValueError on malformed UTF-8.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  char32_t c;
  while (i < s.size()) {
    // decode_utf8 moves i past the sequence it reads, which is what ends this loop.
    if (!vt::json::decode_utf8(s, i, c)) {
      throw ValueError("string is not valid UTF-8 at byte " + std::to_string(i));
    }
    out += c;
  }
  return out;
}

std::string utf8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) vt::json::append_utf8(out, c);
  return out;
}

// ascii(): repr with every non-ASCII code point escaped.
std::string ascii_of(const std::string& repr_text) {
  std::string out;
  // Works on finished repr text: escapes made there are already ASCII and pass through, while a
  // character repr left readable, such as U+00E9, becomes \xe9.
  for (char32_t c : code_points(repr_text)) {
    if (c < 0x80) out += static_cast<char>(c);
    else append_escape(out, c);
  }
  return out;
}


// Booleans count as integers, as in Python, where bool is a subclass of int: %d of true gives 1.
bool is_int(const Value& v) {
  return v.is_boolean() || v.is_number_integer() || vt::json::is_bigint(v);
}

// An int as sign and decimal magnitude.
struct Int {
  bool neg = false;
  std::string digits;
};

Int int_of(const Value& v) {
  if (v.is_boolean()) return {false, v.get<bool>() ? "1" : "0"};
  // Serves 64-bit integers as well as big ones; a leading '-' moves into the flag so that `digits`
  // holds digits alone.
  std::string t = vt::json::bigint_text(v);
  if (t[0] == '-') return {true, t.substr(1)};
  return {false, t};
}

// int(x) of a finite float: truncation, exact digits.
Int int_of_float(double x) {
  if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw OverflowError("cannot convert float infinity to integer");
  const double t = std::trunc(std::fabs(x));
  // The largest double has 309 integer digits, so 400 characters suffice.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, t, std::chars_format::fixed, 0);
  std::string digits(buf, r.ptr);
  // -0.5 truncates to "0" and must lose its sign, or %d would print -0.
  return {x < 0 && digits != "0", digits};
}

// Decimal magnitude in base 8 or 16 (lower-case digits).
std::string to_base(const std::string& decimal, unsigned base) {
  // Base 10^9 limbs, most significant first, divided down repeatedly.
  std::vector<std::uint32_t> limbs;
  // The odd digits go into the first limb, so that each later limb is exactly nine digits:
  // "1234567890" becomes 1 and 234567890.
  const std::size_t head = decimal.size() % 9;
  if (head) limbs.push_back(static_cast<std::uint32_t>(std::stoul(decimal.substr(0, head))));
  for (std::size_t i = head; i < decimal.size(); i += 9) {
    limbs.push_back(static_cast<std::uint32_t>(std::stoul(decimal.substr(i, 9))));
  }
  std::string out;
  std::size_t first = 0;
  while (first < limbs.size()) {
    std::uint64_t rem = 0;
    for (std::size_t i = first; i < limbs.size(); ++i) {
      // rem is below the base, so for base 16 cur stays under 16 * 10^9: too large for 32 bits,
      // well within 64.
      const std::uint64_t cur = rem * 1000000000ULL + limbs[i];
      limbs[i] = static_cast<std::uint32_t>(cur / base);
      rem = cur % base;
    }
    // Each pass divides the whole number by the base and yields its lowest digit, so the digits
    // come out backwards. 255 in base 16 gives 'f' with 15 left, then 'f' with 0 left.
    out += kHex[rem];
    while (first < limbs.size() && limbs[first] == 0) ++first;
  }
  if (out.empty()) out.assign(1, '0');
  std::reverse(out.begin(), out.end());
  return out;
}

// float(v) for the float conversions; TypeError/OverflowError as Python.
double float_of(const Value& v) {
  if (v.is_number_float()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  // Unsigned is tested before signed because is_number_integer is also true for unsigned values,
  // and one above INT64_MAX read as int64_t would turn negative.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (vt::json::is_bigint(v)) {
    // strtod rounds the exact integer to nearest-even, as int.__float__ does.
    const double d = parse_double(vt::json::bigint_text(v));
    if (std::isinf(d)) throw OverflowError("int too large to convert to float");
    return d;
  }
  throw TypeError(std::string("must be real number, not ") + type_name(v));
}

std::string to_chars_str(double x, std::chars_format fmt, int prec) {
  // Fixed notation of 1e308 with a long precision needs room.
  std::string buf(static_cast<std::size_t>(prec) + 400, '\0');
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, fmt, prec);
  buf.resize(static_cast<std::size_t>(r.ptr - buf.data()));
  return buf;
}

// PyOS_double_to_string(x, type, prec, alt) for the %-conversions e f g.
std::string format_float(double x, char type, int prec, bool alt) {
  const bool upper = type == 'E' || type == 'F' || type == 'G';
  // Setting bit 0x20 lowers an ASCII letter, so E, F and G share the branches below; the result is
  // raised to capitals at the end, "inf" and "nan" included.
  const char kind = static_cast<char>(type | 0x20);
  std::string s;
  if (std::isnan(x)) {
    s = "nan";
  } else if (std::isinf(x)) {
    s = x < 0 ? "-inf" : "inf";
  } else if (kind == 'f') {
    s = to_chars_str(x, std::chars_format::fixed, prec);
    // The '#' flag keeps the decimal point even with no digits after it: %#.0f of 3.0 gives "3.".
    if (alt && prec == 0) s += '.';
  } else if (kind == 'e') {
    s = to_chars_str(x, std::chars_format::scientific, prec);
    if (alt && prec == 0) s.insert(s.find('e'), ".");
  } else {
    const int p = prec == 0 ? 1 : prec;
    // The exponent is read after rounding to p significant digits, since rounding can raise it.
    // 9.9999995 at p = 6 gives 1.00000e+01, exponent 1, so it is written again in fixed form with
    // 4 decimals and then trimmed to "10".
    s = to_chars_str(x, std::chars_format::scientific, p - 1);
    const int exp = std::atoi(s.c_str() + s.find('e') + 1);
    if (exp >= -4 && exp < p) s = to_chars_str(x, std::chars_format::fixed, p - 1 - exp);
    // Without an exponent, e is the end of the string, so the same trimming serves both forms.
    const std::size_t e = std::min(s.find('e'), s.size());
    const std::size_t dot = s.find('.');
    if (!alt && dot != std::string::npos && dot < e) {
      std::size_t cut = e;
      while (s[cut - 1] == '0') --cut;
      if (s[cut - 1] == '.') --cut;
      s.erase(cut, e - cut);
    } else if (alt && (dot == std::string::npos || dot > e)) {
      s.insert(e, ".");
    }
  }
  if (upper) {
    for (char& ch : s) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
  }
  return s;
}

// One conversion field (%-flags width.precision type) while formatting.
struct Field {
  bool ljust = false, sign = false, blank = false, alt = false, zero = false;
  // -1 means not given, here and for prec; a precision of 0 is a setting of its own.
  long long width = -1;
  int prec = -1;
  char32_t ch = 0;
};

class Formatter {
 public:
  // args is kept by reference and must outlive the Formatter, while the format is decoded into its
  // own copy.
  Formatter(std::string_view fmt, const std::vector<Value>& args)
      : cps_(code_points(fmt)), args_(args) {}

  std::string run() {
    const std::size_t n = cps_.size();
    while (pos_ < n) {
      if (cps_[pos_] != '%') {
        const std::size_t start = pos_;
        while (pos_ < n && cps_[pos_] != '%') ++pos_;
        out_ += utf8(std::u32string_view(cps_).substr(start, pos_ - start));
        continue;
      }
      ++pos_;
      if (pos_ < n && cps_[pos_] == '%') {
        out_ += '%';
        ++pos_;
        continue;
      }
      conversion();
    }
    if (argi_ < args_.size()) throw TypeError("not all arguments converted during string formatting");
    // The output is moved out and pos_ stays at the end, so a Formatter is good for one run.
    return std::move(out_);
  }

 private:
  const Value& next_arg() {
    // Star widths, star precisions and values all draw from this one counter: "%*.*f" takes width,
    // precision, then the number.
    if (argi_ >= args_.size()) throw TypeError("not enough arguments for format string");
    return args_[argi_++];
  }

  // The next character of the field; false at the end of the format.
  bool read(Field& a) {
    if (pos_ >= cps_.size()) return false;
    a.ch = cps_[pos_++];
    return true;
  }

  static bool digit(char32_t c) { return c >= '0' && c <= '9'; }

  void conversion() {
    if (pos_ < cps_.size() && cps_[pos_] == '(') throw TypeError("format requires a mapping");
    Field a;
    bool more;
    while ((more = read(a))) {
      switch (a.ch) {
        // `continue` goes on with the while loop; the first character that is no flag reaches the
        // break and stays in a.ch for the width test.
        case '-': a.ljust = true; continue;
        case '+': a.sign = true; continue;
        case ' ': a.blank = true; continue;
        case '#': a.alt = true; continue;
        case '0': a.zero = true; continue;
      }
      break;
    }
    if (more && a.ch == '*') {
      const Value& v = next_arg();
      if (!is_int(v)) throw TypeError("* wants int");
      const Int w = int_of(v);
      // Eighteen digits fit a long long, so stoll below cannot run out of range.
      if (w.digits.size() > 18) throw OverflowError("Python int too large to convert to C ssize_t");
      a.width = std::stoll(w.digits);
      // A negative width argument means its magnitude, left-justified: -6 acts as the '-' flag
      // with width 6.
      if (w.neg) a.ljust = true;
      more = read(a);
    } else if (more && digit(a.ch)) {
      a.width = a.ch - '0';
      while ((more = read(a)) && digit(a.ch)) {
        // Tested before multiplying, since signed overflow is undefined behaviour.
        if (a.width > (LLONG_MAX - (a.ch - '0')) / 10) throw ValueError("width too big");
        a.width = a.width * 10 + (a.ch - '0');
      }
    }
    if (more && a.ch == '.') {
      // A lone '.' means precision 0: "%.f" of 2.7 gives "3".
      a.prec = 0;
      more = read(a);
      if (more && a.ch == '*') {
        const Value& v = next_arg();
        if (!is_int(v)) throw TypeError("* wants int");
        const Int p = int_of(v);
        // The length test comes first and keeps stoll in range; ten digits still fit a long long,
        // though not always an int.
        if (p.digits.size() > 10 || std::stoll(p.digits) > INT_MAX) {
          throw OverflowError("Python int too large to convert to C int");
        }
        a.prec = p.neg ? 0 : static_cast<int>(std::stoll(p.digits));
        more = read(a);
      } else if (more && digit(a.ch)) {
        a.prec = static_cast<int>(a.ch - '0');
        while ((more = read(a)) && digit(a.ch)) {
          if (a.prec > (INT_MAX - static_cast<int>(a.ch - '0')) / 10) throw ValueError("precision too big");
          a.prec = a.prec * 10 + static_cast<int>(a.ch - '0');
        }
      }
    }
    // One C length modifier is accepted and ignored, so %ld acts as %d.
    if (more && (a.ch == 'h' || a.ch == 'l' || a.ch == 'L')) more = read(a);
    if (!more) throw ValueError("incomplete format");
    format(a, next_arg());
  }

  void format(Field& a, const Value& v) {
    std::string text;
    bool numeric = false;
    switch (a.ch) {
      case 's': text = str(v); break;
      case 'r': text = repr(v); break;
      case 'a': text = ascii_of(repr(v)); break;
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
        text = format_int(a, v);
        numeric = true;
        break;
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
        text = format_float(float_of(v), static_cast<char>(a.ch), a.prec < 0 ? 6 : a.prec, a.alt);
        numeric = true;
        break;
      case 'c':
        text = format_char(v);
        break;
      default: {
        // read has already stepped past the character, so its index is one less; it counts code
        // points, not bytes.
        const std::size_t index = pos_ - 1;
        std::string msg = "unsupported format character '";
        msg += (a.ch >= 31 && a.ch <= 126) ? static_cast<char>(a.ch) : '?';
        msg += "' (0x";
        std::string hex;
        for (char32_t c = a.ch; c; c >>= 4) hex.insert(hex.begin(), kHex[c & 15]);
        msg += hex.empty() ? "0" : hex;
        msg += ") at index " + std::to_string(index);
        throw ValueError(msg);
      }
    }
    output(a, code_points(text), numeric);
  }

  std::string format_int(const Field& a, const Value& v) {
    const char type = static_cast<char>(a.ch);
    const bool integer_only = type == 'o' || type == 'x' || type == 'X';
    Int n;
    if (is_int(v)) {
      n = int_of(v);
    } else if (v.is_number_float() && !integer_only) {
      // d, i and u truncate a float, so %d of 3.9 gives 3, while o, x and X refuse it.
      n = int_of_float(v.get<double>());
    } else {
      throw TypeError(std::string("%") + type + " format: " +
                      (integer_only ? "an integer is required, not " : "a real number is required, not ") +
                      type_name(v));
    }
    std::string digits = type == 'o'   ? to_base(n.digits, 8)
                         : integer_only ? to_base(n.digits, 16)
                                        : n.digits;
    // For integers the precision is a minimum count of digits, without sign or prefix: %.5d of -42
    // gives -00042.
    if (a.prec > 0 && static_cast<std::size_t>(a.prec) > digits.size()) {
      digits.insert(0, static_cast<std::size_t>(a.prec) - digits.size(), '0');
    }
    std::string s = n.neg ? "-" : "";
    if (a.alt && integer_only) s += type == 'o' ? "0o" : "0x";
    s += digits;
    if (type == 'X') {
      // 'x' is the highest letter that can occur here, from the prefix, so %#X of 255 gives 0XFF.
      for (char& ch : s) {
        if (ch >= 'a' && ch <= 'x') ch = static_cast<char>(ch - 'a' + 'A');
      }
    }
    return s;
  }

  static std::string format_char(const Value& v) {
    if (v.is_string()) {
      const std::u32string cps = code_points(v.get_ref<const std::string&>());
      // A string of any other length leaves this branch and reaches the TypeError at the end.
      if (cps.size() == 1) return v.get<std::string>();
    } else if (is_int(v)) {
      const Int n = int_of(v);
      // 0x10FFFF is 1114111, seven digits, so longer numbers are refused before stol could
      // overflow.
      if (n.neg || n.digits.size() > 7 || std::stol(n.digits) > 0x10FFFF) {
        throw OverflowError("%c arg not in range(0x110000)");
      }
      std::string s;
      vt::json::append_utf8(s, static_cast<char32_t>(std::stol(n.digits)));
      return s;
    }
    throw TypeError("%c requires int or char");
  }

  // Width, precision (for s r a), sign and zero padding, as CPython writes
  // one formatted argument.
  void output(Field& a, std::u32string str, bool numeric) {
    // From here on, p is where the unwritten part of str begins and len is how much of it remains.
    // For %05d of -42, taking off the sign leaves p = 1 and len = 2; the sign is written, width
    // drops from 5 to 4, two zeros pad, and the digits follow: "-0042".
    std::size_t len = str.size();
    if (a.ch == 's' || a.ch == 'r' || a.ch == 'a') {
      if (a.prec >= 0 && len > static_cast<std::size_t>(a.prec)) len = static_cast<std::size_t>(a.prec);
    }
    const char32_t fill = (numeric && a.zero) ? '0' : ' ';
    std::size_t p = 0;
    char32_t signchar = 0;
    bool sign = numeric;
    if (sign) {
      if (str[0] == '-' || str[0] == '+') {
        signchar = str[0];
        --len;
        ++p;
      } else if (a.sign) {
        signchar = '+';
      } else if (a.blank) {
        signchar = ' ';
      } else {
        sign = false;
      }
    }
    long long width = std::max<long long>(a.width, static_cast<long long>(len));
    std::u32string res;
    if (sign) {
      // Zeros go between sign and digits, so the sign is written now; with spaces it waits until
      // after the padding.
      if (fill != ' ') res += signchar;
      if (width > static_cast<long long>(len)) --width;
    }
    const bool prefix = a.alt && (a.ch == 'x' || a.ch == 'X' || a.ch == 'o');
    if (prefix) {
      if (fill != ' ') {
        // format_int puts the two-character prefix right after any sign, so it starts at p. %#06x
        // of 255 writes "0x" first, then two zeros and "ff".
        res += str.substr(p, 2);
        p += 2;
      }
      width = std::max<long long>(width - 2, 0);
      len -= 2;
    }
    if (width > static_cast<long long>(len) && !a.ljust) {
      res.append(static_cast<std::size_t>(width) - len, fill);
      // Marks the padding as done, so that the last step does not pad again on the right.
      width = static_cast<long long>(len);
    }
    if (fill == ' ') {
      if (sign) res += signchar;
      if (prefix) {
        res += str.substr(p, 2);
        p += 2;
      }
    }
    res += str.substr(p, len);
    // Only left-justified text still has width to fill, and it takes spaces even under the '0'
    // flag: %-05d of 42 gives 42 and three spaces.
    if (width > static_cast<long long>(len)) res.append(static_cast<std::size_t>(width) - len, ' ');
    out_ += utf8(res);
  }

  std::u32string cps_;
  const std::vector<Value>& args_;
  std::size_t pos_ = 0;
  std::size_t argi_ = 0;
  std::string out_;
};

}  // namespace

// Writes no terminating NUL and returns the position after the last character; the caller must
// provide the room, as float_repr does with kFloatReprMax.
char* float_repr_to(char* p, double x) {
  const auto put = [&p](std::string_view t) {
    std::memcpy(p, t.data(), t.size());
    p += t.size();
  };
  if (std::isnan(x)) return put("nan"), p;
  if (std::isinf(x)) return put(x > 0 ? "inf" : "-inf"), p;
  // Shortest round-trip digits, then Python's layout: positional for
  // 1e-4 <= |x| < 1e16, otherwise an exponent of at least two digits.
  char buf[32];
  const char* end = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific).ptr;
  const char* q = buf + (*buf == '-');
  char digits[24];
  int nd = 0;
  for (; *q != 'e'; ++q)
    if (*q != '.') digits[nd++] = *q;
  ++q;  // past 'e'
  const bool exp_neg = *q == '-';
  int exp = 0;
  std::from_chars(q + 1, end, exp);  // to_chars always writes the sign
  if (exp_neg) exp = -exp;
  if (std::signbit(x)) *p++ = '-';
  // decpt is the number of digits before the decimal point. 1234.5 is 1.2345e+03, so the digits
  // are 12345 and decpt is 4, which splits them into 1234 and 5.
  const int decpt = exp + 1;
  if (decpt <= -4 || decpt > 16) {
    *p++ = digits[0];
    if (nd > 1) {
      *p++ = '.';
      put({digits + 1, static_cast<std::size_t>(nd - 1)});
    }
    put(exp < 0 ? "e-" : "e+");
    const int ax = std::abs(exp);
    if (ax < 10) *p++ = '0';
    p = std::to_chars(p, p + 4, ax).ptr;
  } else if (decpt <= 0) {
    put("0.");
    // A decpt below zero counts the zeros after the point: 0.00015 is 1.5e-04, so decpt is -3 and
    // three zeros precede 15.
    for (int k = decpt; k < 0; ++k) *p++ = '0';
    put({digits, static_cast<std::size_t>(nd)});
  } else if (decpt < nd) {
    put({digits, static_cast<std::size_t>(decpt)});
    *p++ = '.';
    put({digits + decpt, static_cast<std::size_t>(nd - decpt)});
  } else {
    put({digits, static_cast<std::size_t>(nd)});
    // Zeros fill the places up to the point: 100.0 has the single digit 1 and decpt 3. Zero itself
    // also lands here, as "0.0" or "-0.0".
    for (int k = nd; k < decpt; ++k) *p++ = '0';
    put(".0");
  }
  return p;
}

std::string float_repr(double x) {
  char buf[kFloatReprMax];
  return std::string(buf, float_repr_to(buf, x));
}

std::string repr_str(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are chosen only when the text has a single quote and no double one. With both
  // present, single quotes delimit and the inner ones are escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  std::size_t i = 0;
  char32_t c;
  while (i < s.size()) {
    const std::size_t start = i;
    if (!vt::json::decode_utf8(s, i, c)) {
      throw ValueError("string is not valid UTF-8 at byte " + std::to_string(i));
    }
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < ' ' || c == 0x7F) {
      append_escape(out, c);
    } else if (c < 0x7F || is_printable(c)) {
      // Copies the character's original bytes, from start to where decoding left i.
      out.append(s, start, i - start);
    } else {
      append_escape(out, c);
    }
  }
  out += quote;
  return out;
}

std::string repr(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "None";
    case Value::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Value::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Value::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Value::value_t::number_float: return float_repr(v.get<double>());
    case Value::value_t::string: return repr_str(v.get_ref<const std::string&>());
    case Value::value_t::array: {
      std::string out = "[";
      for (const auto& e : v) {
        // A size above 1 means that something already follows the opening bracket.
        if (out.size() > 1) out += ", ";
        out += repr(e);
      }
      return out + "]";
    }
    case Value::value_t::object: {
      std::string out = "{";
      for (const auto& [k, e] : v.items()) {
        if (out.size() > 1) out += ", ";
        out += repr_str(k) + ": " + repr(e);
      }
      return out + "}";
    }
    case Value::value_t::binary:
      // Big integers are held as binary values; other binary values have no repr here and fall
      // through to the TypeError.
      if (vt::json::is_bigint(v)) return vt::json::bigint_text(v);
      [[fallthrough]];
    default:
      throw TypeError(std::string("no Python repr for a value of type ") + v.type_name());
  }
}

std::string str(const Value& v) {
  // Only a string at the top is written bare; strings inside a list or dict go through repr and
  // keep their quotes.
  if (v.is_string()) return v.get<std::string>();
  return repr(v);
}

std::string percent_format(std::string_view fmt, const std::vector<Value>& args) {
  return Formatter(fmt, args).run();
}

double round_half_even(double x, int ndigits) {
  // CPython's bounds beyond which rounding cannot change a double.
  constexpr int kMaxDigits = 323;
  constexpr int kMinDigits = -308;
  if (!std::isfinite(x) || x == 0.0) return x;
  if (ndigits > kMaxDigits) return x;
  // The product keeps the sign of x, so a negative number gives -0.0.
  if (ndigits < kMinDigits) return 0.0 * x;
  std::string text;
  if (ndigits >= 0) {
    // to_chars rounds the exact binary value half-to-even.
    text = to_chars_str(x, std::chars_format::fixed, ndigits);
  } else {
    // Round the exact integer part at 10**k by hand; the fraction only
    // breaks ties.
    const std::size_t k = static_cast<std::size_t>(-ndigits);
    const double ax = std::fabs(x);
    const double whole = std::trunc(ax);
    std::string d = to_chars_str(whole, std::chars_format::fixed, 0);
    // Padding leaves at least one digit for q: 7 at k = 2 becomes "007", split into "0" and "07".
    if (d.size() < k + 1) d.insert(0, k + 1 - d.size(), '0');
    std::string q = d.substr(0, d.size() - k);
    const std::string r = d.substr(d.size() - k);
    bool up;
    // 1250 at k = 2 splits into "12" and "50", an exact tie, and the even 12 stays: 1200. 1350
    // goes up to 1400 because 13 is odd, and 1250.5 goes up to 1300 because it lies past the tie.
    if (r[0] != '5') {
      up = r[0] > '5';
    } else if (r.find_first_not_of('0', 1) != std::string::npos || ax != whole) {
      up = true;
    } else {
      up = (q.back() - '0') % 2 == 1;
    }
    if (up) {
      // The carry turns trailing nines into zeros; if no other digit is left, a 1 goes in front:
      // 9960 at k = 2 takes "99" to "100", read back as 100e2.
      std::size_t i = q.size();
      while (i > 0 && q[i - 1] == '9') q[--i] = '0';
      if (i == 0) q.insert(q.begin(), '1');
      else ++q[i - 1];
    }
    text = (x < 0 ? "-" : "") + q + "e" + std::to_string(k);
  }
  const double out = parse_double(text);
  // Rounding up can leave the range of a double: the largest one at ndigits = -308 becomes 2e308.
  if (std::isinf(out)) throw OverflowError("rounded value too large to represent");
  return out;
}

double round_half_even(double x) {
  if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw OverflowError("cannot convert float infinity to integer");
  // std::round takes halves away from zero, so an exact half is done again through x / 2: 2.5
  // gives 2 * round(1.25) = 2, and 3.5 gives 2 * round(1.75) = 4.
  double r = std::round(x);
  if (std::fabs(x - r) == 0.5) r = 2.0 * std::round(x / 2.0);
  return r == 0.0 ? 0.0 : r;  // an int has no negative zero
}

const char* type_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "NoneType";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "int";
    case Value::value_t::number_float: return "float";
    case Value::value_t::string: return "str";
    case Value::value_t::array: return "list";
    case Value::value_t::object: return "dict";
    case Value::value_t::binary: return vt::json::is_bigint(v) ? "int" : "bytes";
    default: return "object";
  }
}

double sum_floats(const std::vector<double>& terms) { return sum_floats(terms.data(), terms.size()); }

double sum_floats(const double* terms, std::size_t n) {
  // Neumaier's compensated summation, as CPython 3.12's sum() does for floats.
  double total = 0.0, comp = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = terms[i];
    // comp gathers what each addition loses, worked out from the larger operand. With 1e16, 1.0,
    // -1e16, the 1.0 vanishes from t but goes into comp, so the result is 1.0 instead of 0.0.
    const double t = total + x;
    if (std::fabs(total) >= std::fabs(x))
      comp += (total - t) + x;
    else
      comp += (x - t) + total;
    total = t;
  }
  // CPython adds the compensation only when it is finite and non-zero.
  if (comp != 0.0 && std::isfinite(comp)) total += comp;
  return total;
}

}  // namespace vt::py
