#include "core/tool_generation/hardening.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "vt/re.hpp"
#include "vt/utf8.hpp"

namespace vt::toolgen::hardening {

namespace {

struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& p) const {
    return std::hash<std::string>()(p.first) * 31 + std::hash<std::string>()(p.second);
  }
};

struct Tables {
  std::unordered_set<std::string> calls;
  std::unordered_set<std::string> modules;
  std::unordered_set<std::pair<std::string, std::string>, PairHash> attrs;
  std::vector<std::pair<std::string, vt::re::Pattern>> secrets;
};

const Tables& tables() {
  static const Tables t = [] {
    Tables t;
    t.calls.insert(banned_calls().begin(), banned_calls().end());
    t.modules.insert(dangerous_modules().begin(), dangerous_modules().end());
    t.attrs.insert(banned_attr().begin(), banned_attr().end());
    for (const auto& d : secret_detectors()) t.secrets.emplace_back(d.rule, vt::re::Pattern(d.pattern));
    return t;
  }();
  return t;
}

std::string top_of(std::string_view dotted) { return std::string(dotted.substr(0, dotted.find('.'))); }

}  // namespace

const std::vector<std::string>& banned_calls() {
  static const std::vector<std::string> v{"eval",    "exec",    "compile", "__import__", "getattr",
                                          "setattr", "delattr", "globals", "vars",       "locals"};
  return v;
}

const std::vector<std::string>& dangerous_modules() {
  static const std::vector<std::string> v{"os",        "sys",      "subprocess", "socket",          "shutil", "pickle",
                                          "marshal",   "ctypes",   "importlib",  "builtins",        "pty",    "multiprocessing",
                                          "signal",    "resource", "posix",      "commands"};
  return v;
}

const std::vector<std::pair<std::string, std::string>>& banned_attr() {
  static const std::vector<std::pair<std::string, std::string>> v{
      {"os", "system"},          {"os", "popen"},
      {"subprocess", "run"},     {"subprocess", "Popen"},
      {"subprocess", "call"},    {"subprocess", "check_output"},
      {"subprocess", "getoutput"}, {"pickle", "loads"},
      {"pickle", "load"},        {"marshal", "loads"},
      {"marshal", "load"}};
  return v;
}

