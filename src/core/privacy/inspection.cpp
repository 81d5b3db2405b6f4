/*
 * Gathers a detector's hits into one finding per kind and rule, and separately rewrites the text
 * with tags in place of the hits. The ordered map's keys give the findings their sort order.
 */
#include "core/privacy/inspection.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "core/privacy/spans.hpp"
#include "vt/pytext.hpp"

namespace vt::privacy {

InspectionReport build_report(std::span<const DetectionHit> hits, std::string_view text) {
  std::map<std::pair<std::string, std::string>, InspectionFinding> buckets;
  for (const DetectionHit& hit : hits) {
    std::string kind(vt::to_text(hit.kind));
    // The key takes its own copies, so moving kind into a fresh finding leaves the bucket's key
    // intact.
    auto [it, fresh] = buckets.try_emplace({kind, hit.rule_id});
    InspectionFinding& f = it->second;
    if (fresh) {
      f.kind = std::move(kind);
      f.rule_id = hit.rule_id;
      // Starting from the first hit's confidence keeps the 0.0 default out of the maximum.
      f.max_confidence = hit.confidence;
    }
    f.max_confidence = std::max(f.max_confidence, hit.confidence);
    ++f.count;
  }
  InspectionReport report;
  report.findings.reserve(buckets.size());
  for (auto& [key, finding] : buckets) report.findings.push_back(std::move(finding));
  report.total_hits = static_cast<std::int64_t>(hits.size());
  report.scanned_chars = code_points(text);
  return report;
}

std::string sanitize(std::string_view text, std::span<const DetectionHit> hits) {
  const std::vector<SpanGroup> groups = group_spans(text, hits);
  return splice_groups(text, groups, [&](std::size_t i) {
    return "[REDACTED:" + vt::text::upper(vt::to_text(hits[groups[i].lead].kind)) + "]";
  });
}

}  // namespace vt::privacy
