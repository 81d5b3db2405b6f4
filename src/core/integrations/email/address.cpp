/*
 * Reduces a piece of header text to at most one e-mail address and checks that the result fits on
 * an SMTP command line. parse_address first tests that parentheses pair up, then runs a
 * recursive-descent parser whose methods share one read position and one list of comments, and
 * accepts the outcome only when exactly one entry was found. Failure there is an empty result, not
 * an exception. envelope_address builds on it, adds its own character rules and throws instead,
 * and envelope_sender lets an empty header through as the null sender.
 */
#include "core/integrations/email/address.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "vt/errors.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::email {

namespace {

// The RFC 2822 address-list parser of Python's email package, step for
// step. Positions count bytes: every character it looks at is ASCII, and no
// byte of a multi-byte UTF-8 character is, so the walk is the same.
constexpr std::string_view kSpecials = "()<>@,:;.\"[]";
constexpr std::string_view kAtomEnds = "()<>@,:;.\"[] \t\r\n";
// Unlike kAtomEnds this leaves out ".", so a display name such as "J. Smith" is read as the words
// "J." and "Smith". It also means phrase_list takes "a.b" of "a.b@c" whole, and address must go
// back and read it again as an addr-spec.
constexpr std::string_view kPhraseEnds = "()<>@,:;\"[] \t\r\n";

bool one_of(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Python's `not s.strip()`.
bool blank(const std::string& s) { return vt::text::strip(s).empty(); }

std::string quote(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

using Pair = std::pair<std::string, std::string>;

// Thrown by address when groups nest too deeply and caught in parse_address, which turns it into
// an empty result.
struct TooDeep {};

class AddressParser {
 public:
  explicit AddressParser(std::string_view field) : field_(field) {}

  std::vector<Pair> address_list() {
    std::vector<Pair> result;
    while (more()) {
      auto ad = address();
      // An empty result still adds an empty pair, so stray text counts against the one-address
      // rule. "victim@x> NOTIFY=NEVER" gives victim@x, an empty pair for ">" and then
      // NOTIFY=NEVER: three entries, which parse_address refuses.
      if (ad.empty())
        result.emplace_back();
      else
        for (auto& a : ad) result.push_back(std::move(a));
    }
    return result;
  }

 private:
  bool more() const { return pos_ < field_.size(); }
  char cur() const { return field_[pos_]; }

  // Skips blanks and line breaks, collecting comments; the blanks skipped.
  std::string skip_space() {
    std::string ws;
    while (more()) {
      if (cur() == ' ' || cur() == '\t' || cur() == '\n' || cur() == '\r') {
        // Line breaks are skipped but not returned, so a folded local part keeps only its spaces
        // and tabs.
        if (cur() != '\n' && cur() != '\r') ws += cur();
        ++pos_;
      } else if (cur() == '(') {
        comments_.push_back(comment());
      } else {
        break;
      }
    }
    return ws;
  }

  std::vector<Pair> address() {
    // Groups nest ("a:b:c:..."): a text that nests deeper than any address
    // does holds none, and must not exhaust the stack.
    if (++depth_ > kMaxDepth) throw TooDeep();
    // Lowers the depth on every way out, so depth_ counts the calls now open and not the addresses
    // read so far; a long flat list does not reach the limit.
    struct Leave {
      int& d;
      ~Leave() { --d; }
    } leave{depth_};
    // The list is shared by the whole parser; without this, a comment of the previous address
    // would end up in this one's name.
    comments_.clear();
    skip_space();
    // Taken after the leading blanks and comments, so that going back to it does not collect those
    // comments a second time.
    const std::size_t oldpos = pos_;
    std::vector<std::string> plist = phrase_list();
    skip_space();
    std::vector<Pair> out;
    if (!more()) {
      // A bare phrase at the end of the text counts as an address, with its comments as the name:
      // "robot (Mail)" gives the name "Mail" and the address "robot".
      if (!plist.empty()) out = {{join(comments_, " "), plist[0]}};
    } else if (cur() == '.' || cur() == '@') {
      // Just an addr-spec: read it again from the start (the comments found
      // so far stay, as the original keeps the same list).
      pos_ = oldpos;
      std::string spec = addr_spec();
      out = {{join(comments_, " "), spec}};
    } else if (cur() == ':') {
      // A group: its members, up to ";".
      const std::size_t len = field_.size();
      ++pos_;
      while (more()) {
        skip_space();
        if (pos_ < len && cur() == ';') {
          ++pos_;
          break;
        }
        // Each member is a full address() call, which also takes the comma behind it, and may
        // itself be a group.
        for (auto& a : address()) out.push_back(std::move(a));
      }
    } else if (cur() == '<') {
      std::string route = route_addr();
      if (!comments_.empty())
        out = {{join(plist, " ") + " (" + join(comments_, " ") + ")", route}};
      else
        out = {{join(plist, " "), route}};
    } else {
      // The special character is skipped only when no phrase came before it. With a phrase, the
      // phrase is returned and the next call skips the character, so the loop in address_list
      // moves forward either way.
      if (!plist.empty())
        out = {{join(comments_, " "), plist[0]}};
      else if (one_of(kSpecials, cur()))
        ++pos_;
    }
    skip_space();
    if (more() && cur() == ',') ++pos_;
    return out;
  }

  // "<" [route ":"] addr-spec ">": the addr-spec.
  std::string route_addr() {
    if (cur() != '<') return "";
    bool expect_route = false;
    ++pos_;
    skip_space();
    std::string spec;
    while (more()) {
      if (expect_route) {
        // The route is read only to get past it: in "<@hub:user@host>" the "@" sets the flag,
        // "hub" is dropped here, ":" is skipped and "user@host" is the result.
        domain();
        expect_route = false;
      } else if (cur() == '>') {
        ++pos_;
        break;
      } else if (cur() == '@') {
        ++pos_;
        expect_route = true;
      } else if (cur() == ':') {
        ++pos_;
      } else {
        spec = addr_spec();
        // Steps over the character that ended the addr-spec, normally ">". If the text ended
        // instead, pos_ lands one past the size, which is why more() must compare with "<" and not
        // "!=".
        ++pos_;
        break;
      }
      skip_space();
    }
    return spec;
  }

  std::string addr_spec() {
    std::vector<std::string> parts;
    skip_space();
    while (more()) {
      bool keep_ws = true;
      if (cur() == '.') {
        // Blanks around a dot are dropped, while those between two atoms stay: "a . b@c" gives
        // "a.b@c", but "a b@c" keeps its space.
        if (!parts.empty() && blank(parts.back())) parts.pop_back();
        parts.emplace_back(".");
        ++pos_;
        keep_ws = false;
      } else if (cur() == '"') {
        // quoted() has removed the quotes and backslashes, so both are put back to keep the local
        // part valid.
        parts.push_back("\"" + quote(quoted()) + "\"");
      } else if (one_of(kAtomEnds, cur())) {
        if (!parts.empty() && blank(parts.back())) parts.pop_back();
        break;
      } else {
        parts.push_back(atom(kAtomEnds));
      }
      std::string ws = skip_space();
      if (keep_ws && !ws.empty()) parts.push_back(std::move(ws));
    }
    if (!more() || cur() != '@') return join(parts, "");
    parts.emplace_back("@");
    ++pos_;
    skip_space();
    const std::string d = domain();
    // No domain: no address at all, not the local part alone.
    if (d.empty()) return "";
    return join(parts, "") + d;
  }

  std::string domain() {
    std::vector<std::string> parts;
    while (more()) {
      if (cur() == ' ' || cur() == '\t') {
        ++pos_;
      } else if (cur() == '(') {
        comments_.push_back(comment());
      } else if (cur() == '[') {
        parts.push_back("[" + delimited('[', "]\r", false) + "]");
      } else if (cur() == '.') {
        ++pos_;
        parts.emplace_back(".");
      } else if (cur() == '@') {
        return "";  // two "@" (a@evil.example@good.example): no domain
      } else if (one_of(kAtomEnds, cur())) {
        break;
      } else {
        parts.push_back(atom(kAtomEnds));
      }
    }
    return join(parts, "");
  }

  // Reads from `begin` to the first unescaped character of `ends`, which is consumed but not
  // returned. Backslashes are removed, and a text that stops early gives what was read so far.
  std::string delimited(char begin, std::string_view ends, bool allow_comments) {
    if (cur() != begin) return "";
    std::string out;
    bool escaped = false;
    ++pos_;
    while (more()) {
      if (escaped) {
        out += cur();
        escaped = false;
      } else if (one_of(ends, cur())) {
        ++pos_;
        break;
      } else if (allow_comments && cur() == '(') {
        out += comment();
        // The nested call has already moved past its own ")", so the step at the bottom of the
        // loop must not run. "(a (b) c)" gives "a b c".
        continue;
      } else if (cur() == '\\') {
        escaped = true;
      } else {
        out += cur();
      }
      ++pos_;
    }
    return out;
  }

  std::string quoted() { return delimited('"', "\"\r", false); }
  std::string comment() { return delimited('(', ")\r", true); }

  std::string atom(std::string_view ends) {
    std::string out;
    while (more() && !one_of(ends, cur())) out += field_[pos_++];
    return out;
  }

  std::vector<std::string> phrase_list() {
    std::vector<std::string> plist;
    while (more()) {
      if (cur() == ' ' || cur() == '\t' || cur() == '\r' || cur() == '\n') {
        ++pos_;
      } else if (cur() == '"') {
        plist.push_back(quoted());
      } else if (cur() == '(') {
        comments_.push_back(comment());
      } else if (one_of(kPhraseEnds, cur())) {
        break;
      } else {
        plist.push_back(atom(kPhraseEnds));
      }
    }
    return plist;
  }

  static constexpr int kMaxDepth = 64;
  // A view, not a copy: the text must outlive the parser.
  std::string_view field_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::vector<std::string> comments_;
};

// The text with each quoted display name ("...") taken out, escapes kept.
std::string without_quoted_names(std::string_view s) {
  if (s.find('"') == std::string_view::npos) return std::string(s);
  std::string out;
  std::size_t start = 0;
  std::optional<std::size_t> open;
  bool escaped = false;
  for (std::size_t pos = 0; pos < s.size(); ++pos) {
    const char c = s[pos];
    if (escaped) {
      escaped = false;
      continue;
    }
    if (c == '\\') {
      escaped = true;
      continue;
    }
    if (c != '"') continue;
    if (!open) {
      open = pos;
    } else {
      if (start != *open) out.append(s.substr(start, *open - start));
      start = pos + 1;
      open.reset();
    }
  }
  // An unclosed quote never moves `start`, so everything from it on is kept and its parentheses
  // count.
  if (start < s.size()) out.append(s.substr(start));
  return out;
}

// Parentheses outside quoted names pair up.
bool balanced_parentheses(std::string_view text) {
  const std::string s = without_quoted_names(text);
  long opens = 0;
  bool escaped = false;
  for (char c : s) {
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '(') {
      ++opens;
    } else if (c == ')') {
      // Fails at once, because ")(" would otherwise add up to zero.
      if (--opens < 0) return false;
    }
  }
  return opens == 0;
}

}  // namespace

ParsedAddress parse_address(std::string_view text) {
  if (text.empty() || !balanced_parentheses(text)) return {};
  std::vector<Pair> found;
  try {
    found = AddressParser(text).address_list();
  } catch (const TooDeep&) {
    return {};
  }
  if (found.size() != 1) return {};
  // A "[" left in the address is a domain literal that did not parse.
  if (found[0].second.find('[') != std::string::npos) return {};
  return {std::move(found[0].first), std::move(found[0].second)};
}

std::string envelope_address(std::string_view text, std::string_view what) {
  const std::string address = parse_address(text).address;
  auto refuse = [&](const char* why) -> std::string {
    throw vt::ValueError(std::string(what) + " " + vt::py::repr_str(text) + " is not " + why);
  };
  if (address.empty()) return refuse("an e-mail address");
  bool in_quotes = false, escaped = false;
  // The unsigned type matters: as signed chars, the bytes of UTF-8 letters would be negative and
  // fail the test for control characters.
  for (unsigned char c : address) {
    // Tested before the quote state, so quoting or escaping does not let these characters through.
    // Only a space is allowed inside quotes: "a b"@c passes when quoted and fails without the
    // quotes.
    if (c < 0x20 || c == 0x7f || c == '<' || c == '>') return refuse("an address an SMTP command can carry");
    if (escaped) {
      escaped = false;
    } else if (in_quotes && c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_quotes = !in_quotes;
    } else if (c == ' ' && !in_quotes) {
      return refuse("an address an SMTP command can carry");
    }
  }
  return address;
}

std::string envelope_sender(std::string_view from_header) {
  if (from_header.empty()) return "";
  return envelope_address(from_header, "sender");
}

}  // namespace vt::email
