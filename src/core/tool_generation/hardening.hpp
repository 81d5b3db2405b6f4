// The hardening scan's rules over a syntax tree that the caller has parsed
// (CPython's own parser, in the binding) and flattened into NodeViews in
// ast.walk order: breadth first, children in the grammar's field order.
// The rules only read the views; nothing here parses or runs code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::toolgen::hardening {

enum class NodeKind { Import, ImportFrom, Attribute, Name, Call, Other };

// What the rules need of one node; fields unused by its kind stay empty.
struct NodeView {
  NodeKind kind = NodeKind::Other;
  int line = 0;
  std::vector<std::string> names;  // Import: the dotted names, in order
  std::string ident;               // ImportFrom: module (empty when none); Attribute: attr; Name: id
  // Call: the callee's shape.
  enum class Callee { Other, Name, NameDotAttr } callee = Callee::Other;
  std::string callee_name;  // Name: its id; NameDotAttr: the object's name
  std::string callee_attr;  // NameDotAttr: the attribute
  std::vector<bool> keyword_shell_true;  // per keyword, in order: keyword "shell" with literal True
};

struct Finding {
  std::string rule_id;
  std::string message;
  std::optional<int> line;
};

// The tables, for the module's constants.
const std::vector<std::string>& banned_calls();        // 10
const std::vector<std::string>& dangerous_modules();   // 16
const std::vector<std::pair<std::string, std::string>>& banned_attr();  // 11
inline constexpr std::string_view kDunderPattern = "^__.*__$";
struct SecretDetector {
  std::string rule;
  std::string pattern;
};
const std::vector<SecretDetector>& secret_detectors();  // in search order

bool is_dunder(std::string_view name);

// Tree findings, in node order, appended to `out`.
void check_tree(const std::vector<NodeView>& nodes, std::vector<Finding>& out);
// Secret findings over the raw text, detector by detector.
void check_secrets(std::string_view text, std::vector<Finding>& out);
// The finding of a source the parser refused.
Finding unparseable(std::string_view message, std::optional<int> line);

}  // namespace vt::toolgen::hardening
