// Critical-path bottleneck analysis: finished trace dictionaries in, one
// finding per (workflow, step) out, flagged against system SLAs, dominance
// of the workflow's wall time and a step baseline. Pure: no state, no log.
#pragma once

#include "vt/json.hpp"

namespace vt::obs {

// `traces` a list of trace maps; the two thresholds maps (or null). Raises
// vt::TypeError / vt::ValueError for malformed input, nothing caught.
vt::json::Value analyze_bottlenecks(const vt::json::Value& traces, const vt::json::Value& sla_seconds_by_system,
                                    const vt::json::Value& baseline_seconds_by_step);

// The 95th percentile of ascending values: the value at round((n-1)*0.95),
// ties to even; 0.0 for none.
double p95(const std::vector<double>& sorted_values);

}  // namespace vt::obs
