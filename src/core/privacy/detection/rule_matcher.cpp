/*
 * Turns an operator's rules policy into compiled rules and runs them over text. load_policy reads
 * and parses the file, and the constructor walks the parsed value once, compiling one Rule per
 * entry. The first failure in that walk is stored rather than thrown, and check(), which detect()
 * calls first, raises it again on every call. Helper conversions reproduce Python's truth,
 * iteration, int() and float() semantics, so errors look like those of a Python matcher. Ids of
 * rules that hit the regex match limit gather in a per-thread list until take_skipped_rules()
 * drains it.
 */
#include "core/privacy/detection/rule_matcher.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "core/privacy/detection/_util.hpp"
#include "vt/safe_yaml.hpp"
#include "vt/fileio.hpp"
#include "vt/log.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::privacy::detection {

// Defined out of line so that, under the Itanium ABI, the vtable and type information are emitted
// here once. The Python binding catches this class by type.
PatternError::~PatternError() = default;

namespace {
// Filled by detect() and emptied by take_skipped_rules(), so both must run on the same thread. An
// id appears once for each detect that skipped the rule, hence repeats are possible.
thread_local std::vector<std::string> skipped_here;
}

std::vector<std::string> take_skipped_rules() { return std::exchange(skipped_here, {}); }

namespace {

using Value = vt::json::Value;

const vt::log::Logger& logger() {
  static const vt::log::Logger log("core.privacy.detection.rule_matcher");
  return log;
}

// In kv, group 1 is the key and group 2 the value. The key may contain spaces and is matched
// lazily, so blanks before the separator stay out of it; the value ends at whitespace, a quote or
// a comma. For example, api key = "abc", gives the key "api key" and the value "abc".
struct Patterns {
  vt::re::Pattern token{R"(\S+)"};
  vt::re::Pattern kv{R"re(([A-Za-z_][\w ]*?)\s*[:=]\s*"?([^\s",]+)"?)re"};
};

const Patterns& patterns() {
  // Never destroyed: a host's daemon thread may still be matching while
  // the process exits.
  static const Patterns& p = *new Patterns();
  return p;
}


// Python's truth test: null, false, zero and empty strings, lists or maps are false. The string
// "false" is true, and so is NaN, because it differs from 0.0. It decides when a policy counts as
// having no rules.
bool truthy(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return false;
    case Value::value_t::boolean: return v.get<bool>();
    case Value::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Value::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Value::value_t::number_float: return v.get<double>() != 0.0;
    case Value::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object: return !v.empty();
    default: return true;  // bigints are never zero
  }
}

// What `for x in v` yields, as text items or values; TypeError when v is
// not iterable.
std::vector<Value> iterate(const Value& v) {
  std::vector<Value> out;
  if (v.is_array()) {
    out.assign(v.begin(), v.end());
  } else if (v.is_object()) {
    for (const auto& [k, _] : v.items()) out.emplace_back(k);
  } else if (v.is_string()) {
    // Splits per code point, as Python iterates a str: bytes of the form 10xxxxxx continue the
    // current character. A columns value given as the plain string "ab" therefore becomes the two
    // names "a" and "b".
    const std::string& s = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < s.size();) {
      std::size_t j = i + 1;
      while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
      out.emplace_back(s.substr(i, j - i));
      i = j;
    }
  } else {
    throw vt::TypeError("'" + std::string(vt::py::type_name(v)) + "' object is not iterable");
  }
  return out;
}

// Picks the int64 limit on the side of the number's sign. Blanks are stripped first so that "
// -99999999999999999999" still gives the minimum.
std::int64_t clamp_sign(std::string_view text) {
  const std::string t = vt::text::strip(text);
  return !t.empty() && t[0] == '-' ? std::numeric_limits<std::int64_t>::min()
                                   : std::numeric_limits<std::int64_t>::max();
}

// int(v), clamped to int64 (a length beyond it compares the same way).
std::int64_t to_int(const Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Tested before the signed case: a value above the int64 maximum, such as 18446744073709551615,
  // must saturate here instead of wrapping to a negative length.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (vt::json::is_bigint(v)) return clamp_sign(vt::json::bigint_text(v));
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isnan(d)) throw vt::ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw vt::OverflowError("cannot convert float infinity to integer");
    // int() truncates toward zero, so 12.9 gives 12 and -2.5 gives -2.
    const double t = std::trunc(d);
    // The literal is 2^63 as a double. Casting a double outside the int64 range is undefined, so
    // both ends are cut off first; -2^63 itself fits, which is why the lower test is strict.
    if (t >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (t < -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    try {
      // Text that is no integer at all leaves as the parser's own error; only a number too large
      // is clamped.
      return vt::text::parse_int(s);
    } catch (const vt::OverflowError&) {
      return clamp_sign(s);
    }
  }
  throw vt::TypeError("int() argument must be a string, a bytes-like object or a real number, not '" + std::string(vt::py::type_name(v)) +
                      "'");
}

// float(v)
double to_float(const Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (vt::json::is_bigint(v)) {
    const double d = vt::text::parse_float(vt::json::bigint_text(v));
    // Python refuses an integer beyond the double range, such as 1 followed by 400 zeros, instead
    // of making it infinite.
    if (std::isinf(d)) throw vt::OverflowError("int too large to convert to float");
    return d;
  }
  if (v.is_string()) return vt::text::parse_float(v.get_ref<const std::string&>());
  throw vt::TypeError("float() argument must be a string or a real number, not '" + std::string(vt::py::type_name(v)) + "'");
}

// Column names must be strings; another type raises what Python's x.lower() would.
std::string lower_text(const Value& v) {
  if (!v.is_string()) throw vt::AttributeError("'" + std::string(vt::py::type_name(v)) + "' object has no attribute 'lower'");
  return vt::text::lower(v.get_ref<const std::string&>());
}

}  // namespace

