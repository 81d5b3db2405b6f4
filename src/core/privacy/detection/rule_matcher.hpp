// The operator-configured detection lane ("rules"). A rules policy (JSON or
// YAML) lists rules; each may carry a regular expression of its own, the
// names of key-value fields whose values are sensitive ("columns"), and an
// entropy threshold for whitespace-separated tokens ("min_entropy", with
// "min_len", default 16).
//
// Hits come rule by rule, and within a rule regex, column, then entropy hits,
// each in text order. One span may be reported several times.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/privacy/models.hpp"
#include "vt/errors.hpp"
#include "vt/json.hpp"
#include "vt/re.hpp"

namespace vt::privacy::detection {

// A rule's pattern that does not compile (Python's re.error in the binding).
class VT_API PatternError : public vt::ValueError {
 public:
  using vt::ValueError::ValueError;
  ~PatternError() override;
};

// The parsed policy at `path`: {} when the path is none, empty or names
// nothing. ".yaml"/".yml" (any case) is read as YAML, anything else as JSON
// (an empty file as {}); an empty or false YAML document gives {}. A file that
// exists but cannot be read as UTF-8 or parsed raises vt::ValueError naming
// the path (never its content): a broken file must not turn the operator's
// rules off unnoticed. Read errors raise vt::OSError.
vt::json::Value load_policy(const std::optional<std::string>& path);

// The ids of the rules that hit the match limit on this thread since the
// last call, which clears them. The redactor reads them around one detection
// (which may pass through the host's Python on this same thread).
std::vector<std::string> take_skipped_rules();

class RuleMatcher {
 public:
  static constexpr double kRegexConfidence = 0.9;
  static constexpr double kColumnConfidence = 0.85;
  static constexpr double kEntropyConfidence = 0.7;
  static constexpr std::int64_t kDefaultMinLen = 16;
  // Backtracking steps one match of an operator's regex may take. A rule that
  // needs more is skipped for that text and reported once by name (WARNING),
  // so one catastrophic rule cannot stall every prompt.
  static constexpr std::uint32_t kMatchLimit = 1'000'000;

  // An empty or false policy has no rules; another non-mapping raises
  // vt::AttributeError. Rules are compiled here, once; a rule that cannot be
  // used (unknown kind, bad pattern, bad numbers, wrong types) is not an
  // error yet: detect() raises it, as the host's own matcher would.
  explicit RuleMatcher(const vt::json::Value& policy = nullptr);
  static RuleMatcher from_file(const std::optional<std::string>& path);

  // The policy's "rules" value as given, or [] when it has none.
  const vt::json::Value& rules() const { return rules_; }

  // `skipped` (when given) receives the id of every rule whose regex hit the
  // match limit on this text.
  std::vector<DetectionHit> detect(std::string_view text, std::vector<std::string>* skipped = nullptr) const;

  // Raises what detect() would raise for this policy; nothing when it is usable.
  void check() const;

  // Compiles the shared token and key-value patterns now.
  static void warm();

 private:
  struct Rule {
    SensitiveKind kind = SensitiveKind::Other;
    std::string rule_id;
    std::optional<vt::re::Pattern> regex;
    std::optional<std::unordered_set<std::string>> columns;  // lower-cased
    bool entropy = false;
    std::int64_t min_len = kDefaultMinLen;
    double min_entropy = 0.0;
    std::shared_ptr<std::atomic<bool>> reported = std::make_shared<std::atomic<bool>>(false);  // the limit, once
  };
  struct Deferred {
    enum class Kind { Type, Attribute, Value, Overflow, Pattern } kind;
    std::string message;
  };

  vt::json::Value rules_;
  std::vector<Rule> compiled_;
  std::optional<Deferred> error_;
};

}  // namespace vt::privacy::detection
