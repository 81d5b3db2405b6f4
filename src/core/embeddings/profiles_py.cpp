// core.embeddings.profiles: the optional retrieval profiles of the hybrid
// study (dense-only, hybrid BM25, hybrid rerank), each adapted into an
// evaluation retriever over the relevance sorter, and the choice of the
// profiles a deployment may run.
//
// The scope filter runs before any reranking, so no profile can surface a
// candidate the filter rejects. The sorter gets the caller's own candidate
// objects (in a fresh list), so scores it writes stay in them.
#include <pybind11/pybind11.h>

#include <string>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/embeddings/eval_py.hpp"

namespace py = pybind11;
using vt::embeddings::pyb::Item;

namespace {

// Selects the retrieval profiles that fit a scorer and a latency budget, and turns a profile into
// a callable from query to ranked items. A profile is a plain record of Python objects; its
// strategy configures the sorter, while its other flags matter only to the selection. The
// retriever fetches a pool, filters it, reranks what is left and reduces each candidate to its ids
// and score. Selection and retrieval are separate calls: building a retriever does not check the
// budget or whether a scorer is required.
struct Profile {
  py::object name, strategy, is_baseline, requires_scorer, modeled_latency_ms;
};

bool truth(py::handle v) { return vt::bind::truthy(v); }

// str(value) of an id value; a text stays itself.
py::object text_form(py::handle v) {
  if (PyUnicode_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
  return py::str(v);
}

py::object metadata_get(py::handle c, const char* key) {
  // Missing, None or empty metadata and an absent key all give an empty text, so callers need no
  // None test for those cases.
  py::object md = c.attr("metadata");
  if (md.is_none() || !truth(md)) return py::str("");
  return md.attr("get")(key, "");
}

py::object chunk_id(py::handle c) {
  // The candidate's own id wins unless it is None or falsy. With id None and metadata {"chunk_id":
  // 7} the result is "7"; an id of 0 also falls through to the metadata, and with nothing there
  // the result is "".
  py::object id = c.attr("id");
  if (!id.is_none() && truth(id)) return text_form(id);
  return text_form(metadata_get(c, "chunk_id"));
}

py::object document_id(py::handle c) { return text_form(metadata_get(c, "document_id")); }

// Keeps the input order of the profiles that pass. The result holds at least one baseline, even
// for an empty input list.
py::list resolve_profiles(py::object available_scorer, py::object latency_budget_ms, py::object profiles,
                          py::object dense_only) {
  py::list out;
  const double budget = vt::bind::to_float(latency_budget_ms);
  for (py::handle p : vt::bind::list_copy(profiles)) {
    // Tested before the scorer and the budget, so a baseline stays even when its own latency is
    // over the budget.
    if (truth(p.attr("is_baseline"))) {
      out.append(p);
      continue;
    }
    if (truth(p.attr("requires_scorer")) && available_scorer.is_none()) continue;
    // Only a latency strictly above the budget drops a profile. With a budget of 100 and a scorer
    // present, the defaults give 20 > 100, kept, and 900 > 100, dropped; a budget of exactly 900
    // keeps both.
    if (vt::bind::to_float(p.attr("modeled_latency_ms")) > budget) continue;
    out.append(p);
  }
  // Checks the result and not the input, and covers caller-supplied lists that contain no
  // baseline; the built-in one is then put in front.
  bool has_baseline = false;
  for (py::handle p : out) has_baseline = has_baseline || truth(p.attr("is_baseline"));
  if (!has_baseline) out.insert(0, dense_only);
  return out;
}

py::object profile_retriever(py::object profile, py::object pool_fn, py::object scope_filter, py::object scorer,
                             py::object top_k) {
  // Built once per retriever and captured below, so all queries to that retriever share one sorter
  // and its scorer. An error in constructing it surfaces here and not at the first query.
  py::object sorter = py::module_::import("core.rag.relevance_sorter")
                          .attr("RelevanceSorter")(py::arg("strategy") = profile.attr("strategy"),
                                                   py::arg("cross_encoder") = scorer);
  return py::cpp_function(
      [pool_fn, scope_filter, sorter, top_k](py::object query) {
        py::object pool = vt::bind::call_python(pool_fn, py::make_tuple(query));
        // The filter is called once for each candidate in pool order, and its result is judged by
        // Python truthiness, so a None return rejects the candidate.
        py::list kept;
        for (py::handle c : pool)
          if (truth(vt::bind::call_python(scope_filter, py::make_tuple(c)))) kept.append(c);
        py::list out;
        // With no candidate left the sorter is not called at all, and the caller gets an empty
        // list.
        if (kept.empty()) return out;
        py::dict kwargs;
        kwargs["top_k"] = top_k;
        py::object ranked = vt::bind::call_python(sorter.attr("rerank"), py::make_tuple(query, vt::bind::list_copy(kept)),
                                                  kwargs);
        // Follows the order the sorter returned. The score is read from each candidate's
        // rerank_score attribute, so the sorter must return objects that carry it.
        for (py::handle c : ranked) out.append(py::cast(Item{chunk_id(c), document_id(c), c.attr("rerank_score")}));
        return out;
      },
      py::name("retrieve"), py::arg("query"));
}

}  // namespace

PYBIND11_MODULE(profiles, m) {
  vt::bind::install_common(m);
  m.doc() = "Optional retrieval profiles (dense-only, hybrid BM25, hybrid rerank) as evaluation retrievers over the "
            "relevance sorter. Reranking is never mandatory: the dense-only baseline always survives.";
  py::module_ eval = py::module_::import("core.embeddings.eval");
  py::module_ sorter_mod = py::module_::import("core.rag.relevance_sorter");

  py::class_<Profile> profile(m, "RetrievalProfile", "One optional retrieval configuration.");
  profile.def(py::init([](py::object name, py::object strategy, py::object is_baseline, py::object requires_scorer,
                          py::object modeled_latency_ms) {
                return Profile{name, strategy, is_baseline, requires_scorer, modeled_latency_ms};
              }),
              py::arg("name"), py::arg("strategy"), py::arg("is_baseline") = false, py::arg("requires_scorer") = false,
              py::arg("modeled_latency_ms") = 0.0);
  vt::bind::def_record(profile, {.frozen = true, .dict_methods = {}}, vt::bind::field("name", &Profile::name),
                       vt::bind::field("strategy", &Profile::strategy),
                       vt::bind::field("is_baseline", &Profile::is_baseline),
                       vt::bind::field("requires_scorer", &Profile::requires_scorer),
                       vt::bind::field("modeled_latency_ms", &Profile::modeled_latency_ms));

  // Builds the fields as Python objects of the same kinds a caller would pass, so built-in and
  // caller-made profiles go through the same code.
  auto make = [](const char* name, const char* strategy, bool baseline, bool scorer, double ms) {
    return py::cast(Profile{py::str(name), py::str(strategy), py::bool_(baseline), py::bool_(scorer), py::float_(ms)});
  };
  // This object is also captured by resolve_profiles as its fallback, so rebinding the module's
  // DENSE_ONLY does not change which baseline is inserted.
  py::object dense_only = make("dense_only", "none", true, false, 5.0);
  py::object hybrid_bm25 = make("hybrid_bm25", "rrf", false, false, 20.0);
  py::object hybrid_rerank = make("hybrid_rerank", "cross_encoder", false, true, 900.0);
  m.attr("DENSE_ONLY") = dense_only;
  m.attr("HYBRID_BM25") = hybrid_bm25;
  m.attr("HYBRID_RERANK") = hybrid_rerank;
  py::list defaults;
  defaults.append(dense_only);
  defaults.append(hybrid_bm25);
  defaults.append(hybrid_rerank);
  // The same list object serves as the default of resolve_profiles: appending to DEFAULT_PROFILES
  // in Python changes later default calls, while assigning a new list to the name does not.
  m.attr("DEFAULT_PROFILES") = defaults;

  py::module_ typing = py::module_::import("typing");
  py::module_ builtins = py::module_::import("builtins");
  py::object candidate = sorter_mod.attr("RerankCandidate");
  // Callable takes its parameter types as a list, so these one-element lists yield Callable[[str],
  // List[RerankCandidate]] and Callable[[RerankCandidate], bool].
  py::list str_arg, cand_arg;
  str_arg.append(builtins.attr("str"));
  cand_arg.append(candidate);
  m.attr("PoolFn") = typing.attr("Callable")[py::make_tuple(str_arg, typing.attr("List")[candidate])];
  m.attr("ScopeFilter") = typing.attr("Callable")[py::make_tuple(cand_arg, builtins.attr("bool"))];
  m.attr("Retriever") = eval.attr("Retriever");
  m.attr("RerankScorer") = sorter_mod.attr("RerankScorer");

  m.def(
      "resolve_profiles",
      [default_profiles = py::object(defaults), dense_only](py::object available_scorer, py::object latency_budget_ms, py::object profiles) {
        // Only None selects the defaults. An empty list is taken as given and resolves to the
        // dense-only baseline alone.
        if (profiles.is_none()) profiles = default_profiles;
        return resolve_profiles(available_scorer, latency_budget_ms, profiles, dense_only);
      },
      py::kw_only(), py::arg("available_scorer"), py::arg("latency_budget_ms"), py::arg("profiles") = py::none(),
      "The profiles that can run under this scorer and latency budget; the baseline always stays.");
  m.def("profile_retriever", &profile_retriever, py::arg("profile"), py::arg("pool_fn"), py::kw_only(),
        py::arg("scope_filter"), py::arg("scorer") = py::none(), py::arg("top_k") = 10,
        "A retriever for one profile: pool, scope filter, then the sorter's ranking cut to top_k.");
  m.def("_chunk_id", [](py::object c) { return chunk_id(c); }, py::arg("c"));
  m.def("_document_id", [](py::object c) { return document_id(c); }, py::arg("c"));
}
