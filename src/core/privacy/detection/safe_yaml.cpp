/*
 * Parses one YAML document with yaml-cpp and converts its node tree to a JSON value, using
 * PyYAML's YAML 1.1 typing. safe_load_yaml loads the stream and hands the root to a Converter,
 * which recurses through sequences and mappings. Scalars are dispatched by tag: quoted ones stay
 * text, plain ones are typed by the Resolvers patterns, and explicitly tagged ones go to the
 * matching construct function. Tags outside the supported set are rejected. Integers pass through
 * BigNat as decimal text, so their size is not limited by a machine type.
 */
#include "core/privacy/detection/safe_yaml.hpp"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "vt/errors.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"
#include "vt/re.hpp"

namespace vt::privacy::detection {
namespace {

using Value = vt::json::Value;

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
constexpr std::size_t kMaxNodes = 1'000'000;  // alias expansion bound
constexpr int kMaxDepth = 1000;

// PyYAML's implicit resolvers for plain scalars, tried in its order.
struct Resolvers {
  vt::re::Pattern boolean{R"(^(?:yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)$)"};
  vt::re::Pattern floating{
      R"(^(?:[-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?|\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))$)"};
  vt::re::Pattern integer{
      R"(^(?:[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)$)"};
  vt::re::Pattern null{R"(^(?:~|null|Null|NULL|)$)"};
  vt::re::Pattern timestamp{
      R"(^(?:[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?(?:[Tt]|[ \t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](?:\.[0-9]*)?(?:[ \t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?)$)"};
};

// Compiled on the first call; initialization of a function-local static is thread-safe.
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
  // Computes n = n * m + a over limbs stored lowest first. Each limb is below 1e9 and the
  // multipliers used here are at most 60, so the 64-bit intermediate cannot overflow. Zero is the
  // empty list, so leading zeros add no limbs.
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
  // The highest limb is printed as it is and the lower ones padded to nine digits: limbs 5 and 1,
  // lowest first, give "1000000005" and not "15".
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

// The value 99 exceeds any base used here, so the caller's single range check also rejects
// characters that are not digits.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

void parse_base(BigNat& n, std::string_view digits, std::uint32_t base) {
  // Reached for input such as "0b_", where nothing remains after the prefix once underscores are
  // removed.
  if (digits.empty()) throw vt::ValueError("invalid integer scalar");
  for (char c : digits) {
    const int d = digit_value(c);
    if (d >= static_cast<int>(base)) throw vt::ValueError("invalid integer scalar");
    n.mul_add(base, static_cast<std::uint32_t>(d));
  }
}

// construct_yaml_int
Value construct_int(std::string_view scalar) {
  // Underscores go first, then the sign, so that the prefix tests below see the bare number. An
  // explicit int tag brings text here that no pattern has checked, hence the validation.
  std::string v = without_underscores(scalar);
  if (v.empty()) throw vt::ValueError("invalid integer scalar");
  bool negative = false;
  if (v[0] == '-') negative = true;
  if (v[0] == '+' || v[0] == '-') v.erase(0, 1);
  if (v == "0") return 0;
  BigNat n;
  if (v.starts_with("0b")) {
    parse_base(n, std::string_view(v).substr(2), 2);
  } else if (v.starts_with("0x")) {
    parse_base(n, std::string_view(v).substr(2), 16);
  } else if (!v.empty() && v[0] == '0') {
    // Must follow the 0b and 0x tests, which also start with 0. In YAML 1.1 a leading zero means
    // octal: "010" is 8, and an explicitly tagged "08" raises.
    parse_base(n, v, 8);
  } else if (v.find(':') != std::string::npos) {
    // Base 60, highest part first: "1:30" starts as 1 and becomes 1 * 60 + 30 = 90. The first part
    // may be any size, later ones must lie in 0 to 59.
    bool first = true;
    std::size_t start = 0;
    // The test is <= so that the part after the last colon is handled too; there colon equals the
    // size, and start then moves past it and ends the loop.
    while (start <= v.size()) {
      const std::size_t colon = std::min(v.find(':', start), v.size());
      const std::string_view part = std::string_view(v).substr(start, colon - start);
      if (first) {
        parse_base(n, part, 10);
        first = false;
      } else {
        const std::int64_t d = vt::text::parse_int(part);
        if (d < 0 || d >= 60) throw vt::ValueError("invalid integer scalar");
        n.mul_add(60, static_cast<std::uint32_t>(d));
      }
      start = colon + 1;
    }
  } else {
    parse_base(n, v, 10);
  }
  std::string text = n.decimal();
  // Zero gets no sign, so "-00" gives "0".
  if (negative && text != "0") text.insert(0, "-");
  return vt::json::bigint(text);
}

// construct_yaml_float
Value construct_float(std::string_view scalar) {
  std::string v = vt::text::lower(without_underscores(scalar));
  if (v.empty()) throw vt::ValueError("could not convert string to float: ''");
  double sign = 1.0;
  if (v[0] == '-') sign = -1.0;
  // The sign is taken off before the special names are compared, and it is applied to the whole
  // sexagesimal sum rather than to its first part.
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
    // Walks from the last part to the first with weights 1, 60, 3600: "1:30.5" gives 30.5 + 60 =
    // 90.5.
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
      value += *it * base;
      base *= 60;
    }
    return sign * value;
  }
  return sign * vt::text::parse_float(v);
}

