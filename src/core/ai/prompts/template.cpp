/*
 * Parses a small tag language into a tree once, then renders that tree with different values. The
 * constructor scans the source from left to right, appends nodes to the innermost open block and
 * gives each distinct name a slot number. Rendering first resolves each slot to a value and then
 * walks the tree, so nodes find their values by index and not by name. Removing common indentation
 * is a separate step that shares nothing with the parser.
 */
#include "core/ai/prompts/template.hpp"

#include <algorithm>
#include <optional>

#include "core/ai/text_util.hpp"
#include "vt/pytext.hpp"

namespace vt::prompts {

// Text uses only value; Var and If are rendered through slot, and If alone has children.
struct Template::Node {
  enum Kind { Text, Var, If } kind = Text;
  std::string value;  // the text, or the variable's name
  std::vector<Node> children;
  std::size_t slot = 0;  // the variable's index in names()
};

namespace {

[[noreturn]] void syntax_error(const std::string& what, std::size_t line) {
  throw vt::ValueError("template syntax error: " + what + " (line " + std::to_string(line) + ")");
}

bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

// Splits a tag body into words; the body holds only identifiers.
std::vector<std::string> words_of(std::string_view body, std::size_t line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < body.size()) {
    char c = body[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    // Each word must start like an identifier, so dots, filters, quotes and leading digits are
    // refused: "user.name" yields "user" and then fails at the dot.
    if (!is_ident_start(c)) syntax_error("unsupported expression '" + std::string(body) + "'", line);
    std::size_t j = i;
    while (j < body.size() && is_ident(body[j])) ++j;
    out.emplace_back(body.substr(i, j - i));
    i = j;
  }
  return out;
}

// Serves tags that open with a dash. Only the length comes from the masked copy, so surrogate
// bytes in the kept text survive. If the block's last node is not text, nothing is trimmed.
void trim_trailing_text(std::vector<Template::Node>& nodes) {
  if (nodes.empty() || nodes.back().kind != Template::Node::Text) return;
  std::string& v = nodes.back().value;
  v.resize(vt::text::rstrip(vt::ai::text::mask_surrogates(v)).size());
}

// A repeated name gets its first index again: a, b, a gives slots 0, 1, 0.
std::size_t note_name(std::vector<std::string>& names, const std::string& name) {
  auto it = std::find(names.begin(), names.end(), name);
  if (it != names.end()) return static_cast<std::size_t>(it - names.begin());
  names.push_back(name);
  return names.size() - 1;
}

// The first entry wins when a name is given twice; null means the name was not given.
const TemplateValue* lookup(const TemplateVars& vars, std::string_view name) {
  for (const auto& [k, v] : vars)
    if (k == name) return &v;
  return nullptr;
}

using Slots = std::vector<const TemplateValue*>;

// The slots must come from the same template's names, as each node indexes them unchecked. A null
// slot prints nothing.
void render_nodes(const std::vector<Template::Node>& nodes, const Slots& slots, std::string& out) {
  for (const auto& n : nodes) {
    switch (n.kind) {
      case Template::Node::Text:
        out += n.value;
        break;
      case Template::Node::Var:
        if (const auto* v = slots[n.slot]) out += v->text;
        break;
      case Template::Node::If:
        // A false or absent value drops the whole subtree, nested blocks included.
        if (const auto* v = slots[n.slot]; v && v->truthy) render_nodes(n.children, slots, out);
        break;
    }
  }
}

}  // namespace

Template::Template(std::string_view src) {
  // The open blocks: the root list, then one per unclosed {% if %}.
  std::vector<std::vector<Node>*> stack{&nodes_};
  std::size_t pos = 0, line = 1;
  bool trim_next = false;
  // The trim request is used up even by empty text, so it reaches only as far as the next tag.
  // Empty text adds no node.
  auto add_text = [&](std::string_view text) {
    std::string t(text);
    if (trim_next) {
      const std::string masked = vt::ai::text::mask_surrogates(t);
      t.erase(0, masked.size() - vt::text::lstrip(masked).size());
    }
    trim_next = false;
    if (!t.empty()) stack.back()->push_back(Node{Node::Text, std::move(t), {}});
  };
  while (pos < src.size()) {
    // A brace not followed by '{', '%' or '#' is ordinary text: in "a{b {{ x }}" the tag opens at
    // offset 4, not 1.
    std::size_t open = src.find('{', pos);
    while (open != std::string_view::npos && open + 1 < src.size() && src[open + 1] != '{' && src[open + 1] != '%' &&
           src[open + 1] != '#')
      open = src.find('{', open + 1);
    if (open == std::string_view::npos || open + 1 >= src.size()) {
      add_text(src.substr(pos));
      break;
    }
    add_text(src.substr(pos, open - pos));
    line += static_cast<std::size_t>(std::count(src.begin() + pos, src.begin() + open, '\n'));
    const char kind = src[open + 1];
    if (kind == '#') syntax_error("comments are not supported", line);
    const std::string_view close_mark = kind == '{' ? "}}" : "%}";
    std::size_t close = src.find(close_mark, open + 2);
    if (close == std::string_view::npos) syntax_error(std::string("unclosed '{") + kind + "'", line);
    std::string_view body = src.substr(open + 2, close - open - 2);
    if (!body.empty() && body.front() == '-') {
      body.remove_prefix(1);
      // Looks only at the current block, so a tag right after an opening if has nothing to trim.
      trim_trailing_text(*stack.back());
    }
    bool trim_after = false;
    if (!body.empty() && body.back() == '-') {
      body.remove_suffix(1);
      trim_after = true;
    }
    auto words = words_of(body, line);
    if (kind == '{') {
      if (words.size() != 1) syntax_error("expected one variable name in '{{ }}'", line);
      const std::size_t slot = note_name(names_, words[0]);
      stack.back()->push_back(Node{Node::Var, words[0], {}, slot});
    } else if (words.size() == 2 && words[0] == "if") {
      const std::size_t slot = note_name(names_, words[1]);
      stack.back()->push_back(Node{Node::If, words[1], {}, slot});
      // This pointer stays valid because new nodes go only to the innermost block: the list
      // holding this If node cannot grow, and so cannot move, until endif pops it.
      stack.push_back(&stack.back()->back().children);
    } else if (words.size() == 1 && words[0] == "endif") {
      // The root list is never popped, so stack.back() always exists.
      if (stack.size() == 1) syntax_error("'endif' without 'if'", line);
      stack.pop_back();
    } else {
      syntax_error("unsupported tag '" + std::string(body) + "'", line);
    }
    // Newlines inside a tag are counted only after it is handled, so its own errors carry the line
    // where it opens.
    line += static_cast<std::size_t>(std::count(src.begin() + open, src.begin() + close, '\n'));
    pos = close + 2;
    trim_next = trim_after;
  }
  if (stack.size() != 1) syntax_error("unclosed 'if' block", line);
}

// Defined here because Node is complete only in this file, and destroying or moving the node
// vector needs the full type.
Template::~Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

const std::vector<std::string>& Template::names() const { return names_; }

std::string Template::render(const TemplateVars& vars) const {
  // Only an estimate for reserve(): nested text and repeated variables are not counted, and the
  // string grows if needed.
  std::size_t size = 0;
  for (const auto& n : nodes_) size += n.value.size();
  for (const auto& [k, v] : vars) size += v.text.size();
  // Each name's value, found once; vars given in names() order match at once.
  Slots slots(names_.size(), nullptr);
  for (std::size_t i = 0; i < names_.size(); ++i)
    slots[i] = i < vars.size() && vars[i].first == names_[i] ? &vars[i].second : lookup(vars, names_[i]);
  std::string out;
  out.reserve(size + 64);
  render_nodes(nodes_, slots, out);
  return out;
}

std::string dedent(std::string_view text) {
  // Lines split on "\n" only; blanks are spaces and tabs, as textwrap has it.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    lines.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Unset means no non-blank line has been seen, which differs from an empty margin, where some
  // line has no indent.
  std::optional<std::string> margin;
  for (auto& l : lines) {
    std::size_t n = l.find_first_not_of(" \t");
    if (n == std::string::npos) {
      l.clear();
      continue;
    }
    std::string indent = l.substr(0, n);
    if (!margin) {
      margin = indent;
    } else if (indent.starts_with(*margin)) {
    } else if (margin->starts_with(indent)) {
      // A shorter indent becomes the margin: indents of 4 and 2 spaces leave 2, so the first line
      // keeps 2.
      margin = indent;
    } else {
      // Neither indent begins with the other, as when tabs and spaces mix, so only their common
      // start is kept.
      std::size_t i = 0;
      while (i < margin->size() && i < indent.size() && (*margin)[i] == indent[i]) ++i;
      margin = margin->substr(0, i);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Newlines go between lines only, so a final newline in the input is neither lost nor doubled.
    if (i) out += '\n';
    const auto& l = lines[i];
    if (margin && !margin->empty() && l.starts_with(*margin))
      out.append(l, margin->size());
    else
      out += l;
  }
  return out;
}

}  // namespace vt::prompts
