// core.observability.metrics: the dependency-call vocabulary, the recorders
// the connectors and the instrumented layer call, and REGISTRY, a
// Prometheus-style registry whose text an operator's scraper reads.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bind/annotated.hpp"
#include "bind/text.hpp"
#include "bind/convert.hpp"
#include "bind/enums.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "core/observability/metrics.hpp"

namespace py = pybind11;
namespace obs = vt::obs;

namespace {

// The Python-side handle on a registry. Calls go through the raw pointer in both cases; owned
// exists to keep a registry made from Python alive for as long as a copy of this struct does, and
// stays null for the process registry, which no handle owns.
struct PyRegistry {
  obs::Registry* registry;  // the process registry, or owned below
  std::shared_ptr<obs::Registry> owned;
};

// One Python object for a metric family or for one child of it. The values themselves live in the
// shared Metric, keyed by the label tuple, so two handles with equal labels update the same child.
// Shared ownership keeps a handle usable after the Python registry object it was registered in is
// gone.
struct PyMetric {
  std::shared_ptr<obs::Metric> metric;
  std::vector<std::string> labels;  // bound values; empty until labels() for a labelled metric
  bool bound = false;

  // Recorders call this first. A family without label names passes with an empty tuple, which is
  // its single child; a family with label names passes only through a handle returned by labels().
  void check_bound() const {
    if (!metric->label_names().empty() && !bound) throw py::value_error("counter metric is missing label values");
  }
};

// Label values keep lone surrogates (in their three-byte form), so values
// that differ only there stay apart, as they do in prometheus_client; the
// text exposition then fails to encode them as it does there.
std::string label_text(py::handle v) {
  // Values that are not str go through str(), so 5 and "5" address the same child, and None
  // becomes the label value "None".
  return PyUnicode_Check(v.ptr()) ? vt::bind::text_in(v) : vt::bind::text_in(py::str(v));
}

// None gives no labels. A plain str is refused because it is iterable too: "ab" would otherwise
// quietly become the two label names "a" and "b".
std::vector<std::string> names_of(py::handle seq) {
  std::vector<std::string> out;
  if (seq.is_none()) return out;
  if (PyUnicode_Check(seq.ptr())) throw py::type_error("labelnames must be a sequence of str, not a str");
  for (auto item : seq) out.push_back(vt::bind::utf8_lossy(item, "label name"));
  return out;
}

// Shared body of Counter, Gauge and Histogram. Every argument is converted before add() runs, so a
// bad bucket or label name raises without leaving a half-described family registered under that
// name.
PyMetric make_metric(obs::MetricType type, py::handle name, py::handle documentation, py::handle labelnames,
                     py::handle registry, py::handle buckets) {
  std::vector<double> b;
  // None leaves the vector empty, the same as the default argument of Registry::add.
  if (!buckets.is_none())
    for (auto x : buckets) b.push_back(vt::bind::to_float(x));
  auto names = names_of(labelnames);
  obs::Registry* reg = registry.is_none() ? &obs::default_registry() : registry.cast<PyRegistry&>().registry;
  auto metric = reg->add(type, vt::bind::utf8_lossy(name, "name"), vt::bind::utf8_lossy(documentation, "documentation"),
                         std::move(names), std::move(b));
  // The handle starts unbound: usable at once without label names, otherwise only as the source of
  // labels().
  return PyMetric{std::move(metric), {}, false};
}

// Makes a bound handle on the same family and leaves the one it was called on unchanged. A handle
// that is already bound is refused, as is a family without label names, so labels cannot be
// applied twice.
PyMetric labelled(const PyMetric& m, py::args args, py::kwargs kwargs) {
  const auto& names = m.metric->label_names();
  if (m.bound || names.empty()) throw py::value_error("No label names were set when constructing " + m.metric->name());
  if (args.size() && kwargs.size()) throw py::value_error("Can't pass both *args and **kwargs");
  std::vector<std::string> values;
  if (kwargs.size()) {
    // Equal counts plus the presence of each declared name rule out unknown names as well, so no
    // separate check for extra keywords is needed.
    if (kwargs.size() != names.size()) throw py::value_error("Incorrect label names");
    // Walks the declared names, not the keywords, because a child is keyed by position. With names
    // (system, outcome), labels(outcome="error", system="elastic") yields {"elastic", "error"},
    // the same child as labels("elastic", "error").
    for (const auto& n : names) {
      if (!kwargs.contains(n)) throw py::value_error("Incorrect label names");
      values.push_back(label_text(kwargs[py::str(n)]));
    }
  } else {
    // Also reached when labels() is called with no arguments at all, which then fails here since
    // names is not empty.
    if (args.size() != names.size()) throw py::value_error("Incorrect label count");
    for (auto a : args) values.push_back(label_text(a));
  }
  return PyMetric{m.metric, std::move(values), true};
}

// The gauge setters take the system as free label text; only observe_dependency_call maps it to
// the DependencySystem enum.
std::string system_label(py::handle system) { return label_text(system); }

}  // namespace

