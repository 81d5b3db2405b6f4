#include "vt/re.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "vt/errors.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"
#include "vt/re_wide.hpp"

namespace vt::re {

namespace detail {
// A subject's offsets where PCRE2 does not match the text itself (see Subject).
struct Remap {
  // Stand-ins one byte longer than their surrogates: where each surrogate
  // begins, in the text and in the copy, ascending.
  std::vector<std::size_t> grown_at, grown_masked_at;
  // No stand-ins at all: the code points, and where each begins (and the end).
  bool wide = false;
  std::u32string units;
  std::vector<std::size_t> unit_bytes;

  std::size_t to_matched(std::size_t byte) const {
    if (wide) return static_cast<std::size_t>(std::lower_bound(unit_bytes.begin(), unit_bytes.end(), byte) - unit_bytes.begin());
    return byte + static_cast<std::size_t>(std::lower_bound(grown_at.begin(), grown_at.end(), byte) - grown_at.begin());
  }
  std::size_t to_text(std::size_t at) const {
    if (wide) return unit_bytes[at];
    return at - static_cast<std::size_t>(std::lower_bound(grown_masked_at.begin(), grown_masked_at.end(), at) -
                                         grown_masked_at.begin());
  }
};
}  // namespace detail

namespace {

// PCRE2 refuses lone surrogates, which a Python str may hold (in patterns and
// subjects alike). Each is matched as a stand-in, one of its own for each
// surrogate: U+D800 + k becomes the private-use B + k, with B the first of a
// run of 2048 private-use characters that the subject does not otherwise
// hold: one of three blocks of the BMP (kStandInBases) when one is free,
// else any free run of the BMP's private-use area or of planes 15 and 16.
// Private-use characters have no case and are no word, digit or space
// character, as surrogates, so only a pattern that names surrogates or
// private-use characters (it "names stand-ins") can tell them apart; such a
// pattern is translated for the subject's run (see Translator). A subject
// that leaves no run free is matched with no stand-ins at all, by PCRE2's
// 32-bit code units (re_wide.hpp).
constexpr char32_t kStandInBases[] = {0xE000, 0xE800, 0xF000};
constexpr char32_t kStandInBlock = 0x800;
constexpr char32_t kStandInLow = 0xE000, kStandInHigh = 0xF8FF;
// The private-use ranges: the BMP's and planes 15 and 16.
constexpr std::pair<char32_t, char32_t> kPrivateUse[] = {{0xE000, 0xF8FF}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD}};
constexpr bool is_private_use(char32_t c) {
  return (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD);
}
// Whether naming `c` (or a range from lo to hi) names stand-ins.
constexpr bool names_stand_in(char32_t lo, char32_t hi) {
  return (lo <= 0xF8FF && hi >= 0xD800) || (lo <= 0x10FFFD && hi >= 0xF0000);
}
// The translation for subjects matched without stand-ins (re_wide.hpp):
// surrogates are themselves.
constexpr int kNoStandIns = -2;

constexpr unsigned kKnownFlags = IGNORECASE | MULTILINE | DOTALL | UNICODE | VERBOSE | ASCII;
constexpr unsigned kLocale = 4;

// ---------------------------------------------------------------------------
// Small text helpers

using text::next_code_point;

std::ptrdiff_t count_cps(const char* b, const char* e) {
  return static_cast<std::ptrdiff_t>(text::count_code_points({b, static_cast<std::size_t>(e - b)}));
}

// Python's re.error text: "<msg> at position N", with line and column when
// the pattern spans several lines.
std::string positioned(std::string msg, std::string_view src, std::size_t byte_pos) {
  byte_pos = std::min(byte_pos, src.size());
  const std::ptrdiff_t pos = count_cps(src.data(), src.data() + byte_pos);
  msg += " at position " + std::to_string(pos);
  if (src.find('\n') != std::string_view::npos) {
    const std::size_t lines = static_cast<std::size_t>(std::count(src.begin(), src.begin() + byte_pos, '\n'));
    const std::size_t nl = src.rfind('\n', byte_pos == 0 ? 0 : byte_pos - 1);
    std::ptrdiff_t col;
    if (nl == std::string_view::npos || nl >= byte_pos) col = pos + 1;
    else col = pos - count_cps(src.data(), src.data() + nl);
    msg += " (line " + std::to_string(lines + 1) + ", column " + std::to_string(col) + ")";
  }
  return msg;
}

bool is_identifier(std::string_view name) {
  if (name.empty() || !text::is_valid_utf8(name)) return false;
  std::size_t i = 0;
  bool first = true;
  while (i < name.size()) {
    const char32_t c = next_code_point(name, i);
    const bool ok = first ? (c == U'_' || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_XID_START))
                          : u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_XID_CONTINUE);
    if (!ok) return false;
    first = false;
  }
  return true;
}

// Python repr of a short name, for error messages.
std::string name_repr(std::string_view s) {
  const bool single = s.find('\'') != std::string_view::npos;
  const bool dbl = s.find('"') != std::string_view::npos;
  const char q = (single && !dbl) ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == q || c == '\\') out += '\\';
    out += c;
  }
  out += q;
  return out;
}

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_oct_digit(char c) { return c >= '0' && c <= '7'; }
inline bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Code points that Python's IGNORECASE treats as equal but PCRE2's case
// folding does not: Python compares simple lowercase mappings and adds the
// letters that share an uppercase (its _EXTRA_CASES table). For each key the
// extra members to put beside it so both engines see the same class.
struct IcExtra { char32_t key; char32_t extra[3]; };
constexpr IcExtra kIcExtras[] = {
    {0x0049, {0x0130, 0x0131, 0}},  // I: İ ı
    {0x0069, {0x0130, 0x0131, 0}},  // i: İ ı
    {0x0130, {0x0069, 0x0131, 0}},  // İ: i ı
    {0x0131, {0x0069, 0x0130, 0}},  // ı: i İ
    {0x0390, {0x1FD3, 0, 0}},       // ΐ: ΐ
    {0x1FD3, {0x0390, 0, 0}},
    {0x03B0, {0x1FE3, 0, 0}},       // ΰ: ΰ
    {0x1FE3, {0x03B0, 0, 0}},
    {0xFB05, {0xFB06, 0, 0}},       // ﬅ: ﬆ
    {0xFB06, {0xFB05, 0, 0}},
};

