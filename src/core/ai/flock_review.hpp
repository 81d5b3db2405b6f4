// The swarm's deterministic merge policy (arbiter) and its rule-based check
// of a finished run (verifier). Both work on what the binding reads off the
// host's records: which artifacts completed, their confidences, which votes
// block; the binding then builds the maps from the host's own objects.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vt::swarm {

struct MergeDecision {
  std::string status;                // "blocked", "merged" or "empty"
  std::vector<std::size_t> sections;  // artifact indexes whose content goes in, in order
};

// `completed[i]`: artifact i counts; `confidence` is read only for the
// completed ones and only under "best_confidence" (callers may pass 0 for
// others). The first of equal confidences wins.
MergeDecision merge(const std::vector<bool>& completed, const std::vector<double>& confidence, bool any_blocking,
                    std::string_view strategy);

struct ArtifactCheck {
  bool completed = false;
  bool has_evidence = false;
};

struct VerifyReport {
  std::string status;  // "passed", "failed" or "requires_review"
  std::vector<std::size_t> failed;            // artifact indexes, in order
  std::vector<std::size_t> missing_evidence;  // artifact indexes, in order
};

VerifyReport verify(bool analysis_mode, const std::vector<ArtifactCheck>& artifacts, bool merge_blocked);

}  // namespace vt::swarm