Value construct_bool(std::string_view scalar) {
  const std::string v = vt::text::lower(scalar);
  if (v == "yes" || v == "true" || v == "on") return true;
  if (v == "no" || v == "false" || v == "off") return false;
  // Only an explicit bool tag can lead here, since the plain pattern admits just the words above.
  throw vt::ValueError("invalid boolean scalar");
}

// One instance converts one document, because the node count runs across the whole recursion.
class Converter {
 public:
  Value convert(const YAML::Node& node, int depth = 0) {
    // Counts visits, not distinct nodes, so an aliased node is charged at each use: a list of 10
    // scalars used three times costs 33. This bounds documents whose nested aliases multiply.
    if (++nodes_ > kMaxNodes) throw vt::ValueError("document expands to too many nodes");
    if (depth > kMaxDepth) throw vt::ValueError("document nests too deeply (a recursive alias?)");
    const std::string& tag = node.Tag();
    switch (node.Type()) {
      case YAML::NodeType::Null:
        // An empty value tagged as a string is "", not null.
        if (tag == std::string(kTagPrefix) + "str") return "";
        if (tag.empty() || tag == "?" || tag == "!" || tag == std::string(kTagPrefix) + "null") return nullptr;
        throw unsupported(tag);
      case YAML::NodeType::Scalar:
        return scalar(node.Scalar(), tag);
      case YAML::NodeType::Sequence: {
        if (!(tag == "?" || tag == "!" || tag == std::string(kTagPrefix) + "seq")) throw unsupported(tag);
        Value out = Value::array();
        for (const auto& item : node) out.push_back(convert(item, depth + 1));
        return out;
      }
      case YAML::NodeType::Map: {
        if (!(tag == "?" || tag == "!" || tag == std::string(kTagPrefix) + "map")) throw unsupported(tag);
        return mapping(node, depth);
      }
      // An undefined node becomes null.
      default:
        return nullptr;
    }
  }

 private:
  static vt::ValueError unsupported(const std::string& tag) {
    return vt::ValueError("could not determine a constructor for the tag " + vt::py::repr_str(tag));
  }

  // In yaml-cpp "!" marks a non-plain scalar and "?" a plain one without a tag. Timestamps stay
  // text, as JSON has no date type.
  static Value scalar(const std::string& s, const std::string& tag) {
    if (tag == "!") return s;  // quoted or block scalars are text
    if (tag == "?") return plain(s);
    if (!tag.starts_with(kTagPrefix)) throw unsupported(tag);
    const std::string_view name = std::string_view(tag).substr(kTagPrefix.size());
    if (name == "str" || name == "timestamp") return s;
    if (name == "int") return construct_int(s);
    if (name == "float") return construct_float(s);
    if (name == "bool") return construct_bool(s);
    if (name == "null") return nullptr;
    throw unsupported(tag);
  }