const IcExtra* ic_extra(char32_t c) {
  for (const auto& e : kIcExtras) {
    if (e.key == c) return &e;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Pattern translation: Python syntax in, PCRE2 syntax out.

struct SyntaxError {
  std::string msg;
  std::size_t pos;  // byte offset in the Python pattern
};
struct NeedUcp {};  // an ASCII pattern turned Unicode on in a scope: translate again with UCP
struct NoCopies {};  // a repeat written out in copies cannot serve: translate again without (see write_copies)

// Python's whitespace (str.isspace) and its complement, as class bodies.
constexpr const char* kSpaceUni =
    "\\x{9}-\\x{d}\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";
constexpr const char* kNotSpaceUni =
    "\\x{0}-\\x{8}\\x{e}-\\x{1b}\\x{21}-\\x{84}\\x{86}-\\x{9f}\\x{a1}-\\x{167f}\\x{1681}-\\x{1fff}"
    "\\x{200b}-\\x{2027}\\x{202a}-\\x{202e}\\x{2030}-\\x{205e}\\x{2060}-\\x{2fff}\\x{3001}-\\x{10ffff}";
constexpr const char* kSpaceAscii = "\\x{9}-\\x{d}\\x{20}";
constexpr const char* kNotSpaceAscii = "\\x{0}-\\x{8}\\x{e}-\\x{1f}\\x{21}-\\x{10ffff}";
constexpr const char* kDigitAscii = "0-9";
constexpr const char* kNotDigitAscii = "\\x{0}-\\x{2f}\\x{3a}-\\x{10ffff}";
constexpr const char* kWordAscii = "0-9A-Z_a-z";
constexpr const char* kNotWordAscii = "\\x{0}-\\x{2f}\\x{3a}-\\x{40}\\x{5b}-\\x{5e}\\x{60}\\x{7b}-\\x{10ffff}";
// Letters and digits that Python 3.12 (Unicode 15.0) has and PCRE2 10.42's
// tables (Unicode 14.0) lack; harmless with newer tables.
constexpr const char* kWordExtra =
    "\\x{1123f}-\\x{11240}\\x{11f02}\\x{11f04}-\\x{11f10}\\x{11f12}-\\x{11f33}\\x{11f50}-\\x{11f59}"
    "\\x{1342f}\\x{13441}-\\x{13446}\\x{1b132}\\x{1b155}\\x{1d2c0}-\\x{1d2d3}\\x{1df25}-\\x{1df2a}"
    "\\x{1e030}-\\x{1e06d}\\x{1e4d0}-\\x{1e4eb}\\x{1e4f0}-\\x{1e4f9}\\x{2b739}\\x{31350}-\\x{323af}";
constexpr const char* kDigitExtra = "\\x{11f50}-\\x{11f59}\\x{1e4f0}-\\x{1e4f9}";
constexpr const char* kAsciiBoundary =
    "(?:(?<=[0-9A-Z_a-z])(?![0-9A-Z_a-z])|(?<![0-9A-Z_a-z])(?=[0-9A-Z_a-z]))";
// Python 3.12's \B never matches in an empty string.
constexpr const char* kAsciiNonBoundary =
    "(?:(?<=[0-9A-Z_a-z])(?=[0-9A-Z_a-z])|(?<![0-9A-Z_a-z])(?![0-9A-Z_a-z]))(?!\\A\\z)";

class Translator {
 public:
  // `ascii_subject`: the translation used only on subjects that are all
  // ASCII, where PCRE2's own \b is Python's.
  // `native_boundary`: the translation used only on subjects that hold none
  // of the newer word characters (kWordExtra), where PCRE2's own \b is
  // Python's at every position.
  // `stand_ins`: -1 for the translation that serves every subject of a
  // pattern that names no stand-ins (surrogates as U+E000 + k); for one that
  // does, 0 for subjects without surrogates (a named surrogate matches
  // nothing) and 1..3 for subjects whose surrogates stand in block
  // kStandInBases[stand_ins - 1], which holds nothing else (named characters
  // of that block match nothing); above 3, the base of such a run itself;
  // kNoStandIns for subjects matched by code units, where surrogates are
  // themselves.
  Translator(std::string_view src, unsigned flags, bool force_ucp, bool ascii_subject = false,
             bool native_boundary = false, int stand_ins = -1)
      : s_(src), flags_(flags), force_ucp_(force_ucp), ascii_subject_(ascii_subject), native_boundary_(native_boundary),
        stand_ins_(stand_ins) {
    ucp_ = force_ucp || !(flags & ASCII);
    st_.ic = flags & IGNORECASE;
    st_.ascii = flags & ASCII;
    st_.verbose = flags & VERBOSE;
    closed_.push_back(true);  // group 0
  }

  void run() {
    const std::size_t n = s_.size();
    while (i_ < n) {
      const std::size_t at = i_;
      const char c = s_[i_];
      if (st_.verbose) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') { ++i_; continue; }
        if (c == '#') { skip_comment_line(); continue; }
      }
      const std::size_t before = out.size(), depth = stack_.size();
      const int refs_before = refs_;
      switch (c) {
        case '\\': escape(); break;
        case '[': char_class(); break;
        case '(': open_group(); break;
        case ')': close_group(); continue;  // its own item (see close_group)
        case '|': alternate(); continue;
        case '*': case '+': case '?': case '{': quantifier(); break;
        case '.': ++i_; emit(".", at); last_ = kAtom; break;
        case '^': ++i_; emit("^", at); last_ = kAt; break;
        case '$': ++i_; emit("$", at); last_ = kAt; break;
        default: literal(next_code_point(s_, i_), at); break;
      }
      // Whatever emitted an atom or an anchor here (a literal brace after a
      // quantifier's check, a backreference from a group's syntax) is the
      // next item of the sequence; an opened group or a repeat is not.
      if (stack_.size() == depth && last_ != kRepeat && out.size() > before)
        note_item(before, last_ == kAt || refs_ > refs_before, false, 0, 0, refs_ > refs_before);
    }
    if (!stack_.empty()) throw SyntaxError{"missing ), unterminated subpattern", stack_.back().open};
  }

  std::string out;
  std::vector<std::uint32_t> origin;  // for each output byte, the pattern byte it came from
  unsigned flags() const { return flags_; }
  bool ucp() const { return ucp_; }
  // Whether the pattern names a surrogate or a character of the stand-in blocks.
  bool names_stand_ins() const { return names_stand_ins_; }
  // Whether a \b or \B was spelled out for subjects beyond ASCII.
  bool unicode_boundary() const { return unicode_boundary_; }
  int ngroups() const { return ngroups_; }
  // Repeats may be written out in copies (the default); see write_copies.
  void set_copies(bool on) { copies_ = on; }
  // The PCRE2 groups: how many, and which serve each Python group (in the
  // order their iterations run); empty when each Python group is its own.
  int pcre_groups() const { return pcre_count_; }
  std::vector<std::vector<int>> group_map() const {
    if (pcre_count_ == ngroups_) return {};
    return pcre_of_;
  }
  const std::vector<std::pair<std::string, int>>& names() const { return names_; }

 private:
  struct State {
    bool ic = false, ascii = false, verbose = false;
  };
  struct Frame {
    State outer;
    int group = 0;
    std::size_t open = 0;
    bool cond = false;
    int branches = 0;
    bool repeatable = false;  // a group (capturing, plain, atomic or with flags)
    // Where the group begins in `out`, the counts before it, and the
    // enclosing sequence's state (see note_item).
    std::size_t out_start = 0;
    int pcre_before = 0, refs_before = 0, py_before = 0;
    bool seq_nullable = true, alt_nullable = false, pending = false, has_pending = false;
  };
  enum Last { kNone, kAtom, kAt, kRepeat };
  enum ItemKind { kLit, kRange, kCat };
  struct Item {
    ItemKind kind;
    char32_t lo = 0, hi = 0;
    char cat = 0;
  };

  // The stand-in of surrogate `c`; 0 when named surrogates match nothing.
  char32_t stand_in(char32_t c) const {
    if (stand_ins_ == 0) return 0;
    if (stand_ins_ == kNoStandIns) return c;
    return base() + (c - 0xD800);
  }
  // The block of real characters that match nothing here: [lo, hi], or lo > hi.
  std::pair<char32_t, char32_t> void_block() const {
    if (stand_ins_ <= 0) return {1, 0};
    const char32_t b = base();
    return {b, b + kStandInBlock - 1};
  }
  char32_t base() const {
    if (stand_ins_ < 0) return kStandInBases[0];
    return stand_ins_ <= 3 ? kStandInBases[stand_ins_ - 1] : static_cast<char32_t>(stand_ins_);
  }

  // \d \w \b and \s must be spelled out when an ASCII scope sits in a UCP pattern.
  bool ascii_local() const { return st_.ascii && ucp_; }

  void emit(std::string_view piece, std::size_t src_pos) {
    out.append(piece);
    origin.insert(origin.end(), piece.size(), static_cast<std::uint32_t>(src_pos));
  }

  [[noreturn]] void fail(std::string msg, std::size_t pos) const { throw SyntaxError{std::move(msg), pos}; }

  // One code point as PCRE2 literal text, valid inside and outside classes.
  static void lit_text(std::string& o, char32_t c) {
    if (c < 0x80) {
      const char ch = static_cast<char>(c);
      if (is_ascii_letter(ch) || is_ascii_digit(ch)) { o += ch; return; }
      if (c > 0x20 && c < 0x7F) { o += '\\'; o += ch; return; }
    } else if (c >= 0xA0) {
      text::append_utf8(o, c);
      return;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(c));
    o += buf;
  }

  void skip_comment_line() {
    // Python reads comments token by token: a backslash takes the next
    // character with it, even a newline.
    const std::size_t n = s_.size();
    while (i_ < n) {
      const char c = s_[i_];
      if (c == '\\') {
        if (i_ + 1 >= n) fail("bad escape (end of pattern)", i_);
        i_ += 2;
        continue;
      }
      ++i_;
      if (c == '\n') return;
    }
  }

  void literal(char32_t c, std::size_t at) {
    last_ = kAtom;
    if (names_stand_in(c, c)) names_stand_ins_ = true;
    const auto [void_lo, void_hi] = void_block();
    if ((c >= void_lo && c <= void_hi) || (c >= 0xD800 && c <= 0xDFFF && !stand_in(c))) {
      emit("(?!)", at);  // the subject holds no such character
      return;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {  // a subject holds each surrogate as its stand-in (see Subject)
      std::string t;
      lit_text(t, stand_in(c));
      emit(t, at);
      return;
    }
    std::string t;
    if (st_.ic && st_.ascii) {
      // ASCII-only case folding: no Unicode partners (é/É, k/K, s/ſ).
      if (c >= 0x80) {
        t = "(?-i:";
        lit_text(t, c);
        t += ")";
      } else if (c == 'k' || c == 'K' || c == 's' || c == 'S') {
        const char lo = static_cast<char>(c | 0x20);
        t = std::string("(?-i:[") + lo + static_cast<char>(lo & ~0x20) + "])";
      } else {
        lit_text(t, c);
      }
    } else if (st_.ic) {
      if (const IcExtra* e = ic_extra(c)) {
        t = "[";
        lit_text(t, c);
        for (char32_t x : e->extra) {
          if (x) lit_text(t, x);
        }
        t += "]";
      } else {
        lit_text(t, c);
      }
    } else {
      lit_text(t, c);
    }
    emit(t, at);
  }

  // Class body for \d \D \w \W \s \S. In Unicode scopes \D and \W have no
  // body of their own (see char_class); `positive` then asks for \d or \w.
  std::string cat_body(char c) const {
    const bool al = ascii_local() || ascii_subject_scope();
    switch (c) {
      case 'd': return al ? kDigitAscii : st_.ascii ? "\\d" : std::string("\\d") + kDigitExtra;
      case 'D': return al ? kNotDigitAscii : "\\D";
      case 'w': return al ? kWordAscii : st_.ascii ? "\\w" : std::string("\\w") + kWordExtra;
      case 'W': return al ? kNotWordAscii : "\\W";
      case 's': return st_.ascii ? kSpaceAscii : kSpaceUni;
      default: return st_.ascii ? kNotSpaceAscii : kNotSpaceUni;
    }
  }

  // \D and \W in a Unicode scope are complements of PCRE2's \d/\w plus the
  // newer code points, which a class cannot subtract.
  // So is \W under IGNORECASE on ASCII subjects: a caseless range reaching
  // KELVIN SIGN and LONG S would take 'k' and 's' in with them.
  bool negated_cat(char c) const {
    if (ascii_subject_scope()) return st_.ic && c == 'W';
    return !st_.ascii && (c == 'D' || c == 'W');
  }

  // A Unicode scope of the translation for all-ASCII subjects: there \d \w
  // and their complements are ASCII classes, which match the same on ASCII
  // text and let PCRE2 skip ahead to where a match can start. (\s keeps its
  // body: Python's set holds U+001C..U+001F.)
  bool ascii_subject_scope() const { return ascii_subject_ && !st_.ascii; }

  std::uint32_t read_hex(std::size_t at, int digits, char kind) {
    std::uint32_t v = 0;
    int got = 0;
    while (got < digits && i_ < s_.size() && is_hex_digit(s_[i_])) {
      const char h = s_[i_++];
      v = v * 16 + static_cast<std::uint32_t>(is_ascii_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
      ++got;
    }
    if (got != digits) fail("incomplete escape \\" + std::string(1, kind) + std::string(s_.substr(at + 2, i_ - at - 2)), at);
    if (v > 0x10FFFF) fail("bad escape " + std::string(s_.substr(at, i_ - at)), at);
    return v;
  }

  char32_t named_char(std::size_t at) {
    if (i_ >= s_.size() || s_[i_] != '{') fail("missing {", i_);
    ++i_;
    const std::size_t close = s_.find('}', i_);
    if (close == std::string_view::npos) {
      if (i_ >= s_.size()) fail("missing character name", i_);
      fail("missing }, unterminated name", i_);
    }
    if (close == i_) fail("missing character name", i_);
    const std::string name(s_.substr(i_, close - i_));
    i_ = close + 1;
    UErrorCode err = U_ZERO_ERROR;
    UChar32 c = u_charFromName(U_UNICODE_CHAR_NAME, name.c_str(), &err);
    if (U_FAILURE(err)) {
      err = U_ZERO_ERROR;
      c = u_charFromName(U_CHAR_NAME_ALIAS, name.c_str(), &err);
    }
    if (U_FAILURE(err)) fail("undefined character name " + name_repr(name), at);
    return static_cast<char32_t>(c);
  }

  // Escapes that stand for one character, shared by both contexts; returns
  // false when `c` is not one of them.
  bool char_escape(char c, std::size_t at, char32_t& out_c) {
    switch (c) {
      case 'a': out_c = 7; return true;
      case 'f': out_c = 12; return true;
      case 'n': out_c = 10; return true;
      case 'r': out_c = 13; return true;
      case 't': out_c = 9; return true;
      case 'v': out_c = 11; return true;
      case '\\': out_c = '\\'; return true;
      case 'x': out_c = read_hex(at, 2, 'x'); return true;
      case 'u': out_c = read_hex(at, 4, 'u'); return true;
      case 'U': out_c = read_hex(at, 8, 'U'); return true;
      case 'N': out_c = named_char(at); return true;
      default: return false;
    }
  }

  void escape() {
    const std::size_t at = i_++;
    if (i_ >= s_.size()) fail("bad escape (end of pattern)", at);
    if (static_cast<unsigned char>(s_[i_]) >= 0x80) {
      literal(next_code_point(s_, i_), at);
      return;
    }
    const char c = s_[i_++];
    char32_t ch;
    switch (c) {
      case 'A': emit("\\A", at); last_ = kAt; return;
      case 'Z': emit("\\z", at); last_ = kAt; return;
      case 'b': case 'B': {
        last_ = kAt;
        if (ascii_local()) {
          // Python's categories ignore case: no caseless partner of a letter counts.
          const std::string rule = c == 'b' ? kAsciiBoundary : kAsciiNonBoundary;
          emit(st_.ic ? "(?-i:" + rule + ")" : rule, at);
          return;
        }
        // PCRE2's own \b agrees with Python's wherever both neighbours are
        // ASCII (or absent): it serves there, at the cost of one step.
        const std::string native = c == 'b' ? "\\b" : "\\B";
        const char* empty = c == 'b' ? "" : "(?!\\A\\z)";  // Python 3.12's \B never matches in an empty string
        if (st_.ascii) {  // no UCP: PCRE2's word class is ASCII's
          emit(native + empty, at);
          return;
        }
        if (ascii_subject_ || native_boundary_) {
          emit(native + empty, at);
          return;
        }
        // Beside a non-ASCII character the rule is spelled out over the word
        // class, whose newer letters PCRE2's own \b does not know.
        unicode_boundary_ = true;
        const std::string w = "[" + cat_body('w') + "]";
        const std::string exact = c == 'b' ? "(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + ")"
                                           : "(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + ")";
        emit("(?:" + native + "(?<![^\\x{0}-\\x{7f}])(?![^\\x{0}-\\x{7f}])|(?:(?<=[^\\x{0}-\\x{7f}])|(?=[^\\x{0}-\\x{7f}]))(?:" +
                 exact + "))" + empty,
             at);
        return;
      }
      case 'd': case 'D': case 'w': case 'W': case 's': case 'S':
        if (negated_cat(c)) emit("[^" + cat_body(static_cast<char>(c | 0x20)) + "]", at);
        else if (!ascii_local() && st_.ascii && c != 's' && c != 'S') emit(std::string("\\") + c, at);
        else if (ascii_local() && st_.ic) emit("(?-i:[" + cat_body(c) + "])", at);  // as for \b above
        else emit("[" + cat_body(c) + "]", at);
        last_ = kAtom;
        return;
      case '0': {
        std::uint32_t v = 0;
        for (int k = 0; k < 2 && i_ < s_.size() && is_oct_digit(s_[i_]); ++k) v = v * 8 + static_cast<std::uint32_t>(s_[i_++] - '0');
        literal(v, at);
        return;
      }
      default:
        break;
    }
    if (c >= '1' && c <= '9') {
      std::string digits(1, c);
      if (i_ < s_.size() && is_ascii_digit(s_[i_])) {
        digits += s_[i_++];
        if (is_oct_digit(digits[0]) && is_oct_digit(digits[1]) && i_ < s_.size() && is_oct_digit(s_[i_])) {
          digits += s_[i_++];
          const unsigned v = static_cast<unsigned>(std::stoul(digits, nullptr, 8));
          if (v > 0377) fail("octal escape value \\" + digits + " outside of range 0-0o377", at);
          literal(v, at);
          return;
        }
      }
      const int g = std::stoi(digits);
      if (g > ngroups_) fail("invalid group reference " + std::to_string(g), at + 1);
      if (!closed_[static_cast<std::size_t>(g)]) fail("cannot refer to an open group", at);
      emit("\\g{" + std::to_string(pcre_number(g)) + "}", at);
      last_ = kAtom;
      return;
    }
    if (char_escape(c, at, ch)) {
      literal(ch, at);
      return;
    }
    if (is_ascii_letter(c)) fail(std::string("bad escape \\") + c, at);
    literal(static_cast<char32_t>(static_cast<unsigned char>(c)), at);
  }

  Item class_escape() {
    const std::size_t at = i_++;
    if (i_ >= s_.size()) fail("bad escape (end of pattern)", at);
    if (static_cast<unsigned char>(s_[i_]) >= 0x80) return Item{kLit, next_code_point(s_, i_), 0, 0};
    const char c = s_[i_++];
    char32_t ch;
    switch (c) {
      case 'b': return Item{kLit, 8, 0, 0};
      case 'd': case 'D': case 'w': case 'W': case 's': case 'S': return Item{kCat, 0, 0, c};
      default: break;
    }
    if (is_oct_digit(c)) {
      std::string digits(1, c);
      for (int k = 0; k < 2 && i_ < s_.size() && is_oct_digit(s_[i_]); ++k) digits += s_[i_++];
      const unsigned v = static_cast<unsigned>(std::stoul(digits, nullptr, 8));
      if (v > 0377) fail("octal escape value \\" + digits + " outside of range 0-0o377", at);
      return Item{kLit, v, 0, 0};
    }
    if (is_ascii_digit(c)) fail(std::string("bad escape \\") + c, at);
    if (char_escape(c, at, ch)) return Item{kLit, ch, 0, 0};
    if (is_ascii_letter(c)) fail(std::string("bad escape \\") + c, at);
    return Item{kLit, static_cast<char32_t>(static_cast<unsigned char>(c)), 0, 0};
  }

  void add_range(std::string& body, char32_t lo, char32_t hi) {
    if (names_stand_in(lo, hi)) names_stand_ins_ = true;
    if (lo <= 0xDFFF && hi >= 0xD800) {  // surrogates: a subject holds their stand-ins (see Subject)
      if (lo < 0xD800) add_range(body, lo, 0xD7FF);
      if (stand_ins_ != 0)
        add_real_range(body, stand_in(std::max<char32_t>(lo, 0xD800)), stand_in(std::min<char32_t>(hi, 0xDFFF)));
      if (hi > 0xDFFF) add_range(body, 0xE000, hi);
      return;
    }
    const auto [void_lo, void_hi] = void_block();
    if (void_lo <= void_hi && lo <= void_hi && hi >= void_lo) {  // the subject holds none of these
      if (lo < void_lo) add_range(body, lo, void_lo - 1);
      if (hi > void_hi) add_range(body, void_hi + 1, hi);
      return;
    }
    add_real_range(body, lo, hi);
  }

  // A range of characters as they stand in the subject.
  void add_real_range(std::string& body, char32_t lo, char32_t hi) {
    lit_text(body, lo);
    if (hi != lo) {
      body += '-';
      lit_text(body, hi);
    }
    if (!st_.ic) return;
    if (st_.ascii) {
      // The class is matched case-sensitively: add the other ASCII case.
      const char32_t a = std::max<char32_t>(lo, 'a'), b = std::min<char32_t>(hi, 'z');
      if (a <= b) { lit_text(body, a - 32); if (b != a) { body += '-'; lit_text(body, b - 32); } }
      const char32_t A = std::max<char32_t>(lo, 'A'), B = std::min<char32_t>(hi, 'Z');
      if (A <= B) { lit_text(body, A + 32); if (B != A) { body += '-'; lit_text(body, B + 32); } }
    } else {
      for (const auto& e : kIcExtras) {
        if (e.key >= lo && e.key <= hi) {
          for (char32_t x : e.extra) {
            if (x) lit_text(body, x);
          }
        }
      }
    }
  }

  void char_class() {
    const std::size_t here = i_++;
    const std::size_t n = s_.size();
    bool negate = false;
    if (i_ < n && s_[i_] == '^') { negate = true; ++i_; }
    std::vector<Item> items;
    auto read_item = [&]() {
      return s_[i_] == '\\' ? class_escape() : Item{kLit, next_code_point(s_, i_), 0, 0};
    };
    while (true) {
      if (i_ >= n) fail("unterminated character set", here);
      if (s_[i_] == ']' && !items.empty()) { ++i_; break; }
      const std::size_t tok = i_;
      Item a = read_item();
      if (i_ < n && s_[i_] == '-') {
        ++i_;
        if (i_ >= n) fail("unterminated character set", here);
        if (s_[i_] == ']') {
          ++i_;
          items.push_back(a);
          items.push_back(Item{kLit, '-', 0, 0});
          break;
        }
        const std::size_t dash = i_ - 1;
        Item b = read_item();
        if (a.kind != kLit || b.kind != kLit || b.lo < a.lo) {
          fail("bad character range " + std::string(s_.substr(tok, dash - tok)) + "-" +
                   std::string(s_.substr(dash + 1, i_ - dash - 1)),
               tok);
        }
        items.push_back(Item{kRange, a.lo, b.lo, 0});
      } else {
        items.push_back(a);
      }
    }
    std::string body;
    std::vector<char> negcats;
    for (const Item& it : items) {
      if (it.kind == kCat && negated_cat(it.cat)) negcats.push_back(it.cat);
      else if (it.kind == kCat) body += cat_body(it.cat);
      else add_range(body, it.lo, it.kind == kRange ? it.hi : it.lo);
    }
    std::string t;
    if (!negcats.empty()) {
      // [\W...] is "in the rest, or not a word character"; [^\W...] is "not
      // in the rest, and a word character". The branches overlap, and each
      // takes exactly one code point: an atomic group keeps a quantified
      // class from retrying every character each way.
      if (!negate) {
        t = "(?>";
        if (!body.empty()) t += "[" + body + "]|";
        for (char c : negcats) t += "[^" + cat_body(static_cast<char>(c | 0x20)) + "]|";
        t.back() = ')';
      } else {
        t = "(?:";
        if (!body.empty()) t += "(?![" + body + "])";
        for (char c : negcats) t += "(?=[" + cat_body(static_cast<char>(c | 0x20)) + "])";
        t += "(?s:.))";
      }
    } else if (body.empty()) {
      t = negate ? "[\\x{0}-\\x{10ffff}]" : "(?!)";
    } else {
      t = std::string(negate ? "[^" : "[") + body + "]";
      if (st_.ic && st_.ascii) t = "(?-i:" + t + ")";
    }
    emit(t, here);
    last_ = kAtom;
  }

  void quantifier() {
    const std::size_t at = i_;
    const char c = s_[i_++];
    std::string q;
    std::uint64_t min = 0, max = kUnbounded;
    if (c == '{') {
      const std::size_t n = s_.size();
      if (i_ < n && s_[i_] == '}') {  // "{}" is literal
        literal('{', at);
        return;
      }
      std::size_t j = i_;
      std::string lo, hi;
      while (j < n && is_ascii_digit(s_[j])) lo += s_[j++];
      bool comma = false;
      if (j < n && s_[j] == ',') {
        comma = true;
        ++j;
        while (j < n && is_ascii_digit(s_[j])) hi += s_[j++];
      } else {
        hi = lo;
      }
      if (j >= n || s_[j] != '}') {  // not a repeat: a literal brace
        literal('{', at);
        return;
      }
      i_ = j + 1;
      if (!lo.empty() && !hi.empty() && hi.size() < 12 && lo.size() < 12 && std::stoull(hi) < std::stoull(lo)) {
        fail("min repeat greater than max repeat", at + 1);
      }
      q = "{" + (lo.empty() ? std::string("0") : lo);
      if (comma) q += "," + hi;
      q += "}";
      min = lo.empty() ? 0 : lo.size() < 12 ? std::stoull(lo) : kUnbounded;
      max = hi.empty() ? kUnbounded : hi.size() < 12 ? std::stoull(hi) : kUnbounded;
    } else {
      q = std::string(1, c);
      min = c == '+' ? 1 : 0;
      max = c == '?' ? 1 : kUnbounded;
    }
    if (last_ == kNone || last_ == kAt) fail("nothing to repeat", at);
    if (last_ == kRepeat) fail("multiple repeat", at);
    char mode = 0;  // '?' lazy, '+' possessive
    if (i_ < s_.size() && (s_[i_] == '?' || s_[i_] == '+')) mode = s_[i_++];
    const bool atom_nullable = has_pending_ && pending_;
    if (has_pending_) pending_ = pending_ || min == 0;
    // Python ends a repeat once an iteration beyond the minimum matched the
    // empty text; PCRE2 does so for open repeats but lets the copies of a
    // bounded one go on after an empty one. Such a repeat of a group that
    // can match the empty text is written out copy by copy, each copy after
    // the first extra one guarded (see repeat_guard).
    if (copies_ && atom_.group && !atom_.refs && atom_nullable && mode != '+' &&
        max != kUnbounded && max >= min + 2 && max - min <= kMaxCopies) {
      write_copies(static_cast<int>(min), static_cast<int>(max), mode == '?', at);
    } else {
      if (mode) q += mode;
      emit(q, at);
    }
    last_ = kRepeat;
  }

  // The group just closed (atom_), repeated min..max times, as copies: the
  // first `min` as PCRE2's own repeat, then max - min optional copies nested
  // one in the other, each beginning with an empty capture (a marker of
  // where it began) and, from the second on, a callout that fails when the
  // copy before it matched nothing. The copies' groups are new PCRE2 groups;
  // pcre_of_ maps each of the Python groups in the atom to all of them, in
  // the order their iterations run.
  void write_copies(int min, int max, bool lazy, std::size_t at) {
    const std::string body = out.substr(atom_.start);
    const std::vector<std::uint32_t> body_origin(origin.begin() + static_cast<std::ptrdiff_t>(atom_.start), origin.end());
    const int first_pcre = atom_.pcre_before;  // groups first_pcre+1 .. pcre_count_ are the atom's
    const int body_groups = pcre_count_ - first_pcre;
    // The atom's Python groups and their PCRE2 numbers as first written.
    std::vector<std::pair<int, std::vector<int>>> inner;
    for (int g = atom_.py_before + 1; g <= ngroups_; ++g) inner.emplace_back(g, pcre_of_[static_cast<std::size_t>(g)]);
    for (auto& [g, nums] : inner) pcre_of_[static_cast<std::size_t>(g)].clear();
    out.resize(atom_.start);
    origin.resize(atom_.start);
    pcre_count_ = first_pcre;
    // One copy of the atom at the next PCRE2 number.
    auto copy = [&] {
      const int shift = pcre_count_ - first_pcre;
      std::string text;
      std::vector<std::uint32_t> org;
      for (std::size_t k = 0; k < body.size();) {
        // The atom's own guards name its markers: they move with the copy.
        if (body.compare(k, 4, "(?C'") == 0) {
          std::size_t e = body.find('\'', k + 4);
          const int marker = std::stoi(body.substr(k + 4, e - k - 4)) + shift;
          const std::string guard = "(?C'" + std::to_string(marker) + "')";
          text += guard;
          org.insert(org.end(), guard.size(), body_origin[k]);
          k = e + 2;
          continue;
        }
        text += body[k];
        org.push_back(body_origin[k]);
        ++k;
      }
      out += text;
      origin.insert(origin.end(), org.begin(), org.end());
      for (auto& [g, nums] : inner)
        for (int p : nums) pcre_of_[static_cast<std::size_t>(g)].push_back(p + shift);
      pcre_count_ += body_groups;
    };
    if (min > 0) {
      copy();
      if (min > 1) emit("{" + std::to_string(min) + "}", at);
    }
    std::vector<int> markers;
    for (int k = 0; k < max - min; ++k) {
      emit("(?:", at);
      if (k > 0) emit("(?C'" + std::to_string(markers.back()) + "')", at);
      emit("()", at);
      markers.push_back(++pcre_count_);
      copy();
    }
    for (int k = 0; k < max - min; ++k) emit(lazy ? ")??" : ")?", at);
    for (auto& [g, nums] : inner) {
      if (duplicated_.size() <= static_cast<std::size_t>(g)) duplicated_.resize(static_cast<std::size_t>(g) + 1);
      duplicated_[static_cast<std::size_t>(g)] = true;
    }
  }

  // The PCRE2 number of Python group g, for a backreference or condition.
  // A group written out in several copies has no one number: the pattern is
  // then translated again without copies (NoCopies).
  int pcre_number(int g) {
    ++refs_;
    if (copies_ && static_cast<std::size_t>(g) < duplicated_.size() && duplicated_[g]) throw NoCopies{};
    if (static_cast<std::size_t>(g) >= pcre_of_.size() || pcre_of_[static_cast<std::size_t>(g)].empty()) {
      if (copies_ && pcre_count_ != ngroups_) throw NoCopies{};
      return g;
    }
    return pcre_of_[static_cast<std::size_t>(g)].front();
  }

  // Python's Tokenizer.getuntil for names: text up to `term`.
  std::string get_until(char term, const char* what) {
    const std::size_t start = i_;
    const std::size_t close = s_.find(term, i_);
    if (close == std::string_view::npos) {
      if (start >= s_.size()) fail(std::string("missing ") + what, start);
      fail(std::string("missing ") + term + ", unterminated name", start);
    }
    if (close == start) fail(std::string("missing ") + what, start);
    i_ = close + 1;
    return std::string(s_.substr(start, close - start));
  }

  void check_name(const std::string& name, std::size_t at) const {
    if (!is_identifier(name)) fail("bad character in group name " + name_repr(name), at);
  }

  int group_by_name(const std::string& name, std::size_t at) const {
    for (const auto& [nm, g] : names_) {
      if (nm == name) return g;
    }
    fail("unknown group name " + name_repr(name), at);
  }

  void push(std::string_view open_text, std::size_t at, int group, const State& inner, bool cond = false,
            bool repeatable = true) {
    Frame f;
    f.outer = st_;
    f.group = group;
    f.open = at;
    f.cond = cond;
    f.repeatable = repeatable && !cond;
    f.out_start = out.size();
    f.pcre_before = pcre_count_;
    f.refs_before = refs_;
    f.py_before = group ? group - 1 : ngroups_;
    f.seq_nullable = seq_nullable_;
    f.alt_nullable = alt_nullable_;
    f.pending = pending_;
    f.has_pending = has_pending_;
    stack_.push_back(f);
    st_ = inner;
    seq_nullable_ = true;
    alt_nullable_ = false;
    has_pending_ = false;
    emit(open_text, at);
    if (group) {
      ++pcre_count_;
      pcre_of_.resize(static_cast<std::size_t>(group) + 1);
      pcre_of_[static_cast<std::size_t>(group)] = {pcre_count_};
    }
    last_ = kNone;
  }

  void open_capture(std::size_t at, const std::string* name, std::size_t name_at) {
    const int g = ++ngroups_;
    closed_.push_back(false);
    if (name) {
      for (const auto& [nm, old] : names_) {
        if (nm == *name) {
          fail("redefinition of group name " + name_repr(*name) + " as group " + std::to_string(g) +
                   "; was group " + std::to_string(old),
               name_at);
        }
      }
      names_.emplace_back(*name, g);
    }
    push("(", at, g, st_);
  }

  static unsigned flag_of(char c) {
    switch (c) {
      case 'i': return IGNORECASE;
      case 'm': return MULTILINE;
      case 's': return DOTALL;
      case 'x': return VERBOSE;
      case 'a': return ASCII;
      case 'u': return UNICODE;
      case 'L': return kLocale;
      default: return 0;
    }
  }

  void inline_flags(std::size_t at, char c) {
    const std::size_t n = s_.size();
    unsigned add = 0, del = 0;
    auto bad = [&](char ch, const char* other) {
      fail(is_ascii_letter(ch) || static_cast<unsigned char>(ch) >= 0x80 ? "unknown flag" : other, i_ - 1);
    };
    if (c != '-') {
      while (true) {
        if (c == 'L') fail("bad inline flags: cannot use 'L' flag with a str pattern", i_);
        const unsigned f = flag_of(c);
        add |= f;
        if ((f & (ASCII | UNICODE)) && (add & (ASCII | UNICODE)) != f) {
          fail("bad inline flags: flags 'a', 'u' and 'L' are incompatible", i_);
        }
        if (i_ >= n) fail("missing -, : or )", i_);
        c = s_[i_++];
        if (c == ')' || c == '-' || c == ':') break;
        if (!flag_of(c)) bad(c, "missing -, : or )");
      }
    }
    if (c == ')') {
      if (!out.empty() || !stack_.empty()) fail("global flags not at the start of the expression", at);
      flags_ |= add;
      if (add & IGNORECASE) st_.ic = true;
      if (add & VERBOSE) st_.verbose = true;
      if (add & ASCII) {
        st_.ascii = true;
        ucp_ = force_ucp_;  // nothing is emitted yet, so the mode can still change
      }
      return;
    }
    if (c == '-') {
      if (i_ >= n) fail("missing flag", i_);
      c = s_[i_++];
      if (!flag_of(c)) bad(c, "missing flag");
      while (true) {
        const unsigned f = flag_of(c);
        if (f & (ASCII | UNICODE | kLocale)) fail("bad inline flags: cannot turn off flags 'a', 'u' and 'L'", i_);
        del |= f;
        if (i_ >= n) fail("missing :", i_);
        c = s_[i_++];
        if (c == ':') break;
        if (!flag_of(c)) bad(c, "missing :");
      }
    }
    if (add & del) fail("bad inline flags: flag turned on and off", i_ - 1);
    State inner = st_;
    if (add & IGNORECASE) inner.ic = true;
    if (del & IGNORECASE) inner.ic = false;
    if (add & VERBOSE) inner.verbose = true;
    if (del & VERBOSE) inner.verbose = false;
    if (add & ASCII) inner.ascii = true;
    if (add & UNICODE) {
      if (!ucp_) throw NeedUcp{};
      inner.ascii = false;
    }
    std::string t = "(?";
    auto letters = [](unsigned f) {
      std::string l;
      if (f & IGNORECASE) l += 'i';
      if (f & MULTILINE) l += 'm';
      if (f & DOTALL) l += 's';
      return l;
    };
    t += letters(add);
    if (!letters(del).empty()) t += "-" + letters(del);
    t += ":";
    push(t, at, 0, inner);
  }

  void open_group() {
    const std::size_t at = i_++;
    const std::size_t n = s_.size();
    if (i_ >= n || s_[i_] != '?') {
      open_capture(at, nullptr, 0);
      return;
    }
    ++i_;
    if (i_ >= n) fail("unexpected end of pattern", i_);
    const char c = s_[i_++];
    switch (c) {
      case 'P': {
        if (i_ < n && s_[i_] == '<') {
          ++i_;
          const std::size_t name_at = i_;
          const std::string name = get_until('>', "group name");
          check_name(name, name_at);
          open_capture(at, &name, name_at);
          return;
        }
        if (i_ < n && s_[i_] == '=') {
          ++i_;
          const std::size_t name_at = i_;
          const std::string name = get_until(')', "group name");
          check_name(name, name_at);
          const int g = group_by_name(name, name_at);
          if (!closed_[static_cast<std::size_t>(g)]) fail("cannot refer to an open group", name_at);
          emit("\\g{" + std::to_string(pcre_number(g)) + "}", at);
          last_ = kAtom;
          return;
        }
        if (i_ >= n) fail("unexpected end of pattern", i_);
        std::size_t j = i_;
        next_code_point(s_, j);
        fail("unknown extension ?P" + std::string(s_.substr(i_, j - i_)), at + 1);
      }
      case ':': push("(?:", at, 0, st_); return;
      case '>': push("(?>", at, 0, st_); return;
      case '=': push("(?=", at, 0, st_, false, false); return;
      case '!': push("(?!", at, 0, st_, false, false); return;
      case '#': {
        while (true) {
          if (i_ >= n) fail("missing ), unterminated comment", at);
          if (s_[i_] == '\\') {
            if (i_ + 1 >= n) fail("bad escape (end of pattern)", i_);
            i_ += 2;
            continue;
          }
          if (s_[i_++] == ')') return;
        }
      }
      case '<': {
        if (i_ >= n) fail("unexpected end of pattern", i_);
        const char d = s_[i_];
        if (d == '=' || d == '!') {
          ++i_;
          push(d == '=' ? "(?<=" : "(?<!", at, 0, st_, false, false);
          return;
        }
        std::size_t j = i_;
        next_code_point(s_, j);
        fail("unknown extension ?<" + std::string(s_.substr(i_, j - i_)), at + 1);
      }
      case '(': {
        const std::size_t name_at = i_;
        const std::string name = get_until(')', "group name");
        int g;
        if (std::all_of(name.begin(), name.end(), is_ascii_digit)) {
          g = name.size() > 9 ? std::numeric_limits<int>::max() : std::stoi(name);
          if (g == 0) fail("bad group number", name_at);
        } else {
          check_name(name, name_at);
          g = group_by_name(name, name_at);
        }
        if (g > ngroups_ && copies_) throw NoCopies{};  // a group still to come: its number is not known yet
        push("(?(" + std::to_string(g <= ngroups_ ? pcre_number(g) : g) + ")", at, 0, st_, true);
        return;
      }
      default:
        break;
    }
    if (c == '-' || flag_of(c)) {
      inline_flags(at, c);
      return;
    }
    std::size_t j = i_ - 1;
    next_code_point(s_, j);
    fail("unknown extension ?" + std::string(s_.substr(i_ - 1, j - (i_ - 1))), at + 1);
  }

  void close_group() {
    if (stack_.empty()) fail("unbalanced parenthesis", i_);
    const std::size_t at = i_++;
    const Frame f = stack_.back();
    stack_.pop_back();
    emit(")", at);
    st_ = f.outer;
    if (f.group) closed_[static_cast<std::size_t>(f.group)] = true;
    // A lookaround matches no text; a conditional is taken to be able not to.
    fold();
    const bool nullable = f.cond || !f.repeatable || alt_nullable_ || seq_nullable_;
    seq_nullable_ = f.seq_nullable;
    alt_nullable_ = f.alt_nullable;
    pending_ = f.pending;
    has_pending_ = f.has_pending;
    note_item(f.out_start, nullable, f.repeatable, f.pcre_before, f.py_before, refs_ > f.refs_before);
    last_ = kAtom;
  }

  // Items and whether a sequence can match the empty text: an item joins its
  // sequence once the next one begins (a repeat may still make it optional).
  void fold() {
    if (has_pending_) seq_nullable_ = seq_nullable_ && pending_;
    has_pending_ = false;
  }
  void note_item(std::size_t start, bool nullable, bool group, int pcre_before, int py_before, bool refs) {
    fold();
    pending_ = nullable;
    has_pending_ = true;
    atom_ = Atom{start, group, pcre_before, py_before, refs};
  }

  void alternate() {
    const std::size_t at = i_++;
    if (!stack_.empty() && stack_.back().cond && ++stack_.back().branches > 1) {
      fail("conditional backref with more than two branches", at);
    }
    emit("|", at);
    fold();
    alt_nullable_ = alt_nullable_ || seq_nullable_;
    seq_nullable_ = true;
    last_ = kNone;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  unsigned flags_;
  bool force_ucp_;
  bool ascii_subject_;
  bool native_boundary_;
  int stand_ins_;
  bool ucp_;
  State st_;
  std::vector<Frame> stack_;
  Last last_ = kNone;
  int ngroups_ = 0;
  bool names_stand_ins_ = false;
  bool unicode_boundary_ = false;
  std::vector<bool> closed_;
  std::vector<std::pair<std::string, int>> names_;
  // Repeats written out as copies (see write_copies).
  static constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();
  static constexpr int kMaxCopies = 16;
  struct Atom {
    std::size_t start = 0;  // in out
    bool group = false;     // a group that may be written out in copies
    int pcre_before = 0, py_before = 0;
    bool refs = false;      // it holds a backreference or a condition
  };
  bool copies_ = true;
  Atom atom_;
  bool seq_nullable_ = true, alt_nullable_ = false, pending_ = false, has_pending_ = false;
  int pcre_count_ = 0;  // PCRE2 groups written so far
  int refs_ = 0;
  std::vector<std::vector<int>> pcre_of_{{0}};  // Python group -> its PCRE2 groups, in iteration order
  std::vector<bool> duplicated_;
};

// ---------------------------------------------------------------------------
// Per-thread match state. Nothing here is held across a call into user code,
// so a sub() callback may itself use regular expressions.

// The guard of a repeat written out in copies (see Translator::write_copies):
// fails where the copy before it, whose marker group the callout names,
// matched the empty text.
int repeat_guard(pcre2_callout_block* b, void*) {
  if (!b->callout_string) return 0;
  std::uint32_t marker = 0;
  for (PCRE2_SIZE i = 0; i < b->callout_string_length; ++i)
    marker = marker * 10 + static_cast<std::uint32_t>(b->callout_string[i] - '0');
  if (marker >= b->capture_top) return 0;
  const PCRE2_SIZE start = b->offset_vector[2 * marker];
  return start != PCRE2_UNSET && start == b->current_position ? 1 : 0;
}

struct ThreadState {
  pcre2_match_context* mctx = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_data* md = nullptr;
  std::uint32_t pairs = 0;

  ThreadState() {
    mctx = pcre2_match_context_create(nullptr);
    jit_stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    if (mctx && jit_stack) pcre2_jit_stack_assign(mctx, nullptr, jit_stack);
    // Python's engine has no step limit; neither do we.
    if (mctx) pcre2_set_match_limit(mctx, std::numeric_limits<std::uint32_t>::max());
    if (mctx) pcre2_set_callout(mctx, &repeat_guard, nullptr);
  }
  ~ThreadState() {
    if (md) pcre2_match_data_free(md);
    if (jit_stack) pcre2_jit_stack_free(jit_stack);
    if (mctx) pcre2_match_context_free(mctx);
  }
  pcre2_match_data* data(std::uint32_t need) {
    if (pairs < need) {
      if (md) pcre2_match_data_free(md);
      md = pcre2_match_data_create(need, nullptr);
      if (!md) throw std::bad_alloc();
      pairs = need;
    }
    return md;
  }
};

ThreadState& thread_state() {
  thread_local ThreadState ts;
  return ts;
}

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  const int len = pcre2_get_error_message(code, buf, sizeof buf);
  return len < 0 ? "error " + std::to_string(code) : std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

// The subject, checked once per call: later matches skip PCRE2's own UTF check.
// A Python str may hold lone surrogates, which reach us in their three-byte
// form (as 'surrogatepass' writes them). PCRE2 refuses those, so it matches a
// copy where each is its stand-in (see kStandInBases): only `.`, negated
// classes and the pattern's own surrogates (which become the same
// stand-ins) match one, as in Python. A stand-in of the BMP has the
// surrogate's length; one of planes 15 and 16 is a byte longer, and the
// copy's offsets are mapped back (Remap). Text is always copied out of
// `text`, so the surrogates come back unchanged.
struct Subject {
  std::string_view text;
  bool ascii;
  std::string_view matched{};                // what PCRE2 sees: `text` unless masked
  std::shared_ptr<const std::string> masked{};
  signed char newer_word = 0;                // holds a character of kWordExtra (1 or 0)
  // How a pattern that names stand-ins reads it (see Translator): 0 without
  // surrogates, 1..3 for the block of their stand-ins, the base of another
  // free run, -1 when there is none (the subject is then matched `wide`).
  int stand_ins = 0;
  std::shared_ptr<const detail::Remap> remap{};
};

// Whether code point `cp` is one of kWordExtra's (all beyond U+FFFF).
bool is_newer_word(char32_t cp) {
  static const auto ranges = [] {
    // Read back out of the class body: "\\x{lo}-\\x{hi}" or "\\x{c}" items.
    std::vector<std::pair<char32_t, char32_t>> r;
    std::string_view b = kWordExtra;
    auto hex = [&](std::size_t& i) {
      i += 3;  // \x{
      char32_t v = 0;
      while (b[i] != '}') {
        const char h = b[i++];
        v = v * 16 + static_cast<char32_t>(is_ascii_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
      }
      ++i;
      return v;
    };
    for (std::size_t i = 0; i < b.size();) {
      const char32_t lo = hex(i);
      char32_t hi = lo;
      if (i < b.size() && b[i] == '-') {
        ++i;
        hi = hex(i);
      }
      r.emplace_back(lo, hi);
    }
    return r;
  }();
  if (cp < 0x10000) return false;
  for (const auto& [lo, hi] : ranges)
    if (cp >= lo && cp <= hi) return true;
  return false;
}

// text::is_valid_utf8 of text[from..], noting on the way whether it holds
// one of kWordExtra's code points: one pass for both.
bool valid_utf8_noting_newer(std::string_view s, std::size_t from, bool& newer) {
  return text::is_valid_utf8_from(s, from, [&](char32_t cp) {
    if (!newer) newer = is_newer_word(cp);
  });
}

Subject prepare(std::string_view text) {
  if (text.data() == nullptr) text = std::string_view("", 0);
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if (w & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < n && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  if (i == n) return {text, true, text};
  bool newer = false;
  if (valid_utf8_noting_newer(text, i, newer)) return {text, false, text, {}, static_cast<signed char>(newer)};
  // The stand-ins go to the first block the text does not hold, else to the
  // first free run of 2048 of the private-use ranges.
  std::vector<std::size_t> surrogates;
  unsigned held = 0;  // bit b: the text holds a character of block kStandInBases[b]
  std::vector<char32_t> private_use;
  for (std::size_t k = i; k < n;) {
    char32_t cp;
    const std::size_t at = k;
    if (!text::decode_utf8(text, k, cp)) throw ValueError("invalid UTF-8 in regular expression subject");
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      surrogates.push_back(at);
      continue;
    }
    if (cp >= 0x10000 && !newer) newer = is_newer_word(cp);
    if (is_private_use(cp)) {
      if (cp <= kStandInHigh) held |= 1u << ((cp - kStandInLow) / kStandInBlock);
      private_use.push_back(cp);
    }
  }
  int block = 0;
  while (block < 3 && (held & (1u << block))) ++block;
  char32_t base = block < 3 ? kStandInBases[block] : 0;
  int stand_ins = block + 1;
  if (block == 3) {
    std::sort(private_use.begin(), private_use.end());
    stand_ins = -1;
    for (const auto& [lo, hi] : kPrivateUse) {
      char32_t from = lo;
      for (char32_t cp : private_use) {
        if (cp < from) continue;
        if (cp > hi || cp - from >= kStandInBlock) break;
        from = cp + 1;
      }
      if (from <= hi && hi + 1 - from >= kStandInBlock) {
        base = from;
        stand_ins = static_cast<int>(from);
        break;
      }
    }
  }
  auto surrogate_at = [&](std::size_t at) {
    // ED A0..BF xx: U+D800 + k.
    return 0xD800 + ((static_cast<char32_t>(static_cast<unsigned char>(text[at + 1])) & 0x1F) << 6) +
           (static_cast<char32_t>(static_cast<unsigned char>(text[at + 2])) & 0x3F);
  };
  Subject s{text, false, {}, {}, static_cast<signed char>(newer)};
  s.stand_ins = stand_ins;
  if (stand_ins < 0) {
    // No run is free: no stand-ins, the code points themselves.
    auto remap = std::make_shared<detail::Remap>();
    remap->wide = true;
    wide::decode(text, remap->units, remap->unit_bytes);
    s.matched = text;
    s.remap = std::move(remap);
    return s;
  }
  auto masked = std::make_shared<std::string>();
  if (base < 0x10000) {
    *masked = text;
    for (std::size_t at : surrogates) {
      const char32_t st = base + (surrogate_at(at) - 0xD800);
      (*masked)[at] = static_cast<char>(0xE0 | (st >> 12));
      (*masked)[at + 1] = static_cast<char>(0x80 | ((st >> 6) & 0x3F));
      (*masked)[at + 2] = static_cast<char>(0x80 | (st & 0x3F));
    }
  } else {
    auto remap = std::make_shared<detail::Remap>();
    masked->reserve(text.size() + surrogates.size());
    std::size_t from = 0;
    for (std::size_t at : surrogates) {
      masked->append(text, from, at - from);
      remap->grown_at.push_back(at);
      remap->grown_masked_at.push_back(masked->size());
      text::append_utf8(*masked, base + (surrogate_at(at) - 0xD800));
      from = at + 3;
    }
    masked->append(text, from, std::string_view::npos);
    s.remap = std::move(remap);
  }
  s.masked = masked;
  s.matched = *masked;
  return s;
}

// Byte offset of code point `pos`, clamped to the end as Python clamps pos.
std::size_t byte_of_cp(const Subject& s, std::size_t pos, std::ptrdiff_t& cp_out) {
  if (s.ascii) {
    const std::size_t b = std::min(pos, s.text.size());
    cp_out = static_cast<std::ptrdiff_t>(b);
    return b;
  }
  const std::size_t b = text::skip_code_points(s.text, 0, pos);
  // Short of pos only when clamped to the end.
  cp_out = static_cast<std::ptrdiff_t>(b < s.text.size() ? pos : text::count_code_points(s.text));
  return b;
}

// Converts byte offsets to code point offsets, moving from the last answer
// so a left-to-right scan costs one pass over the text.
struct CpCursor {
  const char* base;
  bool ascii;
  std::size_t byte = 0;
  std::ptrdiff_t cp = 0;

  std::ptrdiff_t at(std::size_t b) {
    if (ascii) return static_cast<std::ptrdiff_t>(b);
    if (b >= byte) cp += count_cps(base + byte, base + b);
    else cp -= count_cps(base + b, base + byte);
    byte = b;
    return cp;
  }
};

}  // namespace

// ---------------------------------------------------------------------------

namespace detail {

struct PatternImpl {
  enum Kind { kSearch, kAnchored, kFull };

  std::string pattern;
  unsigned flags = 0;
  int groups = 0;
  std::vector<std::pair<std::string, int>> names;
  std::string translated;
  // The translations for subjects that are all ASCII, and for other
  // subjects without the newer word characters (see Translator), made when
  // first needed; empty when it is the same text.
  unsigned given_flags = 0;
  bool forced_ucp = false;
  enum Variant { kGeneral, kAsciiSubject, kPlainWords, kStandIns0, kVariants = kStandIns0 + 4 };
  bool names_stand_ins = false;   // see Translator::names_stand_ins
  bool unicode_boundary = false;  // see Translator::unicode_boundary
  mutable std::once_flag variant_once[kVariants];
  mutable std::string variant_text[kVariants];
  std::uint32_t options = 0;
  std::uint32_t match_limit = 0;  // 0: none
  bool copies = true;             // repeats written out in copies (see Translator::write_copies)
  int pcre_groups = 0;            // the compiled code's groups
  std::vector<std::vector<int>> group_map;  // see Translator::group_map; empty: the identity
  pcre2_code* search_code = nullptr;  // compiled at once, so a bad pattern raises there
  bool search_jit = false;            // search_code has JIT code (the interpreter serves when JIT compiling failed)

  // The codes for subjects matched without stand-ins, compiled at first use.
  mutable std::once_flag wide_once[3];
  mutable std::shared_ptr<const wide::Code> wide_codes[3];

  // The other codes, compiled at first use: [kind][variant].
  mutable std::once_flag once[3][kVariants];
  mutable pcre2_code* codes[3][kVariants] = {};
  mutable bool jit[3][kVariants] = {};
  mutable std::atomic<std::uint32_t> scans[kVariants] = {};

  PatternImpl() = default;
  PatternImpl(const PatternImpl&) = delete;
  PatternImpl& operator=(const PatternImpl&) = delete;
  ~PatternImpl() {
    if (search_code) pcre2_code_free(search_code);
    for (auto& row : codes)
      for (pcre2_code* c : row)
        if (c) pcre2_code_free(c);
  }

  struct Compiled {
    const pcre2_code* code;
    bool jitted;
    std::shared_ptr<pcre2_code> own{};  // a code made for one subject alone
  };

  static bool has_jit(const pcre2_code* c) {
    std::size_t size = 0;
    return pcre2_pattern_info(c, PCRE2_INFO_JITSIZE, &size) == 0 && size > 0;
  }

  pcre2_code* compile(const std::string& source, std::uint32_t extra, int* err, PCRE2_SIZE* err_off) const {
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    if (!cc) throw std::bad_alloc();
    pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                     options | extra, err, err_off, cc);
    pcre2_compile_context_free(cc);
    if (code) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter on failure
    return code;
  }

  // The code for `kind` on a subject of the given variant.
  Compiled code(Kind kind, Variant want, const Subject& subj) const {
    if (want == kVariants) {
      // Stand-ins in a run of the subject's own: a rare case, translated and
      // compiled for this subject alone.
      Translator t(pattern, given_flags, forced_ucp, false, false, subj.stand_ins);
      t.set_copies(copies);
      t.run();
      static constexpr std::uint32_t kExtra[] = {0, PCRE2_ANCHORED, PCRE2_ANCHORED | PCRE2_ENDANCHORED};
      int err = 0;
      PCRE2_SIZE off = 0;
      std::shared_ptr<pcre2_code> c(compile(t.out, kExtra[kind], &err, &off), [](pcre2_code* p) {
        if (p) pcre2_code_free(p);
      });
      if (!c) throw RuntimeError("regular expression recompilation failed: " + pcre2_message(err));
      return {c.get(), has_jit(c.get()), c};
    }
    // A variant is compiled at the second scan of a subject it serves: a
    // pattern used once pays for one compilation only.
    // (The stand-in variants are needed for the right answer, not only
    // for speed: they serve from the first scan.)
    Variant v = want;
    if (v != kGeneral && v < kStandIns0 && scans[v].load(std::memory_order_relaxed) == 0 &&
        scans[v].fetch_add(1, std::memory_order_relaxed) == 0)
      v = kGeneral;
    if (v != kGeneral) {
      std::call_once(variant_once[v], [&] {
        Translator t(pattern, given_flags, forced_ucp, v == kAsciiSubject, v == kPlainWords,
                     v >= kStandIns0 ? v - kStandIns0 : -1);
        t.set_copies(copies);
        t.run();
        if (t.out != translated) variant_text[v] = std::move(t.out);
      });
      if (variant_text[v].empty()) v = kGeneral;
    }
    if (kind == kSearch && v == kGeneral) return {search_code, search_jit};
    static constexpr std::uint32_t kExtra[] = {0, PCRE2_ANCHORED, PCRE2_ANCHORED | PCRE2_ENDANCHORED};
    pcre2_code*& slot = codes[kind][v];
    std::call_once(once[kind][v], [&] {
      int err = 0;
      PCRE2_SIZE off = 0;
      slot = compile(v == kGeneral ? translated : variant_text[v], kExtra[kind], &err, &off);
      if (!slot) throw RuntimeError("regular expression recompilation failed: " + pcre2_message(err));
      jit[kind][v] = has_jit(slot);
    });
    return {slot, jit[kind][v]};
  }

  std::shared_ptr<const wide::Code> wide_code(Kind kind) const {
    std::call_once(wide_once[kind], [&] {
      Translator t(pattern, given_flags, forced_ucp, false, false, kNoStandIns);
      t.set_copies(copies);
      t.run();
      static constexpr std::uint32_t kExtra[] = {0, PCRE2_ANCHORED, PCRE2_ANCHORED | PCRE2_ENDANCHORED};
      std::string error;
      auto c = wide::compile(t.out, (options & ~PCRE2_UTF) | kExtra[kind], error);
      if (!c) throw RuntimeError("regular expression recompilation failed: " + error);
      wide_codes[kind] = std::move(c);
    });
    return wide_codes[kind];
  }

  Variant variant_of(const Subject& s) const {
    if (s.ascii) return kAsciiSubject;
    if (names_stand_ins) {
      if (s.stand_ins < 0) return kGeneral;
      return s.stand_ins <= 3 ? static_cast<Variant>(kStandIns0 + s.stand_ins) : kVariants;  // kVariants: see code()
    }
    if (!unicode_boundary) return kGeneral;
    return s.newer_word ? kGeneral : kPlainWords;
  }

  int index_of(std::string_view name) const {
    for (const auto& [nm, g] : names) {
      if (nm == name) return g;
    }
    return -1;
  }
};

// Runs one pattern over one subject, Python-style: after an empty match the
// next one may not be empty at the same place.
struct Scanner {
  const std::shared_ptr<const PatternImpl>& im;  // the caller's, alive for the whole scan
  Subject subj;
  const detail::Remap* remap;      // subj's, or null when PCRE2 sees the text itself
  bool wide;                       // matched by code units, without stand-ins (re_wide.hpp)
  PatternImpl::Compiled compiled;  // chosen for subj (declared after it: it reads it)
  const pcre2_code* code;
  std::shared_ptr<const wide::Code> wide_code;
  std::size_t pos = 0;             // where PCRE2 goes on, in what it matches
  bool must_advance = false;
  bool done = false;
  CpCursor cursor;
  ThreadState& ts;             // this thread's; a scan never changes threads
  bool jitted;                 // code has JIT code (it falls back to the interpreter when JIT compiling failed)
  bool remapped;               // groups_ov, not PCRE2's ovector, holds the groups' offsets
  std::size_t ov[2] = {0, 0};  // byte span of the last match
  std::vector<PCRE2_SIZE> groups_ov;  // the Python groups' byte spans, where PCRE2's are not them
  std::vector<std::size_t> wide_ov;

  Scanner(const std::shared_ptr<const PatternImpl>& p, PatternImpl::Kind kind, Subject s, std::size_t start,
          std::ptrdiff_t start_cp)
      : im(p), subj(std::move(s)), remap(subj.remap.get()), wide(remap && remap->wide),
        compiled(wide ? PatternImpl::Compiled{nullptr, false} : p->code(kind, p->variant_of(subj), subj)),
        code(compiled.code), wide_code(wide ? p->wide_code(kind) : nullptr), pos(remap ? remap->to_matched(start) : start),
        cursor{subj.text.data(), subj.ascii, start, start_cp}, ts(thread_state()), jitted(compiled.jitted),
        remapped(remap || !p->group_map.empty()) {}

  // Matches once from `pos`; the ovector of the thread's match data (or
  // groups_ov) holds the result.
  bool next() {
    if (done) return false;
    if (wide) return next_wide();
    if (pos > subj.matched.size()) return false;
    pcre2_match_data* data = ts.data(static_cast<std::uint32_t>(im->pcre_groups + 1));
    std::uint32_t opts = PCRE2_NO_UTF_CHECK | (must_advance ? PCRE2_NOTEMPTY_ATSTART : 0);
    auto subject = reinterpret_cast<PCRE2_SPTR>(subj.matched.data());
    if (im->match_limit) pcre2_set_match_limit(ts.mctx, im->match_limit);
    // JIT code is entered directly: the subject was checked once, and
    // pcre2_match's own checks cost as much as a short match.
    int rc = jitted ? pcre2_jit_match(code, subject, subj.matched.size(), pos, opts & ~PCRE2_NO_UTF_CHECK, data, ts.mctx)
                    : pcre2_match(code, subject, subj.matched.size(), pos, opts, data, ts.mctx);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      rc = pcre2_match(code, subject, subj.matched.size(), pos, opts | PCRE2_NO_JIT, data, ts.mctx);
    }
    if (im->match_limit) pcre2_set_match_limit(ts.mctx, std::numeric_limits<std::uint32_t>::max());
    if (!matched(rc)) return false;
    const PCRE2_SIZE* o = pcre2_get_ovector_pointer(data);
    if (remapped) take_groups(o);
    ov[0] = remapped ? groups_ov[0] : o[0];
    ov[1] = remapped ? groups_ov[1] : o[1];
    must_advance = o[1] == o[0];
    pos = o[1];
    return true;
  }

  bool next_wide() {
    if (pos > remap->units.size()) return false;
    const int rc = wide::match(*wide_code, remap->units, pos, must_advance, im->match_limit,
                               static_cast<std::size_t>(im->pcre_groups) + 1, wide_ov);
    if (!matched(rc)) return false;
    take_groups(wide_ov.data());
    ov[0] = groups_ov[0];
    ov[1] = groups_ov[1];
    must_advance = wide_ov[1] == wide_ov[0];
    pos = wide_ov[1];
    return true;
  }

  // True for a match; false at the end; raises for a limit or a failure.
  bool matched(int rc) {
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT)
      throw MatchLimitError("regular expression match limit exceeded");
    if (rc == PCRE2_ERROR_NOMATCH) {
      done = true;
      return false;
    }
    if (rc < 0) throw RuntimeError("regular expression matching failed: " + pcre2_message(rc));
    return true;
  }

  // The Python groups' byte spans in the text out of PCRE2's offsets `o`.
  // Where a Python group is several PCRE2 groups (see Translator::group_map),
  // it is as its last iteration left it: of those that are set, the one set
  // last. One iteration of a group begins no earlier than the one before it
  // ended, so that is the one that begins last (of two that begin at once,
  // the one ending last).
  void take_groups(const PCRE2_SIZE* o) {
    const std::size_t n = static_cast<std::size_t>(im->groups) + 1;
    groups_ov.assign(2 * n, PCRE2_UNSET);
    for (std::size_t g = 0; g < n; ++g) {
      PCRE2_SIZE& gb = groups_ov[2 * g];
      PCRE2_SIZE& ge = groups_ov[2 * g + 1];
      auto consider = [&](std::size_t p) {
        const PCRE2_SIZE b = o[2 * p], e = o[2 * p + 1];
        if (b == PCRE2_UNSET) return;
        if (gb == PCRE2_UNSET || b > gb || (b == gb && e >= ge)) {
          gb = b;
          ge = e;
        }
      };
      if (im->group_map.empty()) consider(g);
      else
        for (int p : im->group_map[g]) consider(static_cast<std::size_t>(p));
      if (remap && gb != PCRE2_UNSET) {
        gb = remap->to_text(gb);
        ge = remap->to_text(ge);
      }
    }
  }

  const PCRE2_SIZE* ovector() const { return remapped ? groups_ov.data() : pcre2_get_ovector_pointer(ts.md); }

  Match make_match() {
    Match m;
    m.pat_ = im;
    const PCRE2_SIZE* o = ovector();
    const std::size_t n = static_cast<std::size_t>(im->groups) + 1;
    m.offs_.assign(4 * n, -1);
    std::size_t lo = o[0], hi = o[1];
    for (std::size_t g = 0; g < n; ++g) {
      if (o[2 * g] == PCRE2_UNSET) continue;
      lo = std::min<std::size_t>(lo, o[2 * g]);
      hi = std::max<std::size_t>(hi, o[2 * g + 1]);
    }
    // Group 0 first so the cursor moves forward in a scan.
    for (std::size_t g = 0; g < n; ++g) {
      if (o[2 * g] == PCRE2_UNSET) continue;
      m.offs_[4 * g] = static_cast<std::ptrdiff_t>(o[2 * g]);
      m.offs_[4 * g + 1] = static_cast<std::ptrdiff_t>(o[2 * g + 1]);
      m.offs_[4 * g + 2] = cursor.at(o[2 * g]);
      m.offs_[4 * g + 3] = cursor.at(o[2 * g + 1]);
    }
    cursor.at(o[1]);
    m.region_base_ = lo;
    m.region_.assign(subj.text.data() + lo, hi - lo);
    return m;
  }
};

}  // namespace detail

