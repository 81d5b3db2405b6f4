// core.embeddings.ablation: a deterministic, offline ablation of hybrid
// retrieval. Each profile is evaluated over a pinned scenario with a modeled
// clock, the adoption gates give the verdict, and the report says what was
// measured, what was decided and what is deferred. Nothing reads a wall
// clock, a file, the network or a random source; the module writes no log.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "bind/annotated.hpp"
#include "core/embeddings/ablation.hpp"
#include "core/embeddings/eval_py.hpp"

namespace py = pybind11;
using vt::embeddings::pyb::as_double;
using vt::embeddings::pyb::Judgment;

namespace {

// The name mod() imports at call time, so DEFERRED, in_scope and AblationReport are looked up as
// attributes of the loaded module. Replacing one of them on the module therefore changes what
// later runs use.
const char* const kModule = "core.embeddings.ablation";
// Valid positions in a pool are 0 to 13. The error text in pool_with_relevant_at spells out the
// 13, so the two must change together.
constexpr int kPoolSize = 14;

// The fields are plain Python objects. pools maps a query's text to its candidate list and has to
// answer get(); expect_adopt is carried for the caller, and run_ablation does not read it.
struct Scenario {
  py::object name, judgments, pools, expect_adopt;
};
// run_ablation builds this through the Python class and leaves out the last two fields, so
// deferred and production_ready take the constructor's defaults.
struct Report {
  py::object scenario, latency_budget_ms, profiles, variants, decision, identifier_gates, latency, deferred,
      production_ready;
};

// One query with its single relevant passage. text serves three purposes: the judged query, the
// key of its pool and the text of the relevant candidate. Two rows with the same text would
// overwrite each other's pool.
struct IdQuery {
  const char *qid, *slice, *rel_id, *doc, *text;
};
const IdQuery kIdQueries[] = {
    {"far-q", "far", "far-rel", "far-d", "far 52.204-21 basic safeguarding covered contractor"},
    {"df-q", "dfars", "df-rel", "df-d", "dfars 252.204-7012 covered defense information reporting"},
    {"ni-q", "nist", "ni-rel", "ni-d", "nist sp 800-171 controlled unclassified information families"},
    {"lm-q", "sections_lm", "lm-rel", "lm-d", "section l 52.204-21 submission format instructions"},
};

bool truth(py::handle v) { return vt::bind::truthy(v); }

py::object mod() { return py::module_::import(kModule); }

// Takes ownership of a new reference from the C API and turns null into the pending Python
// exception. A borrowed reference passed here would be released once too often.
py::object checked(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

py::list deferred_copy() {
  py::list out;
  for (py::handle d : vt::bind::list_copy(mod().attr("DEFERRED"))) out.append(py::dict(py::reinterpret_borrow<py::dict>(d)));
  return out;
}

// The score falls with the zero-based rank as 1 / (rank + 1): rank 0 gives 1.0 and rank 3 gives
// 0.25. The arithmetic goes through Python's number protocol, so a rank that cannot be added to
// raises the usual Python error, and -1 raises ZeroDivisionError.
py::object make_candidate(py::object chunk_id, py::object document_id, py::object dense_rank, py::object text,
                          py::object in_scope) {
  py::object next = checked(PyNumber_Add(dense_rank.ptr(), py::int_(1).ptr()));
  py::object score = checked(PyNumber_TrueDivide(py::float_(1.0).ptr(), next.ptr()));
  py::dict metadata;
  metadata["document_id"] = document_id;
  metadata["in_scope"] = in_scope;
  return py::module_::import("core.rag.relevance_sorter")
      .attr("RerankCandidate")(py::arg("text") = text, py::arg("dense_rank") = dense_rank,
                               py::arg("dense_score") = score, py::arg("id") = chunk_id,
                               py::arg("metadata") = metadata);
}

// Candidates pass unless they are flagged otherwise: metadata that is None or empty, or that lacks
// the flag, counts as in scope. A flag that is present but false, None included, keeps the
// candidate out.
bool in_scope(py::handle c) {
  py::object md = c.attr("metadata");
  if (md.is_none() || !truth(md)) return true;
  return truth(md.attr("get")("in_scope", true));
}

// Builds one query's pool of 14 candidates in dense order, with the relevant passage at rel_rank
// and the same distractor text in the other places.
py::list pool_with_relevant_at(py::object rel_rank, py::object qid, py::object rel_id, py::object doc,
                               py::object rel_text) {
  // Accepts integers and objects with __index__; a float such as 3.0 raises TypeError instead of
  // being cut down to a rank.
  py::object index = checked(PyNumber_Index(rel_rank.ptr()));
  // The two bounds lie just outside the valid range, so a huge Python integer held to -1 or 14 is
  // still refused by the check below.
  const long long rank = vt::bind::clamped_int(index, -1, kPoolSize);
  if (rank < 0 || rank >= kPoolSize)
    throw py::value_error("rel_rank must be between 0 and 13, got " + py::repr(rel_rank).cast<std::string>());
  py::list pool;
  const py::str qid_text = py::str(qid);
  // Distractor ids carry their position, so they stay distinct within the pool. For qid "far-q"
  // and rank 12 they run from far-q-x0 to far-q-x11, then far-q-x13, and they share the document
  // id far-q-xd.
  for (int i = 0; i < kPoolSize; ++i) {
    if (i == rank)
      pool.append(make_candidate(rel_id, doc, py::int_(i), rel_text, py::bool_(true)));
    else
      pool.append(make_candidate(py::str(std::string(qid_text) + "-x" + std::to_string(i)),
                                 py::str(std::string(qid_text) + "-xd"), py::int_(i),
                                 py::str("generic boilerplate distractor text about administration"),
                                 py::bool_(true)));
  }
  return pool;
}

// Puts the relevant passage at the same rank in every query's pool, so rel_rank alone sets how
// much room a profile has to improve on the dense order.
py::object build_scenario(const char* name, int rel_rank, bool expect_adopt) {
  py::list judgments;
  py::dict pools;
  for (const auto& q : kIdQueries) {
    py::list chunks, docs;
    chunks.append(py::str(q.rel_id));
    docs.append(py::str(q.doc));
    judgments.append(py::cast(Judgment{py::str(q.qid), py::str(q.text), py::str(q.slice), chunks, docs,
                                       py::bool_(true)}));
    // The key must be exactly the text given to the judgment above, because pool_fn finds the pool
    // by query text and answers an unknown text with an empty list.
    pools[py::str(q.text)] =
        pool_with_relevant_at(py::int_(rel_rank), py::str(q.qid), py::str(q.rel_id), py::str(q.doc), py::str(q.text));
  }
  return py::cast(Scenario{py::str(name), judgments, pools, py::bool_(expect_adopt)});
}

// Each reading moves the clock on by one step and returns the new time. With 250 ms the readings
// are 0.25, 0.5, 0.75, so two consecutive readings differ by the modeled latency, however long the
// real work takes. The first reading is one step, not zero.
py::object modeled_clock(py::object latency_ms) {
  const double step = as_double(checked(PyNumber_TrueDivide(latency_ms.ptr(), py::float_(1000.0).ptr())));
  // The time lives on the heap because the lambda's captures are const. The pointer stays fixed
  // while the value behind it moves on, and a copy of the lambda would share the same time.
  auto t = std::make_shared<double>(0.0);
  return py::cpp_function(
      [step, t]() {
        *t += step;  // repeated addition: the readings carry the sum's rounding
        return *t;
      },
      py::name("clock"));
}

py::object slice_recall(py::handle evaluation, py::handle slice_key) {
  return vt::embeddings::pyb::slice_recall(evaluation.attr("report"), slice_key);
}

// Python equality, where the same object counts as equal to itself. A comparison that raises comes
// back as -1 and must be thrown on, or it would pass for "not equal".
bool same(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The gate names a caller may pass. latency_budget_ms is listed, yet the loop in run_ablation
// refuses it earlier with its own message, since the budget already has a parameter.
const char* const kGateNames[] = {"min_recall_gain", "min_ndcg_gain", "identifier_slice_floor",
                                  "max_identifier_regression", "latency_budget_ms"};

// Runs in four steps: evaluate each profile, let the grader decide, explain the chosen variant's
// identifier slices, then compare its latency with the budget. The rows and the latency map are
// evidence gathered after the decision and do not change it.
py::object run_ablation(py::object scenario, py::object profiles, py::object latency_budget_ms, py::object scorer,
                        py::object gate_kwargs) {
  py::module_ self = mod();
  py::module_ profiles_mod = py::module_::import("core.embeddings.profiles");
  py::module_ eval = py::module_::import("core.embeddings.eval");
  py::module_ grader = py::module_::import("core.embeddings.blend_grader");

  // One pool function serves all profiles, so the variants are compared over the same candidates.
  py::object pool_fn = scenario.attr("pool_fn")();
  // The profiles are walked twice, once to evaluate and once for their names, so they are put in a
  // list first; a generator would be used up after the first pass.
  py::list all = vt::bind::list_copy(profiles);
  py::list variants, names;
  py::object judgments = scenario.attr("judgments");
  for (py::handle profile : all) {
    py::object retriever = profiles_mod.attr("profile_retriever")(
        profile, pool_fn, py::arg("scope_filter") = self.attr("in_scope"), py::arg("scorer") = scorer);
    // Each profile gets its own clock starting at zero. A shared one would carry the rounding of
    // earlier profiles into later latencies.
    py::object clock = modeled_clock(profile.attr("modeled_latency_ms"));
    py::object evaluator = eval.attr("RetrievalEvaluator")(py::arg("clock") = clock);
    py::object report = evaluator.attr("evaluate")(judgments, retriever);
    variants.append(grader.attr("VariantEvaluation")(profile.attr("name"), profile.attr("is_baseline"), report));
  }
  for (py::handle profile : all) names.append(profile.attr("name"));

  // The gate values: the five gate names only, the budget given once.
  py::dict kwargs;
  kwargs["latency_budget_ms"] = latency_budget_ms;
  // Kept as a list of pairs because it is read twice: here to build the keyword arguments, and
  // again below to find the floor.
  py::list gate_items = (gate_kwargs.is_none()) ? py::list() : vt::bind::items_of(gate_kwargs);
  for (py::handle pair : gate_items) {
    py::object key = pair[py::int_(0)];
    // These checks run after the evaluations, so a bad gate name is reported only once every
    // profile has been evaluated, but still before the grader is called. The messages follow the
    // wording of Python's own keyword errors.
    if (!PyUnicode_Check(key.ptr())) throw py::type_error("keywords must be strings");
    const std::string name = vt::bind::utf8_pass(key);
    if (name == "latency_budget_ms")
      throw py::type_error("choose_best_variant() got multiple values for keyword argument 'latency_budget_ms'");
    bool known = false;
    for (const char* g : kGateNames) known = known || name == g;
    if (!known)
      throw py::type_error("decide_adoption() got an unexpected keyword argument " + py::repr(key).cast<std::string>());
    kwargs[key] = pair[py::int_(1)];
  }
  py::object decision = grader.attr("choose_best_variant")(variants, **kwargs);

  py::object baseline = py::none(), candidate = py::none();
  // The first variant marked as baseline wins. Without one, baseline stays None and the rows below
  // have no reference recall.
  for (py::handle v : variants)
    if (truth(v.attr("is_baseline"))) {
      baseline = py::reinterpret_borrow<py::object>(v);
      break;
    }
  // The decision names its variant, and the name is matched back to the evaluation. candidate
  // stays None when no name matches; with duplicate names the first is taken.
  py::object chosen = decision.attr("variant");
  for (py::handle v : variants)
    if (same(v.attr("name"), chosen)) {
      candidate = py::reinterpret_borrow<py::object>(v);
      break;
    }

  py::list rows;
  // There are rows only for a chosen variant that is not the baseline, since comparing the
  // baseline with itself would show nothing. Otherwise identifier_gates is an empty list.
  if (!candidate.is_none() && !truth(candidate.attr("is_baseline"))) {
    for (py::handle s : grader.attr("IDENTIFIER_SLICES")) {
      py::object base_r = baseline.is_none() ? py::none() : slice_recall(baseline, s);
      py::object cand_r = slice_recall(candidate, s);
      // A slice that neither side measured gets no row. If just one side has a recall, the row
      // stays and shows None for the other.
      if (base_r.is_none() && cand_r.is_none()) continue;
      // The floor shown is 0.7 unless gate_kwargs gives identifier_slice_floor. This default is
      // held here, apart from the grader's own gates.
      py::object floor_value = py::float_(0.7);
      for (py::handle pair : gate_items)
        if (same(pair[py::int_(0)], py::str("identifier_slice_floor"))) floor_value = pair[py::int_(1)];
      const double floor = as_double(checked(PyNumber_Float(floor_value.ptr())));
      // Passing needs a measured recall, at or above the floor, that has not dropped. With
      // baseline 0.9, candidate 0.8 and floor 0.7 the floor is met, but regressed is true and
      // passed is false. With no baseline recall nothing can regress, and the floor alone decides.
      const bool regressed = !base_r.is_none() && !cand_r.is_none() && as_double(cand_r) < as_double(base_r);
      const bool passed = !cand_r.is_none() && as_double(cand_r) >= floor && !regressed;
      py::dict row;
      row["slice"] = s;
      row["baseline_recall_at_10"] = base_r;
      row["candidate_recall_at_10"] = cand_r;
      row["floor"] = floor;
      row["regressed"] = regressed;
      row["passed"] = passed;
      rows.append(row);
    }
  }

  // Falls back to the baseline's latency when no variant was matched. One of the two has to exist,
  // because the report is read from it on the next line.
  py::object latency_variant = candidate.is_none() ? baseline : candidate;
  py::object candidate_ms = latency_variant.attr("report").attr("mean_latency_ms");
  py::dict latency;
  latency["candidate_ms"] = candidate_ms;
  latency["budget_ms"] = latency_budget_ms;
  // The budget is inclusive: a mean of exactly 800 ms is within a budget of 800.
  latency["within_budget"] = as_double(candidate_ms) <= as_double(latency_budget_ms);

  return self.attr("AblationReport")(
      py::arg("scenario") = scenario.attr("name"), py::arg("latency_budget_ms") = latency_budget_ms,
      py::arg("profiles") = names, py::arg("variants") = variants, py::arg("decision") = decision,
      py::arg("identifier_gates") = rows, py::arg("latency") = latency);
}

// These keys are what the Markdown renderer works from, and it raises on a missing one, so
// renaming a key means changing the renderer as well. Variants and the decision are turned into
// maps by their own as_dict.
py::dict report_as_dict(py::handle self) {
  py::dict out;
  out["issue"] = py::str("209");
  out["instance_class"] = py::str("ziz-lab");
  out["gpu_present"] = false;
  out["scenario"] = self.attr("scenario");
  out["latency_budget_ms"] = self.attr("latency_budget_ms");
  out["profiles"] = vt::bind::list_copy(self.attr("profiles"));
  py::list variants;
  for (py::handle v : vt::bind::list_copy(self.attr("variants"))) variants.append(v.attr("as_dict")());
  out["variants"] = variants;
  out["decision"] = self.attr("decision").attr("as_dict")();
  out["identifier_gates"] = vt::bind::list_copy(self.attr("identifier_gates"));
  out["latency"] = py::dict(self.attr("latency"));
  out["deferred"] = vt::bind::list_copy(self.attr("deferred"));
  out["production_ready"] = self.attr("production_ready");
  return out;
}

// Goes through the Python as_dict, so the page is built from the same map that callers get as JSON
// evidence.
py::str render_markdown(py::object report) {
  py::object map = report.attr("as_dict")();
  vt::bind::ToJsonOptions opts;
  opts.default_str = true;
  vt::json::Value value = vt::bind::to_json(map, opts);
  // The GIL can be released here because the lambda touches only the converted value and a C++
  // string. Whatever needs Python objects has to happen before this line or after it.
  std::string page = vt::bind::without_gil([&] { return vt::embeddings::render_ablation_markdown(value); });
  return vt::bind::py_text(page);
}

}  // namespace

PYBIND11_MODULE(ablation, m) {
  vt::bind::install_common(m);
  m.doc() = "A deterministic, offline ablation of hybrid retrieval over pinned synthetic scenarios. Every number is "
            "modeled; a report never claims production readiness.";
  // These imports run while this module loads, so a failure in any of the four makes the import of
  // this one fail too. The loops below republish their names here.
  py::module_ eval = py::module_::import("core.embeddings.eval");
  py::module_ grader = py::module_::import("core.embeddings.blend_grader");
  py::module_ profiles = py::module_::import("core.embeddings.profiles");
  py::module_ sorter = py::module_::import("core.rag.relevance_sorter");

  for (const char* name : {"RelevanceJudgment", "RetrievalEvaluator"}) m.attr(name) = eval.attr(name);
  for (const char* name : {"IDENTIFIER_SLICES", "AdoptionDecision", "VariantEvaluation", "choose_best_variant"})
    m.attr(name) = grader.attr(name);
  for (const char* name : {"DENSE_ONLY", "HYBRID_BM25", "RetrievalProfile", "profile_retriever", "resolve_profiles"})
    m.attr(name) = profiles.attr(name);
  m.attr("RerankCandidate") = sorter.attr("RerankCandidate");

  py::list deferred;
  {
    py::dict a, b;
    a["category"] = "cross_encoder_model";
    a["reason"] = "the real local Qwen cross-encoder needs the #201 model bundle + torch/sentence_transformers on a "
                  "GPU box";
    b["category"] = "live_corpus";
    b["reason"] = "live ablation/load numbers require the post-#208 dense cutover run over the curated #206 corpus "
                  "against a real Milvus";
    deferred.append(a);
    deferred.append(b);
  }
  // A report built without its own deferred argument reads this attribute at that moment, so a
  // changed list shows up in later reports.
  m.attr("DEFERRED") = deferred;

  py::list id_queries;
  for (const auto& q : kIdQueries)
    id_queries.append(py::make_tuple(py::str(q.qid), py::str(q.slice), py::str(q.rel_id), py::str(q.doc),
                                     py::str(q.text)));
  // A Python view of the query table. build_scenario reads the C++ array, so editing this list
  // does not alter the scenarios.
  m.attr("_ID_QUERIES") = id_queries;

  py::class_<Scenario> scenario(m, "AblationScenario", "A pinned ablation scenario: judgments and candidate pools.");
  scenario.def(py::init([](py::object name, py::object judgments, py::object pools, py::object expect_adopt) {
                 return Scenario{name, judgments, pools, expect_adopt};
               }),
               py::arg("name"), py::arg("judgments"), py::arg("pools"), py::arg("expect_adopt"));
  vt::bind::def_record(scenario, {.frozen = false, .dict_methods = {}}, vt::bind::field("name", &Scenario::name),
                       vt::bind::field("judgments", &Scenario::judgments), vt::bind::field("pools", &Scenario::pools),
                       vt::bind::field("expect_adopt", &Scenario::expect_adopt));
  scenario.def(
      "pool_fn",
      [](py::object self) -> vt::bind::As<"Callable[[str], list[Any]]"> {
        // The function keeps the pools object found now. Assigning a new pools to the scenario
        // later does not reach it, while changing the same mapping in place does.
        py::object pools = self.attr("pools");
        return py::cpp_function(
            [pools](py::object query) {
              // A query without a pool gives an empty list, not an error. A pool that is found is
              // copied, so a retriever that sorts or trims its list leaves the scenario as it was.
              py::object found = pools.attr("get")(query);
              return found.is_none() ? py::list() : vt::bind::list_copy(found);
            },
            py::name("pool_fn"), py::arg("query"));
      },
      "A function from query text to a new list of that query's candidates (empty when it has none).");

  py::class_<Report> report(m, "AblationReport", "The outcome of one ablation run.");
  report.def(py::init([](py::object scenario, py::object budget, py::object profiles, py::object variants,
                         py::object decision, py::object gates, py::object latency, py::object deferred,
                         py::object production_ready) {
               // None stands for "not given". The replacements are made inside the call, so two
               // reports do not share one default list or map.
               if (gates.is_none()) gates = py::list();
               if (latency.is_none()) latency = py::dict();
               if (deferred.is_none()) deferred = deferred_copy();
               return Report{scenario, budget, profiles, variants, decision, gates, latency, deferred,
                             production_ready};
             }),
             py::arg("scenario"), py::arg("latency_budget_ms"), py::arg("profiles"), py::arg("variants"),
             py::arg("decision"), py::arg("identifier_gates") = py::none(), py::arg("latency") = py::none(),
             py::arg("deferred") = py::none(), py::arg("production_ready") = false);
  vt::bind::def_record(report, {.frozen = false, .dict_methods = {}}, vt::bind::field("scenario", &Report::scenario),
                       vt::bind::field("latency_budget_ms", &Report::latency_budget_ms),
                       vt::bind::field("profiles", &Report::profiles), vt::bind::field("variants", &Report::variants),
                       vt::bind::field("decision", &Report::decision),
                       vt::bind::field("identifier_gates", &Report::identifier_gates),
                       vt::bind::field("latency", &Report::latency), vt::bind::field("deferred", &Report::deferred),
                       vt::bind::field("production_ready", &Report::production_ready));
  report.def("as_dict", &report_as_dict, "The JSON-ready evidence map.");

  m.def("_modeled_clock", &modeled_clock, py::arg("latency_ms"),
        "A clock that advances by latency_ms / 1000 seconds on every reading.");
  m.def(
      "_candidate",
      [](py::object chunk_id, py::object document_id, py::object dense_rank, py::object text, py::object in_scope) {
        return make_candidate(chunk_id, document_id, dense_rank, text, in_scope);
      },
      py::arg("chunk_id"), py::arg("document_id"), py::arg("dense_rank"), py::arg("text"), py::arg("in_scope") = true);
  m.def("in_scope", [](py::object c) { return in_scope(c); }, py::arg("c"),
        "The scope and classification filter: the candidate's metadata flag, true when absent.");
  m.def("_slice_recall", [](py::object e, py::object k) { return slice_recall(e, k); }, py::arg("evaluation"),
        py::arg("slice_key"));
  m.def("_pool_with_relevant_at", &pool_with_relevant_at, py::arg("rel_rank"), py::arg("qid"), py::arg("rel_id"),
        py::arg("doc"), py::arg("rel_text"));
  // Index 12 is the thirteenth place, with a dense score of 1/13, so the relevant passage lies
  // outside the first ten in dense order although its text equals the query. In the refuse
  // scenario it is already first, which leaves nothing to gain.
  m.def("adopt_scenario", []() { return build_scenario("adopt", 12, true); }, "A scenario whose blended variant clears every gate, so it is adopted.");
  m.def("refuse_scenario", []() { return build_scenario("refuse", 0, false); }, "A scenario whose variants gain nothing, so adoption is refused.");
  // The values are the functions, not finished scenarios, so each call builds new judgments and
  // pools.
  py::dict scenarios;
  scenarios["adopt"] = m.attr("adopt_scenario");
  scenarios["refuse"] = m.attr("refuse_scenario");
  m.attr("SCENARIOS") = scenarios;
  m.def("run_ablation", &run_ablation, py::arg("scenario"), py::arg("profiles"), py::kw_only(),
        py::arg("latency_budget_ms") = 800.0, py::arg("scorer") = py::none(), py::arg("gate_kwargs") = py::none(),
        "Evaluate every profile as a variant and derive the adoption verdict.");
  m.def("render_markdown", &render_markdown, py::arg("report"), "The Markdown evidence page of a report.");
}
