/*
 * Decides which artifacts enter the merged output and how a finished run is graded, from flags and
 * numbers alone. merge stops at a blocking vote before it looks at any artifact; verify takes that
 * outcome as merge_blocked. Both report artifacts by index, so callers must keep their own list in
 * the same order.
 */
#include "core/ai/flock_review.hpp"

namespace vt::swarm {

MergeDecision merge(const std::vector<bool>& completed, const std::vector<double>& confidence, bool any_blocking,
                    std::string_view strategy) {
  MergeDecision out;
  if (any_blocking) {
    out.status = "blocked";
    return out;
  }
  if (strategy == "best_confidence") {
    bool picked = false;
    std::size_t best = 0;
    for (std::size_t i = 0; i < completed.size(); ++i) {
      if (!completed[i]) continue;
      if (!picked || confidence[i] > confidence[best]) best = i;
      picked = true;
    }
    out.status = picked ? "merged" : "empty";
    if (picked) out.sections.push_back(best);
    return out;
  }
  // Any strategy other than "best_confidence" takes all completed artifacts.
  for (std::size_t i = 0; i < completed.size(); ++i)
    if (completed[i]) out.sections.push_back(i);
  out.status = out.sections.empty() ? "empty" : "merged";
  return out;
}

VerifyReport verify(bool analysis_mode, const std::vector<ArtifactCheck>& artifacts, bool merge_blocked) {
  VerifyReport out;
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    if (!artifacts[i].completed)
      out.failed.push_back(i);
    else if (analysis_mode && !artifacts[i].has_evidence)
      out.missing_evidence.push_back(i);
  }
  // Failure outranks missing evidence, yet both lists are returned filled.
  if (!out.failed.empty() || merge_blocked)
    out.status = "failed";
  else if (!out.missing_evidence.empty())
    out.status = "requires_review";
  else
    out.status = "passed";
  return out;
}

}  // namespace vt::swarm