namespace {

// A parsed replacement template: literal text and group references.
struct TemplatePiece {
  std::string text;
  int group = -1;
};

// Python's Tokenizer over a template: a token is one character, or a
// backslash and the character after it. Like Python's it reads one token
// ahead, so a lone backslash at the end is reported as soon as the token
// before it is taken, before that token is looked at.
class TemplateTokens {
 public:
  explicit TemplateTokens(std::string_view s) : s_(s) { advance(); }
  bool has_next() const { return has_next_; }
  std::string_view next() const { return next_; }
  std::string_view get() {
    const std::string_view t = next_;
    advance();
    return t;
  }
  bool match(char c) {
    if (!has_next_ || next_.size() != 1 || next_[0] != c) return false;
    advance();
    return true;
  }
  // Where the token ahead begins (bytes).
  std::size_t tell() const { return index_ - next_.size(); }
  // re.error at tell() less `back` characters.
  [[noreturn]] void error(const std::string& msg, std::size_t back = 0) const {
    std::size_t at = tell();
    for (; back > 0 && at > 0; --back) {
      --at;
      while (at > 0 && (static_cast<unsigned char>(s_[at]) & 0xC0) == 0x80) --at;
    }
    throw ValueError(positioned(msg, s_, at));
  }

 private:
  void advance() {
    std::size_t i = index_;
    if (i >= s_.size()) {
      has_next_ = false;
      next_ = {};
      return;
    }
    const std::size_t start = i;
    if (s_[i] == '\\') {
      if (++i >= s_.size()) throw ValueError(positioned("bad escape (end of pattern)", s_, s_.size() - 1));
    }
    i = text::skip_code_points(s_, i, 1);
    index_ = i;
    next_ = s_.substr(start, i - start);
    has_next_ = true;
  }

