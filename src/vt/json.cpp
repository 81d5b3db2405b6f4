#include "vt/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <numeric>
#include <utility>
#include <vector>

#include "vt/errors.hpp"
#include "vt/pyrepr.hpp"

namespace vt::json {

namespace {

// CPython 3.12's json C code refuses the 1498th nested container (its C
// recursion limit as seen from json.loads/json.dumps).
constexpr int kMaxDepth = 1497;

// Python's int() refuses longer decimal texts (sys.int_info.default_max_str_digits).
constexpr std::size_t kMaxIntDigits = 4300;

using vt::text::is_continuation;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string hex_byte(unsigned char c) {
  static const char* digits = "0123456789abcdef";
  return std::string{'0', 'x', digits[c >> 4], digits[c & 15]};
}

// The UnicodeDecodeError text CPython gives for bytes.decode('utf-8',
// 'surrogatepass') at the first malformed sequence, which starts at `pos`.
std::string utf8_error(std::string_view s, std::size_t pos) {
  const std::size_t n = s.size();
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[pos + k]); };
  const unsigned char ch = at(0);
  const std::size_t left = n - pos;
  const char* reason = "invalid continuation byte";
  std::size_t len = 1;  // bytes the error covers
  if (ch < 0xC2 || ch > 0xF4) {
    reason = "invalid start byte";
  } else if (ch < 0xE0) {
    if (left < 2) reason = "unexpected end of data";
  } else if (ch < 0xF0) {
    const bool bad2 = left >= 2 && (!is_continuation(at(1)) || (at(1) < 0xA0 ? ch == 0xE0 : ch == 0xED));
    if (left < 3) {
      if (!bad2) reason = "unexpected end of data", len = left;
    } else if (!bad2 && !is_continuation(at(2))) {
      len = 2;
    }
  } else {
    const bool bad2 = left >= 2 && (!is_continuation(at(1)) || (at(1) < 0x90 ? ch == 0xF0 : ch == 0xF4));
    if (bad2) {
    } else if (left >= 3 && !is_continuation(at(2))) {
      len = 2;
    } else if (left < 4) {
      reason = "unexpected end of data", len = left;
    } else if (!is_continuation(at(3))) {
      len = 3;
    }
  }
  std::string msg = "'utf-8' codec can't decode ";
  if (len == 1) {
    msg += "byte " + hex_byte(ch) + " in position " + std::to_string(pos);
  } else {
    msg += "bytes in position " + std::to_string(pos) + "-" + std::to_string(pos + len - 1);
  }
  return msg + ": " + reason;
}

void check_utf8(std::string_view s) {
  std::size_t i = 0;
  char32_t cp;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else if (!decode_utf8(s, i, cp)) {
      throw ValueError(utf8_error(s, i));
    }
  }
}

[[noreturn]] void throw_depth(const char* what, bool decoding) {
  throw RecursionError(std::string("maximum recursion depth exceeded while ") +
                     (decoding ? "decoding a JSON " : "encoding a JSON ") + what +
                     (decoding ? " from a unicode string" : ""));
}

// Decimal text of an integer, validated and without leading zeros; empty when
// the text is not an integer.
std::string normalise_int(std::string_view t) {
  bool neg = false;
  if (!t.empty() && t.front() == '-') neg = true, t.remove_prefix(1);
  if (t.empty() || !std::all_of(t.begin(), t.end(), is_digit)) return {};
  const auto nz = t.find_first_not_of('0');
  if (nz == std::string_view::npos) return "0";
  t.remove_prefix(nz);
  return neg ? "-" + std::string(t) : std::string(t);
}

// An already normalised decimal text as a Value: plain integer when it fits.
Value int_value(const std::string& text) {
  const char* b = text.data();
  const char* e = b + text.size();
  std::int64_t i;
  if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) return Value(i);
  std::uint64_t u;
  if (text[0] != '-') {
    if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) return Value(u);
  }
  return Value::binary(Value::binary_t::container_type(text.begin(), text.end()), kBigIntSubtype);
}

