// core.rag.grounding_context: the knowledge-base block the assistant's
// preload puts into the prompt. The query is never logged, only its length.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bind/annotated.hpp"
#include "bind/convert.hpp"
#include "bind/lazy.hpp"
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

const char* const kModule = "core.rag.grounding_context";

// The logger is allocated once and never deleted, so no destructor runs at process exit, when the
// interpreter may already be gone.
const PyLogger& logger() {
  static const auto* l = new PyLogger(kModule);
  return *l;
}
// The module's own Python object. Classes and the cached service are looked up through it at each
// use, so a name replaced on the module from Python takes effect here.
py::module_& module() {
  static vt::bind::Lazy<py::module_> m;
  return m.get([] { return py::module_::import(kModule); });
}

// The kinds the fields hold, as a type checker reads them.
struct Chunk {
  vt::bind::As<"str"> doc_id, source, snippet;
  vt::bind::As<"dict[str, Any]"> metadata;
  vt::bind::As<"float"> score;
  vt::bind::As<"Optional[int]"> page;
  vt::bind::As<"bool"> has_image;
};

// Both members are Python objects, and the settings are read from `rag` during each call, so
// changing an attribute of the configuration affects the next query without a new service.
struct Service {
  py::object vs, rag;
};

py::object rag_config_class() { return py::module_::import("core.config").attr("RAGConfig"); }

// The first truthy value wins: an empty "source" with "filename" set to "a.pdf" gives "a.pdf".
// When none is truthy the raw doc_type is returned, which is None if the key is absent.
py::object source_of(py::handle metadata) {
  py::object get = metadata.attr("get");
  for (const char* key : {"source", "filename", "doc_type"}) {
    py::object v = get(key);
    if (truthy(v)) return v;
  }
  return get("doc_type");
}

bool passes_threshold(const Service& s, py::handle score) {
  py::object min_score = s.rag.attr("min_score");
  if (min_score <= py::int_(0)) return true;
  if (truthy(s.rag.attr("score_is_distance"))) return py::reinterpret_borrow<py::object>(score) <= min_score;
  return py::reinterpret_borrow<py::object>(score) >= min_score;
}

// None and empty text become an empty string here, so strip is not looked up on None.
py::object stripped(py::handle text) {
  if (text.is_none() || !truthy(text)) return py::str("");
  return text.attr("strip")();
}

// Builds the chunks in one of two ways. With reranking, the sorter sees every result and cuts to
// k; without it, the first k results are taken in the order given. No score gate is applied here,
// so the caller must have filtered `results` already.
py::list select_chunks(const Service& s, py::handle query, py::handle results, py::handle k,
                       py::handle rerank_enabled) {
  py::object chunk_cls = module().attr("RAGContextChunk");
  py::list out;
  if (truthy(rerank_enabled)) {
    py::module_ sorter_mod = py::module_::import("core.rag.relevance_sorter");
    py::object sorter = sorter_mod.attr("get_relevance_sorter")(s.rag);
    py::object candidates = sorter_mod.attr("candidates_from_results")(results);
    // The whole pool goes in and top_k trims the outcome, so a hit ranked low by the store can
    // still be chosen. The chunk then carries rerank_score in place of the store's score, and that
    // is the number get_context prints.
    for (py::handle c : sorter.attr("rerank")(query, candidates, py::arg("top_k") = k)) {
      py::object md = c.attr("metadata");
      out.append(chunk_cls(py::arg("doc_id") = c.attr("id"), py::arg("source") = source_of(md),
                           py::arg("snippet") = stripped(c.attr("text")), py::arg("metadata") = md,
                           py::arg("score") = c.attr("rerank_score"), py::arg("page") = md.attr("get")("page"),
                           py::arg("has_image") = c.attr("has_image")));
    }
    return out;
  }
  // A list is used as it is and any other iterable is copied into one, because the slice below
  // needs a list.
  py::list kept(py::reinterpret_borrow<py::object>(results));
  // Same as kept[:k] in Python, so a k beyond the end takes everything.
  py::object first = kept[py::slice(py::none(), py::reinterpret_borrow<py::object>(k), py::none())];
  for (py::handle r : first) {
    py::object doc = r.attr("doc");
    py::object md = getattr_or(doc, "metadata", py::none());
    // Missing, None or empty metadata is replaced by a new dict, so that the `get` calls here and
    // in source_of work.
    if (md.is_none() || !truthy(md)) md = py::dict();
    out.append(chunk_cls(py::arg("doc_id") = getattr_or(doc, "id", py::none()), py::arg("source") = source_of(md),
                         py::arg("snippet") = stripped(getattr_or(doc, "page_content", py::none())),
                         py::arg("metadata") = md, py::arg("score") = r.attr("score"),
                         py::arg("page") = md.attr("get")("page"),
                         py::arg("has_image") = vt::rag::pyb::image_flag(md)));
  }
  return out;
}

