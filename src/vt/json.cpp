#include "vt/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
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

// Bytes of a word that may need escaping: a control, '"', '\\', any byte from
// 0x80 and, when DEL is escaped, 0x7F, each marked by its top bit. A byte
// after a marked one may be marked falsely (the subtraction borrows), never
// one before it: the lowest mark is the first byte that needs care.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
constexpr std::uint64_t zero_bytes(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }
inline std::uint64_t care_mask(std::uint64_t w, bool escape_del) {
  std::uint64_t m = (w & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs) | zero_bytes(w ^ (kOnes * '"')) |
                    zero_bytes(w ^ (kOnes * '\\'));
  if (escape_del) m |= zero_bytes(w ^ (kOnes * 0x7F));
  return m;
}

// What an ASCII byte becomes in a string: 0 copied, 'u' as \u00XX, else the
// letter after a backslash.
constexpr auto kAsciiEscape = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['\b'] = 'b';
  t['\f'] = 'f';
  return t;
}();

// Writes into a buffer it grows ahead of each step (room()), so that the
// steps themselves store bytes through a pointer.
class Writer {
 public:
  explicit Writer(const DumpOptions& o)
      : o_(o),
        indent_(o.indent ? std::string(static_cast<std::size_t>(std::max(*o.indent, 0)), ' ') : ""),
        item_sep_(o.item_separator.value_or(o.indent ? "," : ", ")),
        key_sep_(o.key_separator.value_or(": ")) {
    buf_.resize(512);
  }

  void value(const Value& v, int depth) {
    switch (v.type()) {
      case Value::value_t::null: put("null"); return;
      case Value::value_t::boolean: *v.get_ptr<const bool*>() ? put("true") : put("false"); return;
      case Value::value_t::number_integer: integer(*v.get_ptr<const std::int64_t*>()); return;
      case Value::value_t::number_unsigned: integer(*v.get_ptr<const std::uint64_t*>()); return;
      case Value::value_t::number_float: number(*v.get_ptr<const double*>()); return;
      case Value::value_t::string: string(*v.get_ptr<const std::string*>()); return;
      case Value::value_t::array: array(v, depth + 1); return;
      case Value::value_t::object: object(v, depth + 1); return;
      case Value::value_t::binary:
        if (is_bigint(v)) {
          const auto& b = v.get_binary();
          put({reinterpret_cast<const char*>(b.data()), b.size()});
          return;
        }
        [[fallthrough]];
      default:
        throw TypeError("Object of type bytes is not JSON serializable");
    }
  }

  std::string take() {
    // A short text fits the string itself; a buffer far larger than its text is not kept.
    if (n_ <= 15 || buf_.size() > 2 * n_ + 1024) return std::string(buf_.data(), n_);
    buf_.resize(n_);
    return std::move(buf_);
  }