// ---------------------------------------------------------------- reading

// Mirrors CPython's _json.c scanner, so that what is accepted and where an
// error is reported agree with json.loads. Positions are byte offsets into
// the (valid UTF-8) text; messages convert them to code points.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s), n_(s.size()) {}

  Value parse() {
    check_utf8(s_);
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    std::size_t end;
    Value v = scan_once(skip_ws(0), end, 0);
    end = skip_ws(end);
    if (end != n_) fail("Extra data", end);
    return v;
  }

 private:
  [[noreturn]] void fail(const char* msg, std::size_t pos) const {
    const std::size_t lineno = std::count(s_.begin(), s_.begin() + pos, '\n') + 1;
    const std::size_t nl = s_.rfind('\n', pos == 0 ? 0 : pos - 1);
    const std::size_t colno = (nl == std::string_view::npos || nl >= pos)
                                  ? text::count_code_points(s_.substr(0, pos)) + 1
                                  : text::count_code_points(s_.substr(nl, pos - nl));
    const std::size_t cp_pos = text::count_code_points(s_.substr(0, pos));
    throw DecodeError(msg, std::string(s_), cp_pos, lineno, colno);
  }

  bool is_ws(std::size_t i) const {
    const char c = s_[i];
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }
  std::size_t skip_ws(std::size_t i) const {
    while (i < n_ && is_ws(i)) ++i;
    return i;
  }
  bool has(std::size_t i, std::string_view word) const { return s_.substr(i, word.size()) == word; }

  // At least k code points in s[from, n).
  bool code_points_left(std::size_t from, std::size_t k) const {
    for (std::size_t i = from; i < n_ && k > 0; ++i) k -= !is_continuation(static_cast<unsigned char>(s_[i]));
    return k == 0;
  }

  // Four hex digits at s[i, i+4); -1 when any is not one.
  long hex4(std::size_t i) const {
    long c = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char d = i + k < n_ ? s_[i + k] : '\0';
      int v;
      if (d >= '0' && d <= '9') v = d - '0';
      else if (d >= 'a' && d <= 'f') v = d - 'a' + 10;
      else if (d >= 'A' && d <= 'F') v = d - 'A' + 10;
      else return -1;
      c = (c << 4) | v;
    }
    return c;
  }

  Value scan_once(std::size_t idx, std::size_t& next, int depth) {
    if (idx >= n_) fail("Expecting value", idx);
    switch (s_[idx]) {
      case '"':
        return Value(scan_string(idx + 1, next));
      case '{':
        if (depth >= kMaxDepth) throw_depth("object", true);
        return parse_object(idx + 1, next, depth + 1);
      case '[':
        if (depth >= kMaxDepth) throw_depth("array", true);
        return parse_array(idx + 1, next, depth + 1);
      case 'n':
        if (idx + 3 < n_ && has(idx + 1, "ull")) return next = idx + 4, Value(nullptr);
        break;
      case 't':
        if (idx + 3 < n_ && has(idx + 1, "rue")) return next = idx + 4, Value(true);
        break;
      case 'f':
        if (idx + 4 < n_ && has(idx + 1, "alse")) return next = idx + 5, Value(false);
        break;
      case 'N':
        if (idx + 2 < n_ && has(idx + 1, "aN")) return next = idx + 3, Value(std::nan(""));
        break;
      case 'I':
        if (idx + 7 < n_ && has(idx + 1, "nfinity")) return next = idx + 8, Value(HUGE_VAL);
        break;
      case '-':
        if (idx + 8 < n_ && has(idx + 1, "Infinity")) return next = idx + 9, Value(-HUGE_VAL);
        break;
    }
    return match_number(idx, next);
  }

  // `end` is just past the opening quote.
  std::string scan_string(std::size_t end, std::size_t& next_out) {
    const std::size_t begin = end - 1;
    std::string out;
    while (true) {
      std::size_t next = end;
      char c = '\0';
      for (; next < n_; ++next) {
        c = s_[next];
        if (c == '"' || c == '\\') break;
        if (static_cast<unsigned char>(c) <= 0x1f) fail("Invalid control character at", next);
      }
      if (next >= n_) fail("Unterminated string starting at", begin);
      out.append(s_.data() + end, next - end);
      ++next;
      if (c == '"') {
        next_out = next;
        return out;
      }
      if (next == n_) fail("Unterminated string starting at", begin);
      c = s_[next];
      if (c != 'u') {
        switch (c) {
          case '"': case '\\': case '/': break;
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          case 'n': c = '\n'; break;
          case 'r': c = '\r'; break;
          case 't': c = '\t'; break;
          default: fail("Invalid \\escape", next - 1);
        }
        out += c;
        end = next + 1;
        continue;
      }
      const std::size_t u = next++;  // the 'u'; next: first hex digit
      if (!code_points_left(next, 5)) fail("Invalid \\uXXXX escape", u);
      const long hi = hex4(next);
      if (hi < 0) fail("Invalid \\uXXXX escape", u);
      end = next + 4;
      char32_t cp = static_cast<char32_t>(hi);
      if (cp >= 0xD800 && cp <= 0xDBFF && code_points_left(end, 7) && s_[end] == '\\' &&
          s_[end + 1] == 'u') {
        const long lo = hex4(end + 2);
        if (lo < 0) fail("Invalid \\uXXXX escape", end + 1);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
          end += 6;
        }
      }
      append_utf8(out, cp);
    }
  }

  Value parse_object(std::size_t idx, std::size_t& next, int depth) {
    std::vector<std::pair<std::string, Value>> items;
    idx = skip_ws(idx);
    if (idx >= n_ || s_[idx] != '}') {
      while (true) {
        if (idx >= n_ || s_[idx] != '"') fail("Expecting property name enclosed in double quotes", idx);
        std::string key = scan_string(idx + 1, idx);
        idx = skip_ws(idx);
        if (idx >= n_ || s_[idx] != ':') fail("Expecting ':' delimiter", idx);
        idx = skip_ws(idx + 1);
        Value val = scan_once(idx, idx, depth);
        items.emplace_back(std::move(key), std::move(val));
        idx = skip_ws(idx);
        if (idx < n_ && s_[idx] == '}') break;
        if (idx >= n_ || s_[idx] != ',') fail("Expecting ',' delimiter", idx);
        idx = skip_ws(idx + 1);
      }
    }
    next = idx + 1;
    return make_object(std::move(items));
  }

  // A repeated key keeps its first position and takes its last value, as a
  // Python dict does.
  static Value make_object(std::vector<std::pair<std::string, Value>>&& items) {
    const std::size_t n = items.size();
    std::vector<char> dead(n, 0);
    if (n <= 16) {
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (!dead[j] && items[j].first == items[i].first) {
            items[j].second = std::move(items[i].second);
            dead[i] = 1;
            break;
          }
        }
      }
    } else {
      std::vector<std::size_t> order(n);
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return items[a].first < items[b].first; });
      for (std::size_t g = 0; g < n;) {
        std::size_t e = g + 1;
        while (e < n && items[order[e]].first == items[order[g]].first) ++e;
        if (e - g > 1) {
          items[order[g]].second = std::move(items[order[e - 1]].second);
          for (std::size_t k = g + 1; k < e; ++k) dead[order[k]] = 1;
        }
        g = e;
      }
    }
    Value obj = Value::object();
    Value::object_t::Container& members = obj.get_ref<Value::object_t&>();
    members.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (!dead[i]) members.emplace_back(std::move(items[i].first), std::move(items[i].second));
    }
    return obj;
  }

  Value parse_array(std::size_t idx, std::size_t& next, int depth) {
    Value arr = Value::array();
    auto& elems = arr.get_ref<Value::array_t&>();
    idx = skip_ws(idx);
    if (idx >= n_ || s_[idx] != ']') {
      while (true) {
        elems.push_back(scan_once(idx, idx, depth));
        idx = skip_ws(idx);
        if (idx < n_ && s_[idx] == ']') break;
        if (idx >= n_ || s_[idx] != ',') fail("Expecting ',' delimiter", idx);
        idx = skip_ws(idx + 1);
      }
    }
    next = idx + 1;
    return arr;
  }

  Value match_number(std::size_t start, std::size_t& next) {
    const std::size_t last = n_ - 1;
    std::size_t idx = start;
    if (s_[idx] == '-') {
      if (++idx > last) fail("Expecting value", start);
    }
    if (s_[idx] >= '1' && s_[idx] <= '9') {
      ++idx;
      while (idx <= last && is_digit(s_[idx])) ++idx;
    } else if (s_[idx] == '0') {
      ++idx;
    } else {
      fail("Expecting value", start);
    }
    bool is_float = false;
    if (idx < last && s_[idx] == '.' && is_digit(s_[idx + 1])) {
      is_float = true;
      idx += 2;
      while (idx <= last && is_digit(s_[idx])) ++idx;
    }
    if (idx < last && (s_[idx] == 'e' || s_[idx] == 'E')) {
      const std::size_t e_start = idx++;
      if (idx < last && (s_[idx] == '-' || s_[idx] == '+')) ++idx;
      while (idx <= last && is_digit(s_[idx])) ++idx;
      if (is_digit(s_[idx - 1])) is_float = true;
      else idx = e_start;
    }
    next = idx;
    const std::string text(s_.substr(start, idx - start));
    if (is_float) return Value(parse_double(text));
    const std::size_t digits = text.size() - (text[0] == '-');
    if (digits > kMaxIntDigits) {
      throw ValueError("Exceeds the limit (4300 digits) for integer string conversion: value has " +
                       std::to_string(digits) +
                       " digits; use sys.set_int_max_str_digits() to increase the limit");
    }
    return int_value(normalise_int(text));
  }

  // Correctly rounded, overflow to +-inf and underflow to 0 as float() does,
  // whatever the process locale.
  static double parse_double(const std::string& text) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    return strtod_l(text.c_str(), nullptr, c_locale);
  }

  std::string_view s_;
  std::size_t n_;
};