const std::vector<SecretDetector>& secret_detectors() {
  static const std::vector<SecretDetector> v{
      {"aws_key", R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)"},
      {"hardcoded_secret", R"((?i)\b(password|passwd|secret|api[_-]?key|token)\b\s*=\s*['"][^'"]{4,}['"])"},
      {"openai_key", R"(['"]sk-[A-Za-z0-9]{16,}['"])"},
      {"private_key", R"(-----BEGIN [A-Z ]*PRIVATE KEY-----)"},
  };
  return v;
}

bool is_dunder(std::string_view name) {
  // "^__.*__$" with re.match: '.' stops at a line feed, '$' also matches
  // before a final line feed. Identifiers hold neither, but keep the meaning.
  if (name.size() < 4 || name.substr(0, 2) != "__") return false;
  std::string_view body = name;
  if (body.back() == '\n') body.remove_suffix(1);
  if (body.size() < 4 || body.substr(body.size() - 2) != "__") {
    return false;
  }
  return body.find('\n') == std::string_view::npos;
}

void check_tree(const std::vector<NodeView>& nodes, std::vector<Finding>& out) {
  const Tables& t = tables();
  for (const NodeView& n : nodes) {
    switch (n.kind) {
      case NodeKind::Import:
        for (const auto& name : n.names) {
          std::string top = top_of(name);
          if (t.modules.count(top))
            out.push_back({"banned_import." + top, "import of '" + name + "' is not allowed", n.line});
        }
        break;
      case NodeKind::ImportFrom: {
        std::string top = top_of(n.ident);
        if (!top.empty() && t.modules.count(top))
          out.push_back({"banned_import." + top, "import from '" + n.ident + "' is not allowed", n.line});
        break;
      }
      case NodeKind::Attribute:
        if (is_dunder(n.ident))
          out.push_back({"dunder_access", "access to dunder attribute '" + n.ident + "' is not allowed", n.line});
        break;
      case NodeKind::Name:
        if (is_dunder(n.ident))
          out.push_back({"dunder_access", "reference to dunder name '" + n.ident + "' is not allowed", n.line});
        break;
      case NodeKind::Call:
        if (n.callee == NodeView::Callee::Name && t.calls.count(n.callee_name))
          out.push_back({"banned_call." + n.callee_name, "use of " + n.callee_name + "() is not allowed", n.line});
        if (n.callee == NodeView::Callee::NameDotAttr && t.attrs.count({n.callee_name, n.callee_attr})) {
          std::string f = n.callee_name + "." + n.callee_attr;
          out.push_back({"banned_call." + f, "use of " + f + "() is not allowed", n.line});
        }
        for (bool shell_true : n.keyword_shell_true)
          if (shell_true) out.push_back({"shell_true", "shell=True is not allowed", n.line});
        break;
      case NodeKind::Other:
        break;
    }
  }
}

namespace {

// One byte per character of the text: ASCII lower-cased, the non-ASCII
// letters that Python's case-insensitive matching equates with ASCII ones
// (U+0130 and U+0131 with i, U+017F with s, U+212A with k) as those, any
// other character as 0x01. Only for finding keywords; indices into it are
// code point offsets.
std::string ascii_folded(std::string_view text) {
  std::string out(text.size(), '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      *o++ = static_cast<char>(c - 'A' < 26u ? c + 32 : c);
    } else if (c >= 0xC0) {  // a lead byte: one character
      char f = '\x01';
      if (c == 0xC4 && i + 1 < n && (p[i + 1] == 0xB0 || p[i + 1] == 0xB1)) f = 'i';
      else if (c == 0xC5 && i + 1 < n && p[i + 1] == 0xBF) f = 's';
      else if (c == 0xE2 && i + 2 < n && p[i + 1] == 0x84 && p[i + 2] == 0xAA) f = 'k';
      *o++ = f;
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

constexpr std::size_t kMaxKeywordStarts = 64;

// Where a keyword of the case-insensitive detector begins, in order; false
// when there are more than kMaxKeywordStarts of them.
bool find_keywords(const std::string& folded, std::vector<std::size_t>& starts) {
  const char* f = folded.data();
  const std::size_t n = folded.size();
  auto at = [&](std::size_t i, std::string_view kw) {
    return n - i >= kw.size() && std::memcmp(f + i, kw.data(), kw.size()) == 0;
  };
  for (std::size_t i = 0; i < n; ++i) {
    bool hit = false;
    switch (f[i]) {
      case 'p': hit = at(i, "passw"); break;
      case 's': hit = at(i, "secret"); break;
      case 'a': hit = at(i, "api"); break;
      case 't': hit = at(i, "token"); break;
      default: break;
    }
    if (hit) {
      if (starts.size() == kMaxKeywordStarts) return false;
      starts.push_back(i);
    }
  }
  return true;
}

// The case-insensitive keyword detector cannot skip ahead to likely starts
// by itself and walks the whole text slowly. Its matches begin at a keyword,
// so where the keywords are few it is tried only there, on the stretch a
// match could span: from the character before the keyword (for \b) to the
// second quote after it (the value's closing quote; nothing between the
// keyword and the opening quote can be a quote). The same matches, left to
// right, none overlapping.
void at_keywords(const vt::re::Pattern& pattern, std::string_view text, const std::string& folded,
                 const std::vector<std::size_t>& starts, const std::string& rule, std::vector<Finding>& out) {
  std::size_t resume = 0, counted_to = 0, cursor_cp = 0, cursor_byte = 0;
  int line = 1;
  for (std::size_t at : starts) {
    if (at < resume) continue;
    cursor_byte = vt::text::skip_code_points(text, cursor_byte, at - cursor_cp);
    cursor_cp = at;
    std::size_t open = text.find_first_of("'\"", cursor_byte);
    if (open == std::string_view::npos) break;  // no value can follow any later keyword either
    std::size_t close = text.find_first_of("'\"", open + 1);
    if (close == std::string_view::npos) break;
    std::size_t from = cursor_byte;
    std::size_t pos = 0;
    if (from > 0) {  // one character of context
      do --from;
      while (from > 0 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80);
      pos = 1;
    }
    auto m = pattern.match(text.substr(from, close + 1 - from), pos);
    if (!m) continue;
    line += static_cast<int>(std::count(folded.begin() + counted_to, folded.begin() + at, '\n'));
    counted_to = at;
    out.push_back({"secret." + rule, "hard-coded secret detected", line});
    resume = at + static_cast<std::size_t>(m->end()) - pos;
  }
}

}  // namespace

void check_secrets(std::string_view text, std::vector<Finding>& out) {
  for (const auto& [rule, pattern] : tables().secrets) {
    // Each detector needs a literal that a plain search finds: without it
    // the detector cannot match, and is not run.
    if (rule == "aws_key" && text.find("AKIA") == std::string_view::npos && text.find("ASIA") == std::string_view::npos)
      continue;
    if (rule == "openai_key" && text.find("sk-") == std::string_view::npos) continue;
    if (rule == "private_key" && text.find("-----BEGIN ") == std::string_view::npos) continue;
    if (rule == "hardcoded_secret") {
      if (text.find('=') == std::string_view::npos) continue;
      std::string folded = ascii_folded(text);
      std::vector<std::size_t> starts;
      if (find_keywords(folded, starts)) {
        at_keywords(pattern, text, folded, starts, rule, out);
        continue;
      }
    }
    std::size_t counted_to = 0;
    int line = 1;
    for (const auto& m : pattern.finditer(text)) {
      std::size_t at = m.byte_start();
      line += static_cast<int>(std::count(text.begin() + counted_to, text.begin() + at, '\n'));
      counted_to = at;
      out.push_back({"secret." + rule, "hard-coded secret detected", line});
    }
  }
}

Finding unparseable(std::string_view message, std::optional<int> line) {
  return {"unparseable", message.empty() ? std::string("syntax error") : std::string(message), line};
}

}  // namespace vt::toolgen::hardening