 private:
  // At least k writable bytes at the returned position.
  [[gnu::always_inline]] char* room(std::size_t k) {
    if (buf_.size() - n_ < k) grow(k);
    return buf_.data() + n_;
  }
  [[gnu::noinline]] void grow(std::size_t k) { buf_.resize(std::max(buf_.size() * 2, n_ + k)); }
  [[gnu::always_inline]] void put(char c) {
    *room(1) = c;
    ++n_;
  }
  [[gnu::always_inline]] void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    n_ += s.size();
  }

  void newline(int level) {
    char* p = room(1 + static_cast<std::size_t>(level) * indent_.size());
    *p++ = '\n';
    for (int i = 0; i < level; ++i, p += indent_.size()) std::memcpy(p, indent_.data(), indent_.size());
    n_ = static_cast<std::size_t>(p - buf_.data());
  }

  void number(double d) {
    if (std::isfinite(d)) {
      char* p = room(vt::py::kFloatReprMax);
      n_ += static_cast<std::size_t>(vt::py::float_repr_to(p, d) - p);
      return;
    }
    if (o_.nan_as_null) {
      put("null");
      return;
    }
    if (!o_.allow_nan) {
      throw ValueError("Out of range float values are not JSON compliant: " + vt::py::float_repr(d));
    }
    put(std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity");
  }

  void array(const Value& v, int depth) {
    if (depth > kMaxDepth) throw_depth("object", false);
    const auto& elems = *v.get_ptr<const Value::array_t*>();
    if (elems.empty()) {
      put("[]");
      return;
    }
    put('[');
    bool first = true;
    for (const auto& e : elems) {
      if (!first) put(item_sep_);
      first = false;
      if (o_.indent) newline(depth);
      value(e, depth);
    }
    if (o_.indent) newline(depth - 1);
    put(']');
  }

  void object(const Value& v, int depth) {
    if (depth > kMaxDepth) throw_depth("object", false);
    const auto& members = *v.get_ptr<const Value::object_t*>();
    if (members.empty()) {
      put("{}");
      return;
    }
    put('{');
    if (o_.sort_keys && members.size() > 1) {
      using Member = Value::object_t::value_type;
      // Byte order of UTF-8 is code point order, which is how Python sorts str.
      const auto by_key = [](const Member* a, const Member* b) { return a->first < b->first; };
      constexpr std::size_t kOnStack = 16;
      const Member* stack[kOnStack];
      std::vector<const Member*> heap;
      const Member** order = stack;
      if (members.size() > kOnStack) {
        heap.resize(members.size());
        order = heap.data();
      }
      std::size_t k = 0;
      for (const auto& m : members) order[k++] = &m;
      std::sort(order, order + k, by_key);
      for (std::size_t i = 0; i < k; ++i) member(*order[i], i == 0, depth);
    } else {
      bool first = true;
      for (const auto& m : members) {
        member(m, first, depth);
        first = false;
      }
    }
    if (o_.indent) newline(depth - 1);
    put('}');
  }

  void member(const Value::object_t::value_type& m, bool first, int depth) {
    if (!first) put(item_sep_);
    if (o_.indent) newline(depth);
    string(m.first);
    put(key_sep_);
    value(m.second, depth);
  }

  static char* u_escape(char* p, char32_t c) {
    static constexpr char hex[] = "0123456789abcdef";
    p[0] = '\\';
    p[1] = 'u';
    p[2] = hex[(c >> 12) & 15];
    p[3] = hex[(c >> 8) & 15];
    p[4] = hex[(c >> 4) & 15];
    p[5] = hex[c & 15];
    return p + 6;
  }

  // Every input byte becomes at most six output bytes (a three-byte sequence
  // one \uXXXX, a four-byte one two), so room is taken once for a string,
  // or once per chunk of a long one.
  static constexpr std::size_t kChunk = 16 * 1024;
  static constexpr std::size_t kSlack = 16;  // a sequence reaching past a chunk's end, the quotes

  void string(std::string_view s) {
    std::size_t i = 0;
    if (s.size() <= kChunk) {
      char* p = room(s.size() * 6 + kSlack);
      *p++ = '"';
      p = escape(p, s, i, s.size());
      *p++ = '"';
      n_ = static_cast<std::size_t>(p - buf_.data());
      return;
    }
    put('"');
    while (i < s.size()) {
      const std::size_t stop = std::min(s.size(), i + kChunk);
      char* p = room((stop - i) * 6 + kSlack);
      n_ = static_cast<std::size_t>(escape(p, s, i, stop) - buf_.data());
    }
    put('"');
  }

  // Escapes s from i until at least `stop` into p; plain runs are copied a
  // word at a time. Returns the end of the output.
  char* escape(char* p, std::string_view s, std::size_t& i, std::size_t stop) const {
    const bool ascii = o_.ensure_ascii;
    const char* const data = s.data();
    while (i < stop) {
      // Plain bytes a word at a time (the room has six bytes for each byte
      // left, so a whole word may be stored before its plain prefix is kept).
      while (i < stop) {
        std::uint64_t w;
        std::size_t len = 8;
        if (stop - i >= 8) {
          std::memcpy(&w, data + i, 8);
        } else if (stop == s.size()) {
          // The string's last bytes, padded with plain ones: a short key in one step.
          w = kOnes * 'a';
          len = stop - i;
          std::memcpy(&w, data + i, len);
        } else {
          break;  // a chunk's end inside the string: byte by byte up to it
        }
        const std::uint64_t m = care_mask(w, ascii);
        const std::size_t plain = m ? static_cast<std::size_t>(__builtin_ctzll(m)) / 8 : len;
        std::memcpy(p, &w, 8);
        p += plain;
        i += plain;
        if (plain < len || len < 8) break;
      }
      if (i >= stop) break;
      const auto c = static_cast<unsigned char>(data[i]);
      if (c < 0x80) {
        const char e = kAsciiEscape[c];
        if (e == 0 && (c != 0x7F || !ascii)) {
          *p++ = static_cast<char>(c);
        } else if (e == 0 || e == 'u') {
          p = u_escape(p, c);
        } else {
          *p++ = '\\';
          *p++ = e;
        }
        ++i;
        continue;
      }
      const std::size_t start = i;
      char32_t cp;
      if (!decode_utf8(s, i, cp)) throw ValueError("string is not valid UTF-8: " + utf8_error(s, i));
      if (!ascii) {
        std::memcpy(p, data + start, i - start);
        p += i - start;
      } else if (cp >= 0x10000) {
        cp -= 0x10000;
        p = u_escape(p, 0xD800 + (cp >> 10));
        p = u_escape(p, 0xDC00 + (cp & 0x3FF));
      } else {
        p = u_escape(p, cp);
      }
    }
    return p;
  }

  template <class Int>
  void integer(Int v) {
    char* p = room(24);
    n_ += static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - p);
  }

  const DumpOptions& o_;
  const std::string indent_;
  // A separator, with its first bytes padded to a fixed width so that a
  // short one is stored by one fixed-size copy.
  struct Separator {
    explicit Separator(std::string t) : text(std::move(t)) {
      std::memcpy(head, text.data(), std::min(text.size(), sizeof head));
    }
    std::string text;
    char head[16] = {};
  };
  [[gnu::always_inline]] void put(const Separator& sep) {
    if (sep.text.size() > sizeof sep.head) return put(std::string_view(sep.text));
    std::memcpy(room(sizeof sep.head), sep.head, sizeof sep.head);
    n_ += sep.text.size();
  }

  const Separator item_sep_;
  const Separator key_sep_;
  std::string buf_;
  std::size_t n_ = 0;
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
  return w.take();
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