// None and an empty string come out as nullopt, which marks the field as absent in the block; a
// page number 3 becomes the text "3".
std::optional<std::string> shown(py::handle v) {
  if (v.is_none() || !truthy(v)) return std::nullopt;
  return vt::bind::utf8_pass(py::str(v));
}

// Fetches, gates, selects and renders, in that order. `self` is passed beside `s` so that
// _passes_threshold and _select_chunks are looked up as Python attributes; a subclass that
// overrides them is therefore honoured. Either an empty gate result or an empty selection returns
// an empty string before anything is rendered.
std::string get_context(py::object self, const Service& s, py::object query, py::object org_id, py::object filters,
                        py::object k, py::object max_chars) {
  py::object rerank_enabled = s.rag.attr("rerank_enabled");
  py::object fetch_k = k;
  if (truthy(rerank_enabled)) {
    py::object pool = s.rag.attr("rerank_fetch_k");
    // The larger of the two, so the reranker has at least k candidates requested for it: with k 6,
    // a pool of 30 fetches 30 and a pool of 4 still fetches 6.
    fetch_k = (pool > k) ? pool : k;
  }
  // The length is in code points. A query that is not a str is logged as None instead of failing
  // in the log call.
  py::object qlen = PyUnicode_Check(query.ptr()) ? py::object(py::int_(PyUnicode_GetLength(query.ptr()))) : py::none();
  logger().log(PyLogger::kDebug, "GroundingContextService.get_context: query_len=%s org_id=%s k=%d fetch_k=%d rerank=%s",
               py::none(), qlen, org_id, k, fetch_k, rerank_enabled);
  py::object results = s.vs.attr("similarity_search_with_score")(query, py::arg("k") = fetch_k,
                                                                   py::arg("filter") = filters,
                                                                   py::arg("org_id") = org_id);
  py::list kept;
  // The gate sees the store's own scores, before any reranking, so min_score has to be set on the
  // store's scale and not on the reranker's.
  py::object gate = self.attr("_passes_threshold");
  for (py::handle r : results)
    if (truthy(gate(r.attr("score")))) kept.append(r);
  if (!py::len(kept)) return "";
  py::object max_results = s.rag.attr("max_results");
  py::object effective_k = k;
  // A positive max_results can only lower k: with k 6, a limit of 4 gives 4 and a limit of 10
  // gives 6. Zero or less leaves k as it is.
  if (max_results > py::int_(0)) effective_k = (max_results < k) ? max_results : k;
  py::list chunks = self.attr("_select_chunks")(query, kept, py::arg("k") = effective_k,
                                                py::arg("rerank_enabled") = rerank_enabled);
  if (!py::len(chunks)) return "";
  std::vector<rag::BlockChunk> block;
  py::object format = py::module_::import("builtins").attr("format");
  for (py::handle c : chunks) {
    rag::BlockChunk b;
    // Python's own format() is used, so whatever number type the score has formats itself: 0.81234
    // becomes "0.8123".
    b.score = format(c.attr("score"), ".4f").cast<std::string>();
    b.source = shown(c.attr("source"));
    b.page = shown(c.attr("page"));
    b.has_image = truthy(c.attr("has_image"));
    b.doc_id = shown(c.attr("doc_id"));
    b.snippet = vt::bind::utf8_pass(py::str(c.attr("snippet")));
    block.push_back(std::move(b));
  }
  // A Python int has no upper bound, so max_chars is clamped to the range of ptrdiff_t before the
  // cast.
  auto limit = static_cast<std::ptrdiff_t>(vt::bind::clamped_int(max_chars, PTRDIFF_MIN, PTRDIFF_MAX));
  return rag::render_block(block, limit);
}

