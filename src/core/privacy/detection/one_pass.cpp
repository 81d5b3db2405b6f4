#include "core/privacy/detection/one_pass.hpp"

#include <hs.h>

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

struct Database {
  hs_database_t* db = nullptr;
  std::array<bool, kRules> full{};  // rules left out of db
};

// The rules' expressions in one database; when that fails, each rule whose
// expression does not compile alone keeps its own full scan.
Database* compile(bool wide) {
  auto* out = new Database;
  out->full.fill(true);
  if (hs_valid_platform() != HS_SUCCESS) return out;
  auto build = [&](const std::vector<Expr>& exprs) {
    std::vector<const char*> patterns;
    std::vector<unsigned> flags, ids;
    for (const Expr& e : exprs) {
      patterns.push_back(e.hs.c_str());
      flags.push_back(flags_of(e));
      ids.push_back(static_cast<unsigned>(e.rule));
    }
    hs_compile_error_t* err = nullptr;
    if (patterns.empty() || hs_compile_multi(patterns.data(), flags.data(), ids.data(),
                                             static_cast<unsigned>(patterns.size()), HS_MODE_BLOCK, nullptr,
                                             &out->db, &err) != HS_SUCCESS) {
      hs_free_compile_error(err);
      out->db = nullptr;
      return false;
    }
    for (unsigned id : ids) out->full[id] = false;
    return true;
  };
  const std::vector<Expr> all = expressions(wide);
  if (build(all)) return out;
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
  return out;
}

void free_database(Database* d) {
  if (d->db) hs_free_database(d->db);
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

hs_scratch_t* scratch(bool wide, const hs_database_t* db) {
  thread_local Scratch scratch;
  if (!scratch.sized[wide]) {
    if (hs_alloc_scratch(db, &scratch.s) != HS_SUCCESS) {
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

// Checks the text as the regex wrapper does (vt::ValueError when it is not
// UTF-8; lone surrogates pass); whether it holds a non-ASCII character that
// \d or \s matches.
bool check_text(std::string_view text) {
  const std::size_t n = text.size();
  bool wide = false;
  std::size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    if (!vt::text::decode_utf8(text, i, cp)) throw vt::ValueError("invalid UTF-8 in regular expression subject");
    wide = wide || windowed::is_digit(cp) || vt::text::is_space(cp);
  }
  return wide;
}

}  // namespace

bool available() { return database(false).db != nullptr; }

void scan(std::string_view text, Candidates& out) {
  for (auto& e : out.ends) e.clear();
  out.full.fill(true);
  out.subject = vt::re::CheckedText(text);
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return;
  const bool wide = check_text(text);
  const Database& d = database(wide);
  if (!d.db) return;
  out.full = d.full;
  if (text.empty()) return;
  out.code_points.index(text);
  if (hs_scan(d.db, text.data(), static_cast<unsigned>(text.size()), 0, scratch(wide, d.db), on_match, &out) != HS_SUCCESS)
    out.full.fill(true);
}

}  // namespace vt::privacy::detection::one_pass