// ---------------------------------------------------------------- writing

class Writer {
 public:
  explicit Writer(const DumpOptions& o)
      : o_(o),
        indent_(o.indent ? std::string(static_cast<std::size_t>(std::max(*o.indent, 0)), ' ') : ""),
        item_sep_(o.item_separator.value_or(o.indent ? "," : ", ")),
        key_sep_(o.key_separator.value_or(": ")) {}

  void value(const Value& v, int depth) {
    switch (v.type()) {
      case Value::value_t::null: out += "null"; return;
      case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
      case Value::value_t::number_integer: integer(v.get<std::int64_t>()); return;
      case Value::value_t::number_unsigned: integer(v.get<std::uint64_t>()); return;
      case Value::value_t::number_float: number(v.get<double>()); return;
      case Value::value_t::string: string(v.get_ref<const std::string&>()); return;
      case Value::value_t::array: array(v, depth + 1); return;
      case Value::value_t::object: object(v, depth + 1); return;
      case Value::value_t::binary:
        if (is_bigint(v)) {
          const auto& b = v.get_binary();
          out.append(b.begin(), b.end());
          return;
        }
        [[fallthrough]];
      default:
        throw TypeError("Object of type bytes is not JSON serializable");
    }
  }

  std::string out;

 private:
  void newline(int level) {
    out += '\n';
    for (int i = 0; i < level; ++i) out += indent_;
  }

