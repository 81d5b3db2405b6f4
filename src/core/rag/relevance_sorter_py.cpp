// core.rag.relevance_sorter: reranking of a retrieved pool by reciprocal-rank
// fusion (dense, in-pool BM25, recency) or by a scorer the caller wires in.
//
// Candidates are the caller's own objects and come back as such; their
// metadata is the document's own dict. The fusion itself runs in C++ on a
// copy of the texts and ranks, without the GIL.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bind/annotated.hpp"
#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/pylog.hpp"
#include "bind/records.hpp"
#include "core/rag/rag_py.hpp"
#include "core/rag/relevance.hpp"

namespace py = pybind11;
namespace rag = vt::rag;
using vt::bind::PyLogger;
using vt::rag::pyb::getattr_or;
using vt::rag::pyb::is_exception;
using vt::rag::pyb::truthy;

namespace {

const char* const kModule = "core.rag.relevance_sorter";

// Created on first use and never deleted, which keeps its destructor from running during
// interpreter shutdown.
const PyLogger& logger() {
  static const auto* l = new PyLogger(kModule);
  return *l;
}

// The kinds the fields hold, as a type checker reads them.
using Str = vt::bind::As<"str">;
using Int = vt::bind::As<"int">;
using Float = vt::bind::As<"float">;
using Bool = vt::bind::As<"bool">;
using Scorer = vt::bind::As<"Optional[Callable[[str, core.rag.relevance_sorter.RerankCandidate], float]]">;

// Fields keep the Python objects they were given. Numbers are converted by as_double when a
// ranking reads them, so a value that cannot be converted fails there and not at construction.
struct Candidate {
  Str text;
  Int dense_rank;
  Float dense_score;
  vt::bind::As<"Optional[str]"> id;
  vt::bind::As<"dict[str, Any]"> metadata;
  Bool has_image;
  Float rerank_score;
};

// The ranking functions read these settings through Python attributes of `self` and not from this
// struct, so values supplied by a Python subclass are honoured.
struct Sorter {
  Str strategy;
  Int rrf_k;
  Float lexical_weight, recency_weight;
  Bool multimodal;
  Scorer cross_encoder, llm_scorer;
};

// Converts as Python's float() does, with shortcuts for exact floats and ints. Subclasses take the
// general path, so that their own __float__ applies.
double as_double(py::handle v) {
  if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
  if (PyLong_CheckExact(v.ptr())) {
    double d = PyLong_AsDouble(v.ptr());
    // -1.0 is both a valid result and the error mark, so the error state decides. On overflow the
    // error is cleared and PyNumber_Float below raises it again for the caller.
    if (!(d == -1.0 && PyErr_Occurred())) return d;
    PyErr_Clear();
  }
  py::object f = py::reinterpret_steal<py::object>(PyNumber_Float(v.ptr()));
  if (!f) throw py::error_already_set();
  return PyFloat_AS_DOUBLE(f.ptr());
}

// (text or "") as UTF-8; a non-text value fails as .lower() would.
std::string text_of(py::handle text) {
  // Any falsy value counts as empty text, so 0 or an empty list passes here, while a truthy
  // non-string raises AttributeError below.
  if (text.is_none() || !truthy(text)) return {};
  if (!PyUnicode_Check(text.ptr()))
    throw py::attribute_error("'" + py::str(text.get_type().attr("__name__")).cast<std::string>() +
                              "' object has no attribute 'lower'");
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, so the bytes are copied out; rrf needs them after
  // releasing the GIL.
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return std::string(utf8, static_cast<std::size_t>(size));
  PyErr_Clear();  // lone surrogates
  return vt::rag::pyb::utf8_for_matching(text);
}

std::vector<std::string> tokenize_py(py::handle text) { return rag::tokenize(text_of(text)); }

// float(created_at) with Python's rules; None when absent or unreadable.
std::optional<double> created_at_epoch(py::handle metadata) {
  // nullopt means "unstamped", which fuse ranks behind the stamped candidates.
  if (metadata.is_none() || !truthy(metadata)) return std::nullopt;
  py::object value;
  // Only an exact dict is read directly; a subclass or other mapping goes through its own `get`,
  // which it may have overridden.
  if (PyDict_CheckExact(metadata.ptr())) {
    static PyObject* key = PyUnicode_InternFromString("created_at");  // lives for the process
    // Returns a borrowed reference and, unlike PyDict_GetItem, keeps an error raised during the
    // lookup, so null has to be told apart from failure.
    PyObject* v = PyDict_GetItemWithError(metadata.ptr(), key);
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    value = v ? py::reinterpret_borrow<py::object>(v) : py::none();
  } else {
    value = metadata.attr("get")("created_at");
  }
  if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  if (value.is_none()) return std::nullopt;
  PyObject* f = PyNumber_Float(value.ptr());
  if (!f) {
    // Text that is no number or an object without float conversion counts as unstamped, while a
    // string such as "1700000000" is read as a number. Other errors, such as OverflowError from a
    // huge int, reach the caller.
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
      return std::nullopt;
    }
    throw py::error_already_set();
  }
  double out = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return out;
}