// Order matters in this block: the enums are created before the recorder that captures them, and
// CollectorRegistry is registered with pybind11 before REGISTRY is cast to it, since the cast
// needs a known type.
PYBIND11_MODULE(metrics, m) {
  vt::bind::install_common(m);
  m.doc() = "Dependency metrics: call vocabulary, recorders and the Prometheus-style REGISTRY.";

  auto systems = vt::bind::StrEnum<obs::DependencySystem>::create(m, {.doc = "External systems the platform calls."});
  auto outcomes = vt::bind::StrEnum<obs::CallOutcome>::create(m, {.doc = "Outcome of one external call attempt."});
  auto phases = vt::bind::StrEnum<obs::CallPhase>::create(m, {.doc = "Phases of an external HTTP call."});

  py::class_<PyRegistry>(m, "CollectorRegistry", "Counters, gauges and histograms, written as Prometheus text.")
      .def(py::init([] {
        // A registry made from Python starts empty and apart from REGISTRY. The raw pointer and
        // the owner are stored together, so the pointer stays valid when the struct is moved or
        // copied.
        auto owned = std::make_shared<obs::Registry>();
        return PyRegistry{owned.get(), owned};
      }))
      .def(
          "get_sample_value",
          [](const PyRegistry& r, vt::bind::As<"str"> name, vt::bind::As<"Optional[dict[str, str]]"> labels) -> py::object {
            // Labels of None look up the sample without labels. Values pass through label_text as
            // they do when a child is bound, so a number given here finds the child that was
            // created with that number.
            std::map<std::string, std::string> l;
            if (!labels.is_none())
              for (auto kv : vt::bind::items_of(labels)) {
                // Borrowed as a tuple without conversion, which relies on items_of yielding key
                // and value pairs.
                py::tuple item = py::reinterpret_borrow<py::tuple>(kv);
                l[label_text(item[0])] = label_text(item[1]);
              }
            auto v = r.registry->get_sample_value(vt::bind::utf8_lossy(name, "name"), l);
            // Tests whether a sample exists, not its value: a sample at zero returns 0.0 and only
            // a missing one returns None.
            return v ? py::object(py::float_(*v)) : py::object(py::none());
          },
          py::arg("name"), py::arg("labels") = py::none(),
          "The current value of one sample (name with its suffix), or None when there is none.")
      .def(
          "exposition", [](const PyRegistry& r) { return vt::bind::text_out(r.registry->exposition()); },
          "The registry in the Prometheus text exposition format.");

  // No owner is set, so dropping the Python object never destroys the process registry.
  auto registry = py::cast(PyRegistry{&obs::default_registry(), nullptr});
  m.attr("REGISTRY") = registry;
  // Names the same format version and charset that generate_latest produces; a change to one needs
  // the other changed too.
  m.attr("CONTENT_TYPE_LATEST") = "text/plain; version=0.0.4; charset=utf-8";
  m.def(
      "generate_latest",
      [](vt::bind::As<"Optional[core.observability.metrics.CollectorRegistry]"> reg) {
        // The pointer is borrowed; the argument reg holds the Python registry, and with it the C++
        // one, for the whole call.
        obs::Registry* r = reg.is_none() ? &obs::default_registry() : reg.cast<PyRegistry&>().registry;
        // Encoded as prometheus_client does (str.encode): a lone surrogate in
        // a label value raises UnicodeEncodeError there, and so here.
        return py::bytes(vt::bind::text_out(r->exposition()).attr("encode")("utf-8"));
      },
      py::arg("registry") = py::none(), "The registry's text exposition, as bytes to serve on /metrics.");

  // Has no Python constructor: instances come from Counter, Gauge, Histogram and labels(). The one
  // class serves all three kinds, so inc, dec, set and observe are present on each of them.
  py::class_<PyMetric> metric(m, "_Metric");
  metric.def_property_readonly("name", [](const PyMetric& p) { return p.metric->name(); })
      .def("labels", &labelled, "The child for these label values.")
      .def(
          "inc",
          [](const PyMetric& p, double amount) {
            p.check_bound();
            p.metric->inc(p.labels, amount);
          },
          py::arg("amount") = 1.0)
      .def(
          "dec",
          [](const PyMetric& p, double amount) {
            p.check_bound();
            // Needed because dec is an inc with the sign turned, which would have no meaning for a
            // counter or a histogram. The label check above comes first, so an unbound labelled
            // counter raises ValueError, not TypeError.
            if (p.metric->type() != obs::MetricType::Gauge) throw py::type_error("only a gauge is decremented");
            p.metric->inc(p.labels, -amount);
          },
          py::arg("amount") = 1.0)
      .def(
          "set",
          [](const PyMetric& p, double value) {
            p.check_bound();
            p.metric->set(p.labels, value);
          },
          py::arg("value"))
      .def(
          "observe",
          [](const PyMetric& p, double value) {
            p.check_bound();
            p.metric->observe(p.labels, value);
          },
          py::arg("amount"));
  // Defines a module function, not a class, for each kind. The inner lambda copies type because it
  // lives on in the module after def_kind has returned, while m is only used during this call.
  auto def_kind = [&](const char* name, obs::MetricType type, const char* doc) {
    m.def(
        name,
        [type](vt::bind::As<"str"> n, vt::bind::As<"str"> documentation, vt::bind::As<"Iterable[str]"> labelnames, vt::bind::As<"Optional[core.observability.metrics.CollectorRegistry]"> registry, vt::bind::As<"Optional[Sequence[float]]"> buckets) {
          return make_metric(type, n, documentation, labelnames, registry, buckets);
        },
        py::arg("name"), py::arg("documentation"), py::arg("labelnames") = py::tuple(), py::kw_only(),
        py::arg("registry") = py::none(), py::arg("buckets") = py::none(), doc);
  };
  def_kind("Counter", obs::MetricType::Counter, "A counter registered in `registry` (default REGISTRY).");
  def_kind("Gauge", obs::MetricType::Gauge, "A gauge registered in `registry` (default REGISTRY).");
  def_kind("Histogram", obs::MetricType::Histogram, "A histogram registered in `registry` (default REGISTRY).");

  // Keyword-only, so that system, operation and outcome, all strings, cannot be swapped by
  // position.
  m.def(
      "observe_dependency_call",
      [systems, outcomes, phases](vt::bind::As<"str"> system, vt::bind::As<"str"> operation, vt::bind::As<"str"> outcome, double duration_seconds,
                                  vt::bind::As<"Optional[dict[str, float]]"> phase_seconds) {
        // All conversions happen before the recording call at the end, so an argument that fails
        // to convert raises with no metric touched.
        auto s = systems.from_py(system);
        auto o = outcomes.from_py(outcome);
        std::string op = label_text(operation);
        std::vector<std::pair<obs::CallPhase, double>> p;
        if (!phase_seconds.is_none())
          for (auto kv : vt::bind::items_of(phase_seconds)) {
            py::tuple item = py::reinterpret_borrow<py::tuple>(kv);
            // Each key is turned into a CallPhase and each value into a float; {"connect": 0.02}
            // becomes one pair of Connect and 0.02.
            p.emplace_back(phases.from_py(item[0]), vt::bind::to_float(item[1]));
          }
        obs::observe_dependency_call(s, op, o, duration_seconds, p);
      },
      py::kw_only(), py::arg("system"), py::arg("operation"), py::arg("outcome"), py::arg("duration_seconds"),
      py::arg("phase_seconds") = py::none(), "Record one external call in the vt_dependency_ metrics.");
  m.def(
      "set_external_quota",
      [](vt::bind::As<"str"> system, vt::bind::As<"str"> quota, double used, double limit) {
        obs::set_external_quota(system_label(system), label_text(quota), used, limit);
      },
      py::kw_only(), py::arg("system"), py::arg("quota"), py::arg("used"), py::arg("limit"),
      "Set the used, limit and remaining quota gauges of (system, quota).");
  m.def(
      "set_credential_expiry_seconds",
      [](vt::bind::As<"str"> system, double seconds) { obs::set_credential_expiry_seconds(system_label(system), seconds); },
      py::kw_only(), py::arg("system"), py::arg("seconds"),
      "Sets the seconds until the system's credential expires.");
  m.def(
      "set_dependency_freshness",
      [](vt::bind::As<"str"> system, double age) { obs::set_dependency_freshness(system_label(system), age); }, py::kw_only(),
      py::arg("system"), py::arg("age_seconds"),
      "Sets the age in seconds of the system's freshest data.");
  m.def(
      "record_powerbi_refresh",
      [](vt::bind::As<"str"> outcome, std::optional<double> duration) {
        // A duration of None arrives as an empty optional, which keeps "not known" apart from a
        // refresh that took 0 seconds.
        obs::record_powerbi_refresh(label_text(outcome), duration);
      },
      py::kw_only(), py::arg("outcome"), py::arg("duration_seconds") = py::none(),
      "Counts one Power BI dataset refresh with its outcome, and its duration when given.");
}
