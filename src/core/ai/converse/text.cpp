/*
 * Cleans up and shapes chat text (reply clean-up, stream hold-back, truncation, slugs, context
 * lines) and reads Python literal notation into Literal trees. Functions that count or match
 * characters first swap lone surrogates for private-use characters, run again on the swapped text,
 * and map the result back where it can still hold them. The literal reader is a recursive descent
 * parser whose methods share one cursor and one depth counter. A syntax error anywhere in it is
 * thrown as a private exception, which parse_literal turns into nullopt, so callers get a whole
 * value or nothing.
 */
#include "core/ai/converse/text.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "vt/errors.hpp"
#include "vt/pytext.hpp"
#include "vt/re.hpp"
#include "vt/utf8.hpp"

namespace vt::converse {

namespace {

// The pattern is compiled on the first call and then shared; C++ makes the initialisation of a
// function-local static thread-safe.
const vt::re::Pattern& harmony_call_re() {
  static const vt::re::Pattern p(kHarmonyToolCallPattern);
  return p;
}
const vt::re::Pattern& harmony_orphan_re() {
  // MULTILINE lets ^ and $ match at line ends, so a JSON object standing on a line of its own
  // inside the reply is found.
  static const vt::re::Pattern p(kHarmonyOrphanJsonPattern, vt::re::MULTILINE);
  return p;
}
const vt::re::Pattern& partial_secret_re() {
  // Without MULTILINE the closing $ ties the match to the end of the text, so a fragment in the
  // middle of a line or paragraph is not held.
  static const vt::re::Pattern p(kPartialSecretTailPattern);
  return p;
}
const vt::re::Pattern& blank_run_re() {
  static const vt::re::Pattern p("\\n{3,}");
  return p;
}

// Lone surrogates (kept as three-byte sequences, as a host str may hold them)
// travel through the regex and code-point helpers as characters of the
// supplementary private-use plane: one character each, never word or space,
// as a surrogate is in Python. Mapped back on the way out.
bool has_surrogate(std::string_view s) {
  // After a lead byte 0xED, a second byte up to 0x9F encodes U+D000 to U+D7FF, and 0xA0 or above
  // encodes a surrogate. ED 9F BF is thus an ordinary character, while ED A0 80 is U+D800.
  for (std::size_t i = 0; i + 1 < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0) return true;
  return false;
}

std::string surrogates_out(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0xED && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0xA0) {
      // Rebuilds the code point from the payload bits of the three bytes: ED A0 80 gives 0xD800,
      // which is then written as U+F0000. The 0x800 surrogates land on U+F0000 to U+F07FF, the
      // range surrogates_in looks for.
      const char32_t cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      vt::text::append_utf8(out, 0xF0000 + (cp - 0xD800));
      i += 3;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

std::string surrogates_in(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // Decoding works on a copy of the position, so i moves by a whole character only when that
    // character is one to map back.
    std::size_t j = i;
    char32_t cp;
    if (vt::text::decode_utf8(s, j, cp) && cp >= 0xF0000 && cp < 0xF0800) {
      const char32_t v = 0xD800 + (cp - 0xF0000);
      out.push_back(static_cast<char>(0xE0 | (v >> 12)));
      out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
      i = j;
    } else {
      // Other characters are copied byte by byte, so a multi-byte one passes through over several
      // rounds unchanged.
      out.push_back(s[i++]);
    }
  }
  return out;
}

// Counts matches that do not overlap. The needle must not be empty, since the search advances by
// its length.
std::size_t count_occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
    ++n;
  return n;
}

// Replaces every run of CR/LF characters with one space.
std::string flatten_lines(const std::string& s) {
  std::string out;
  bool in_run = false;
  for (char c : s) {
    if (c == '\r' || c == '\n') {
      // Only the first break of a run writes a space, so "a\r\n\nb" becomes "a b".
      if (!in_run) out.push_back(' ');
      in_run = true;
    } else {
      out.push_back(c);
      in_run = false;
    }
  }
  return out;
}

}  // namespace