// The lower bound of 0 matters because callers cast the result to size_t, where a negative count
// would become a huge one.
std::ptrdiff_t cut_of(py::handle top_k) {
  return static_cast<std::ptrdiff_t>(vt::bind::clamped_int(top_k, 0, PTRDIFF_MAX));
}

// `order` holds positions in `items` and may already be shortened, so both its length and top_k
// bound the loop. The list holds the caller's own objects, not copies.
py::list take(const std::vector<py::object>& items, const std::vector<std::size_t>& order, py::handle top_k) {
  py::list out;
  std::size_t cut = static_cast<std::size_t>(cut_of(top_k));
  for (std::size_t i = 0; i < order.size() && i < cut; ++i) out.append(items[order[i]]);
  return out;
}

// Reads the iterable once, so a generator works, and holds a reference to each item. Positions
// stay valid even if a scorer changes the caller's list meanwhile.
std::vector<py::object> snapshot(py::handle candidates) {
  std::vector<py::object> out;
  for (py::handle c : candidates) out.push_back(py::reinterpret_borrow<py::object>(c));
  return out;
}

// Runs in three stages: copy what fusion needs out of the Python objects, fuse without the GIL,
// then write the scores back under it. Python objects must stay out of the middle stage.
py::list rrf(py::handle self, py::handle query, py::handle candidates, py::handle top_k) {
  auto pool = snapshot(candidates);
  const double rrf_k = as_double(self.attr("rrf_k"));
  const double lexical_weight = as_double(self.attr("lexical_weight"));
  const double recency_weight = as_double(self.attr("recency_weight"));
  std::vector<rag::FusionInput> inputs;
  inputs.reserve(pool.size());
  // Our own candidates are read field by field; anything else by attribute.
  std::vector<Candidate*> own(pool.size(), nullptr);
  for (std::size_t i = 0; i < pool.size(); ++i) {
    const auto& c = pool[i];
    // The raw pointer stays valid because `pool` holds a reference to the object until the
    // function returns.
    if (py::isinstance<Candidate>(c)) own[i] = &c.cast<Candidate&>();
    py::object text = own[i] ? own[i]->text : c.attr("text");
    py::object rank = own[i] ? own[i]->dense_rank : c.attr("dense_rank");
    rag::FusionInput in{text_of(text), as_double(rank), std::nullopt};
    // Metadata is touched only when recency has weight, so foreign candidate objects need no
    // `metadata` attribute otherwise.
    if (recency_weight > 0.0) in.created_at = created_at_epoch(own[i] ? own[i]->metadata : c.attr("metadata"));
    inputs.push_back(std::move(in));
  }
  std::string q = text_of(query);
  const auto cut = static_cast<std::size_t>(cut_of(top_k));
  rag::FusionResult fused =
      vt::bind::without_gil([&] { return rag::fuse(q, inputs, rrf_k, lexical_weight, recency_weight, cut); });
  // The whole pool gets its rerank_score, including candidates that top_k cuts from the returned
  // list.
  for (std::size_t i = 0; i < pool.size(); ++i) {
    if (own[i]) own[i]->rerank_score = py::float_(fused.scores[i]);
    else pool[i].attr("rerank_score") = py::float_(fused.scores[i]);
  }
  return take(pool, fused.order, top_k);
}

