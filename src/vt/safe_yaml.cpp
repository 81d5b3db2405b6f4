/*
 * Loads one YAML document in two passes. Parser pulls libyaml events and composes them into a flat
 * vector of nodes that refer to each other by index, with tags already resolved; an alias adds no
 * node, just another reference to an index. Converter then walks that vector from node 0, the
 * root, and builds the JSON value, calling the construct functions for scalars and flattening
 * merge keys in mappings. The second pass needs the finished vector, since it looks at the kind of
 * a merge value before converting it. Both passes limit depth, and Converter keeps a running count
 * of nodes, so a short text cannot expand without bound.
 */
#include "vt/safe_yaml.hpp"

#include <yaml.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "vt/errors.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"
#include "vt/re.hpp"

namespace vt::yaml {
namespace {

using Value = vt::json::Value;

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
constexpr std::size_t kMaxNodes = 1'000'000;  // bound on the loaded value, aliases and merges expanded
// Applied twice: by Parser to the collections open at once, and by Converter to its recursion,
// which aliases can take deeper than the text itself nests.
constexpr int kMaxDepth = 1000;
// Python's int() refuses longer decimal texts (sys.get_int_max_str_digits()).
constexpr std::size_t kMaxIntDigits = 4300;

// PyYAML's implicit resolvers for plain scalars, tried in its order.
struct Resolvers {
  // Single letters are not in the list, so a plain y or n stays text.
  vt::re::Pattern boolean{R"(^(?:yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)$)"};
  // A dot is required and an exponent needs its sign: 1.5e+3 is a float, while 1.5e3 matches
  // neither this nor the integer pattern and stays text.
  vt::re::Pattern floating{
      R"(^(?:[-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?|\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))$)"};
  // A leading 0 admits octal digits and underscores alone, so 017 is an integer but 08 stays text.
  vt::re::Pattern integer{
      R"(^(?:[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)$)"};
  // The empty last alternative makes a missing value, as in "key:" with nothing after it, null.
  vt::re::Pattern null{R"(^(?:~|null|Null|NULL|)$)"};
  vt::re::Pattern timestamp{
      R"(^(?:[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?(?:[Tt]|[ \t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](?:\.[0-9]*)?(?:[ \t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?)$)"};
};

// The patterns are built once, on the first call; the language makes the initialization of a local
// static thread-safe.
const Resolvers& resolvers() {
  static const Resolvers r;
  return r;
}

std::string without_underscores(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// Decimal text of an unsigned number given as digits in `base` (or a
// sexagesimal list), through base-1e9 limbs: YAML integers are unbounded.
class BigNat {
 public:
  // Replaces the number by number * m + a. Limbs run from least to most significant and the 64-bit
  // product leaves room for the carry: {999999999} times 10 plus 5 is 9999999995, stored as
  // {999999995, 9}. Leading zeros add no limb, so zero is the empty vector.
  void mul_add(std::uint32_t m, std::uint32_t a) {
    std::uint64_t carry = a;
    for (auto& limb : limbs_) {
      const std::uint64_t v = std::uint64_t{limb} * m + carry;
      limb = static_cast<std::uint32_t>(v % kBase);
      carry = v / kBase;
    }
    while (carry) {
      limbs_.push_back(static_cast<std::uint32_t>(carry % kBase));
      carry /= kBase;
    }
  }
  // The top limb is printed as it is and each lower one padded to nine digits, without which {5,
  // 1} would read 15 instead of 1000000005.
  std::string decimal() const {
    if (limbs_.empty()) return "0";
    std::string out = std::to_string(limbs_.back());
    for (std::size_t i = limbs_.size() - 1; i-- > 0;) {
      std::string part = std::to_string(limbs_[i]);
      out += std::string(9 - part.size(), '0') + part;
    }
    return out;
  }

 private:
  static constexpr std::uint64_t kBase = 1'000'000'000;
  std::vector<std::uint32_t> limbs_;
};

// 99 is above every base in use, so parse_base rejects a wrong character and a digit too large for
// the base with one comparison.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

[[noreturn]] void int_too_long() {
  throw vt::ValueError("Exceeds the limit (" + std::to_string(kMaxIntDigits) +
                       " digits) for integer string conversion; use sys.set_int_max_str_digits() to increase the limit");
}

// Refuses, before the quadratic conversion, a number whose decimal text
// would certainly be longer than Python converts.
void check_length(std::string_view digits, double digit_weight) {
  // Leading zeros add nothing to the value, so they are not counted.
  std::size_t significant = digits.size();
  for (char c : digits) {
    if (c != '0') break;
    --significant;
  }
  // An estimate from the digit count: 2000 hexadecimal digits weigh about 1.204 each, some 2408
  // decimal digits, and pass; 4000 come to about 4816 and are refused. construct_int counts the
  // real digits after the conversion.
  if (significant * digit_weight > kMaxIntDigits + 1) int_too_long();
}

void parse_base(BigNat& n, std::string_view digits, std::uint32_t base) {
  // Digits can be missing even where the resolver matched: 0x_ loses its underscore and leaves
  // nothing after the prefix.
  if (digits.empty()) throw vt::ValueError("invalid integer scalar");
  if (base == 10 && digits.size() > kMaxIntDigits)
    throw vt::ValueError("Exceeds the limit (" + std::to_string(kMaxIntDigits) +
                         " digits) for integer string conversion: value has " + std::to_string(digits.size()) +
                         " digits; use sys.set_int_max_str_digits() to increase the limit");
  check_length(digits, std::log10(static_cast<double>(base)));
  for (char c : digits) {
    const int d = digit_value(c);
    if (d >= static_cast<int>(base)) throw vt::ValueError("invalid integer scalar");
    n.mul_add(base, static_cast<std::uint32_t>(d));
  }
}

// construct_yaml_int
Value construct_int(std::string_view scalar) {
  // An explicit int tag brings any text here, not just what the integer pattern matched, so the
  // form is checked again on the way. The prefixes 0b and 0x must be tried before the bare leading
  // 0, which would take them for octal.
  std::string v = without_underscores(scalar);
  if (v.empty()) throw vt::ValueError("invalid integer scalar");
  bool negative = false;
  if (v[0] == '-') negative = true;
  // One sign at most is dropped. A lone "-" leaves an empty string, which falls through to the
  // decimal branch and is refused there by parse_base.
  if (v[0] == '+' || v[0] == '-') v.erase(0, 1);
  if (v == "0") return 0;
  BigNat n;
  if (v.starts_with("0b")) {
    parse_base(n, std::string_view(v).substr(2), 2);
  } else if (v.starts_with("0x")) {
    parse_base(n, std::string_view(v).substr(2), 16);
  } else if (!v.empty() && v[0] == '0') {
    // The leading 0 is passed along and adds nothing: 017 becomes 1 * 8 + 7 = 15.
    parse_base(n, v, 8);
  } else if (v.find(':') != std::string::npos) {
    check_length(v, std::log10(60.0));
    bool first = true;
    std::size_t start = 0;
    // Each part multiplies what came before by 60: 1:30:05 goes 1, then 90, then 5405. The
    // condition is <= so that text ending in a colon still yields its empty last part; start
    // passes the size after the last part and ends the loop.
    while (start <= v.size()) {
      const std::size_t colon = std::min(v.find(':', start), v.size());
      const std::string_view part = std::string_view(v).substr(start, colon - start);
      if (first) {
        parse_base(n, part, 10);
        first = false;
      } else {
        const std::int64_t d = vt::text::parse_int(part);
        // The first part may be any decimal number, but the later ones are base-60 digits and must
        // lie in 0 to 59.
        if (d < 0 || d >= 60) throw vt::ValueError("invalid integer scalar");
        n.mul_add(60, static_cast<std::uint32_t>(d));
      }
      start = colon + 1;
    }
  } else {
    parse_base(n, v, 10);
  }
  std::string text = n.decimal();
  // The exact check, for numbers that the estimate in check_length let through.
  if (text.size() > kMaxIntDigits) int_too_long();
  // Zero written in another form, such as -00, must not come out as "-0".
  if (negative && text != "0") text.insert(0, "-");
  return vt::json::bigint(text);
}

// construct_yaml_float
Value construct_float(std::string_view scalar) {
  // Lowering the case lets one comparison each cover the spellings of .inf and .nan.
  std::string v = vt::text::lower(without_underscores(scalar));
  if (v.empty()) throw vt::ValueError("could not convert string to float: ''");
  // The sign is kept apart and applied at the end, so that it covers a whole sexagesimal sum:
  // -1:30.5 is -(60 + 30.5) = -90.5, not -60 + 30.5.
  double sign = 1.0;
  if (v[0] == '-') sign = -1.0;
  if (v[0] == '+' || v[0] == '-') v.erase(0, 1);
  if (v == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (v == ".nan") return std::numeric_limits<double>::quiet_NaN();
  if (v.find(':') != std::string::npos) {
    std::vector<double> digits;
    std::size_t start = 0;
    while (start <= v.size()) {
      const std::size_t colon = std::min(v.find(':', start), v.size());
      digits.push_back(vt::text::parse_float(std::string_view(v).substr(start, colon - start)));
      start = colon + 1;
    }
    double base = 1.0, value = 0.0;
    // Runs from the last part, weight 1, to the first, with the weight growing by 60 each time:
    // 1:30.5 gives 30.5 * 1 + 1 * 60 = 90.5.
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
      value += *it * base;
      base *= 60;
    }
    return sign * value;
  }
  return sign * vt::text::parse_float(v);
}

// With an explicit bool tag, case mixes that the resolver does not match, such as yEs, are
// accepted too; other words are refused.
Value construct_bool(std::string_view scalar) {
  const std::string v = vt::text::lower(scalar);
  if (v == "yes" || v == "true" || v == "on") return true;
  if (v == "no" || v == "false" || v == "off") return false;
  throw vt::ValueError("invalid boolean scalar");
}

// The node graph of one document, as PyYAML's composer builds it: aliases
// point at the anchored node, so the graph may share nodes or hold cycles.
struct Node {
  enum class Kind { Scalar, Sequence, Mapping } kind;
  std::string tag;    // resolved: a full tag, or the text of an unknown one
  std::string value;  // scalars
  std::vector<std::size_t> items;  // sequences: items; mappings: key, value, key, value...
  // Counted from zero, as libyaml's marks are; at() adds one for the message.
  std::size_t line = 0, column = 0;
  bool anchored = false;  // aliases may refer to it
};

std::string at(std::size_t line, std::size_t column) {
  return "line " + std::to_string(line + 1) + ", column " + std::to_string(column + 1) + ": ";
}

// Implicit typing of a plain scalar, in the order PyYAML's resolver tries it.
std::string resolve_plain(const std::string& s) {
  const Resolvers& r = resolvers();
  // What no test matches stays a string. Quoted scalars do not come through here, so a quoted "<<"
  // is an ordinary key and not a merge.
  const char* name = "str";
  if (r.boolean.fullmatch(s)) name = "bool";
  else if (r.floating.fullmatch(s)) name = "float";
  else if (r.integer.fullmatch(s)) name = "int";
  else if (s == "<<") name = "merge";
  else if (r.null.fullmatch(s)) name = "null";
  else if (r.timestamp.fullmatch(s)) name = "timestamp";
  else if (s == "=") name = "value";
  return std::string(kTagPrefix) + name;
}

// Owns the libyaml parser state, which the destructor frees, hence no copies. libyaml reads
// straight from the caller's text, so the text must outlive compose().
class Parser {
 public:
  explicit Parser(std::string_view text) {
    if (!yaml_parser_initialize(&parser_)) throw vt::ValueError("out of memory");
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Composes the stream's single document; false for an empty stream.
  bool compose(std::vector<Node>& nodes) {
    std::vector<std::size_t> open;  // collections being filled
    std::unordered_map<std::string, std::size_t> anchors;
    int documents = 0;
    for (;;) {
      // Freed at the end of each turn, also when an exception leaves the loop, so whatever a node
      // keeps has to be copied out of the event first.
      Event ev(parser_);
      const yaml_event_t& e = ev.event;
      const std::size_t line = e.start_mark.line, column = e.start_mark.column;
      switch (e.type) {
        case YAML_STREAM_END_EVENT:
          return documents > 0;
        case YAML_DOCUMENT_START_EVENT:
          // Thrown before the second document adds any node, so index 0 stays the root of the
          // first.
          if (++documents > 1) throw vt::ValueError(at(line, column) + "expected a single document in the stream, but found another document");
          anchors.clear();
          break;
        case YAML_ALIAS_EVENT: {
          const std::string name = text(e.data.alias.anchor);
          auto it = anchors.find(name);
          if (it == anchors.end()) throw vt::ValueError(at(line, column) + "found undefined alias " + vt::py::repr_str(name));
          // The target may be a collection still open: "&a [*a]" gives node 0 the item 0. Such
          // cycles are accepted here and refused by Converter.
          attach(nodes, open, it->second);
          break;
        }
        case YAML_SCALAR_EVENT: {
          Node n{Node::Kind::Scalar, text(e.data.scalar.tag), text(e.data.scalar.value, e.data.scalar.length), {}, line, column};
          // An explicit tag skips the resolver. Without one, plain_implicit tells plain from
          // quoted: 7 becomes an int, "7" a str.
          if (n.tag.empty() || n.tag == "!")
            n.tag = e.data.scalar.plain_implicit ? resolve_plain(n.value) : std::string(kTagPrefix) + "str";
          add(nodes, open, anchors, std::move(n), e.data.scalar.anchor, false);
          break;
        }
        case YAML_SEQUENCE_START_EVENT: {
          Node n{Node::Kind::Sequence, text(e.data.sequence_start.tag), {}, {}, line, column};
          if (n.tag.empty() || n.tag == "!") n.tag = std::string(kTagPrefix) + "seq";
          add(nodes, open, anchors, std::move(n), e.data.sequence_start.anchor, true);
          break;
        }
        case YAML_MAPPING_START_EVENT: {
          Node n{Node::Kind::Mapping, text(e.data.mapping_start.tag), {}, {}, line, column};
          if (n.tag.empty() || n.tag == "!") n.tag = std::string(kTagPrefix) + "map";
          add(nodes, open, anchors, std::move(n), e.data.mapping_start.anchor, true);
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          // libyaml pairs each end event with an earlier start, so there is an entry to remove.
          open.pop_back();
          break;
        default:
          break;
      }
    }
  }

 private:
  struct Event {
    explicit Event(yaml_parser_t& p) {
      if (!yaml_parser_parse(&p, &event)) {
        std::string msg;
        // The context is optional, and the problem can be unset as well, for instance when libyaml
        // runs out of memory.
        if (p.context) msg = std::string(p.context) + ": ";
        msg += p.problem ? p.problem : "cannot parse the document";
        throw vt::ValueError(at(p.problem_mark.line, p.problem_mark.column) + msg);
      }
    }
    ~Event() { yaml_event_delete(&event); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    yaml_event_t event{};
  };

  // An absent tag is a null pointer and becomes the empty string, which compose() takes as
  // untagged.
  static std::string text(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; }
  // Scalars go by length because an escape can put a NUL inside the value, where the other
  // overload would cut it short.
  static std::string text(const yaml_char_t* s, std::size_t n) { return std::string(reinterpret_cast<const char*>(s), n); }

  // Keys and values arrive one after the other through this same push, which gives a mapping its
  // alternating items. With nothing open, the node is the root and has no parent to record it.
  static void attach(std::vector<Node>& nodes, const std::vector<std::size_t>& open, std::size_t index) {
    if (!open.empty()) nodes[open.back()].items.push_back(index);
  }

  // Collections are anchored before their contents (so an alias inside may
  // refer to them), scalars after.
  static void add(std::vector<Node>& nodes, std::vector<std::size_t>& open,
                  std::unordered_map<std::string, std::size_t>& anchors, Node n, const yaml_char_t* anchor,
                  bool collection) {
    // Kept as an index because push_back may move the nodes; the position is saved too, since n is
    // moved from before a duplicate anchor is reported.
    const std::size_t index = nodes.size();
    const std::size_t line = n.line, column = n.column;
    nodes.push_back(std::move(n));
    attach(nodes, open, index);
    if (anchor) {
      const std::string name = text(anchor);
      if (!anchors.emplace(name, index).second)
        throw vt::ValueError(at(line, column) + "found duplicate anchor " + vt::py::repr_str(name));
      nodes[index].anchored = true;
    }
    if (collection) {
      // Checked while parsing: libyaml's scanner slows quadratically with nesting.
      if (open.size() >= kMaxDepth) throw vt::ValueError(at(line, column) + "document nests too deeply");
      // Opened after attach(), so the collection is listed in its parent's items and not in its
      // own.
      open.push_back(index);
    }
  }

  yaml_parser_t parser_{};
};

// Constructs plain data from the node graph. An anchored node is
// constructed once and kept; every further reference (an alias, a merge)
// copies the kept value and counts its size against the bound, so shared and
// doubly merged mappings cost what they expand to and never more than the
// bound.
class Converter {
 public:
  // Holds a reference, so the node vector must outlive the converter and stay unchanged. kept_ and
  // state_ have one slot per node, under the same index.
  explicit Converter(const std::vector<Node>& nodes) : nodes_(nodes), kept_(nodes.size()), state_(nodes.size(), 0) {}

  Value load() { return convert(0, 0).value; }

 private:
  // A value with its cost. A scalar has size 1, [1, 2] has 3, and {k: v} has 3: itself plus one
  // entry of size 2.
  struct Built {
    Built(Value v) : value(std::move(v)) {}
    Value value;
    std::size_t size = 1;                   // nodes in value
    std::vector<std::size_t> entry_sizes;  // mappings: size of each entry, in order
  };

  // Children count themselves while they are built. An anchored [1, 2] therefore costs 3 for
  // building, 3 for the kept copy and 3 for the copy handed out, 9 in all; each later reference
  // adds 3.
  Built convert(std::size_t index, int depth) {
    const Node& node = nodes_[index];
    if (depth > kMaxDepth) throw vt::ValueError(at(node.line, node.column) + "document nests too deeply");
    if (!node.anchored) {
      count(1);
      return build(node, depth);
    }
    // Still in progress means that this reference was reached from inside the node's own
    // construction, which would otherwise recurse without end.
    if (state_[index] == 1)
      throw vt::ValueError(at(node.line, node.column) + "found a node that contains itself through an alias");
    if (state_[index] == 0) {
      state_[index] = 1;
      count(1);
      Built b = build(node, depth);
      count(b.size);  // the kept copy
      kept_[index].emplace(std::move(b));
      state_[index] = 2;
    }
    // Counted before the copy is made, so an oversized expansion stops without first taking the
    // memory.
    count(kept_[index]->size);
    return *kept_[index];
  }

  void count(std::size_t n) {
    // The total does not go down again: a value that a duplicate key later replaces has still been
    // paid for.
    total_ += n;
    if (total_ > kMaxNodes) throw vt::ValueError("document expands to too many nodes");
  }

  static vt::ValueError unsupported(const Node& node) {
    return vt::ValueError(at(node.line, node.column) + "could not determine a constructor for the tag " +
                          vt::py::repr_str(node.tag));
  }

  Built build(const Node& node, int depth) {
    switch (node.kind) {
      case Node::Kind::Scalar:
        return {scalar(node)};
      case Node::Kind::Sequence: {
        // Other collection tags, standard ones such as !!set included, have no plain form here and
        // are refused.
        if (node.tag != std::string(kTagPrefix) + "seq") throw unsupported(node);
        Built out{Value::array()};
        for (std::size_t item : node.items) {
          Built b = convert(item, depth + 1);
          out.size += b.size;
          out.value.push_back(std::move(b.value));
        }
        return out;
      }
      case Node::Kind::Mapping:
        if (node.tag != std::string(kTagPrefix) + "map") throw unsupported(node);
        return mapping(node, depth);
    }
    return {nullptr};
  }

  static Value scalar(const Node& node) {
    if (!node.tag.starts_with(kTagPrefix)) throw unsupported(node);
    const std::string_view name = std::string_view(node.tag).substr(kTagPrefix.size());
    // The construct functions throw without a position, which is added here. The refusal of
    // unknown tags stays outside the try block because its message already has one.
    try {
      if (name == "str" || name == "timestamp") return node.value;
      if (name == "int") return construct_int(node.value);
      if (name == "float") return construct_float(node.value);
      if (name == "bool") return construct_bool(node.value);
      if (name == "null") return nullptr;
    } catch (const vt::Error& e) {
      throw vt::ValueError(at(node.line, node.column) + e.what());
    }
    // Also reached by a plain << or = used as a value: the resolver tags them, but there is no
    // constructor for either.
    throw unsupported(node);
  }

  bool is_merge_key(std::size_t index) const {
    const Node& k = nodes_[index];
    return k.kind == Node::Kind::Scalar && k.tag == std::string(kTagPrefix) + "merge";
  }

  // json.dumps's text for a non-string key; lists and maps are unhashable.
  std::string key_text(std::size_t index, int depth) {
    const Node& key = nodes_[index];
    if (key.kind != Node::Kind::Scalar) throw vt::ValueError(at(key.line, key.column) + "found unhashable key");
    // Answered before convert(), which would refuse this tag; as a key, "=" is simply its text.
    if (key.tag == std::string(kTagPrefix) + "value") return key.value;
    // Keys are typed first and then spelled as JSON text, so 7 and "7" name the same entry, 1.0
    // becomes "1.0" and yes becomes "true".
    const Value k = convert(index, depth + 1).value;
    if (k.is_string()) return k.get<std::string>();
    if (k.is_null()) return "null";
    if (k.is_boolean()) return k.get<bool>() ? "true" : "false";
    if (k.is_number_float()) {
      const double d = k.get<double>();
      // NaN is the one value that differs from itself.
      if (d != d) return "NaN";
      if (d == std::numeric_limits<double>::infinity()) return "Infinity";
      if (d == -std::numeric_limits<double>::infinity()) return "-Infinity";
      return vt::py::float_repr(d);
    }
    // Integers are what remains, including those too large for a machine word.
    return vt::json::bigint_text(k);
  }

  // flatten_mapping: merged pairs first (earlier maps of a merge list win),
  // then the mapping's own pairs; a later duplicate replaces the value.
  Built mapping(const Node& node, int depth) {
    std::vector<std::size_t> merged;
    std::vector<std::pair<std::size_t, std::size_t>> own;
    for (std::size_t i = 0; i + 1 < node.items.size(); i += 2) {
      const std::size_t k = node.items[i], v = node.items[i + 1];
      if (!is_merge_key(k)) {
        own.emplace_back(k, v);
        continue;
      }
      const Node& value = nodes_[v];
      if (value.kind == Node::Kind::Mapping) {
        merged.push_back(v);
      } else if (value.kind == Node::Kind::Sequence) {
        // The kinds are checked before any conversion, so a scalar in the merge list is reported
        // at its own position.
        for (auto it = value.items.rbegin(); it != value.items.rend(); ++it) {
          if (nodes_[*it].kind != Node::Kind::Mapping)
            throw vt::ValueError(at(nodes_[*it].line, nodes_[*it].column) +
                                 "while constructing a mapping: expected a mapping for merging");
        }
        // Appended back to front because later writes win below: for [*a, *b] with a = {x: 1} and
        // b = {x: 2}, b is written first and a then sets x to 1.
        merged.insert(merged.end(), value.items.rbegin(), value.items.rend());
      } else {
        throw vt::ValueError(at(value.line, value.column) +
                             "while constructing a mapping: expected a mapping or list of mappings for merging");
      }
    }
    Value out = Value::object();
    std::unordered_map<std::string, std::size_t> sizes;
    for (std::size_t m : merged) {
      // Going through convert() means the merged mapping has had its own merges flattened and its
      // size counted. The result is a copy, so moving values out of it leaves the kept one intact.
      Built sub = convert(m, depth + 1);
      std::size_t i = 0;
      for (auto& [k, v] : sub.value.items()) {
        // entry_sizes follows the order of items(), so the two are walked in step.
        sizes[k] = sub.entry_sizes[i++];
        out[k] = std::move(v);
      }
    }
    // Written after the merged pairs, so the mapping's own keys override them wherever the merge
    // key stands in the text.
    for (const auto& [k, v] : own) {
      std::string key = key_text(k, depth);
      Built b = convert(v, depth + 1);
      // One for the key, plus the value.
      sizes[key] = 1 + b.size;
      out[key] = std::move(b.value);
    }
    Built built{std::move(out)};
    // Sizes are added up from the entries that survived: {a: 1, a: [1, 2]} has one entry of 1 + 3
    // and a total size of 5.
    for (const auto& item : built.value.items()) {
      built.entry_sizes.push_back(sizes[item.key()]);
      built.size += built.entry_sizes.back();
    }
    return built;
  }

  const std::vector<Node>& nodes_;
  std::vector<std::optional<Built>> kept_;
  std::vector<char> state_;  // 0 not started, 1 in progress, 2 done
  std::size_t total_ = 0;
};

}  // namespace

vt::json::Value safe_load_yaml(std::string_view text) {
  std::vector<Node> nodes;
  // compose() has to run before the emptiness test, as it fills the vector. The parser is gone
  // after this statement; the nodes hold their own copies of the text.
  if (!Parser(text).compose(nodes) || nodes.empty()) return nullptr;
  return Converter(nodes).load();
}

}  // namespace vt::yaml
