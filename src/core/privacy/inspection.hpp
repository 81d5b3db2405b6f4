// Inspection of a text for sensitive content (categories and counts, never
// the content) and one-way sanitising, over the hits a detector returned.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/privacy/models.hpp"
#include "vt/json.hpp"

namespace vt::privacy {

// The hits of one kind value and rule id.
struct InspectionFinding {
  std::string kind;  // the SensitiveKind's value, as the enum holds it
  std::string rule_id;
  std::int64_t count = 0;
  double max_confidence = 0.0;

  friend bool operator==(const InspectionFinding&, const InspectionFinding&) = default;
};

struct InspectionReport {
  std::vector<InspectionFinding> findings;
  std::int64_t total_hits = 0;
  std::int64_t scanned_chars = 0;  // code points of the scanned text

  friend bool operator==(const InspectionReport&, const InspectionReport&) = default;
};

// Buckets by (kind value, rule id) in that order, ascending by code point;
// reads only kind, rule_id and confidence of each hit.
InspectionReport build_report(std::span<const DetectionHit> hits, std::string_view text);

// The text with every hit replaced by "[REDACTED:" + KIND + "]". Overlapping
// hits are replaced as one group (spans.hpp) under the kind of the group's
// lead, so no character of any hit remains; adjacent hits keep a tag each,
// and a zero-length hit inserts its tag. Offsets past the end count as the end.
std::string sanitize(std::string_view text, std::span<const DetectionHit> hits);

}  // namespace vt::privacy