Value load_policy(const std::optional<std::string>& path) {
  if (!path || path->empty()) return Value::object();
  // A NUL would cut the path short and name another file: Python's open() refuses it.
  if (path->find('\0') != std::string::npos) throw vt::ValueError("embedded null byte");
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return Value::object();
  const std::string text = vt::fileio::read_file(*path);
  const std::string where = "rules policy " + vt::py::repr_str(*path);
  if (!vt::text::is_valid_utf8(text)) throw vt::ValueError(where + " is not UTF-8 text");
  // Only the last extension counts, in any case: "Rules.YML" is YAML, "rules.yaml.bak" is JSON.
  const std::string suffix = vt::text::lower(std::filesystem::path(*path).extension().string());
  if (suffix == ".yaml" || suffix == ".yml") {
    Value doc;
    try {
      doc = vt::yaml::safe_load_yaml(text);
    } catch (const vt::Error& e) {
      throw vt::ValueError(where + " cannot be parsed: " + e.what());
    }
    // A non-empty list or a true scalar passes through here; the RuleMatcher constructor then
    // rejects it as a non-mapping.
    return truthy(doc) ? doc : Value::object();
  }
  try {
    // Only a file of zero bytes is replaced by {}. False JSON values such as null or [] are
    // returned as they are, and the constructor treats them as no rules.
    return vt::json::loads(text.empty() ? std::string_view("{}") : std::string_view(text));
  } catch (const vt::Error& e) {
    throw vt::ValueError(where + " cannot be parsed: " + e.what());
  }
}

// Works in two stages: a policy that is not a mapping throws right away, whereas a failure inside
// the rules is caught below and kept in error_. Rules compiled before such a failure stay in
// compiled_, but check() keeps detect() from reaching them.
RuleMatcher::RuleMatcher(const Value& policy) {
  if (!truthy(policy)) {
    rules_ = Value::array();
    return;
  }
  if (!policy.is_object()) throw vt::AttributeError("'" + std::string(vt::py::type_name(policy)) + "' object has no attribute 'get'");
  auto it = policy.find("rules");
  // Only a missing key gives []. An explicit null is kept, and iterating it below records a
  // TypeError.
  rules_ = it == policy.end() ? Value::array() : *it;

  // Everything a detect would meet, in its order; the first failure is
  // what every detect raises.
  try {
    for (const Value& r : iterate(rules_)) {
      if (!r.is_object()) throw vt::AttributeError("'" + std::string(vt::py::type_name(r)) + "' object has no attribute 'get'");
      Rule rule;
      // A rule without a kind keeps SensitiveKind::Other; a kind that is present must be a known
      // name.
      auto kind = r.find("kind");
      if (kind != r.end()) {
        std::optional<SensitiveKind> k;
        if (kind->is_string()) k = vt::try_from_text<SensitiveKind>(kind->get_ref<const std::string&>());
        if (!k) throw vt::ValueError(vt::py::repr(*kind) + " is not a valid SensitiveKind");
        rule.kind = *k;
      }
      auto id = r.find("id");
      // Ids need not be strings: 7 becomes "rules.7", and a rule without one is "rules.rule", so
      // several rules may share an id.
      rule.rule_id = "rules." + (id == r.end() ? std::string("rule") : vt::py::str(*id));
      if (auto rx = r.find("regex"); rx != r.end()) {
        if (!rx->is_string()) throw vt::TypeError("first argument must be string or compiled pattern");
        try {
          rule.regex.emplace(rx->get_ref<const std::string&>(), 0, kMatchLimit);
        } catch (const vt::ValueError& e) {
          // Renamed so that the outer handlers can tell a bad pattern from any other ValueError.
          throw PatternError(e.what());
        }
      }
      if (auto cols = r.find("columns"); cols != r.end()) {
        // Set even for an empty list; such a rule runs the column scan but matches nothing.
        rule.columns.emplace();
        for (const Value& c : iterate(*cols)) rule.columns->insert(lower_text(c));
      }
      // min_len matters only together with min_entropy; without it the value is not even
      // converted, so a bad one goes unreported. When both are bad, the min_len error comes first.
      if (auto me = r.find("min_entropy"); me != r.end()) {
        auto ml = r.find("min_len");
        rule.min_len = ml == r.end() ? kDefaultMinLen : to_int(*ml);
        rule.min_entropy = to_float(*me);
        rule.entropy = true;
      }
      compiled_.push_back(std::move(rule));
    }
  } catch (const PatternError& e) {
    error_ = Deferred{Deferred::Kind::Pattern, e.what()};
  } catch (const vt::TypeError& e) {
    error_ = Deferred{Deferred::Kind::Type, e.what()};
  } catch (const vt::AttributeError& e) {
    error_ = Deferred{Deferred::Kind::Attribute, e.what()};
  } catch (const vt::OverflowError& e) {
    error_ = Deferred{Deferred::Kind::Overflow, e.what()};
  } catch (const vt::ValueError& e) {
    error_ = Deferred{Deferred::Kind::Value, e.what()};
  }
}