std::pair<std::string, std::size_t> strip_harmony_leakage(const std::string& text) {
  // Text without the marker skips all clean-up, the final strip included. An ordinary reply
  // therefore keeps its outer white space and any line that is just a JSON object.
  if (text.find(kLeakMarker) == std::string::npos) return {text, 0};
  if (has_surrogate(text)) {
    auto [out, n] = strip_harmony_leakage(surrogates_out(text));
    return {surrogates_in(out), n};
  }
  // Counted before the substitutions, because removing a call removes its marker too.
  const std::size_t leaks = count_occurrences(text, kLeakMarker);
  // The call pattern takes the rest of the marker's line and a brace block that follows it, so
  // "Hi\nto=functions.x json\n{\"a\":1}\nBye" becomes "Hi\nBye". It must run before the orphan
  // pattern, which would otherwise take the arguments away from their call and leave only flat
  // one-line objects to consider.
  std::string out = harmony_call_re().sub("", text);
  out = harmony_orphan_re().sub("", out);
  // Removals can leave stacked empty lines; three or more newlines shrink to two, which is one
  // blank line.
  out = blank_run_re().sub("\n\n", out);
  return {vt::text::strip(out), leaks};
}

std::pair<std::string, std::string> split_safe_stream_text(const std::string& carry) {
  if (has_surrogate(carry)) {
    auto [safe, held] = split_safe_stream_text(surrogates_out(carry));
    return {surrogates_in(safe), surrogates_in(held)};
  }
  // The marker is tested first and everything from its first occurrence on is held, even when
  // ordinary text follows it.
  const std::size_t marker = carry.find(kLeakMarker);
  if (marker != std::string::npos) return {carry.substr(0, marker), carry.substr(marker)};
  // Each part of the pattern after the opening bracket is optional, so even a lone "<" or "[" at
  // the end is held until more text decides. "abc <SEC" splits into "abc " and "<SEC", while "abc
  // <b" is released whole.
  if (auto m = partial_secret_re().search(carry)) {
    // substr counts bytes, so the byte offset of the match is needed here, not its code-point
    // position.
    const std::size_t p = m->byte_start();
    return {carry.substr(0, p), carry.substr(p)};
  }
  return {carry, std::string()};
}

std::string truncate(const std::string& text, std::ptrdiff_t head, std::ptrdiff_t tail) {
  if (has_surrogate(text)) return surrogates_in(truncate(surrogates_out(text), head, tail));
  const auto n = static_cast<std::ptrdiff_t>(vt::text::cp_len(text));
  // The slack of 20 avoids cutting a text for the sake of a few characters: with the default 200
  // and 200, 420 code points come back unchanged and 421 are cut.
  if (n <= head + tail + 20) return text;
  // The middle line reports the full length in code points. A tail of 0 starts the second slice at
  // n and yields nothing, because a start of -0 would be 0 and repeat the whole text.
  return vt::text::cp_slice(text, 0, head) + "\n... (" + std::to_string(n) + " chars total) ...\n" +
         vt::text::cp_slice(text, tail > 0 ? std::optional<std::ptrdiff_t>(-tail) : std::optional<std::ptrdiff_t>(n),
                            std::nullopt);
}

namespace {

// Replaces runs of characters outside the allowed ASCII set by one hyphen and
// trims hyphens at both ends.
std::string hyphenate(const std::string& s, bool allow_upper) {
  std::string out;
  bool run = false;
  // Works on bytes: each byte of a non-ASCII character is outside the set, so the character, with
  // any neighbours also outside it, falls into one run and yields one hyphen.
  for (unsigned char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (allow_upper && c >= 'A' && c <= 'Z');
    if (ok) {
      out.push_back(static_cast<char>(c));
      run = false;
    } else if (!run) {
      out.push_back('-');
      run = true;
    }
  }
  return vt::text::strip(out, "-");
}

}  // namespace

std::string slugify_identifier(const std::string& value, std::ptrdiff_t max_length) {
  // The result needs no mapping back, since hyphenate lets only ASCII letters, digits and hyphens
  // through.
  if (has_surrogate(value)) return slugify_identifier(surrogates_out(value), max_length);
  // Lowercasing must come first, as hyphenate is told here to treat capitals as separators.
  std::string s = hyphenate(vt::text::lower(value), false);
  // A negative limit is taken as 0, which leaves nothing and ends in the fallback "item".
  s = vt::text::cp_slice(s, 0, max_length < 0 ? 0 : max_length);
  // The cut can fall right after a hyphen: "ab-cd" with a limit of 3 gives "ab-", trimmed here to
  // "ab".
  s = vt::text::strip(s, "-");
  return s.empty() ? std::string("item") : s;
}

