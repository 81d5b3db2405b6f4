#include "core/privacy/detection/one_pass.hpp"

#include <hs.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <cstring>

#include "core/privacy/detection/windowed.hpp"
#include "vt/errors.hpp"
#include "vt/pytext.hpp"
#include "vt/utf8.hpp"

namespace vt::privacy::detection::one_pass {
namespace {

// Byte-mode building blocks that cover what a Python str pattern can match.
// Two sets: the narrow one for texts without non-ASCII digits or white space
// (most), where \d and \s are ASCII; the wide one for the rest, where any
// non-ASCII character (lone surrogates included) may stand for either.
const std::string kAny = R"([\x80-\xff]{2,4})";

struct Classes {
  std::string d;  // \d
  std::string s;  // \s
  std::string sep;  // [\s.-]
};

Classes classes(bool wide) {
  if (!wide) return {"[0-9]", R"([\x09-\x0d\x1c-\x20])", R"([\x09-\x0d\x1c-\x20.\-])"};
  return {"(?:[0-9]|" + kAny + ")", R"((?:[\x09-\x0d\x1c-\x20]|)" + kAny + ")",
          R"((?:[\x09-\x0d\x1c-\x20.\-]|)" + kAny + ")"};
}

std::string rep(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// A word under (?i): each letter in either case, and the non-ASCII letters
// Python folds onto ASCII ones (dotted and dotless I, Kelvin sign, long s).
std::string folded(std::string_view word) {
  std::string out;
  for (char c : word) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      const char lo = static_cast<char>(c | 0x20);
      const std::string pair = std::string("[") + lo + static_cast<char>(lo & ~0x20) + "]";
      if (lo == 'i') out += R"((?:[iI]|\xc4[\xb0\xb1]))";
      else if (lo == 'k') out += R"((?:[kK]|\xe2\x84\xaa))";
      else if (lo == 's') out += R"((?:[sS]|\xc5\xbf))";
      else out += pair;
    } else if (c == '-' || c == '_') {
      out += std::string("\\") + c;
    } else {
      out += c;
    }
  }
  return out;
}

struct Expr {
  Rule rule;
  std::string hs;
  bool gated;  // only whether it occurs is used
};

std::vector<Expr> expressions(bool wide) {
  const Classes k = classes(wide);
  const std::string &d = k.d, &s = k.s, &sep = k.sep;
  const std::string email = R"(@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})";
  const std::string octet = d + "{1,3}";
  std::string assignment;
  for (const char* w : {"password", "passwd", "pwd", "secret", "token"})
    assignment += (assignment.empty() ? "" : "|") + folded(w);
  assignment += "|" + folded("api") + "[_\\-]?" + folded("key");
  return {
      {AwsKey, "A[KS]IA[A-Z0-9]{16}", true},
      {Ssn, rep(d, 3) + "-" + rep(d, 2) + "-" + rep(d, 4), false},
      {Pan, "(?:" + d + "[ \\-]?){13}", false},
      {ClassificationBanner, "(?:SECRET|CONFIDENTIAL)" + s + "*//[A-Z]", true},
      {CuiBanner, "CUI" + s + "*//[A-Z]", true},
      {PortionMarking, R"(\((?:U|C|S|TS)//[A-Z/,\-]+\))", true},
      {CuiKeyword, "CUI|FOUO|NOFORN|SBU|LES", false},
      {Email, email, false},
      {Phone, rep(d, 3) + "\\)?" + sep + rep(d, 3) + sep + rep(d, 4), false},
      {Ipv4, "(?:" + octet + "\\.){3}" + octet, false},
      {SsnContext, "(?:" + folded("ssn") + "|" + folded("security") + ")", true},
      {Bearer, folded("bearer") + s, true},
      {Authorization, folded("authorization") + s + "*[:=]", false},
      {Assignment, "(?:" + assignment + ")" + s + "*[:=]", false},
      {Opaque, R"([A-Za-z0-9+/=_\-]{20})", false},
      {UrlPassword, R"(://[^\x09-\x0d\x1c-\x20/?#@:]*:[^\x09-\x0d\x1c-\x20/?#]+@)", true},
      {DsnPassword, "(?:" + folded("password") + "|" + folded("pwd") + ")" + s + "*=", true},
      {Date, "(?:" + d + "{1,2}[/\\-]" + d + "{1,2}[/\\-]" + d + "{2,4}|" + rep(d, 4) + "-" + rep(d, 2) + "-" + rep(d, 2) + ")",
       false},
      {Address,
       d + R"({1,5})" + s + R"(+[A-Z][A-Za-z]+(?:)" + s + R"(+[A-Z][A-Za-z]+)*)" + s +
           "+(?:Street|St|Avenue|Ave|Road|Rd|Boulevard|Blvd|Lane|Ln|Drive|Dr|Court|Ct)",
       true},
  };
}

unsigned flags_of(const Expr& e) { return HS_FLAG_PREFILTER | (e.gated ? HS_FLAG_SINGLEMATCH : 0u); }

// The street suffixes of the address rule, each its own literal.
constexpr const char* kStreetSuffixes[] = {"Street", "St",   "Avenue", "Ave",   "Road", "Rd", "Boulevard",
                                           "Blvd",   "Lane", "Ln",     "Drive", "Dr",   "Court", "Ct"};

// One Hyperscan database and how its matches are taken.
struct Part {
  hs_database_t* db = nullptr;
  bool digits = false;   // can only match where the text holds an ASCII digit
  bool address = false;  // the street-suffix literals of the address gate
  const char* needs = "";  // can only match where the text holds one of these bytes
};

struct Database {
  std::vector<Part> parts;
  std::array<bool, kRules> full{};  // rules left out of every part
};

// Compiles `exprs` into one part; when that fails, each expression that does
// not compile alone keeps its rule's full scan.
void add_part(Database& out, const std::vector<Expr>& all, bool digits, const char* needs = "") {
  auto build = [&](const std::vector<Expr>& exprs) {
    std::vector<const char*> patterns;
    std::vector<unsigned> flags, ids;
    for (const Expr& e : exprs) {
      patterns.push_back(e.hs.c_str());
      flags.push_back(flags_of(e));
      ids.push_back(static_cast<unsigned>(e.rule));
    }
    hs_database_t* db = nullptr;
    hs_compile_error_t* err = nullptr;
    if (patterns.empty() || hs_compile_multi(patterns.data(), flags.data(), ids.data(),
                                             static_cast<unsigned>(patterns.size()), HS_MODE_BLOCK, nullptr, &db,
                                             &err) != HS_SUCCESS) {
      hs_free_compile_error(err);
      return false;
    }
    out.parts.push_back({db, digits, false, needs});
    for (unsigned id : ids) out.full[id] = false;
    return true;
  };
  if (build(all)) return;
  std::vector<Expr> usable;
  for (const Expr& e : all) {
    hs_database_t* one = nullptr;
    hs_compile_error_t* err = nullptr;
    if (hs_compile(e.hs.c_str(), flags_of(e), HS_MODE_BLOCK, nullptr, &one, &err) == HS_SUCCESS) {
      hs_free_database(one);
      usable.push_back(e);
    } else {
      hs_free_compile_error(err);
    }
  }
  build(usable);
}

void add_address_part(Database& out) {
  std::vector<unsigned> flags(std::size(kStreetSuffixes), 0u), ids(std::size(kStreetSuffixes));
  for (unsigned i = 0; i < ids.size(); ++i) ids[i] = i;
  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  if (hs_compile_multi(kStreetSuffixes, flags.data(), ids.data(), static_cast<unsigned>(ids.size()), HS_MODE_BLOCK,
                       nullptr, &db, &err) != HS_SUCCESS) {
    hs_free_compile_error(err);
    return;
  }
  out.parts.push_back({db, true, true, ""});
  out.full[Address] = false;
}

// The rules' expressions. The wide set is one database. In the narrow set,
// where Hyperscan's engines for the digit rules slow each other (and the
// rest) down when they share a database, each digit rule has a database of
// its own, skipped for texts without digits; the card number rule is found
// by its runs of at least 13 digits, blanks and hyphens starting with a digit
// (every match of the rule is one, so no end is lost); the address rule by its
// street suffix, checked backwards to the number (AddressGate). The
// Authorization key, whose engine slows the shared database on texts full of
// tokens, has its own too, skipped for texts without a 'z' (its only
// letter that no non-ASCII letter folds to).
Database* compile(bool wide) {
  auto* out = new Database;
  out->full.fill(true);
  if (hs_valid_platform() != HS_SUCCESS) return out;
  const std::vector<Expr> all = expressions(wide);
  if (wide) {
    add_part(*out, all, false);
    return out;
  }
  std::vector<Expr> rest, ssn_and_date;  // these two share a database well
  for (Expr e : all) {
    switch (e.rule) {
      case Pan:
        e.hs = R"([0-9][0-9 \-]{12,})";
        [[fallthrough]];
      case Phone:
      case Ipv4:
        add_part(*out, {e}, true);
        break;
      case Ssn:
      case Date:
        ssn_and_date.push_back(std::move(e));
        break;
      case Address:
        add_address_part(*out);
        break;
      case Authorization:
        add_part(*out, {e}, false, "zZ");
        break;
      default:
        rest.push_back(std::move(e));
    }
  }
  add_part(*out, ssn_and_date, true);
  add_part(*out, rest, false);
  return out;
}

void free_database(Database* d) {
  for (Part& p : d->parts) hs_free_database(p.db);
  delete d;
}

// Compiled once and kept for the process (never freed: scans may still run
// on other threads while the process exits). The wide set, which few texts
// need, is compiled at the first such text, without a lock: threads that meet
// it at once each compile and one copy is kept, and a child forked meanwhile
// compiles its own rather than waiting for a thread it does not have.
const Database& database(bool wide) {
  if (!wide) {
    static const Database* const narrow = compile(false);
    return *narrow;
  }
  static std::atomic<Database*> broad{nullptr};
  Database* d = broad.load(std::memory_order_acquire);
  if (d) return *d;
  Database* fresh = compile(true);
  if (broad.compare_exchange_strong(d, fresh, std::memory_order_acq_rel)) return *fresh;
  free_database(fresh);
  return *d;
}

// Each thread scans with scratch space of its own, grown for each database it
// meets and freed when the thread ends.
struct Scratch {
  hs_scratch_t* s = nullptr;
  std::array<bool, 2> sized{};
  ~Scratch() {
    if (s) hs_free_scratch(s);
  }
};

hs_scratch_t* scratch(bool wide, const Database& d) {
  thread_local Scratch scratch;
  if (!scratch.sized[wide]) {
    for (const Part& p : d.parts)
      if (hs_alloc_scratch(p.db, &scratch.s) != HS_SUCCESS) {
        scratch.sized = {};
        throw std::bad_alloc();
      }
    scratch.sized[wide] = true;
  }
  return scratch.s;
}

int on_match(unsigned id, unsigned long long /*from*/, unsigned long long to, unsigned /*flags*/, void* ctx) {
  auto& ends = static_cast<Candidates*>(ctx)->ends[id];
  try {
    ends.push_back(static_cast<std::uint32_t>(to));
  } catch (...) {
    return 1;  // stops the scan; the caller falls back to full scans
  }
  return 0;
}

bool ascii_space(unsigned char c) { return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20); }
bool ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The address gate of a narrow text (\d and \s ASCII there): whether a
// street suffix ending at `end` can end a match of
//   \d{1,5}\s+[A-Z][A-Za-z]+(?:\s+[A-Z][A-Za-z]+)*\s+<suffix>\b
// checked backwards from the suffix: blanks, then words of two or more
// letters led by a capital, each after blanks, until a digit after at least
// one word. From the start of a word the rest of the walk does not depend on
// where it began, so the word starts a failed walk crossed are not walked
// again.
struct AddressGate {
  std::string_view text;
  bool failed = false;
  std::size_t failed_from = 0, failed_to = 0;  // word starts in [failed_to, failed_from] lead to no number
  bool found = false;

