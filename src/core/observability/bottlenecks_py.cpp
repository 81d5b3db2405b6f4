// core.observability.bottlenecks: critical-path bottleneck findings from
// finished traces.
#include <pybind11/pybind11.h>

#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include <pybind11/stl.h>
#include "core/observability/bottlenecks.hpp"

namespace py = pybind11;

PYBIND11_MODULE(bottlenecks, m) {
  vt::bind::install_common(m);
  m.doc() = "Per-step bottleneck findings from finished traces.";
  m.def(
      "analyze_bottlenecks",
      [](py::handle traces, py::handle sla, py::handle baseline) {
        // Copied out first: the analysis runs without the GIL on its own values.
        // Values no threshold or label reads (a datetime attribute, say) become text.
        const vt::bind::ToJsonOptions lenient{.default_str = true};
        vt::json::Value t = vt::bind::to_json(py::list(py::reinterpret_borrow<py::object>(traces)), lenient);
        vt::json::Value s = sla.is_none() ? vt::json::Value() : vt::bind::to_json(sla, lenient);
        vt::json::Value b = baseline.is_none() ? vt::json::Value() : vt::bind::to_json(baseline, lenient);
        auto out = vt::bind::without_gil([&] { return vt::obs::analyze_bottlenecks(t, s, b); });
        return vt::bind::to_py(out);
      },
      py::arg("traces"), py::kw_only(), py::arg("sla_seconds_by_system") = py::none(),
      py::arg("baseline_seconds_by_step") = py::none(),
      "One finding per (workflow, step): share of wall time, p95, call count and the reasons it is a bottleneck.");
  m.def(
      "_p95", [](std::vector<double> values) { return vt::obs::p95(values); }, py::arg("sorted_values"));
}