void RuleMatcher::warm() { patterns(); }

RuleMatcher RuleMatcher::from_file(const std::optional<std::string>& path) { return RuleMatcher(load_policy(path)); }

// Throws a fresh exception of the recorded type on each call and changes nothing.
void RuleMatcher::check() const {
  if (!error_) return;
  switch (error_->kind) {
    case Deferred::Kind::Type: throw vt::TypeError(error_->message);
    case Deferred::Kind::Attribute: throw vt::AttributeError(error_->message);
    case Deferred::Kind::Overflow: throw vt::OverflowError(error_->message);
    case Deferred::Kind::Pattern: throw PatternError(error_->message);
    case Deferred::Kind::Value: throw vt::ValueError(error_->message);
  }
}

std::vector<DetectionHit> RuleMatcher::detect(std::string_view text, std::vector<std::string>* skipped) const {
  check();
  const Patterns& p = patterns();
  std::vector<DetectionHit> out;
  // Copies the matched group's text and offsets, so for a key-value match the hit covers the value
  // alone and not its key.
  auto add = [&](const vt::re::Match& m, int group, const Rule& rule, double confidence) {
    out.push_back(DetectionHit{*m.group(group), rule.kind, rule.rule_id, confidence, m.start(group), m.end(group),
                               "rules"});
  };
  for (const Rule& rule : compiled_) {
    if (rule.regex) {
      // Declared outside the try so that it stays empty when the limit is hit: the rule then
      // yields no regex hits for this text, while its column and entropy parts below still run.
      std::vector<vt::re::Match> found;
      try {
        found = rule.regex->finditer(text);
      } catch (const vt::re::MatchLimitError&) {
        // The atomic exchange returns the old value, so among concurrent detects only one logs.
        // Copies of a matcher share the flag through the shared_ptr and do not warn again.
        if (!rule.reported->exchange(true))
          logger().warning("privacy rule %s exceeded the regex match limit; it is skipped for such texts",
                           rule.rule_id);
        if (skipped) skipped->push_back(rule.rule_id);
        skipped_here.push_back(rule.rule_id);
      }
      for (const auto& m : found) add(m, 0, rule, kRegexConfidence);
    }
    if (rule.columns) {
      for (const auto& m : p.kv.finditer(text)) {
        // Both sides are lower-cased and the whole key is compared. With the column "password",
        // the text "Password: hunter2" yields a hit on "hunter2" at offsets 10 to 17.
        if (rule.columns->contains(vt::text::lower(vt::text::strip(*m.group(1))))) add(m, 2, rule, kColumnConfidence);
      }
    }
    if (rule.entropy) {
      for (const auto& m : p.token.finditer(text)) {
        const std::string token = *m.group(0);
        // Both thresholds are inclusive, so a token of exactly 16 passes the default length. The
        // length test comes first and spares short tokens the entropy computation.
        if (m.end(0) - m.start(0) >= rule.min_len && shannon_entropy(token) >= rule.min_entropy)
          add(m, 0, rule, kEntropyConfidence);
      }
    }
  }
  return out;
}

}  // namespace vt::privacy::detection
