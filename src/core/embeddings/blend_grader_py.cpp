// core.embeddings.blend_grader: scores retrieval variants with the
// evaluator against one judgment set and decides whether a candidate may
// replace the dense-only baseline. Any failed gate keeps dense-only.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/pylog.hpp"
#include "bind/records.hpp"
#include "bind/annotated.hpp"
#include "core/embeddings/eval.hpp"
#include "core/embeddings/eval_py.hpp"

namespace py = pybind11;
namespace ev = vt::embeddings;
using vt::bind::PyLogger;
using vt::embeddings::pyb::as_double;

namespace {

// The dotted import path, which does three jobs: it names the logger, is set as the name of the
// module's Python logger, and lets evaluate_variants import this module again to reach its own
// record class.
const char* const kModule = "core.embeddings.blend_grader";
// The array order is the order in which slices are checked, so it also fixes the order of slice
// reasons in a decision. decide reads this array, not the IDENTIFIER_SLICES tuple built from it,
// so rebinding that Python attribute changes no verdict.
const char* const kSlices[] = {"far", "dfars", "nist", "sections_lm"};

// Allocated on first use and never deleted, so no destructor runs at process exit, when the
// interpreter may already be gone.
const PyLogger& logger() {
  static const auto* l = new PyLogger(kModule);
  return *l;
}

// The fields hold whatever Python objects the caller passed, without type checks. is_baseline is
// therefore tested by truthiness when it is used, not converted to bool here.
struct Variant {
  py::object name, retriever, is_baseline;
};
// report stays a Python object and is read by attribute name, so another report type works as long
// as it offers the figures decide asks for.
struct Evaluation {
  py::object name, is_baseline, report;
};
struct Decision {
  py::object variant, adopt, reasons, fallback;
};

bool truth(py::handle v) { return vt::bind::truthy(v); }

// variant is the name of the variant, not the variant object. fallback is "dense_only" in every
// decision built here, adopted or not, so callers must look at adopt and not at fallback to learn
// the outcome.
py::object make_decision(py::object variant, bool adopt, py::list reasons) {
  return py::cast(Decision{std::move(variant), py::bool_(adopt), std::move(reasons), py::str("dense_only")});
}

// The gate values a caller named; any other name is refused as Python
// refuses an unexpected keyword.
ev::AdoptionGates gates_from(py::handle kwargs) {
  // Gates the caller leaves out keep the initial values of AdoptionGates. The keyword defaults of
  // decide_adoption repeat the same five numbers, so a changed default must be edited in both
  // places or the two entry points will judge differently.
  ev::AdoptionGates g;
  if (!kwargs || kwargs.is_none()) return g;
  for (py::handle pair : vt::bind::items_of(kwargs)) {
    py::object key = pair[py::int_(0)], value = pair[py::int_(1)];
    if (!PyUnicode_Check(key.ptr())) throw py::type_error("keywords must be strings");
    const std::string name = vt::bind::utf8_pass(key);
    // slot points straight into the local g, so one conversion below serves all five gates. A new
    // gate needs a line in this chain, or its name is refused as unknown.
    double* slot = name == "min_recall_gain"             ? &g.min_recall_gain
                   : name == "min_ndcg_gain"             ? &g.min_ndcg_gain
                   : name == "identifier_slice_floor"    ? &g.identifier_slice_floor
                   : name == "max_identifier_regression" ? &g.max_identifier_regression
                   : name == "latency_budget_ms"         ? &g.latency_budget_ms
                                                         : nullptr;
    if (!slot)
      throw py::type_error("decide_adoption() got an unexpected keyword argument " +
                           py::repr(key).cast<std::string>());
    *slot = vt::bind::to_float(value);
  }
  return g;
}

// Copies the figures out of both reports, lets adoption_reasons judge them, and turns the
// resulting texts into a decision. The candidate needs name and report, the baseline only report;
// neither has to be a VariantEvaluation.
py::object decide(py::handle candidate, py::handle baseline, const ev::AdoptionGates& gates) {
  py::object c = candidate.attr("report"), b = baseline.attr("report");
  ev::AdoptionInputs in;
  in.candidate_recall_at_10 = as_double(c.attr("recall_at_10"));
  in.baseline_recall_at_10 = as_double(b.attr("recall_at_10"));
  in.candidate_ndcg_at_10 = as_double(c.attr("ndcg_at_10"));
  in.baseline_ndcg_at_10 = as_double(b.attr("ndcg_at_10"));
  in.candidate_mean_latency_ms = as_double(c.attr("mean_latency_ms"));
  // Either recall may be absent for a slice. adoption_reasons skips a slice without a candidate
  // value, and checks only the floor when just the baseline value is missing.
  for (const char* s : kSlices) {
    py::str name(s);
    in.slices.push_back({s, vt::embeddings::pyb::optional_double(vt::embeddings::pyb::slice_recall(c, name)),
                         vt::embeddings::pyb::optional_double(vt::embeddings::pyb::slice_recall(b, name))});
  }
  py::list reasons;
  for (const auto& r : ev::adoption_reasons(in, gates)) reasons.append(vt::bind::py_text(r));
  // The verdict is derived from the reasons alone: an empty list means adopted, so a new gate
  // takes effect simply by adding a text.
  const bool adopt = reasons.empty();
  if (!adopt)
    logger().log(PyLogger::kWarning, "variant %s not adopted: %s", py::none(), candidate.attr("name"), reasons);
  return make_decision(candidate.attr("name"), adopt, reasons);
}

// Tries the candidates from highest to lowest recall@10 against one baseline and returns the first
// adopted decision. Each refused candidate is logged by decide on the way.
py::object choose_best_variant(py::object evaluations, py::kwargs gate_kwargs) {
  // The evaluations are walked twice below. Copying them into a list first lets a one-shot
  // iterator work, since it would be empty on the second pass.
  py::list all = vt::bind::list_copy(evaluations);
  py::object baseline;
  for (py::handle e : all)
    if (truth(e.attr("is_baseline"))) {
      // The first baseline wins. Further entries flagged as baseline are neither compared against
      // nor treated as candidates, because the second loop skips them too.
      baseline = py::reinterpret_borrow<py::object>(e);
      break;
    }
  if (!baseline) throw py::value_error("no baseline variant provided");
  std::vector<py::object> candidates;
  // Runs parallel to candidates. Reading each recall once here keeps Python attribute access,
  // which can raise, out of the sort comparator.
  std::vector<double> recall;
  for (py::handle e : all)
    if (!truth(e.attr("is_baseline"))) {
      candidates.push_back(py::reinterpret_borrow<py::object>(e));
      recall.push_back(as_double(e.attr("report").attr("recall_at_10")));
    }
  // Sorts indices so that both vectors stay aligned. With recalls 0.71, 0.80, 0.80 the order
  // becomes 1, 2, 0: the stable sort keeps equal recalls in the caller's order.
  std::vector<std::size_t> order(candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return recall[a] > recall[b]; });
  if (!candidates.empty()) {
    // Gate keywords are read only once a candidate exists, so a list holding just baselines
    // returns the fallback decision without checking them.
    const ev::AdoptionGates gates = gates_from(gate_kwargs);
    for (std::size_t i : order) {
      py::object d = decide(candidates[i], baseline, gates);
      // A candidate with lower recall can still win here, when those above it failed a slice or
      // latency gate.
      if (truth(d.attr("adopt"))) return d;
    }
  }
  // The reasons for each refusal are found only in the log; the returned decision carries this one
  // general text and names "dense_only" as its variant.
  py::list reasons;
  reasons.append(py::str("no candidate variant cleared the adoption gates"));
  return make_decision(py::str("dense_only"), false, reasons);
}