// Calls the scorer once per candidate, in input order and with the GIL held. Higher scores come
// first and equal ones keep their dense order.
py::list score_with(py::handle query, py::handle candidates, py::handle scorer, py::handle top_k) {
  auto pool = snapshot(candidates);
  std::vector<double> scores, dense;
  for (const auto& c : pool) {
    double score;
    // The conversion is inside the try, so a scorer that returns something other than a number is
    // handled like one that raises.
    try {
      score = as_double(scorer(query, c));
    } catch (py::error_already_set& e) {
      if (!is_exception(e)) throw;
      logger().log(PyLogger::kDebug, "rerank scorer failed for id=%s; using dense fallback", e.value(), c.attr("id"));
      // Negating the rank keeps dense order among failures: ranks 0, 1 and 2 become 0, -1 and -2.
      // If all calls fail, the dense order comes back; if some succeed, a failed candidate sorts
      // behind any positive score.
      score = -as_double(c.attr("dense_rank"));
    }
    c.attr("rerank_score") = py::float_(score);
    scores.push_back(score);
    dense.push_back(as_double(c.attr("dense_rank")));
  }
  return take(pool, rag::order_by_score(scores, dense), top_k);
}

// A strategy that is not a string matches no name, and rerank then ends in RRF.
bool is(py::handle strategy, const char* name) {
  return PyUnicode_Check(strategy.ptr()) && PyUnicode_CompareWithASCIIString(strategy.ptr(), name) == 0;
}

// The candidates must support len(), which is taken before they are read. The work goes through
// `self._rrf` and `self._score_with`, so Python overrides of either take effect. An unknown
// strategy name falls through to RRF.
py::list rerank(py::handle self, py::handle query, py::handle candidates, py::handle top_k) {
  if (py::len(candidates) == 0) return py::list();
  py::object strategy = self.attr("strategy");
  logger().log(PyLogger::kDebug, "RelevanceSorter.rerank strategy=%s candidates=%d top_k=%d", py::none(), strategy,
               py::len(candidates), top_k);
  // This path sorts by dense_rank alone and leaves rerank_score untouched. The stable sort keeps
  // input order among equal ranks.
  if (is(strategy, "none")) {
    auto pool = snapshot(candidates);
    std::vector<double> ranks;
    for (const auto& c : pool) ranks.push_back(as_double(c.attr("dense_rank")));
    std::vector<std::size_t> order(pool.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ranks[a] < ranks[b]; });
    return take(pool, order, top_k);
  }
  if (is(strategy, "cross_encoder") || is(strategy, "llm")) {
    py::object scorer = self.attr(is(strategy, "llm") ? "_llm_scorer" : "_cross_encoder");
    if (!scorer.is_none()) return self.attr("_score_with")(query, candidates, scorer, top_k);
    logger().log(PyLogger::kDebug, "strategy=%s has no scorer wired; falling back to RRF", py::none(), strategy);
  }
  return self.attr("_rrf")(query, candidates, top_k);
}

// Missing, None or empty text becomes "", and such metadata becomes a fresh dict. Non-empty
// metadata is handed on as the same object, so changes to it show in the document too.
py::object candidate_of(py::handle doc, std::size_t rank, py::object dense_score) {
  py::object metadata = getattr_or(doc, "metadata", py::none());
  if (metadata.is_none() || !truthy(metadata)) metadata = py::dict();
  py::object text = getattr_or(doc, "page_content", py::none());
  if (text.is_none() || !truthy(text)) text = py::str("");
  py::object cls = py::module_::import(kModule).attr("RerankCandidate");
  return cls(py::arg("text") = text, py::arg("dense_rank") = rank, py::arg("dense_score") = dense_score,
             py::arg("id") = getattr_or(doc, "id", py::none()), py::arg("metadata") = metadata,
             py::arg("has_image") = vt::rag::pyb::image_flag(metadata));
}

// Ranks come from the iteration order, 0 upwards, so results must arrive best first. The scores
// are carried along but do not affect the numbering.
py::list candidates_from_results(py::handle results) {
  py::list out;
  std::size_t rank = 0;
  for (py::handle item : results) {
    // An item without a `doc` attribute is taken as the document itself, so bare documents and
    // scored results can be mixed.
    py::object doc = getattr_or(item, "doc", py::reinterpret_borrow<py::object>(item));
    py::object score = getattr_or(item, "score", py::none());
    // A missing, None or zero score becomes 0.0.
    py::object dense = (score.is_none() || !truthy(score)) ? py::float_(0.0) : py::float_(as_double(score));
    out.append(candidate_of(doc, rank++, dense));
  }
  return out;
}