  void number(double d) {
    if (std::isfinite(d)) {
      out += vt::py::float_repr(d);
      return;
    }
    if (o_.nan_as_null) {
      out += "null";
      return;
    }
    if (!o_.allow_nan) {
      throw ValueError("Out of range float values are not JSON compliant: " + vt::py::float_repr(d));
    }
    out += std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
  }

  void array(const Value& v, int depth) {
    if (depth > kMaxDepth) throw_depth("object", false);
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += item_sep_;
      first = false;
      if (o_.indent) newline(depth);
      value(e, depth);
    }
    if (o_.indent) newline(depth - 1);
    out += ']';
  }

  void object(const Value& v, int depth) {
    if (depth > kMaxDepth) throw_depth("object", false);
    if (v.empty()) {
      out += "{}";
      return;
    }
    const auto& members = v.get_ref<const Value::object_t&>();
    out += '{';
    if (o_.sort_keys) {
      std::vector<const Value::object_t::value_type*> order;
      order.reserve(members.size());
      for (const auto& m : members) order.push_back(&m);
      // Byte order of UTF-8 is code point order, which is how Python sorts str.
      std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      for (const auto* m : order) member(*m, m == order.front(), depth);
    } else {
      for (const auto& m : members) member(m, &m == &members.front(), depth);
    }
    if (o_.indent) newline(depth - 1);
    out += '}';
  }

  void member(const Value::object_t::value_type& m, bool first, int depth) {
    if (!first) out += item_sep_;
    if (o_.indent) newline(depth);
    string(m.first);
    out += key_sep_;
    value(m.second, depth);
  }

  void u_escape(char32_t c) {
    static const char* hex = "0123456789abcdef";
    const char buf[6] = {'\\', 'u', hex[(c >> 12) & 15], hex[(c >> 8) & 15], hex[(c >> 4) & 15], hex[c & 15]};
    out.append(buf, 6);
  }

  // Bytes copied as they are: printable ASCII other than the quote and the
  // backslash (DEL too unless ensure_ascii).
  bool plain(unsigned char c) const {
    return c >= 0x20 && c != '"' && c != '\\' && (c < 0x7F || (c == 0x7F && !o_.ensure_ascii));
  }

  void string(const std::string& s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t run = i;
      while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
      if (run != i) {
        out.append(s, i, run - i);
        i = run;
        if (i == s.size()) break;
      }
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        const std::size_t start = i;
        char32_t cp;
        if (!decode_utf8(s, i, cp)) throw ValueError("string is not valid UTF-8: " + utf8_error(s, i));
        if (!o_.ensure_ascii) {
          out.append(s, start, i - start);
        } else if (cp >= 0x10000) {
          cp -= 0x10000;
          u_escape(0xD800 + (cp >> 10));
          u_escape(0xDC00 + (cp & 0x3FF));
        } else {
          u_escape(cp);
        }
        continue;
      }
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: u_escape(c);
      }
    }
    out += '"';
  }

  template <class Int>
  void integer(Int n) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out.append(buf, end);
  }

  const DumpOptions& o_;
  const std::string indent_;
  const std::string item_sep_;
  const std::string key_sep_;
};

}  // namespace