  bool before(std::size_t start) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t j = start;
    std::size_t first_word = 0;
    bool any_word = false;
    bool joined = false;
    for (int words = 0;; ++words) {
      const std::size_t word_start = j;
      while (j > 0 && ascii_space(at(j - 1))) --j;
      if (j == word_start) break;  // no blank before the word
      if (j == 0) break;  // blanks at the text's start: no number before them
      if (words > 0 && ascii_digit(at(j - 1))) return true;
      const std::size_t blank = j;
      while (j > 0 && ascii_letter(at(j - 1))) --j;
      if (blank - j < 2 || !(at(j) >= 'A' && at(j) <= 'Z')) break;
      if (words == 0) {
        first_word = j;
        any_word = true;
      }
      if (failed && j >= failed_to && j <= failed_from) {  // joins a walk that failed
        joined = true;
        break;
      }
    }
    if (any_word) {
      failed_from = joined ? std::max(first_word, failed_from) : first_word;
      failed_to = joined ? failed_to : j;
      failed = true;
    }
    return false;
  }
};

int on_street_suffix(unsigned id, unsigned long long /*from*/, unsigned long long to, unsigned /*flags*/, void* ctx) {
  auto& gate = *static_cast<AddressGate*>(ctx);
  const std::size_t end = static_cast<std::size_t>(to);
  const std::size_t start = end - std::strlen(kStreetSuffixes[id]);
  // \b after the suffix: no ASCII word character follows (a non-ASCII one may
  // be a letter or not; the gate lets it pass).
  if (end < gate.text.size()) {
    const auto c = static_cast<unsigned char>(gate.text[end]);
    if (ascii_letter(c) || ascii_digit(c) || c == '_') return 0;
  }
  if (start == 0 || !ascii_space(static_cast<unsigned char>(gate.text[start - 1]))) return 0;
  if (!gate.before(start)) return 0;
  gate.found = true;
  return 1;  // the gate is open: no need to look further
}

