/*
 * Groups the spans of many traces by workflow and step, then measures each group against its
 * workflow's wall time and the given limits. JSON input is first read into SpanInput trees;
 * callers that already have such trees enter at the second analyze_bottlenecks. A first pass
 * collects durations per group and root time per workflow, and a second turns each group into a
 * finding, since a share can be computed only when all the traces have been added up. Durations
 * are in milliseconds, limits in seconds.
 */
#include "core/observability/bottlenecks.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vt/errors.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::obs {

namespace {

using vt::json::Value;

constexpr double kDominanceShare = 0.5;
constexpr double kBaselineMultiple = 2.0;

// Follows Python's truth rules: null, false, 0, "", [] and {} all count as not set, so such a
// value falls through to the next choice in workflow_of and step_key.
bool is_set(const Value& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

const Value* get(const Value& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

std::string text_form(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.dump();
  return vt::py::str(v);
}

void require_map(const Value& v, const char* what) {
  if (!v.is_object()) throw vt::TypeError(std::string(what) + " must be a dict, not " + vt::py::type_name(v));
}

// The unset test comes first, so "" or an empty list gives 0.0 rather than an error. The text
// "12.5" is parsed to 12.5, and a non-empty list or map throws.
double duration(const Value& d) {
  if (!is_set(d)) return 0.0;
  if (d.is_boolean()) return d.get<bool>() ? 1.0 : 0.0;
  if (d.is_number()) return d.get<double>();
  if (d.is_string()) return vt::text::parse_float(d.get<std::string>());
  throw vt::TypeError(std::string("duration_ms must be a number or a decimal text, not ") + vt::py::type_name(d));
}

// Pre-order walk with an explicit stack, so deep trees cannot exhaust ours.
template <class F>
void walk(const SpanInput& root, F&& visit) {
  // The stack holds pointers into the tree, so visit must not change any children.
  std::vector<const SpanInput*> stack{&root};
  while (!stack.empty()) {
    const SpanInput* span = stack.back();
    stack.pop_back();
    if (!visit(*span)) return;
    // Pushed in reverse so that the first child is popped first: a root with children A and B,
    // where A has child C, is visited as root, A, C, B.
    for (auto it = span->children.rbegin(); it != span->children.rend(); ++it) stack.push_back(&*it);
  }
}

// Tries the root's own attribute, then the first set one among its descendants in pre-order, then
// the root's name.
std::string workflow_of(const SpanInput& root) {
  if (is_set(root.workflow)) return text_form(root.workflow);
  std::optional<std::string> found;
  walk(root, [&](const SpanInput& span) {
    if (is_set(span.workflow)) {
      found = text_form(span.workflow);
      return false;
    }
    return true;
  });
  if (found) return *found;
  if (root.name && is_set(*root.name)) return text_form(*root.name);
  return "unknown";
}

// Prefers the step attribute, then "system:operation" when both are set, then "kind:name". The
// stand-by words apply only to absent keys: a span with just the name "load" becomes "span:load".
std::string step_key(const SpanInput& span) {
  if (is_set(span.step)) return text_form(span.step);
  if (is_set(span.system) && is_set(span.operation)) return text_form(span.system) + ":" + text_form(span.operation);
  return (span.kind ? text_form(*span.kind) : std::string("span")) + ":" +
         (span.name ? text_form(*span.name) : std::string("unknown"));
}

// Absent and null both mean no limit, while 0 is returned as a real limit. Unlike duration, text
// is refused even when it spells a number.
std::optional<double> threshold(const Value& map, const std::string& key) {
  const Value* v = get(map, key.c_str());
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (!v->is_number())
    throw vt::TypeError(std::string("'>' not supported between instances of 'float' and '") + vt::py::type_name(*v) +
                        "'");
  return v->get<double>();
}

// The system is taken from the first span seen for the step; later spans add only their durations.
struct Entry {
  std::string workflow, step;
  Value system;
  std::vector<double> durations;
};

}  // namespace

// The input must already be ascending. For 20 values x is 18.05, which picks index 18, the second
// largest; for 10 values x is 8.55, which picks index 9, the largest.
double p95(const std::vector<double>& sorted) {
  if (sorted.empty()) return 0.0;
  const double x = static_cast<double>(sorted.size() - 1) * 0.95;
  return sorted[static_cast<std::size_t>(std::nearbyint(x))];
}

SpanInput span_input(const Value& span) {
  require_map(span, "a span");
  SpanInput in;
  if (const Value* d = get(span, "duration_ms")) in.duration = *d;
  if (const Value* n = get(span, "name")) in.name = *n;
  if (const Value* k = get(span, "kind")) in.kind = *k;
  if (const Value* a = get(span, "attributes"); a && is_set(*a)) {
    require_map(*a, "span attributes");
    for (auto [key, slot] : {std::pair{"workflow", &in.workflow},
                             {"step", &in.step},
                             {"system", &in.system},
                             {"operation", &in.operation}})
      if (const Value* v = get(*a, key)) *slot = *v;
  }
  if (const Value* c = get(span, "children"); c && is_set(*c)) {
    if (!c->is_array()) throw vt::TypeError(std::string("children must be a list, not ") + vt::py::type_name(*c));
    for (const Value& child : *c) in.children.push_back(span_input(child));
  }
  return in;
}

std::vector<TraceInput> trace_inputs(const Value& traces) {
  if (!traces.is_array())
    throw vt::TypeError(std::string("'") + vt::py::type_name(traces) + "' object is not iterable");
  std::vector<TraceInput> out;
  for (const Value& trace : traces) {
    require_map(trace, "a trace");
    const Value* root_ptr = get(trace, "root");
    // A trace without a "root" key is itself read as the root span, whereas a root that is present
    // but null gives nullopt.
    const Value& root = root_ptr ? *root_ptr : trace;
    if (!is_set(root)) {
      out.emplace_back(std::nullopt);
      continue;
    }
    out.emplace_back(span_input(root));
  }
  return out;
}

Value analyze_bottlenecks(const Value& traces, const Value& sla_in, const Value& baseline_in) {
  return analyze_bottlenecks(trace_inputs(traces), sla_in, baseline_in);
}

Value analyze_bottlenecks(const std::vector<TraceInput>& traces, const Value& sla_in, const Value& baseline_in) {
  const Value empty = Value::object();
  const Value& sla = sla_in.is_object() ? sla_in : empty;
  const Value& baseline = baseline_in.is_object() ? baseline_in : empty;

  std::map<std::string, double> wall;
  std::vector<Entry> agg;
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (const TraceInput& trace : traces) {
    if (!trace) continue;
    const SpanInput& root = *trace;
    // Chosen once per trace, so a descendant with a different workflow attribute is still filed
    // under this one.
    const std::string workflow = workflow_of(root);
    // Root times add up over the traces of a workflow: roots of 100 and 300 ms give a wall time of
    // 400.
    wall[workflow] += duration(root.duration);
    // The root is left out of the steps because its duration is already the wall time they are
    // measured against.
    bool first = true;
    walk(root, [&](const SpanInput& span) {
      if (first) {
        first = false;
        return true;
      }
      const double d = duration(span.duration);
      // Spans without a positive duration enter neither the percentile nor call_count.
      if (d <= 0) return true;
      std::string step = step_key(span);
      auto key = std::make_pair(workflow, std::move(step));
      auto it = index.find(key);
      if (it == index.end()) {
        // An index is kept rather than a pointer, because agg may move its entries as it grows.
        // The step is copied from key here, before key is moved into the map.
        agg.push_back(Entry{workflow, key.second, span.system, {}});
        it = index.emplace(std::move(key), agg.size() - 1).first;
      }
      agg[it->second].durations.push_back(d);
      return true;
    });
  }

  struct Finding {
    Value value;
    bool bottleneck;
    double share;
  };
  std::vector<Finding> findings;
  for (auto& e : agg) {
    std::vector<double> sorted = e.durations;
    std::sort(sorted.begin(), sorted.end());
    const double total = vt::py::sum_floats(sorted);
    double w = wall[e.workflow];
    // With no root time the step is compared with its own total, which gives a share of 1 and so
    // marks it as dominant.
    if (w == 0.0) w = total;
    const double share = w != 0.0 ? total / w : 0.0;
    const double p95_s = p95(sorted) / 1000.0;
    Value reasons = Value::array();
    if (is_set(e.system)) {
      if (auto limit = threshold(sla, text_form(e.system)); limit && p95_s > *limit) reasons.push_back("sla_exceeded");
    }
    // Compares the unrounded share: 0.5004 is shown as 0.5 and is still flagged. Nested spans
    // count in full beside their parents, so the shares of one workflow can add up to more than 1.
    if (share > kDominanceShare) reasons.push_back("dominates_wall_time");
    // A baseline of 0 or less is ignored. With a baseline of 1.5 seconds, the step is flagged once
    // its p95 passes 3 seconds.
    if (auto base = threshold(baseline, e.step); base && *base > 0 && p95_s > kBaselineMultiple * *base)
      reasons.push_back("baseline_regression");
    const double shown_share = vt::py::round_half_even(share, 3);
    Value f = Value::object();
    f["workflow"] = e.workflow;
    f["step"] = e.step;
    f["system"] = e.system;
    f["share"] = shown_share;
    f["p95_seconds"] = vt::py::round_half_even(p95_s, 3);
    f["call_count"] = static_cast<std::int64_t>(sorted.size());
    const bool bottleneck = !reasons.empty();
    f["reasons"] = std::move(reasons);
    f["is_bottleneck"] = bottleneck;
    findings.push_back(Finding{std::move(f), bottleneck, shown_share});
  }
  // Bottlenecks come first, then larger shares. The rounded share is compared, so 0.3331 and
  // 0.3334 tie and the stable sort keeps them in the order first seen.
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    if (a.bottleneck != b.bottleneck) return a.bottleneck;
    return a.share > b.share;
  });
  Value out = Value::array();
  for (auto& f : findings) out.push_back(std::move(f.value));
  return out;
}

}  // namespace vt::obs
