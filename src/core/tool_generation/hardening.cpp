#include "core/tool_generation/hardening.hpp"

#include <algorithm>
#include <unordered_set>

#include "vt/re.hpp"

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

void check_secrets(std::string_view text, std::vector<Finding>& out) {
  for (const auto& [rule, pattern] : tables().secrets) {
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