// Uses the process configuration's rag section, or a default RAGConfig when reading it raises. The
// fallback is logged at debug level only, so it is easy to overlook.
py::object resolve_rag_config() {
  try {
    return vt::rag::pyb::process_config().attr("rag");
  } catch (py::error_already_set& e) {
    // Errors that is_exception does not accept are passed on instead of being turned into
    // defaults.
    if (!is_exception(e)) throw;
    logger().log(PyLogger::kDebug, "Falling back to default RAGConfig", e.value());
    return rag_config_class()();
  }
}

}  // namespace

PYBIND11_MODULE(grounding_context, m) {
  vt::bind::install_common(m);
  py::module_::import("core.vectorstore.embedding_shelf_service");
  py::module_::import("core.rag.relevance_sorter");
  py::module_::import("core.config");
  m.doc() =
      "Veltrane RAG context service.\n\n"
      "Builds a provider-agnostic context block using EmbeddingShelfService. The query path over-fetches a "
      "candidate pool and applies the configured reranker (core.rag.relevance_sorter), then renders a "
      "citation-ready block that surfaces page provenance and an explicit cite-or-admit-uncertainty directive.";
  m.attr("_CONTEXT_HEADER") = py::str(rag::kContextHeader);
  // None means that no service has been built yet. Resetting this attribute to None makes the next
  // get_grounding_context_service call build a new one.
  m.attr("_rag_singleton") = py::none();
  m.attr("_rag_lock") = py::module_::import("threading").attr("Lock")();
  m.attr("logger") = py::module_::import("logging").attr("getLogger")(kModule);

  py::class_<Chunk> chunk(m, "RAGContextChunk", "One chunk selected for the knowledge-base block.");
  chunk.def(py::init([](vt::bind::As<"str"> doc_id, vt::bind::As<"str"> source, vt::bind::As<"str"> snippet,
                        vt::bind::As<"dict[str, Any]"> metadata, vt::bind::As<"float"> score,
                        vt::bind::As<"Optional[int]"> page, vt::bind::As<"bool"> has_image) {
              return Chunk{doc_id, source, snippet, metadata, score, page, has_image};
            }),
            py::arg("doc_id"), py::arg("source"), py::arg("snippet"), py::arg("metadata"), py::arg("score"),
            py::arg("page") = py::none(), py::arg("has_image") = false);
  vt::bind::def_record(chunk, {.frozen = false}, vt::bind::field("doc_id", &Chunk::doc_id),
                       vt::bind::field("source", &Chunk::source), vt::bind::field("snippet", &Chunk::snippet),
                       vt::bind::field("metadata", &Chunk::metadata), vt::bind::field("score", &Chunk::score),
                       vt::bind::field("page", &Chunk::page), vt::bind::field("has_image", &Chunk::has_image));

  // dynamic_attr gives instances a __dict__, so a method such as _select_chunks can also be
  // replaced on a single instance, and get_context will pick that up.
  py::class_<Service> svc(m, "GroundingContextService", py::dynamic_attr(),
                          "Builds a system message containing RAG context blocks.");
  svc.def(py::init([](py::object vs, py::object rag_config) {
            // Without a configuration each service gets its own RAGConfig with default values; the
            // process configuration is not consulted here.
            return Service{vs, rag_config.is_none() ? rag_config_class()() : rag_config};
          }),
          py::arg("vs"), py::kw_only(), py::arg("rag_config") = py::none())
      .def_readonly("_vs", &Service::vs)
      .def_readonly("_rag", &Service::rag)
      .def(
          "get_context",
          [](py::object self, vt::bind::As<"str"> query, vt::bind::As<"Optional[str]"> org_id,
             vt::bind::As<"Optional[dict[str, Any]]"> filters, vt::bind::As<"int"> k, vt::bind::As<"int"> max_chars) {
            // The cast yields a reference into the object that `self` keeps alive, so it stays
            // valid for the whole call.
            return get_context(self, self.cast<const Service&>(), query, org_id, filters, k, max_chars);
          },
          py::arg("query"), py::kw_only(), py::arg("org_id") = py::none(), py::arg("filters") = py::none(),
          py::arg("k") = 6, py::arg("max_chars") = 4000,
          "Return a formatted, citation-ready context string for the assistant.\n\n"
          "When reranking is enabled the vector store is over-fetched to rerank_fetch_k candidates and reranked "
          "down to k before formatting; otherwise the top k dense hits are used directly.")
      .def(
          "_select_chunks",
          [](const Service& s, py::object query, py::object results, py::object k, py::object rerank_enabled) {
            return select_chunks(s, query, results, k, rerank_enabled);
          },
          py::arg("query"), py::arg("results"), py::kw_only(), py::arg("k"), py::arg("rerank_enabled"))
      .def(
          "_passes_threshold", [](const Service& s, py::object score) { return passes_threshold(s, score); },
          py::arg("score"),
          "Issue #9 score gate.\n\nA min_score of 0 or less lets every score pass; otherwise a distance passes "
          "when it is at most min_score and a similarity when it is at least min_score.")
      .def_static("_source_of", &source_of, py::arg("metadata"))
      .def("_resolve_rag_config", [](const Service&) { return resolve_rag_config(); });

  m.def(
      "get_grounding_context_service",
      [](py::object config) {
        // The lock covers both the check and the construction, so two threads cannot each build a
        // service. It is a plain threading.Lock, which is not reentrant: nothing called while
        // building may call this function again on the same thread, or it would wait forever.
        py::object lock = module().attr("_rag_lock");
        lock.attr("acquire")();
        try {
          // `config` counts only while the cache is empty; later calls return the cached service
          // whatever they pass.
          if (module().attr("_rag_singleton").is_none()) {
            py::object framework, settings;
            // Without an argument both parts come from one process configuration, and a failure to
            // read it reaches the caller. With one, it serves only as the framework configuration,
            // and the rag settings are resolved separately, with the fallback to defaults.
            if (config.is_none()) {
              py::object cfg = vt::rag::pyb::process_config();
              framework = cfg.attr("taskloom");
              settings = cfg.attr("rag");
            } else {
              framework = config;
              settings = resolve_rag_config();
            }
            py::object vs = py::module_::import("core.vectorstore.embedding_shelf_service")
                                .attr("get_embedding_shelf_service")(framework);
            // The attribute is set only after the constructor has returned, so a failed build
            // leaves None behind and the next call tries again.
            module().attr("_rag_singleton") =
                module().attr("GroundingContextService")(vs, py::arg("rag_config") = settings);
          }
          // Read before the release, so a reset by another holder of the lock cannot slip in
          // between.
          py::object out = module().attr("_rag_singleton");
          lock.attr("release")();
          return out;
        } catch (...) {
          // An exception must not leave the lock held, as every later call would then block; it is
          // released first and the same exception goes on to the caller.
          lock.attr("release")();
          throw;
        }
      },
      py::arg("config") = py::none(), "Return a cached GroundingContextService instance based on VT/TL config.");
}