// Checks the text as the regex wrapper does (vt::ValueError when it is not
// UTF-8; lone surrogates pass); whether it holds a non-ASCII character that
// \d or \s matches, and whether it holds an ASCII digit.
struct TextFacts {
  bool wide = false;
  bool digits = false;
};

TextFacts check_text(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const std::size_t n = text.size();
  TextFacts facts;
  std::uint64_t digit_bits = 0;
  std::size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if (w & kHigh) break;
      // High bit of each byte from '0' up, less those from ':' up (ASCII
      // bytes, so no carry crosses a byte).
      digit_bits |= (w + (0x80 - '0') * kOnes) & ~(w + (0x80 - ':') * kOnes) & kHigh;
      i += 8;
    }
    if (i >= n) break;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      facts.digits = facts.digits || ascii_digit(b);
      ++i;
      continue;
    }
    // The subject has been checked already: the accented Latin letters and
    // marks (U+00C0..U+02FF) and the CJK block (U+4000..U+9FFF) hold no
    // digit and no white space, and are stepped over undecoded.
    if (b >= 0xC3 && b <= 0xCB) {
      i += 2;
      continue;
    }
    if (b >= 0xE4 && b <= 0xE9) {
      i += 3;
      continue;
    }
    char32_t cp;
    if (!vt::text::decode_utf8(text, i, cp)) throw vt::ValueError("invalid UTF-8 in regular expression subject");
    facts.wide = facts.wide || windowed::is_digit(cp) || vt::text::is_space(cp);
  }
  facts.digits = facts.digits || digit_bits != 0;
  return facts;
}

}  // namespace

