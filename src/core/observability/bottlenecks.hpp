// Critical-path bottleneck analysis: finished trace dictionaries in, one
// finding per (workflow, step) out, flagged against system SLAs, dominance
// of the workflow's wall time and a step baseline. Pure: no state, no log.
#pragma once

#include <optional>
#include <vector>

#include "vt/json.hpp"

namespace vt::obs {

// What the analysis reads of one span: raw values (null when the key is
// absent; name and kind keep "absent" apart from a null value).
struct SpanInput {
  vt::json::Value duration;
  std::optional<vt::json::Value> name, kind;
  vt::json::Value workflow, step, system, operation;  // attributes
  std::vector<SpanInput> children;
};

// A trace's root; nullopt when the root is not set (the trace is skipped).
using TraceInput = std::optional<SpanInput>;

// Reads a span map; vt::TypeError for a span that is not a map, "children"
// set but not a list, "attributes" set but not a map.
SpanInput span_input(const vt::json::Value& span);
std::vector<TraceInput> trace_inputs(const vt::json::Value& traces);

// The analysis over inputs already read.
vt::json::Value analyze_bottlenecks(const std::vector<TraceInput>& traces, const vt::json::Value& sla_seconds_by_system,
                                    const vt::json::Value& baseline_seconds_by_step);

// `traces` a list of trace maps; the two thresholds maps (or null). Raises
// vt::TypeError / vt::ValueError for malformed input, nothing caught.
vt::json::Value analyze_bottlenecks(const vt::json::Value& traces, const vt::json::Value& sla_seconds_by_system,
                                    const vt::json::Value& baseline_seconds_by_step);

// The 95th percentile of ascending values: the value at round((n-1)*0.95),
// ties to even; 0.0 for none.
double p95(const std::vector<double>& sorted_values);

}  // namespace vt::obs