Value bigint(std::string_view decimal_text) {
  const std::string norm = normalise_int(decimal_text);
  if (norm.empty()) {
    throw ValueError("invalid literal for int() with base 10: " + vt::py::repr_str(decimal_text));
  }
  return int_value(norm);
}

bool is_bigint(const Value& v) {
  if (!v.is_binary()) return false;
  const auto& b = v.get_binary();
  return b.has_subtype() && b.subtype() == kBigIntSubtype;
}

std::string bigint_text(const Value& v) {
  if (is_bigint(v)) {
    const auto& b = v.get_binary();
    return std::string(b.begin(), b.end());
  }
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  throw TypeError("not an integer: " + std::string(v.type_name()));
}

std::string dumps(const Value& v, const DumpOptions& opts) {
  Writer w(opts);
  w.value(v, 0);
  return std::move(w.out);
}

DecodeError::DecodeError(std::string msg, std::string doc, std::size_t pos, std::size_t lineno, std::size_t colno)
    : ValueError(msg + ": line " + std::to_string(lineno) + " column " + std::to_string(colno) + " (char " +
                 std::to_string(pos) + ")"),
      msg_(std::move(msg)),
      doc_(std::move(doc)),
      pos_(pos),
      lineno_(lineno),
      colno_(colno) {}

DecodeError::~DecodeError() = default;

Value loads(std::string_view text) { return Reader(text).parse(); }

}  // namespace vt::json