// Unlike slugify_identifier this sets no length limit, and text with no usable character becomes
// "document".
std::string slugify(const std::string& text) {
  if (has_surrogate(text)) return slugify(surrogates_out(text));
  std::string s = hyphenate(vt::text::lower(vt::text::strip(text)), true);
  return s.empty() ? std::string("document") : s;
}

std::string identity_block(const std::string& display_name, const std::string& user_id) {
  // Without a display name there is no block at all, even when a user id is given.
  if (display_name.empty()) return {};
  if (has_surrogate(display_name) || has_surrogate(user_id))
    return surrogates_in(identity_block(surrogates_out(display_name), surrogates_out(user_id)));
  // Flattening CR and LF keeps the value on its own line of the block: a name "Ann\n- user_id: 7"
  // shows as "Ann - user_id: 7" and adds no second entry. It runs before the cut, so a run of
  // breaks costs one of the 200 characters.
  const std::string shown_name = vt::text::cp_slice(flatten_lines(display_name), 0, 200);
  const std::string shown_id = vt::text::cp_slice(flatten_lines(user_id), 0, 320);
  return "RESOLVED_USER_CONTEXT (provided by the host identity path):\n- display_name: " + shown_name +
         "\n- user_id: " + shown_id +
         "\nUse this context to answer references to the current user's identity; do not require a "
         "semantic-memory hit.";
}

std::string fact_line(const std::string& subject, const std::string& predicate, const std::string& object,
                      std::optional<double> score) {
  std::string line = "- " + subject + " | " + predicate + " | " + object;
  // Tests whether a score is present, not its value, so a score of 0 is still printed.
  if (score) {
    char buf[64];
    // snprintf never writes past the buffer; a number too long for it is cut at 63 characters.
    std::snprintf(buf, sizeof buf, "%.4f", *score);
    line += std::string(" (score=") + buf + ")";
  }
  return line;
}

double env_seconds(const std::optional<std::string>& text, double default_value) {
  // Only unset or "" selects the default; a text of blanks goes on to parse_float like other
  // input.
  if (!text || text->empty()) return default_value;
  return vt::text::parse_float(*text);
}

// ---------------------------------------------------------------------------
// The host's literal notation.

namespace {

// Parser state for one text. It only views the text, which must outlive the reader, and it is used
// for a single parse, since a failure leaves the cursor and depth where they were.
struct LiteralReader {
  std::string_view s;
  // Byte offset of the next unread character; nearly all methods expect it at the start of their
  // token and leave it just past the end.
  std::size_t i = 0;
  int depth = 0;

  // Thrown for any syntax error and caught in parse_literal, so the methods need no error results.
  struct Fail {};

  [[noreturn]] static void fail() { throw Fail{}; }

  void skip_space() {
    while (i < s.size()) {
      std::size_t j = i;
      char32_t c;
      if (!vt::text::decode_utf8(s, j, c)) fail();
      // Inside brackets line breaks are free; at the top level Python also
      // ignores leading/trailing white space of an expression.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        i = j;
      } else if (c == '\\' && j < s.size() && (s[j] == '\n')) {
        // A backslash directly before a newline joins the two lines; any other backslash ends the
        // white space and is left for the caller.
        i = j + 1;
      } else if (c == '#') {
        while (i < s.size() && s[i] != '\n') ++i;
      } else {
        break;
      }
    }
  }

  // Leading space is consumed even when c is not found. That does no harm, as callers then try
  // another token or fail.
  bool eat(char c) {
    skip_space();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }

  // Bytes from 0x80 up count as name characters, so a non-ASCII name is read as one word and
  // refused, and a number running into one is refused too.
  static bool ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  }

  // The first character picks the rule. Numbers pass through complex_sum because only the text
  // after them shows whether they begin a form such as "1+2j".
  Literal value() {
    skip_space();
    if (i >= s.size()) fail();
    const char c = s[i];
    if (c == '[') return sequence('[', ']', Literal::Kind::List);
    if (c == '(') return paren();
    if (c == '{') return brace();
    if (c == '-' || c == '+') return complex_sum(signed_number());
    if ((c >= '0' && c <= '9') || c == '.') return complex_sum(number());
    if (c == '\'' || c == '"') return strings();
    if (ident_char(c)) {
      // A string prefix, or a name.
      std::size_t j = i;
      while (j < s.size() && ident_char(s[j])) ++j;
      std::string word(s.substr(i, j - i));
      // The cursor has not moved yet, so strings() reads the prefix again by itself.
      if (j < s.size() && (s[j] == '\'' || s[j] == '"') && is_prefix(word)) return strings();
      i = j;
      Literal v;
      // A default-constructed Literal already has the kind None.
      if (word == "None") return v;
      if (word == "True" || word == "False") {
        v.kind = Literal::Kind::Bool;
        v.boolean = word == "True";
        return v;
      }
      if (word == "set") {
        // set() is the one call the notation allows.
        if (eat('(') && eat(')')) {
          v.kind = Literal::Kind::Set;
          return v;
        }
      }
      fail();
    }
    fail();
  }

  static bool is_prefix(const std::string& w) {
    std::string l = vt::text::lower(w);
    // "f" is not a prefix here, so a formatted string is read as an unknown name and fails.
    return l == "r" || l == "u" || l == "b" || l == "br" || l == "rb";
  }

  // Counts open brackets for the lifetime of one bracket method, which bounds the recursion
  // through value() and so the stack used. With the limit of 100, the 101st nested bracket fails.
  struct Nest {
    int& d;
    explicit Nest(int& depth) : d(depth) {
      if (++d > kMaxLiteralDepth) fail();
    }
    ~Nest() { --d; }
  };

  Literal sequence(char open, char close, Literal::Kind kind) {
    Nest nest(depth);
    ++i;  // open
    (void)open;
    Literal out;
    out.kind = kind;
    if (eat(close)) return out;
    for (;;) {
      out.items.push_back(value());
      if (eat(close)) return out;
      if (!eat(',')) fail();
      // Checking for the close after a comma permits a trailing one: "[1,]" is a list of one item,
      // while "[,]" fails in value().
      if (eat(close)) return out;
    }
  }

  // The comma makes the tuple: "(1)" is the number 1, "(1,)" a tuple of one item and "()" the
  // empty tuple.
  Literal paren() {
    Nest nest(depth);
    ++i;
    Literal out;
    out.kind = Literal::Kind::Tuple;
    if (eat(')')) return out;
    Literal first = value();
    if (eat(')')) return first;  // a parenthesised value, not a tuple
    if (!eat(',')) fail();
    out.items.push_back(std::move(first));
    for (;;) {
      if (eat(')')) return out;
      out.items.push_back(value());
      if (eat(')')) return out;
      if (!eat(',')) fail();
    }
  }

  // Follows Python's rule for dict keys and set members: lists, dicts and sets are refused, and a
  // tuple passes only if all its items do.
  static bool hashable(const Literal& v) {
    switch (v.kind) {
      case Literal::Kind::List:
      case Literal::Kind::Dict:
      case Literal::Kind::Set:
        return false;
      case Literal::Kind::Tuple:
        for (const auto& x : v.items)
          if (!hashable(x)) return false;
        return true;
      default:
        return true;
    }
  }

  // "{}" is an empty dict; otherwise the token after the first value decides, ":" for a dict and
  // anything else for a set. Repeats are not merged: "{1: 2, 1: 3}" gives the items 1, 2, 1, 3.
  Literal brace() {
    Nest nest(depth);
    ++i;
    Literal out;
    out.kind = Literal::Kind::Dict;
    if (eat('}')) return out;
    Literal first = value();
    if (!hashable(first)) fail();
    if (eat(':')) {
      out.items.push_back(std::move(first));
      out.items.push_back(value());
      for (;;) {
        if (eat('}')) return out;
        if (!eat(',')) fail();
        if (eat('}')) return out;
        Literal k = value();
        if (!hashable(k)) fail();
        if (!eat(':')) fail();
        out.items.push_back(std::move(k));
        out.items.push_back(value());
      }
    }
    out.kind = Literal::Kind::Set;
    out.items.push_back(std::move(first));
    for (;;) {
      if (eat('}')) return out;
      if (!eat(',')) fail();
      if (eat('}')) return out;
      Literal k = value();
      if (!hashable(k)) fail();
      out.items.push_back(std::move(k));
    }
  }

  // A real number followed by "+" or "-" and an imaginary one is a complex
  // number, as the host's reader takes "1+2j"; nothing else may follow a
  // number with an operator.
  Literal complex_sum(Literal left) {
    // An imaginary left side is returned as it is, so in "2j+1" the "+" stays unread and the
    // caller fails on it.
    if (left.kind != Literal::Kind::Int && left.kind != Literal::Kind::Float) return left;
    const std::size_t save = i;
    skip_space();
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) {
      i = save;
      return left;
    }
    const bool minus = s[i] == '-';
    ++i;
    skip_space();
    if (i >= s.size() || !((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) fail();
    Literal right = number();
    // The right side must be imaginary, so "1+2" is refused and not added up.
    if (right.kind != Literal::Kind::Complex) fail();
    double real = 0.0;
    if (left.kind == Literal::Kind::Float) {
      real = left.real;
    } else {
      // The int as a float; one too large for a float is refused, as the
      // host's conversion overflows.
      std::string digits = left.text;
      const bool negative = !digits.empty() && digits[0] == '-';
      if (negative) digits.erase(0, 1);
      // Other bases go through a hexadecimal float text: for "0b101+1j" the digits 101 become "5",
      // and strtod reads "0x5p0" as 5.0.
      const double magnitude =
          left.base == 10 ? vt::text::parse_float(digits) : std::strtod(("0x" + to_hex(digits, left.base) + "p0").c_str(), nullptr);
      // Written as a negated comparison so that NaN is refused along with infinity.
      if (!(magnitude <= 1.7976931348623157e308)) fail();
      real = negative ? -magnitude : magnitude;
    }
    Literal out;
    out.kind = Literal::Kind::Complex;
    // Python's float +/- complex: complex(real, 0.0) +/- right.
    out.real = minus ? real - right.real : real + right.real;
    // Subtracting from 0.0, and not negating, keeps the sign of zero as in Python: "1-0j" has the
    // imaginary part 0.0, not -0.0.
    out.imag = minus ? 0.0 - right.imag : 0.0 + right.imag;
    return out;
  }

  // Digits of base 2, 8 or 16 as hexadecimal digits (for a correctly
  // rounded conversion to a float).
  static std::string to_hex(const std::string& digits, int base) {
    if (base == 16) return digits;
    const int width = base == 8 ? 3 : 1;
    std::string bits;
    for (char d : digits)
      for (int b = width - 1; b >= 0; --b) bits.push_back(static_cast<char>('0' + (((d - '0') >> b) & 1)));
    // Pads on the left to whole groups of four bits, which leaves the value unchanged. Octal "17"
    // expands to 001111, is padded to 00001111 and gives "0f".
    bits.insert(0, (4 - bits.size() % 4) % 4, '0');
    std::string hex;
    for (std::size_t k = 0; k < bits.size(); k += 4) {
      const int v = (bits[k] - '0') * 8 + (bits[k + 1] - '0') * 4 + (bits[k + 2] - '0') * 2 + (bits[k + 3] - '0');
      hex.push_back("0123456789abcdef"[v]);
    }
    return hex;
  }

  Literal signed_number() {
    const bool neg = s[i] == '-';
    ++i;
    skip_space();
    // A digit or a dot must follow the sign, so "--1" fails; number() also relies on this check,
    // as it reads its first character without testing the bounds.
    if (i >= s.size() || !((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) fail();
    Literal v = number();
    if (!neg) return v;
    if (v.kind == Literal::Kind::Int) {
      // Python integers have no negative zero, so "-0" stays "0".
      if (v.text != "0") v.text = "-" + v.text;
    } else {
      // Both parts change sign, as negating a Python complex does: "-2j" has the real part -0.0
      // and the imaginary part -2.0.
      v.real = -v.real;
      v.imag = -v.imag;
    }
    return v;
  }

  Literal number() {
    std::size_t j = i;
    // Advances j over digits and reports whether there were any. An underscore is accepted only
    // between two digits: "1_000" is read whole, while "1__0" stops at the first underscore and is
    // refused later.
    auto digits = [&](auto ok) {
      std::size_t start = j;
      while (j < s.size() && (ok(s[j]) || (s[j] == '_' && j > start && j + 1 < s.size() && ok(s[j + 1])))) ++j;
      return j > start;
    };
    auto dec = [](char c) { return c >= '0' && c <= '9'; };
    Literal v;
    if (s[j] == '0' && j + 1 < s.size() && std::string("xXoObB").find(s[j + 1]) != std::string::npos) {
      // Setting bit 0x20 turns the base letter into lower case.
      const char b = static_cast<char>(s[j + 1] | 0x20);
      j += 2;
      if (j < s.size() && s[j] == '_') ++j;
      std::size_t start = j;
      auto ok = [b](char c) {
        if (b == 'x') return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (b == 'o') return c >= '0' && c <= '7';
        return c == '0' || c == '1';
      };
      if (!digits(ok)) fail();
      std::string body;
      for (std::size_t k = start; k < j; ++k)
        if (s[k] != '_') body.push_back(s[k]);
      // A name character right after the digits fails the text: "0b12" stops at the 2 and is
      // refused.
      if (j < s.size() && ident_char(s[j])) fail();
      // Kept in its own base: the host converts it in linear time, where a
      // conversion to decimal here would be quadratic in the length.
      const std::size_t nz = body.find_first_not_of('0');
      v.kind = Literal::Kind::Int;
      v.base = b == 'x' ? 16 : b == 'o' ? 8 : 2;
      // The prefix, underscores and leading zeros are dropped: "0x0_ff" becomes "ff" with base 16,
      // and all zeros become "0".
      v.text = nz == std::string::npos ? "0" : body.substr(nz);
      i = j;
      return v;
    }
    bool is_float = false;
    const bool int_part = digits(dec);
    if (j < s.size() && s[j] == '.') {
      is_float = true;
      ++j;
      digits(dec);
    }
    if (!int_part && j == i + 1) fail();  // a lone "."
    if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
      std::size_t k = j + 1;
      if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
      std::size_t save = j;
      j = k;
      // An exponent needs at least one digit, so "1e" and "1e+" fail.
      if (!digits(dec)) {
        j = save;
        fail();
      }
      is_float = true;
    }
    std::string body;
    for (std::size_t k = i; k < j; ++k)
      if (s[k] != '_') body.push_back(s[k]);
    const bool imaginary = j < s.size() && (s[j] == 'j' || s[j] == 'J');
    if (imaginary) ++j;
    if (j < s.size() && ident_char(s[j])) fail();
    i = j;
    if (imaginary) {
      v.kind = Literal::Kind::Complex;
      v.imag = vt::text::parse_float(body);
      return v;
    }
    // Floats and imaginary numbers return before the leading-zero check below, so "010.5" and
    // "010j" are accepted where "010" is not.
    if (is_float) {
      v.kind = Literal::Kind::Float;
      v.real = vt::text::parse_float(body);
      return v;
    }
    // Leading zeros are only allowed for zero itself.
    if (body.size() > 1 && body[0] == '0' && body.find_first_not_of('0') != std::string::npos) fail();
    v.kind = Literal::Kind::Int;
    std::size_t nz = body.find_first_not_of('0');
    v.text = nz == std::string::npos ? "0" : body.substr(nz);
    return v;
  }

  // One or more adjacent string literals; all str or all bytes.
  Literal strings() {
    Literal out;
    bool first = true;
    for (;;) {
      // Once a literal has been read, this looks for another next to it: 'a' 'b' gives "ab". If
      // none follows, the cursor rests on the next token, ready for the caller.
      skip_space();
      std::size_t j = i;
      while (j < s.size() && ident_char(s[j])) ++j;
      std::string prefix = vt::text::lower(std::string(s.substr(i, j - i)));
      if (j >= s.size() || (s[j] != '\'' && s[j] != '"') || (!prefix.empty() && !is_prefix(prefix))) {
        if (first) fail();
        return out;
      }
      const bool raw = prefix.find('r') != std::string::npos;
      const bool bytes = prefix.find('b') != std::string::npos;
      const auto kind = bytes ? Literal::Kind::Bytes : Literal::Kind::Str;
      // Python does not join str and bytes literals, so 'a' b'b' is refused.
      if (!first && kind != out.kind) fail();
      out.kind = kind;
      first = false;
      i = j;
      out.text += one_string(raw, bytes);
    }
  }

  std::string one_string(bool raw, bool bytes) {
    const char q = s[i];
    // Needs all three quotes, so '' is read as an opening quote followed at once by its close,
    // giving an empty string.
    const bool triple = i + 2 < s.size() && s[i + 1] == q && s[i + 2] == q;
    i += triple ? 3 : 1;
    std::string out;
    for (;;) {
      if (i >= s.size()) fail();
      const char c = s[i];
      // Inside a triple-quoted string one or two quotes are content; only three in a row close it.
      if (c == q && (!triple || (i + 2 < s.size() && s[i + 1] == q && s[i + 2] == q))) {
        i += triple ? 3 : 1;
        return out;
      }
      if (!triple && (c == '\n' || c == '\r')) fail();
      if (bytes && static_cast<unsigned char>(c) >= 0x80) fail();
      if (c != '\\') {
        out.push_back(c);
        ++i;
        continue;
      }
      if (i + 1 >= s.size()) fail();
      const char e = s[i + 1];
      // A raw string keeps the backslash and the character after it. Taking both together stops an
      // escaped quote from closing the string.
      if (raw) {
        out.push_back('\\');
        out.push_back(e);
        i += 2;
        continue;
      }
      // The escape's two characters are passed before the switch, so hex() and the octal loop
      // start at the following character.
      i += 2;
      switch (e) {
        case '\n': break;
        case '\\': out.push_back('\\'); break;
        case '\'': out.push_back('\''); break;
        case '"': out.push_back('"'); break;
        case 'a': out.push_back('\a'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'v': out.push_back('\v'); break;
        case 'x': put_code(hex(2), bytes, out); break;
        case 'u':
          if (bytes) {
            out += "\\u";
          } else {
            put_code(hex(4), false, out);
          }
          break;
        case 'U':
          if (bytes) {
            out += "\\U";
          } else {
            put_code(hex(8), false, out);
          }
          break;
        case 'N':
          fail();  // named escapes need the Unicode name table; treat as no structure
        default:
          if (e >= '0' && e <= '7') {
            // Takes up to three octal digits: \101 is 65, the letter A. \400 is 256, which
            // put_code refuses for bytes.
            unsigned v = static_cast<unsigned>(e - '0');
            for (int k = 0; k < 2 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++k) v = v * 8 + (s[i++] - '0');
            put_code(v, bytes, out);
          } else {
            // An unknown escape keeps its backslash, so '\d' stays two characters.
            out.push_back('\\');
            out.push_back(e);
          }
      }
    }
  }

  // Reads exactly n digits and fails on fewer. The largest n used is 8, which fits a 32-bit
  // unsigned.
  unsigned hex(int n) {
    unsigned v = 0;
    for (int k = 0; k < n; ++k) {
      if (i >= s.size()) fail();
      const char c = s[i++];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else fail();
      v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
  }

  // The same escape differs by kind: \xe9 adds the single byte E9 to bytes, but the UTF-8 pair C3
  // A9 to a str.
  static void put_code(unsigned v, bool bytes, std::string& out) {
    if (bytes) {
      if (v > 0xFF) fail();
      out.push_back(static_cast<char>(v));
      return;
    }
    if (v > 0x10FFFF) fail();
    // Surrogates are kept as three-byte sequences (the binding decodes them
    // with surrogatepass), as Python keeps lone surrogates in a str.
    if (v >= 0xD800 && v <= 0xDFFF) {
      // Each surrogate is written separately, D800 as ED A0 80; two escapes forming a pair are not
      // joined into one character.
      out.push_back(static_cast<char>(0xE0 | (v >> 12)));
      out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
      return;
    }
    vt::text::append_utf8(out, static_cast<char32_t>(v));
  }

  // The whole text: one value, or a bare tuple of comma-separated values.
  Literal top() {
    Literal first = value();
    skip_space();
    if (i == s.size()) return first;
    // Only a comma may follow the first value: "1, 2" and "1," are tuples, while "1 2" fails.
    if (!eat(',')) fail();
    Literal out;
    out.kind = Literal::Kind::Tuple;
    out.items.push_back(std::move(first));
    for (;;) {
      skip_space();
      if (i == s.size()) return out;
      out.items.push_back(value());
      skip_space();
      if (i == s.size()) return out;
      if (!eat(',')) fail();
    }
  }
};

}  // namespace

std::optional<Literal> parse_literal(std::string_view text) {
  if (!vt::text::is_valid_utf8(text)) return std::nullopt;
  LiteralReader r{text};
  try {
    return r.top();
  } catch (const LiteralReader::Fail&) {
    return std::nullopt;
  } catch (const vt::ValueError&) {
    return std::nullopt;
  }
}

// Scans once and stops as soon as the limit is passed: with a limit of 1, "[1]" gives false and
// "[[1]]" true. It only counts brackets and does not check that their kinds match, so false says
// nothing about the text being valid JSON.
bool json_nesting_exceeds(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace vt::converse
