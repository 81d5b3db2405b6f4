// core.embeddings.bench: the CPU benchmark of local embedders (cold start,
// warm latency percentiles, batched throughput, peak memory, stability) and
// the pick of one measured configuration per deployment tier.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "bind/text.hpp"
#include "bind/annotated.hpp"
#include "core/embeddings/bench.hpp"
#include "core/observability/outbound_call_meter.hpp"
#include "core/planning/py_support.hpp"
#include "vt/pyrepr.hpp"

namespace py = pybind11;
namespace bench = vt::embeddings::bench;
using vt::planning::pyb::factory_marker;
using vt::planning::pyb::fresh_list;

namespace {

constexpr const char* kModule = "core.embeddings.bench";

// queries must support len() and integer indexing; chunks may be any iterable, since
// measure_throughput turns it into a list.
struct Workload {
  py::object queries, chunks;
};
// Holds the figures as measured. Rounding happens only in as_dict, so the tier choice compares
// full precision.
struct LatencyStats {
  py::object cold_start_ms, warm_p50_ms, warm_p95_ms, samples;
};
struct ThroughputPoint {
  py::object batch_size, docs_per_second;
};
// A skipped run has a reason but no latency, while a completed one has the measurements and no
// reason. run does not fill in footprint_mb, so it stays None unless someone sets it.
struct BenchResult {
  py::object spec_fingerprint, runtime, quantization, thread_count, status, reason, latency, throughput, peak_rss_mb,
      footprint_mb, output_stable;
};
struct ProfileRecommendation {
  py::object tier, result, meets_target, capacity_qps, note;
};
// default_clock is settled once in the constructor and tells time_ms whether it may read the
// native counter instead of calling time_fn.
struct Benchmark {
  py::object time_fn, rss_fn;
  long long warmup, warm_samples;
  bool default_clock;
};

bool truth(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

double to_double(py::handle v) {
  const double d = PyFloat_AsDouble(v.ptr());
  // -1.0 is both a valid number and the C API's error signal, so only a pending exception tells
  // the two apart.
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

py::object rounded(py::handle v, int digits) {
  if (v.is_none()) return py::none();
  return py::float_(vt::py::round_half_even(to_double(v), digits));
}

std::vector<double> floats_of(py::handle seq) {
  std::vector<double> out;
  for (auto item : seq) out.push_back(to_double(item));
  return out;
}

py::list str_list(const std::vector<std::string>& items) {
  py::list out;
  for (const auto& s : items) out.append(py::str(s));
  return out;
}

// The highest rate over all batch sizes: 40, 95 and 80 give 95. The flag makes the first rate
// count whatever its value, and a result without points gives 0.0.
double peak_qps(py::handle result) {
  py::object points = result.attr("throughput");
  double best = 0.0;
  bool any = false;
  for (auto p : points) {
    const double rate = to_double(p.attr("docs_per_second"));
    if (!any || rate > best) best = rate;
    any = true;
  }
  return any ? best : 0.0;
}

// Milliseconds of one call of fn, between two readings of the clock.
// Host calls: a daemon thread ended inside one at interpreter exit is parked.
py::object call0(py::handle fn) { return vt::bind::call_python(fn, py::tuple()); }
py::object call1(py::handle fn, py::handle arg) { return vt::bind::call_python(fn, py::make_tuple(arg)); }

// Milliseconds spent in fn. If fn throws, the second reading is not taken and the exception goes
// on to the caller.
template <class F>
double time_ms(const Benchmark& b, F&& fn) {
  // The native counter keeps Python calls for the clock itself out of the measured span.
  if (b.default_clock) {
    const double start = vt::obs::perf_counter();
    fn();  // host calls inside go through call_python
    const double end = vt::obs::perf_counter();
    return (end - start) * 1000.0;
  }
  // A supplied clock is called exactly twice per measurement, once before and once after, and must
  // return seconds. Readings of 1.0 and 1.25 give 250 ms. A scripted test clock depends on this
  // count.
  const double start = to_double(call0(b.time_fn));
  fn();
  return (to_double(call0(b.time_fn)) - start) * 1000.0;
}

// Python classes the C++ code calls to build its results, so that the objects go through the same
// constructors as those made by Python callers.
struct Module {
  py::object latency_cls, point_cls, result_cls, rec_cls, workload_cls, statistics_error;
};
const Module* mod = nullptr;

// The order matters: the cold call has to be the first embed, then the unrecorded warm-up, then
// the samples. Any embed_query call placed earlier would hide the start-up cost in cold_start_ms.
py::object measure_latency(const Benchmark& b, py::handle provider, py::handle workload) {
  py::object queries = workload.attr("queries");
  py::object embed_query = provider.attr("embed_query");
  // The cold call fetches its query inside the timed region.
  const double cold = time_ms(b, [&] { call1(embed_query, queries[py::int_(0)]); });
  // An empty query list has already raised IndexError in the cold call, so the modulo below does
  // not see zero.
  const Py_ssize_t m = py::len(queries);
  // Warm-up and sampling both start again at query 0 and wrap round: with 32 queries, call 33 uses
  // query 0 again. The warm-up times are not recorded.
  for (long long i = 0; i < b.warmup; ++i) call1(embed_query, queries[py::int_(i % m)]);
  std::vector<double> samples;
  for (long long i = 0; i < b.warm_samples; ++i) {
    // Fetched before the clock starts, unlike in the cold call, so a warm sample covers the embed
    // call alone.
    py::object q = queries[py::int_(i % m)];
    samples.push_back(time_ms(b, [&] { call1(embed_query, q); }));
  }
  // median and percentile both expect ascending samples and do not sort for themselves.
  std::sort(samples.begin(), samples.end());
  // With warm_samples at 0 there is nothing to summarise. Raising here gives Python callers
  // statistics.StatisticsError; the exception from bench::median would reach them as a ValueError.
  if (samples.empty()) {
    PyErr_SetString(mod->statistics_error.ptr(), "no median for empty data");
    throw py::error_already_set();
  }
  return mod->latency_cls(cold, bench::median(samples), bench::percentile(samples, 95.0),
                          py::int_(static_cast<long long>(samples.size())));
}

// Takes one timed call per batch size, without averaging or a warm-up of its own. In run the
// latency phase comes first, so the provider has already embedded by then.
py::list measure_throughput(const Benchmark& b, py::handle provider, py::handle workload, py::handle batch_sizes) {
  py::list chunks(workload.attr("chunks"));
  py::object embed_documents = provider.attr("embed_documents");
  py::list points;
  for (auto size : batch_sizes) {
    const long long bs = size.cast<long long>();
    const long long n = static_cast<long long>(chunks.size());
    // Stops before the modulo below, which is undefined in C++ for zero. The check sits inside the
    // loop, so an empty batch_sizes gives an empty list even when there are no chunks.
    if (n == 0) {
      PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
      throw py::error_already_set();
    }
    py::list batch;
    // Chunks repeat when the batch is larger than the workload: 50 out of 32 takes chunks 0 to 31,
    // then 0 to 17. The batch is complete before timing starts.
    for (long long i = 0; i < bs; ++i) batch.append(chunks[static_cast<std::size_t>(i % n)]);
    const double elapsed = time_ms(b, [&] { call1(embed_documents, batch); });
    // 32 documents in 400 ms are 80 per second. A clock that shows no progress gives infinity
    // instead of a division by zero.
    const double rate = elapsed > 0 ? static_cast<double>(bs) / (elapsed / 1000.0)
                                    : std::numeric_limits<double>::infinity();
    points.append(mod->point_cls(size, rate));
  }
  return points;
}

// Embeds the first query twice and compares the vectors number by number, with an absolute
// tolerance of 1e-6. Different lengths count as unstable, and this check also keeps the loop
// inside both vectors.
bool measure_stability(py::handle provider, py::handle workload) {
  py::object q = workload.attr("queries")[py::int_(0)];
  py::object a = call1(provider.attr("embed_query"), q);
  py::object c = call1(provider.attr("embed_query"), q);
  if (py::len(a) != py::len(c)) return false;
  const auto va = floats_of(a), vc = floats_of(c);
  // The comparison is negated on purpose: a NaN difference fails "<=" and so counts as unstable,
  // whereas a plain "> 1e-6" would let it through.
  for (std::size_t j = 0; j < va.size(); ++j)
    if (!(std::fabs(va[j] - vc[j]) <= 1e-6)) return false;
  return true;
}

py::object spec_value(py::handle v) { return v.attr("value"); }

// Checks health first and embeds nothing when the provider is unhealthy; that outcome is a result,
// not an exception. Errors raised during the measurements are not caught here and reach the
// caller.
py::object run(const Benchmark& b, py::handle provider, py::object workload, py::object batch_sizes) {
  // The default workload has 32 queries and 32 chunks and is the same on each run, so results can
  // be compared.
  if (workload.is_none()) workload = mod->workload_cls.attr("synthetic")();
  py::object spec = provider.attr("spec");
  py::object health = call0(provider.attr("health"));
  if (!truth(health.attr("ok"))) {
    py::object fp = spec.attr("vector_space_fingerprint")();
    py::object rt = spec_value(spec.attr("runtime"));
    py::object q = spec_value(spec.attr("quantization"));
    py::object threads = py::int_(bench::thread_count());
    return mod->result_cls(fp, rt, q, threads, "skipped",
                           py::arg("reason") = py::str("provider unhealthy: ") + py::str(health.attr("detail")));
  }
  // Latency goes first because the later phases also embed and would warm the provider up before
  // its cold call.
  py::object latency = measure_latency(b, provider, workload);
  py::object throughput = measure_throughput(b, provider, workload, batch_sizes);
  const bool stable = measure_stability(provider, workload);
  py::object fp = spec.attr("vector_space_fingerprint")();
  py::object rt = spec_value(spec.attr("runtime"));
  py::object q = spec_value(spec.attr("quantization"));
  py::object threads = py::int_(bench::thread_count());
  // Read after the embeds so that the peak includes them. The default figure is the high-water
  // mark of the whole process and never falls, so a second provider measured in the same process
  // shows at least the first one's peak.
  py::object rss = call0(b.rss_fn);
  return mod->result_cls(fp, rt, q, threads, "ok", py::arg("latency") = latency, py::arg("throughput") = throughput,
                         py::arg("peak_rss_mb") = rss, py::arg("output_stable") = py::bool_(stable));
}

// Compares only results that are "ok" and carry latency. One result may win several tiers.
py::list recommend(py::handle results) {
  std::vector<py::object> usable;
  for (auto r : results)
    if (py::object(r.attr("status")).equal(py::str("ok")) && !r.attr("latency").is_none())
      usable.push_back(py::reinterpret_borrow<py::object>(r));
  py::list out;
  if (usable.empty()) {
    // Each tier still gets an entry, so callers find the same three names with or without
    // measurements. The names must match those passed to pick below.
    for (const char* tier : {"laptop", "standard-server", "constrained-server"})
      out.append(mod->rec_cls(tier, py::none(), false, py::none(), "no measured results available"));
    return out;
  }
  auto p95 = [](const py::object& r) { return to_double(r.attr("latency").attr("warm_p95_ms")); };
  // An unknown memory figure counts as infinite, so it cannot beat a measured one. If no result
  // has a figure, the first usable one is kept.
  auto rss = [](const py::object& r) {
    py::object v = r.attr("peak_rss_mb");
    return v.is_none() ? std::numeric_limits<double>::infinity() : to_double(v);
  };
  // These point into usable, so the vector must not grow or shrink from here on. The strict
  // comparisons below keep the earlier result on a tie: p95 values of 300, 200 and 200 choose the
  // second.
  const py::object* laptop = &usable.front();
  const py::object* server = &usable.front();
  const py::object* small = &usable.front();
  for (const auto& r : usable) {
    if (p95(r) < p95(*laptop)) laptop = &r;
    if (peak_qps(r) > peak_qps(*server)) server = &r;
    if (rss(r) < rss(*small)) small = &r;
  }
  auto pick = [&](const char* tier, const py::object& r, const std::string& note) {
    // All three tiers are held to the same p95 target. Only the laptop note puts a miss into
    // words, so for the other tiers it shows in meets_target alone.
    const bool meets = p95(r) <= bench::kLaptopP95TargetMs;
    out.append(mod->rec_cls(tier, r, meets, peak_qps(r), note));
  };
  pick("laptop", *laptop, bench::laptop_note(p95(*laptop)));
  pick("standard-server", *server, "highest batched throughput");
  pick("constrained-server", *small, "lowest peak RSS");
  return out;
}

}  // namespace

PYBIND11_MODULE(bench, m) {
  vt::bind::install_common(m);
  m.doc() = "Reproducible CPU benchmark of local embedders and the per-tier deployment recommendation.";
  // Nothing deletes this object, so its references to the Python classes are not dropped during
  // interpreter shutdown. Its fields are filled in as the classes are defined below, before the
  // import finishes.
  auto* md = new Module;
  mod = md;
  md->statistics_error = py::module_::import("statistics").attr("StatisticsError");
  m.attr("LAPTOP_P95_TARGET_MS") = py::float_(bench::kLaptopP95TargetMs);
  m.attr("logger") = py::module_::import("logging").attr("getLogger")(kModule);

  py::class_<Workload> wl(m, "BenchWorkload", "Representative inputs (#201: short queries + 300–500-token chunks).");
  wl.def(py::init([](vt::bind::As<"list[str]"> q, vt::bind::As<"list[str]"> c) { return Workload{q, c}; }), py::arg("queries"), py::arg("chunks"));
  vt::bind::def_record(wl, {.frozen = true, .dict_methods = {}}, vt::bind::field("queries", &Workload::queries),
                       vt::bind::field("chunks", &Workload::chunks));
  // Wrapped in Python's classmethod so that cls arrives as the first argument; called on a
  // subclass, it builds an instance of that subclass.
  wl.attr("synthetic") = py::module_::import("builtins").attr("classmethod")(py::cpp_function(
      [](py::object cls, long long n_queries, long long n_chunks) {
        return cls(str_list(bench::synthetic_queries(n_queries)), str_list(bench::synthetic_chunks(n_chunks)));
      },
      py::name("synthetic"), py::arg("cls"), py::kw_only(), py::arg("n_queries") = 32, py::arg("n_chunks") = 32,
      py::doc("A workload of generated queries and chunks.")));
  md->workload_cls = wl;

  py::class_<LatencyStats> lat(m, "LatencyStats", "Single-query latency of one provider.");
  lat.def(py::init([](vt::bind::As<"float"> c, vt::bind::As<"float"> p50, vt::bind::As<"float"> p95, vt::bind::As<"int"> n) { return LatencyStats{c, p50, p95, n}; }),
          py::arg("cold_start_ms"), py::arg("warm_p50_ms"), py::arg("warm_p95_ms"), py::arg("samples"));
  vt::bind::def_record(lat, {.frozen = false, .dict_methods = {}}, vt::bind::field("cold_start_ms", &LatencyStats::cold_start_ms),
                       vt::bind::field("warm_p50_ms", &LatencyStats::warm_p50_ms),
                       vt::bind::field("warm_p95_ms", &LatencyStats::warm_p95_ms),
                       vt::bind::field("samples", &LatencyStats::samples));
  lat.def("as_dict", [](const LatencyStats& s) {
    py::dict d;
    d["cold_start_ms"] = rounded(s.cold_start_ms, 3);
    d["warm_p50_ms"] = rounded(s.warm_p50_ms, 3);
    d["warm_p95_ms"] = rounded(s.warm_p95_ms, 3);
    d["samples"] = s.samples;
    return d;
  }, "The figures as a plain dict.");
  md->latency_cls = lat;

  py::class_<ThroughputPoint> pt(m, "ThroughputPoint", "Batched throughput at one batch size.");
  pt.def(py::init([](vt::bind::As<"int"> b, vt::bind::As<"float"> r) { return ThroughputPoint{b, r}; }), py::arg("batch_size"),
         py::arg("docs_per_second"));
  vt::bind::def_record(pt, {.frozen = false, .dict_methods = {}}, vt::bind::field("batch_size", &ThroughputPoint::batch_size),
                       vt::bind::field("docs_per_second", &ThroughputPoint::docs_per_second));
  pt.def("as_dict", [](const ThroughputPoint& p) {
    py::dict d;
    d["batch_size"] = p.batch_size;
    d["docs_per_second"] = rounded(p.docs_per_second, 2);
    return d;
  }, "The point as a plain dict.");
  md->point_cls = pt;

  py::class_<BenchResult> res(m, "BenchResult", "The outcome of one benchmark run of one provider.");
  res.def(py::init([](vt::bind::As<"str"> fp, vt::bind::As<"str"> rt, vt::bind::As<"str"> q, vt::bind::As<"int"> threads, vt::bind::As<"str"> status,
                      vt::bind::As<"str | None"> reason, vt::bind::As<"core.embeddings.bench.LatencyStats | None"> latency, vt::bind::As<"list[core.embeddings.bench.ThroughputPoint]"> tp, vt::bind::As<"float | None"> rss, vt::bind::As<"float | None"> footprint,
                      vt::bind::As<"bool | None"> stable) {
            return BenchResult{fp, rt, q, threads, status, reason, latency, fresh_list(tp), rss, footprint, stable};
          }),
          py::arg("spec_fingerprint"), py::arg("runtime"), py::arg("quantization"), py::arg("thread_count"),
          py::arg("status"), py::arg("reason") = py::none(), py::arg("latency") = py::none(),
          py::arg_v("throughput", factory_marker(), "<factory>"), py::arg("peak_rss_mb") = py::none(),
          py::arg("footprint_mb") = py::none(), py::arg("output_stable") = py::none());
  vt::bind::def_record(res, {.frozen = false, .dict_methods = {}},
                       vt::bind::field("spec_fingerprint", &BenchResult::spec_fingerprint),
                       vt::bind::field("runtime", &BenchResult::runtime),
                       vt::bind::field("quantization", &BenchResult::quantization),
                       vt::bind::field("thread_count", &BenchResult::thread_count),
                       vt::bind::field("status", &BenchResult::status), vt::bind::field("reason", &BenchResult::reason),
                       vt::bind::field("latency", &BenchResult::latency),
                       vt::bind::field("throughput", &BenchResult::throughput),
                       vt::bind::field("peak_rss_mb", &BenchResult::peak_rss_mb),
                       vt::bind::field("footprint_mb", &BenchResult::footprint_mb),
                       vt::bind::field("output_stable", &BenchResult::output_stable));
  // Memory is passed on without rounding: the default figure already has one decimal, and a
  // supplied rss_fn keeps whatever precision it returned.
  res.def("as_dict", [](const BenchResult& r) {
    py::dict d;
    d["spec_fingerprint"] = r.spec_fingerprint;
    d["runtime"] = r.runtime;
    d["quantization"] = r.quantization;
    d["thread_count"] = r.thread_count;
    d["status"] = r.status;
    d["reason"] = r.reason;
    // Both branches need the same C++ type, hence the cast of None to py::object. Skipped results
    // take this branch.
    d["latency"] = r.latency.is_none() ? py::object(py::none()) : r.latency.attr("as_dict")();
    py::list points;
    // throughput has to be iterable even for a skipped run, which is why its default is not None
    // as it is for the other optional fields.
    for (auto p : r.throughput) points.append(p.attr("as_dict")());
    d["throughput"] = points;
    d["peak_rss_mb"] = r.peak_rss_mb;
    d["footprint_mb"] = r.footprint_mb;
    d["output_stable"] = r.output_stable;
    return d;
  }, "The result as a plain dict, its latency and throughput included.");
  md->result_cls = res;

  py::class_<ProfileRecommendation> rec(m, "ProfileRecommendation", "The measured configuration chosen for one tier.");
  rec.def(py::init([](py::object t, py::object r, py::object mt, py::object cap, py::object note) {
            return ProfileRecommendation{t, r, mt, cap, note};
          }),
          py::arg("tier"), py::arg("result"), py::arg("meets_target"), py::arg("capacity_qps"), py::arg("note"));
  vt::bind::def_record(rec, {.frozen = false, .dict_methods = {}}, vt::bind::field("tier", &ProfileRecommendation::tier),
                       vt::bind::field("result", &ProfileRecommendation::result),
                       vt::bind::field("meets_target", &ProfileRecommendation::meets_target),
                       vt::bind::field("capacity_qps", &ProfileRecommendation::capacity_qps),
                       vt::bind::field("note", &ProfileRecommendation::note));
  rec.def("as_dict", [](const ProfileRecommendation& r) {
    py::dict d;
    d["tier"] = r.tier;
    d["meets_target"] = r.meets_target;
    // None stays None here, which covers the entries made when nothing could be measured.
    d["capacity_qps"] = rounded(r.capacity_qps, 1);
    d["note"] = r.note;
    d["result"] = r.result.is_none() ? py::object(py::none()) : r.result.attr("as_dict")();
    return d;
  }, "The recommendation as a plain dict.");
  md->rec_cls = rec;

  // The samples must already be sorted; they are converted to doubles but not reordered.
  m.def("_percentile", [](py::handle sorted_samples, double p) { return bench::percentile(floats_of(sorted_samples), p); },
        py::arg("sorted_samples"), py::arg("p"));
  m.def("_peak_qps", [](py::handle result) { return peak_qps(result); }, py::arg("result"));
  m.def("_thread_count", [] { return bench::thread_count(); });
  m.def("_default_rss_mb", [] { return bench::default_rss_mb(); },
        "Peak resident memory of this process in MB, or None when the system does not say.");
  // The constructor below captures this function object, so replacing the module attribute later
  // does not change the default of new benchmarks.
  py::object default_rss = m.attr("_default_rss_mb");
  m.def("recommend_profiles", &recommend, py::arg("results"), "One measured configuration per deployment tier.");

  // Taken once at import, as both the default clock and the object that time_fn is compared with.
  py::object perf_counter = py::module_::import("time").attr("perf_counter");
  py::class_<Benchmark> bm(m, "EmbeddingBenchmark", "Measures one provider's CPU profile; injectable clock + RSS for tests.");
  bm.def(py::init([perf_counter, default_rss](py::object time_fn, py::object rss_fn, long long warmup,
                                              long long warm_samples) {
           const bool dflt = time_fn.is_none() || time_fn.is(perf_counter);
           return Benchmark{time_fn.is_none() ? perf_counter : time_fn, rss_fn.is_none() ? default_rss : rss_fn, warmup,
                            warm_samples, dflt};
         }),
         py::kw_only(), py::arg("time_fn") = py::none(), py::arg("rss_fn") = py::none(), py::arg("warmup") = 3,
         py::arg("warm_samples") = 30);
  bm.def_property_readonly("_time", [](const Benchmark& b) { return b.time_fn; });
  bm.def_property_readonly("_rss", [](const Benchmark& b) { return b.rss_fn; });
  bm.def_property_readonly("_warmup", [](const Benchmark& b) { return b.warmup; });
  bm.def_property_readonly("_warm_samples", [](const Benchmark& b) { return b.warm_samples; });
  bm.def("_time_ms", [](const Benchmark& b, py::handle fn) { return time_ms(b, [&] { call0(fn); }); }, py::arg("fn"));
  bm.def("measure_latency", &measure_latency, py::arg("provider"), py::arg("workload"), "Cold and warm single-query latency (p50, p95) of the provider.");
  bm.def("measure_throughput", &measure_throughput, py::arg("provider"), py::arg("workload"), py::arg("batch_sizes"), "Chunks embedded per second at each batch size.");
  // The benchmark object is ignored, because stability depends on neither the clock nor the sample
  // counts.
  bm.def("measure_stability", [](const Benchmark&, py::handle p, py::handle w) { return measure_stability(p, w); },
         py::arg("provider"), py::arg("workload"), "Output stable if repeated embeds of the same text are ~identical.");
  // With the default workload of 32 chunks, none of the default batch sizes 1, 8 and 32 has to
  // repeat a chunk.
  bm.def("run", &run, py::arg("provider"), py::kw_only(), py::arg("workload") = py::none(),
         py::arg("batch_sizes") = py::make_tuple(1, 8, 32), "Measure one provider; skipped when it is unhealthy.");
}