  std::string_view s_;
  std::size_t index_ = 0;
  std::string_view next_;
  bool has_next_ = false;
};

bool is_digit_token(std::string_view t) { return t.size() == 1 && is_ascii_digit(t[0]); }
bool is_oct_token(std::string_view t) { return t.size() == 1 && is_oct_digit(t[0]); }

// Python's re._parser.parse_template: literal text and group references, with
// its errors, in its order.
std::vector<TemplatePiece> parse_template(std::string_view t, const detail::PatternImpl& im) {
  if (!text::is_python_utf8(t)) throw ValueError("invalid UTF-8 in replacement template");
  std::vector<TemplatePiece> out;
  std::string lit;
  TemplateTokens s(t);
  auto add_group = [&](std::uint64_t g, std::string_view shown, std::size_t back) {
    if (g > static_cast<std::uint64_t>(im.groups)) s.error("invalid group reference " + std::string(shown), back);
    if (!lit.empty()) out.push_back({std::move(lit), -1});
    lit.clear();
    out.push_back({std::string(), static_cast<int>(g)});
  };
  constexpr std::uint64_t kMaxGroups = 0x3FFFFFFF;  // Python's MAXGROUPS on a 64-bit build
  while (s.has_next()) {
    std::string this_(s.get());
    if (this_[0] != '\\') {
      lit += this_;
      continue;
    }
    const char c = this_[1];
    if (c == 'g') {
      if (!s.match('<')) s.error("missing <");
      // Tokenizer.getuntil(">", "group name")
      std::string name;
      while (true) {
        if (!s.has_next()) {
          if (name.empty()) s.error("missing group name");
          s.error("missing >, unterminated name", text::count_code_points(name));
        }
        const std::string_view tok = s.get();
        if (tok == ">") {
          if (name.empty()) s.error("missing group name", 1);
          break;
        }
        name += tok;
      }
      const std::size_t back = text::count_code_points(name) + 1;
      if (!std::all_of(name.begin(), name.end(), is_ascii_digit)) {
        if (!is_identifier(name)) s.error("bad character in group name " + py::repr_str(name), back);
        const int g = im.index_of(name);
        if (g < 0) throw IndexError("unknown group name " + py::repr_str(name));
        add_group(static_cast<std::uint64_t>(g), std::to_string(g), back);
      } else {
        // int(name): leading zeros go, the digits stay exact however many.
        const std::size_t nz = name.find_first_not_of('0');
        const std::string digits = nz == std::string::npos ? "0" : name.substr(nz);
        const std::uint64_t g = digits.size() > 12 ? kMaxGroups : std::stoull(digits);
        if (g >= kMaxGroups) s.error("invalid group reference " + digits, back);
        add_group(g, digits, back);
      }
    } else if (c == '0') {
      if (is_oct_token(s.next())) {
        this_ += s.get();
        if (is_oct_token(s.next())) this_ += s.get();
      }
      text::append_utf8(lit, static_cast<char32_t>(std::stoul(this_.substr(1), nullptr, 8) & 0xFF));
    } else if (is_ascii_digit(c)) {
      bool octal = false;
      if (is_digit_token(s.next())) {
        this_ += s.get();
        if (is_oct_digit(c) && is_oct_digit(this_[2]) && is_oct_token(s.next())) {
          this_ += s.get();
          octal = true;
          const unsigned v = static_cast<unsigned>(std::stoul(this_.substr(1), nullptr, 8));
          if (v > 0377)
            s.error("octal escape value " + this_ + " outside of range 0-0o377", text::count_code_points(this_));
          text::append_utf8(lit, v);
        }
      }
      if (!octal) {
        const std::string digits = this_.substr(1);
        add_group(std::stoull(digits), std::to_string(std::stoull(digits)), text::count_code_points(this_) - 1);
      }
    } else {
      switch (c) {
        case 'a': lit += '\a'; break;
        case 'b': lit += '\b'; break;
        case 'f': lit += '\f'; break;
        case 'n': lit += '\n'; break;
        case 'r': lit += '\r'; break;
        case 't': lit += '\t'; break;
        case 'v': lit += '\v'; break;
        case '\\': lit += '\\'; break;
        default:
          if (is_ascii_letter(c)) s.error("bad escape " + this_, text::count_code_points(this_));
          lit += this_;  // an unknown non-letter escape stays as written
      }
    }
  }
  if (!lit.empty()) out.push_back({std::move(lit), -1});
  return out;
}

void expand_into(std::string& out, const std::vector<TemplatePiece>& pieces, std::string_view text,
                 const PCRE2_SIZE* ov) {
  for (const auto& p : pieces) {
    if (p.group < 0) {
      out += p.text;
    } else if (ov[2 * p.group] != PCRE2_UNSET) {
      out.append(text.data() + ov[2 * p.group], ov[2 * p.group + 1] - ov[2 * p.group]);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Match

void Match::check(int g) const {
  if (g < 0 || static_cast<std::size_t>(g) * 4 >= offs_.size()) throw IndexError("no such group");
}

int Match::index_of(std::string_view name) const {
  const int g = pat_->index_of(name);
  if (g < 0) throw IndexError("no such group");
  return g;
}

std::ptrdiff_t Match::start(int g) const { check(g); return offs_[4 * static_cast<std::size_t>(g) + 2]; }
std::ptrdiff_t Match::end(int g) const { check(g); return offs_[4 * static_cast<std::size_t>(g) + 3]; }
std::pair<std::ptrdiff_t, std::ptrdiff_t> Match::span(int g) const { return {start(g), end(g)}; }
std::ptrdiff_t Match::start(std::string_view name) const { return start(index_of(name)); }
std::ptrdiff_t Match::end(std::string_view name) const { return end(index_of(name)); }
std::pair<std::ptrdiff_t, std::ptrdiff_t> Match::span(std::string_view name) const { return span(index_of(name)); }

std::size_t Match::byte_start(int g) const {
  check(g);
  const auto b = offs_[4 * static_cast<std::size_t>(g)];
  return b < 0 ? std::string::npos : static_cast<std::size_t>(b);
}

std::size_t Match::byte_end(int g) const {
  check(g);
  const auto b = offs_[4 * static_cast<std::size_t>(g) + 1];
  return b < 0 ? std::string::npos : static_cast<std::size_t>(b);
}

std::optional<std::string> Match::group(int g) const {
  check(g);
  const auto b = offs_[4 * static_cast<std::size_t>(g)];
  if (b < 0) return std::nullopt;
  const auto e = offs_[4 * static_cast<std::size_t>(g) + 1];
  return region_.substr(static_cast<std::size_t>(b) - region_base_, static_cast<std::size_t>(e - b));
}

std::optional<std::string> Match::group(std::string_view name) const { return group(index_of(name)); }

std::vector<std::optional<std::string>> Match::groups() const {
  std::vector<std::optional<std::string>> out;
  const int n = pat_->groups;
  out.reserve(static_cast<std::size_t>(n));
  for (int g = 1; g <= n; ++g) out.push_back(group(g));
  return out;
}

std::vector<std::pair<std::string, std::optional<std::string>>> Match::groupdict() const {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const auto& [name, g] : pat_->names) out.emplace_back(name, group(g));
  return out;
}

std::string Match::expand(std::string_view templ) const {
  const auto pieces = parse_template(templ, *pat_);
  std::string out;
  for (const auto& p : pieces) {
    if (p.group < 0) out += p.text;
    else if (auto s = group(p.group)) out += *s;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Pattern

MatchLimitError::~MatchLimitError() = default;

Pattern::Pattern(std::string_view pattern, unsigned flags, std::uint32_t match_limit) {
  if (flags & kLocale) throw ValueError("cannot use LOCALE flag with a str pattern");
  if ((flags & ASCII) && (flags & UNICODE)) throw ValueError("ASCII and UNICODE flags are incompatible");
  if (flags & ~kKnownFlags) throw ValueError("unsupported regular expression flags");
  if (!text::is_python_utf8(pattern)) throw ValueError("invalid UTF-8 in regular expression pattern");

  auto im = std::make_shared<detail::PatternImpl>();
  im->pattern.assign(pattern);
  im->match_limit = match_limit;
  bool copies = true;
  auto translate = [&](bool force_ucp) {
    Translator t(pattern, flags, force_ucp);
    t.set_copies(copies);
    t.run();
    return t;
  };
  std::optional<Translator> tr;
  bool forced = false;
  try {
    for (;;) {
      try {
        try {
          tr.emplace(translate(forced));
        } catch (const NeedUcp&) {
          forced = true;
          tr.emplace(translate(true));
        }
        break;
      } catch (const NoCopies&) {
        copies = false;
      }
    }
  } catch (const SyntaxError& e) {
    throw ValueError(positioned(e.msg, pattern, e.pos));
  }
  const unsigned f = tr->flags();
  if ((f & ASCII) && (f & UNICODE)) throw ValueError("ASCII and UNICODE flags are incompatible");
  im->flags = (f & ASCII) ? f : (f | UNICODE);
  im->groups = tr->ngroups();
  im->copies = copies;
  im->pcre_groups = tr->pcre_groups();
  im->group_map = tr->group_map();
  im->names_stand_ins = tr->names_stand_ins();
  im->unicode_boundary = tr->unicode_boundary();
  im->names = tr->names();
  im->translated = std::move(tr->out);
  im->given_flags = flags;
  im->forced_ucp = forced;
  im->options = PCRE2_UTF | PCRE2_ALT_CIRCUMFLEX | (tr->ucp() ? PCRE2_UCP : 0) |
                ((f & IGNORECASE) ? PCRE2_CASELESS : 0) | ((f & MULTILINE) ? PCRE2_MULTILINE : 0) |
                ((f & DOTALL) ? PCRE2_DOTALL : 0);
  int err = 0;
  PCRE2_SIZE off = 0;
  im->search_code = im->compile(im->translated, 0, &err, &off);
  if (!im->search_code) {
    const auto& origin = tr->origin;
    const std::size_t src = off < origin.size() ? origin[off] : pattern.size();
    throw ValueError(positioned(pcre2_message(err), pattern, src));
  }
  im->search_jit = detail::PatternImpl::has_jit(im->search_code);
  impl_ = std::move(im);
}

const std::string& Pattern::pattern() const { return impl_->pattern; }
unsigned Pattern::flags() const { return impl_->flags; }
int Pattern::groups() const { return impl_->groups; }
const std::vector<std::pair<std::string, int>>& Pattern::groupindex() const { return impl_->names; }

namespace {

std::optional<Match> match_once(const std::shared_ptr<const detail::PatternImpl>& im, detail::PatternImpl::Kind kind,
                                std::string_view text, std::size_t pos) {
  Subject s = prepare(text);
  std::ptrdiff_t cp = 0;
  const std::size_t b = byte_of_cp(s, pos, cp);
  detail::Scanner sc(im, kind, std::move(s), b, cp);
  if (!sc.next()) return std::nullopt;
  return sc.make_match();
}

}  // namespace

std::optional<Match> Pattern::search(std::string_view text, std::size_t pos) const {
  return match_once(impl_, detail::PatternImpl::kSearch, text, pos);
}

std::optional<Match> Pattern::match(std::string_view text, std::size_t pos) const {
  return match_once(impl_, detail::PatternImpl::kAnchored, text, pos);
}

std::optional<Match> Pattern::fullmatch(std::string_view text, std::size_t pos) const {
  return match_once(impl_, detail::PatternImpl::kFull, text, pos);
}

namespace {

bool spans_once(const std::shared_ptr<const detail::PatternImpl>& im, detail::PatternImpl::Kind kind,
                std::string_view text, std::vector<std::size_t>& out) {
  detail::Scanner sc(im, kind, prepare(text), 0, 0);
  if (!sc.next()) return false;
  const PCRE2_SIZE* o = sc.ovector();
  const std::size_t n = 2 * (static_cast<std::size_t>(im->groups) + 1);
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = o[i] == PCRE2_UNSET ? std::string::npos : static_cast<std::size_t>(o[i]);
  return true;
}

}  // namespace

bool Pattern::search(std::string_view text, Spans& out) const {
  return spans_once(impl_, detail::PatternImpl::kSearch, text, out.v_);
}

bool Pattern::match(std::string_view text, Spans& out) const {
  return spans_once(impl_, detail::PatternImpl::kAnchored, text, out.v_);
}

bool Pattern::fullmatch(std::string_view text, Spans& out) const {
  return spans_once(impl_, detail::PatternImpl::kFull, text, out.v_);
}

int Pattern::group_index(std::string_view name) const { return impl_->index_of(name); }

std::vector<Match> Pattern::finditer(std::string_view text) const {
  detail::Scanner sc(impl_, detail::PatternImpl::kSearch, prepare(text), 0, 0);
  std::vector<Match> out;
  while (sc.next()) out.push_back(sc.make_match());
  return out;
}

CheckedText::CheckedText(std::string_view text) {
  Subject s = prepare(text);
  text_ = s.text;
  matched_ = s.matched;
  masked_ = std::move(s.masked);
  ascii_ = s.ascii;
  stand_ins_ = s.stand_ins;
  newer_word_ = s.newer_word > 0;
  remap_ = std::move(s.remap);
}

std::vector<Match> Pattern::finditer(const CheckedText& text) const {
  detail::Scanner sc(impl_, detail::PatternImpl::kSearch,
                     Subject{text.text_, text.ascii_, text.matched_, text.masked_,
                             static_cast<signed char>(text.newer_word_), text.stand_ins_, text.remap_},
                     0, 0);
  std::vector<Match> out;
  while (sc.next()) out.push_back(sc.make_match());
  return out;
}

std::vector<std::string> Pattern::findall(std::string_view text) const {
  if (impl_->groups > 1) throw TypeError("findall() returns tuples for patterns with several groups; use finditer()");
  detail::Scanner sc(impl_, detail::PatternImpl::kSearch, prepare(text), 0, 0);
  std::vector<std::string> out;
  const int g = impl_->groups;
  while (sc.next()) {
    const PCRE2_SIZE* o = sc.ovector();
    if (o[2 * g] == PCRE2_UNSET) out.emplace_back();
    else out.emplace_back(sc.subj.text.substr(o[2 * g], o[2 * g + 1] - o[2 * g]));
  }
  return out;
}

std::pair<std::string, std::size_t> Pattern::subn(std::string_view repl_template, std::string_view text,
                                                  std::size_t count) const {
  const auto pieces = parse_template(repl_template, *impl_);
  detail::Scanner sc(impl_, detail::PatternImpl::kSearch, prepare(text), 0, 0);
  std::string out;
  std::size_t last = 0, n = 0;
  while ((count == 0 || n < count) && sc.next()) {
    out.append(text.substr(last, sc.ov[0] - last));
    expand_into(out, pieces, sc.subj.text, sc.ovector());
    last = sc.ov[1];
    ++n;
  }
  out.append(text.substr(last));
  return {std::move(out), n};
}

std::pair<std::string, std::size_t> Pattern::subn(const std::function<std::string(const Match&)>& repl,
                                                  std::string_view text, std::size_t count) const {
  detail::Scanner sc(impl_, detail::PatternImpl::kSearch, prepare(text), 0, 0);
  std::string out;
  std::size_t last = 0, n = 0;
  while ((count == 0 || n < count) && sc.next()) {
    out.append(text.substr(last, sc.ov[0] - last));
    const Match m = sc.make_match();  // copied out before user code can run another match
    last = sc.ov[1];
    out += repl(m);
    ++n;
  }
  out.append(text.substr(last));
  return {std::move(out), n};
}

std::string Pattern::sub(std::string_view repl_template, std::string_view text, std::size_t count) const {
  return subn(repl_template, text, count).first;
}

std::string Pattern::sub(const std::function<std::string(const Match&)>& repl, std::string_view text,
                         std::size_t count) const {
  return subn(repl, text, count).first;
}

std::vector<std::optional<std::string>> Pattern::split(std::string_view text, std::size_t maxsplit) const {
  detail::Scanner sc(impl_, detail::PatternImpl::kSearch, prepare(text), 0, 0);
  std::vector<std::optional<std::string>> out;
  std::size_t last = 0, n = 0;
  const int groups = impl_->groups;
  while ((maxsplit == 0 || n < maxsplit) && sc.next()) {
    out.emplace_back(std::string(text.substr(last, sc.ov[0] - last)));
    const PCRE2_SIZE* o = sc.ovector();
    for (int g = 1; g <= groups; ++g) {
      if (o[2 * g] == PCRE2_UNSET) out.emplace_back(std::nullopt);
      else out.emplace_back(std::string(text.substr(o[2 * g], o[2 * g + 1] - o[2 * g])));
    }
    last = sc.ov[1];
    ++n;
  }
  out.emplace_back(std::string(text.substr(last)));
  return out;
}

}  // namespace vt::re