// When reranking is disabled the strategy is forced to "none" and `rerank_strategy` is not read.
// Only `recency_weight` may be absent from the configuration, defaulting to 0.0; for the other
// settings a missing attribute raises.
py::object get_relevance_sorter(py::object rag_config, py::object cross_encoder, py::object llm_scorer) {
  if (rag_config.is_none()) rag_config = vt::rag::pyb::process_config().attr("rag");
  py::object strategy = truthy(rag_config.attr("rerank_enabled")) ? rag_config.attr("rerank_strategy")
                                                                    : py::str("none");
  py::object rrf_k = rag_config.attr("rrf_k");
  py::object lexical = rag_config.attr("lexical_weight");
  py::object recency = getattr_or(rag_config, "recency_weight", py::float_(0.0));
  py::object multimodal = rag_config.attr("multimodal_enabled");
  return py::module_::import(kModule).attr("RelevanceSorter")(
      py::arg("strategy") = strategy, py::arg("rrf_k") = rrf_k, py::arg("lexical_weight") = lexical,
      py::arg("recency_weight") = recency, py::arg("multimodal") = multimodal,
      py::arg("cross_encoder") = cross_encoder, py::arg("llm_scorer") = llm_scorer);
}

}  // namespace

PYBIND11_MODULE(relevance_sorter, m) {
  vt::bind::install_common(m);
  m.doc() = "Reranking of retrieved chunks: reciprocal-rank fusion of dense, lexical and recency ranks, or a "
            "wired cross-encoder or model scorer.";
  m.attr("_TOKEN_RE") = py::module_::import("re").attr("compile")("[a-z0-9]+");
  m.attr("logger") = py::module_::import("logging").attr("getLogger")(kModule);

  py::class_<Candidate> cand(m, "RerankCandidate", "One retrieval candidate carried through reranking.");
  cand.def(py::init([](Str text, Int dense_rank, Float dense_score, vt::bind::As<"Optional[str]"> id,
                       vt::bind::As<"Optional[dict[str, Any]]"> metadata, Bool has_image, Float rerank_score) {
             // A new dict per candidate, so two candidates built without metadata do not share
             // one.
             if (metadata.is_none()) metadata = py::dict();
             return Candidate{text, dense_rank, dense_score, id, metadata, has_image, rerank_score};
           }),
           py::arg("text"), py::arg("dense_rank") = 0, py::arg("dense_score") = 0.0, py::arg("id") = py::none(),
           py::arg("metadata") = py::none(), py::arg("has_image") = false, py::arg("rerank_score") = 0.0);
  // Fields must remain writable because score_with stores rerank_score through the Python
  // attribute.
  vt::bind::def_record(cand, {.frozen = false}, vt::bind::field("text", &Candidate::text),
                       vt::bind::field("dense_rank", &Candidate::dense_rank),
                       vt::bind::field("dense_score", &Candidate::dense_score), vt::bind::field("id", &Candidate::id),
                       vt::bind::field("metadata", &Candidate::metadata),
                       vt::bind::field("has_image", &Candidate::has_image),
                       vt::bind::field("rerank_score", &Candidate::rerank_score));

  py::module_ builtins = py::module_::import("builtins");
  // Builds Callable[[str, RerankCandidate], float]; it has to come after the candidate class is
  // bound, as the class object is one of the arguments.
  py::list scorer_args;
  scorer_args.append(builtins.attr("str"));
  scorer_args.append(cand);
  m.attr("RerankScorer") =
      py::module_::import("typing").attr("Callable")[py::make_tuple(scorer_args, builtins.attr("float"))];

  // dynamic_attr gives instances a __dict__, so a `_rrf` or `_score_with` set on a single sorter
  // is found by the lookups in rerank.
  py::class_<Sorter> sorter(m, "RelevanceSorter", py::dynamic_attr(), "Reorders a candidate pool by relevance.");
  // The constructor keywords `cross_encoder` and `llm_scorer` appear on the object as
  // `_cross_encoder` and `_llm_scorer`, the names rerank looks up.
  sorter
      .def(py::init([](Str strategy, Int rrf_k, Float lexical_weight, Float recency_weight, Bool multimodal,
                       Scorer cross_encoder, Scorer llm_scorer) {
             return Sorter{strategy, rrf_k, lexical_weight, recency_weight, multimodal, cross_encoder, llm_scorer};
           }),
           py::kw_only(), py::arg("strategy") = "rrf", py::arg("rrf_k") = 60, py::arg("lexical_weight") = 1.0,
           py::arg("recency_weight") = 0.0, py::arg("multimodal") = false, py::arg("cross_encoder") = py::none(),
           py::arg("llm_scorer") = py::none())
      .def_readwrite("strategy", &Sorter::strategy)
      .def_readwrite("rrf_k", &Sorter::rrf_k)
      .def_readwrite("lexical_weight", &Sorter::lexical_weight)
      .def_readwrite("recency_weight", &Sorter::recency_weight)
      .def_readwrite("multimodal", &Sorter::multimodal)
      .def_readwrite("_cross_encoder", &Sorter::cross_encoder)
      .def_readwrite("_llm_scorer", &Sorter::llm_scorer)
      .def(
          "rerank",
          [](py::object self, Str query, vt::bind::As<"Iterable[core.rag.relevance_sorter.RerankCandidate]"> candidates, Int top_k)
              -> vt::bind::As<"list[core.rag.relevance_sorter.RerankCandidate]"> {
            return rerank(self, query, candidates, top_k);
          },
          py::arg("query"), py::arg("candidates"), py::kw_only(), py::arg("top_k"),
          "The top_k candidates reordered by the sorter's strategy.")
      .def("_rrf", [](py::object self, py::object query, py::object candidates,
                      py::object top_k) { return rrf(self, query, candidates, top_k); })
      .def("_score_with", [](py::object, py::object query, py::object candidates, py::object scorer,
                             py::object top_k) { return score_with(query, candidates, scorer, top_k); })
      .def("__repr__", [](py::object self) {
        return "RelevanceSorter(strategy=" + py::repr(self.attr("strategy")).cast<std::string>() + ")";
      });

  m.def("_tokenize", [](py::object text) { return tokenize_py(text); }, py::arg("text"));
  m.def(
      "_bm25_scores",
      [](py::object query, py::object docs_tokens, double k1, double b) {
        // Document tokens are taken as given, through str() and without lower-casing, while the
        // query is raw text that gets tokenized. An upper-case document token therefore matches
        // nothing. The conversion finishes before the GIL is released.
        std::vector<std::vector<std::string>> docs;
        for (py::handle tokens : docs_tokens) {
          std::vector<std::string> d;
          for (py::handle t : tokens) d.push_back(vt::rag::pyb::utf8_for_matching(py::str(t)));
          docs.push_back(std::move(d));
        }
        auto q = tokenize_py(query);
        return vt::bind::without_gil([&] { return rag::bm25_scores(q, docs, k1, b); });
      },
      py::arg("query"), py::arg("docs_tokens"), py::kw_only(), py::arg("k1") = 1.5, py::arg("b") = 0.75);
  m.def(
      "_created_at_epoch",
      [](py::object metadata) -> py::object {
        auto v = created_at_epoch(metadata);
        return v ? py::object(py::float_(*v)) : py::object(py::none());
      },
      py::arg("metadata"));
  m.def("candidates_from_results", &candidates_from_results, py::arg("results"),
      "Rerank candidates from vector store results, in their dense order.");
  m.def("get_relevance_sorter", &get_relevance_sorter, py::arg("rag_config") = py::none(), py::kw_only(),
        py::arg("cross_encoder") = py::none(), py::arg("llm_scorer") = py::none(),
        "A RelevanceSorter set up from the RAG configuration.");
  m.def(
      "rerank_documents",
      [](Str query, vt::bind::As<"Iterable[Any]"> docs, Int top_k, py::object rag_config, Scorer cross_encoder,
         Scorer llm_scorer) {
        std::vector<py::object> items = snapshot(docs);
        // Returns before the configuration is loaded, so an empty call needs no settings.
        if (items.empty()) return py::list();
        // Looked up on the module, so a replacement of get_relevance_sorter set from Python is
        // used here too.
        py::object sorter = py::module_::import(kModule).attr("get_relevance_sorter")(
            rag_config, py::arg("cross_encoder") = cross_encoder, py::arg("llm_scorer") = llm_scorer);
        py::list candidates;
        // Each document's position serves as its dense rank, which fixes the baseline order and
        // also identifies the document afterwards.
        for (std::size_t i = 0; i < items.size(); ++i) candidates.append(candidate_of(items[i], i, py::float_(0.0)));
        py::list out;
        for (py::handle c : sorter.attr("rerank")(query, candidates, py::arg("top_k") = top_k))
          out.append(items[c.attr("dense_rank").cast<std::size_t>()]);
        return out;
      },
      py::arg("query"), py::arg("docs"), py::kw_only(), py::arg("top_k"), py::arg("rag_config") = py::none(),
      py::arg("cross_encoder") = py::none(), py::arg("llm_scorer") = py::none(),
      "The top_k documents reordered by relevance to the query.");
}
