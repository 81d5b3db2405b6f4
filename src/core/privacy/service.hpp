// Detection of the prompt-privacy service: every lane over the text, then
// one merge so that callers get disjoint spans.
//
// Merge rule: markings merge only with markings, and every other hit only
// with other non-marking hits. Within each class, hits whose spans share at
// least one character are merged, in chains, into one hit covering their
// union, so no character of any detected span is left outside a reported
// span of its class and two sealed replacements can never cut into each
// other. A marking may therefore overlap a non-marking hit: the boundary
// tests the marking for blocking and still seals the other hit. The merged
// hit takes kind, rule id, confidence and lane from its strongest member:
// the higher confidence, then the earlier lane and rule. Its value is the
// covered text. Empty spans cover nothing and are dropped. The result is
// ordered by start (at one start, the marking first).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/privacy/detection/entity_lane.hpp"
#include "core/privacy/detection/rule_matcher.hpp"
#include "core/privacy/models.hpp"

namespace vt::privacy {

class PromptPrivacyService {
 public:
  // `entity`: the entity lane (a fallback lane when null). `rules`: the
  // operator's rules, or null for none; a rules policy that detect would
  // refuse is refused here, at construction.
  explicit PromptPrivacyService(std::shared_ptr<const detection::EntityLane> entity = nullptr,
                                std::shared_ptr<const detection::RuleMatcher> rules = nullptr);

  // Every lane's hits, in lane order: pattern, credential, rules, entity.
  std::vector<DetectionHit> detect_all(std::string_view text) const;

  // detect_all, merged (markings apart from the rest).
  std::vector<DetectionHit> detect(std::string_view text) const;

  const detection::EntityLane& entity_lane() const { return *entity_; }
  const detection::RuleMatcher* rule_matcher() const { return rules_.get(); }

 private:
  std::shared_ptr<const detection::EntityLane> entity_;
  std::shared_ptr<const detection::RuleMatcher> rules_;
};

// The merge described above. `hits` are in priority order for ties (earlier
// wins); their offsets refer to `text`.
std::vector<DetectionHit> merge_overlapping(std::string_view text, std::vector<DetectionHit> hits);

}  // namespace vt::privacy