  static Value plain(const std::string& s) {
    const Resolvers& r = resolvers();
    if (r.boolean.fullmatch(s)) return construct_bool(s);
    if (r.floating.fullmatch(s)) return construct_float(s);
    if (r.integer.fullmatch(s)) return construct_int(s);
    // The merge sign is legal only as a plain mapping key, where mapping() consumes it before it
    // gets here.
    if (s == "<<") throw unsupported(std::string(kTagPrefix) + "merge");  // a merge key outside a key position
    if (r.null.fullmatch(s)) return nullptr;
    if (r.timestamp.fullmatch(s)) return s;
    if (s == "=") throw unsupported(std::string(kTagPrefix) + "value");
    return s;
  }

  // The tag test keeps a quoted "<<" an ordinary key.
  static bool is_merge_key(const YAML::Node& key) {
    return key.Type() == YAML::NodeType::Scalar && key.Tag() == "?" && key.Scalar() == "<<";
  }

  // json.dumps's text for a non-string key; lists and maps are unhashable.
  std::string key_text(const YAML::Node& key, int depth) {
    if (key.Type() == YAML::NodeType::Sequence || key.Type() == YAML::NodeType::Map)
      throw vt::ValueError("found unhashable key");
    const Value k = convert(key, depth + 1);
    if (k.is_string()) return k.get<std::string>();
    if (k.is_null()) return "null";
    if (k.is_boolean()) return k.get<bool>() ? "true" : "false";
    if (k.is_number_float()) {
      const double d = k.get<double>();
      // NaN is the only value that differs from itself.
      if (d != d) return "NaN";
      if (d == std::numeric_limits<double>::infinity()) return "Infinity";
      if (d == -std::numeric_limits<double>::infinity()) return "-Infinity";
      return vt::py::float_repr(d);
    }
    return vt::json::bigint_text(k);
  }

  // flatten_mapping: merged pairs first (earlier maps of a merge list win),
  // then the mapping's own pairs; a later duplicate replaces the value.
  Value mapping(const YAML::Node& node, int depth) {
    std::vector<std::pair<YAML::Node, YAML::Node>> own;
    std::vector<YAML::Node> merged_maps;
    for (const auto& kv : node) {
      if (is_merge_key(kv.first)) {
        const YAML::Node& v = kv.second;
        if (v.Type() == YAML::NodeType::Map) {
          merged_maps.push_back(v);
        } else if (v.Type() == YAML::NodeType::Sequence) {
          std::vector<YAML::Node> maps;
          for (const auto& sub : v) {
            if (sub.Type() != YAML::NodeType::Map)
              throw vt::ValueError("while constructing a mapping: expected a mapping for merging");
            maps.push_back(sub);
          }
          // Reversed because later writes win: for the list [{a: 1}, {a: 2}], a is set to 2 and
          // then to 1, so the first map prevails.
          merged_maps.insert(merged_maps.end(), maps.rbegin(), maps.rend());
        } else {
          throw vt::ValueError("while constructing a mapping: expected a mapping or list of mappings for merging");
        }
      } else {
        own.emplace_back(kv.first, kv.second);
      }
    }
    Value out = Value::object();
    for (const auto& m : merged_maps) {
      // Calls mapping() itself, so merge keys inside a merged map are resolved as well.
      const Value sub = mapping(m, depth + 1);
      for (const auto& [k, v] : sub.items()) out[k] = v;
    }
    for (const auto& [k, v] : own) {
      std::string key = key_text(k, depth);
      out[key] = convert(v, depth + 1);
    }
    return out;
  }

  std::size_t nodes_ = 0;
};

}  // namespace

// An empty stream gives null and more than one document is an error. Parser errors carry a
// position, converted from yaml-cpp's zero-based marks to counting from one; errors raised during
// conversion carry none.
vt::json::Value safe_load_yaml(std::string_view text) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) throw vt::ValueError(e.msg);
    throw vt::ValueError("line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) +
                         ": " + e.msg);
  }
  if (docs.empty()) return nullptr;
  if (docs.size() > 1) throw vt::ValueError("expected a single document in the stream");
  try {
    return Converter().convert(docs.front());
  } catch (const YAML::Exception& e) {
    throw vt::ValueError(e.msg);
  }
}

}  // namespace vt::privacy::detection