bool available() { return !database(false).parts.empty(); }

void scan(std::string_view text, Candidates& out) {
  for (auto& e : out.ends) e.clear();
  out.full.fill(true);
  out.subject = vt::re::CheckedText(text);
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return;
  const TextFacts facts = check_text(text);
  const Database& d = database(facts.wide);
  if (d.parts.empty()) return;
  out.full = d.full;
  if (text.empty()) return;
  out.code_points.index(text);
  hs_scratch_t* s = scratch(facts.wide, d);
  const auto size = static_cast<unsigned>(text.size());
  auto holds = [&](const char* bytes) {
    for (const char* b = bytes; *b; ++b)
      if (std::memchr(text.data(), *b, text.size())) return true;
    return !*bytes;
  };
  for (const Part& p : d.parts) {
    if (p.digits && !facts.digits) continue;
    if (!holds(p.needs)) continue;
    if (p.address) {
      AddressGate gate{text};
      const hs_error_t rc = hs_scan(p.db, text.data(), size, 0, s, on_street_suffix, &gate);
      if (rc != HS_SUCCESS && !(rc == HS_SCAN_TERMINATED && gate.found)) {
        out.full.fill(true);
        return;
      }
      if (gate.found) out.ends[Address].push_back(size);
      continue;
    }
    if (hs_scan(p.db, text.data(), size, 0, s, on_match, &out) != HS_SUCCESS) {
      out.full.fill(true);
      return;
    }
  }
}

}  // namespace vt::privacy::detection::one_pass