py::list evaluate_variants(py::object variants, py::object judgments, py::object evaluator) {
  // One default evaluator is created and shared by all variants, so they are scored with the same
  // settings.
  if (evaluator.is_none()) evaluator = py::module_::import("core.embeddings.eval").attr("RetrievalEvaluator")();
  py::list out;
  // Looked up on the module at call time, so the results are built by whatever class the attribute
  // names at that moment.
  py::object cls = py::module_::import(kModule).attr("VariantEvaluation");
  for (py::handle v : vt::bind::list_copy(variants)) {
    // An exception from evaluate leaves the function at once, and the results of earlier variants
    // are dropped with it.
    py::object report = evaluator.attr("evaluate")(judgments, v.attr("retriever"));
    out.append(cls(v.attr("name"), v.attr("is_baseline"), report));
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(blend_grader, m) {
  vt::bind::install_common(m);
  m.doc() = "The decision layer for hybrid retrieval and local reranking: variants scored against one judgment "
            "set, and adoption gates (gain, identifier slices, latency) against the dense-only baseline.";
  py::module_ eval = py::module_::import("core.embeddings.eval");
  m.attr("logger") = py::module_::import("logging").attr("getLogger")(kModule);

  // Built from kSlices so that the names shown to Python match the ones decide checks.
  py::list slices;
  for (const char* s : kSlices) slices.append(py::str(s));
  m.attr("IDENTIFIER_SLICES") = py::tuple(slices);

  py::class_<Variant> variant(m, "RetrievalVariant", "A named retrieval strategy under evaluation.");
  variant.def(py::init([](py::object name, py::object retriever, py::object is_baseline) {
                return Variant{name, retriever, is_baseline};
              }),
              py::arg("name"), py::arg("retriever"), py::arg("is_baseline") = false);
  vt::bind::def_record(variant, {.frozen = true, .dict_methods = {}}, vt::bind::field("name", &Variant::name),
                       vt::bind::field("retriever", &Variant::retriever),
                       vt::bind::field("is_baseline", &Variant::is_baseline));

  py::class_<Evaluation> evaluation(m, "VariantEvaluation", "The scored outcome of one variant.");
  evaluation.def(py::init([](py::object name, py::object is_baseline, py::object report) {
                   return Evaluation{name, is_baseline, report};
                 }),
                 py::arg("name"), py::arg("is_baseline"), py::arg("report"));
  vt::bind::def_record(evaluation, {.frozen = false, .dict_methods = {}}, vt::bind::field("name", &Evaluation::name),
                       vt::bind::field("is_baseline", &Evaluation::is_baseline),
                       vt::bind::field("report", &Evaluation::report));
  // Reads through self's Python attributes, and the report must supply its own as_dict, which is
  // called for the nested value.
  evaluation.def("as_dict", [](py::object self) {
    py::dict out;
    out["name"] = self.attr("name");
    out["is_baseline"] = self.attr("is_baseline");
    out["report"] = self.attr("report").attr("as_dict")();
    return out;
  }, "The evaluation as a plain dict, its report included.");

  py::class_<Decision> decision(m, "AdoptionDecision", "The adoption verdict for one candidate.");
  decision.def(py::init([](py::object variant, py::object adopt, py::object reasons, py::object fallback) {
                 // None stands for "no reasons given" and becomes a new list for each decision. A
                 // list as the default argument would be shared by all of them.
                 if (reasons.is_none()) reasons = py::list();
                 return Decision{variant, adopt, reasons, fallback};
               }),
               py::arg("variant"), py::arg("adopt"), py::arg("reasons") = py::none(), py::arg("fallback") = "dense_only");
  vt::bind::def_record(decision, {.frozen = false, .dict_methods = {}}, vt::bind::field("variant", &Decision::variant),
                       vt::bind::field("adopt", &Decision::adopt), vt::bind::field("reasons", &Decision::reasons),
                       vt::bind::field("fallback", &Decision::fallback));
  decision.def("as_dict", [](py::object self) {
    py::dict out;
    out["variant"] = self.attr("variant");
    out["adopt"] = self.attr("adopt");
    // A copy, so editing the list in the dict leaves the decision's own reasons unchanged.
    out["reasons"] = vt::bind::list_copy(self.attr("reasons"));
    out["fallback"] = self.attr("fallback");
    return out;
  }, "The decision as a plain dict.");

  m.def("evaluate_variants", &evaluate_variants, py::arg("variants"), py::arg("judgments"), py::kw_only(),
        py::arg("evaluator") = py::none(), "Run the #206 evaluator over each variant against the same judgments.");
  m.def(
      "_slice_recall",
      [](py::object report, py::object slice_name) { return vt::embeddings::pyb::slice_recall(report, slice_name); },
      py::arg("report"), py::arg("slice_name"));
  // The gates are keyword-only, which prevents five similar numbers from being passed in the wrong
  // order.
  m.def(
      "decide_adoption",
      [](py::object candidate, py::object baseline, vt::bind::As<"float"> min_recall_gain, vt::bind::As<"float"> min_ndcg_gain,
         vt::bind::As<"float"> identifier_slice_floor, vt::bind::As<"float"> max_identifier_regression, vt::bind::As<"float"> latency_budget_ms) {
        ev::AdoptionGates g;
        g.min_recall_gain = vt::bind::to_float(min_recall_gain);
        g.min_ndcg_gain = vt::bind::to_float(min_ndcg_gain);
        g.identifier_slice_floor = vt::bind::to_float(identifier_slice_floor);
        g.max_identifier_regression = vt::bind::to_float(max_identifier_regression);
        g.latency_budget_ms = vt::bind::to_float(latency_budget_ms);
        return decide(candidate, baseline, g);
      },
      py::arg("candidate"), py::arg("baseline"), py::kw_only(), py::arg("min_recall_gain") = 0.02,
      py::arg("min_ndcg_gain") = 0.02, py::arg("identifier_slice_floor") = 0.7,
      py::arg("max_identifier_regression") = 0.0, py::arg("latency_budget_ms") = 800.0,
      "Apply the #209 adoption gates. Any failure => keep dense-only.");
  // The gates arrive as free keywords that pybind11 does not check by name; gates_from does that.
  m.def("choose_best_variant", &choose_best_variant, py::arg("evaluations"),
        "Pick the highest-recall candidate that passes the gates, else dense-only.");
}
