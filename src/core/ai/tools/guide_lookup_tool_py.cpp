// core.ai.tools.guide_lookup_tool: in-app help over the host's documentation.
// The registry, the corpus cache, ranking and the context block are the
// library's; this binding turns the host's paths and texts into them and
// makes the `platform_help` tool and the context enricher.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "core/ai/py_text.hpp"
#include "core/ai/text_util.hpp"
#include "core/ai/tools/guide_lookup.hpp"
#include "core/ai/tools/tool_py.hpp"
#include "vt/json.hpp"
#include "vt/log.hpp"
#include "vt/pytext.hpp"

namespace py = pybind11;
namespace help = vt::ai::help;
using vt::ai::pyb::int_or;
using vt::ai::pyb::is_exception;
using vt::ai::pyb::str_text;
using vt::ai::pyb::text_of;
using vt::ai::pyb::to_str;

namespace {

// Serves help lookups to Python: arguments are turned into library types, a corpus is fetched
// through the process-wide cache, and ranking runs on it with the GIL released. With no corpus
// path, the sections come from the sources that register_help_source has put in the shared
// registry; otherwise they come from one file. Ranked results point into the corpus, so a function
// keeps its Corpus handle until the last result is converted. The plain search and context
// functions let errors reach Python, while the tool and the enricher log them and answer with an
// empty result.
const vt::log::Logger& log() {
  static const vt::log::Logger logger("core.ai.tools.guide_lookup_tool");
  return logger;
}

// Handed to make_tool as the tool's documentation. The 1-8 range quoted for k has to agree with
// the bounds of help::search.
const char* const kPlatformHelpDoc =
    "Look up how Veltrane itself works \u2014 features, pages, use cases.\n"
    "\n"
    "Use this whenever the user asks about the PLATFORM: what a page, studio, capability or button does, "
    "what a feature is for, or how the pieces fit together. For example: \"What is the Opportunity Studio "
    "page?\", \"What does the compliance matrix capability do?\", \"How do connections work?\". It searches "
    "the code-grounded capabilities inventory; prefer it over web search or guessing for any question "
    "about Veltrane itself.\n"
    "\n"
    "Args:\n"
    "    query: The user's question about the platform, in natural language.\n"
    "    k: Maximum number of documentation sections to return (1-8).\n"
    "\n"
    "Returns:\n"
    "    JSON text: a list of items with the source, section and excerpt of each matching "
    "documentation section, or a note that the help corpus is unavailable.";

// Looked up on each call, so no Python object sits in a C++ static beyond the interpreter's life;
// after the first import this is a module table lookup.
py::object path_type() { return py::module_::import("pathlib").attr("Path"); }

// The str test comes first, so a str subclass that also defines __fspath__ is still handled as
// text. os.PathLike accepts any class with __fspath__, not just pathlib paths.
bool is_path_like(py::handle obj) {
  return !PyUnicode_Check(obj.ptr()) && py::isinstance(obj, py::module_::import("os").attr("PathLike"));
}

// os.fspath, bytes decoded as the file system does.
std::string fs_text(py::handle path) {
  py::object os = py::module_::import("os");
  return text_of(os.attr("fsdecode")(os.attr("fspath")(path)), "path");
}

// Accepts any iterable of two-item iterables and keeps its order. The result of key_to_py can be
// passed back in and gives the same key.
help::CorpusKey key_from_py(py::handle key) {
  help::CorpusKey out;
  for (py::handle pair : key) {
    // Converts the item to a tuple first, so a list such as ["text", "# Intro"] works too. The
    // size check below then guards both index reads.
    py::tuple t = py::reinterpret_borrow<py::tuple>(py::tuple(py::reinterpret_borrow<py::object>(pair)));
    if (t.size() != 2) throw py::value_error("a corpus key holds (kind, value) pairs");
    out.emplace_back(text_of(t[0], "kind"), text_of(t[1], "value"));
  }
  return out;
}

// Builds tuples of tuples of str, which Python can hash and compare, so the key is usable as a
// dict key there.
py::tuple key_to_py(const help::CorpusKey& key) {
  py::tuple out(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) out[i] = py::make_tuple(to_str(key[i].first), to_str(key[i].second));
  return out;
}

// nullopt selects the registered sources, so only None may map to it; an empty string still counts
// as a given path.
std::optional<std::string> corpus_path_of(py::handle corpus_path) {
  if (corpus_path.is_none()) return std::nullopt;
  return str_text(corpus_path);
}

// Loading may read files and take the cache's lock, so other Python threads run meanwhile. The
// lambda must touch C++ data only.
help::Corpus load(const help::CorpusKey& key) {
  return vt::bind::without_gil([&] { return help::corpus_cache().load(key); });
}

// The returned handle shares ownership of the sections, so they stay valid for the caller even if
// another thread clears the cache or evicts this key.
help::Corpus corpus_for(py::handle corpus_path) { return load(help::corpus_key(corpus_path_of(corpus_path))); }

// Copies each section into a (source, heading, body) tuple, so the Python result does not depend
// on how long the corpus lives.
py::tuple corpus_to_py(const help::Corpus& corpus) {
  py::tuple out(corpus->size());
  for (std::size_t i = 0; i < corpus->size(); ++i) {
    const auto& s = (*corpus)[i];
    out[i] = py::make_tuple(to_str(s.source), to_str(s.heading), to_str(s.body));
  }
  return out;
}

// Follows r.section into the corpus, so the caller must still hold it, and builds Python objects,
// so the GIL must be held.
py::dict result_of(const help::Ranked& r) {
  py::dict d;
  d["source"] = to_str(r.section->source);
  d["section"] = to_str(r.section->heading);
  d["excerpt"] = to_str(help::excerpt(r.section->body));
  return d;
}

// The corpus is loaded before k is converted, so with both bad the corpus error is the one raised.
py::list search_platform_help(py::handle query, py::handle k, py::handle corpus_path) {
  std::string q = text_of(query, "query");
  help::Corpus corpus = corpus_for(corpus_path);
  std::int64_t n = int_or(k, 3);
  // The hits hold raw pointers into *corpus; the local handle has to outlive the loop that
  // converts them.
  auto found = vt::bind::without_gil([&] { return help::search(q, n, *corpus); });
  py::list out;
  for (const auto& r : found) out.append(result_of(r));
  return out;
}

// Answers in JSON text. The query is converted outside the try, so an unusable query raises, while
// a failure in loading, in converting k or in ranking is logged and gives "[]". A blank query
// returns before any corpus is loaded.
std::string platform_help(py::handle query, py::handle k) {
  std::string q = text_of(query, "query");
  if (vt::ai::text::strip(q).empty()) return "[]";
  // Declared ahead of the try because found points into corpus and both are read after it.
  help::Corpus corpus;
  std::vector<help::Ranked> found;
  try {
    corpus = corpus_for(py::none());
    std::int64_t n = int_or(k, 3);
    found = vt::bind::without_gil([&] { return help::search(q, n, *corpus); });
  } catch (py::error_already_set& e) {
    // Python errors that is_exception does not accept go on to the caller and are not turned into
    // an empty answer.
    if (!is_exception(e)) throw;
    // Records the query's length in code points and leaves its text out: "né" logs 2, though it
    // takes 3 bytes in UTF-8.
    log().exception("platform_help failed query_len=%d", static_cast<std::int64_t>(vt::text::count_code_points(q)));
    return "[]";
  } catch (const std::exception&) {
    log().exception("platform_help failed query_len=%d", static_cast<std::int64_t>(vt::text::count_code_points(q)));
    return "[]";
  }
  // Separates having no documentation at all from finding no match: a corpus with sections but no
  // hits falls through to "[]". Both handlers above return, so corpus is set here.
  if (found.empty() && corpus->empty()) return vt::json::dumps(vt::json::Value{{"unavailable", help::kUnavailable}});
  // Created as an array so that zero hits still serialise as a list. The item keys are the same as
  // in result_of.
  vt::json::Value out = vt::json::Value::array();
  for (const auto& r : found)
    out.push_back({{"source", r.section->source}, {"section", r.section->heading}, {"excerpt", help::excerpt(r.section->body)}});
  return vt::json::dumps(out);
}

// None and blank queries return None before the corpus is loaded or min_score is converted, so a
// bad min_score goes unnoticed for them. Later errors are raised to the caller.
py::object platform_help_context(py::handle query, py::handle k, py::handle min_score, py::handle corpus_path) {
  if (query.is_none()) return py::none();
  std::string q = text_of(query, "query");
  if (const auto [b, e] = vt::ai::text::strip_range(q); b == e) return py::none();  // blank
  help::Corpus corpus = corpus_for(corpus_path);
  // Uses Python's own float(), so 8, "8.5" or an object with __float__ is accepted and anything
  // else raises as it does in Python.
  const double floor = py::module_::import("builtins").attr("float")(min_score).cast<double>();
  const std::int64_t n = int_or(k, 2);
  // A best score equal to the floor still passes: with 8.0, a best of 8.0 gives a block and 7.5
  // gives none. The block is a string of its own and does not point into the corpus.
  auto block = vt::bind::without_gil([&] { return help::context_block(q, n, floor, *corpus); });
  if (!block) return py::none();
  return to_str(*block);
}

// _load_corpus: memoised, with cache_clear() as the memoiser's own.
struct CorpusLoader {};

// A path object is registered as a file even if nothing exists there yet; a str is tested on disk
// at this moment. So Path("missing.md") becomes a file source, while the str "missing.md" becomes
// inline markdown and stays so if the file appears later. Values of other types are registered as
// their text.
void register_help_source(py::handle path_or_text) {
  std::optional<std::string> candidate;
  if (is_path_like(path_or_text)) {
    candidate = fs_text(path_or_text);
  } else if (PyUnicode_Check(path_or_text.ptr())) {
    // Text is a file only when it names an existing regular file.
    std::string text = text_of(path_or_text, "path_or_text");
    if (vt::bind::without_gil([&] { return help::names_regular_file(text); })) candidate = std::move(text);
  }
  if (candidate) {
    // Resolving comes first because add_file compares resolved paths: "a.md" and "./a.md" are then
    // one source. Its false return for a repeat is ignored, so registering twice is harmless.
    std::string resolved = vt::bind::without_gil([&] { return help::resolve_path(*candidate); });
    help::help_sources().add_file(resolved);
    return;
  }
  help::help_sources().add_text(str_text(path_or_text));
}

}  // namespace

PYBIND11_MODULE(guide_lookup_tool, m) {
  vt::bind::install_common(m);
  m.doc() = "In-app help: host help sources, the cached corpus, ranking, the platform_help tool and the "
            "per-turn context block.";

  py::object typing = py::module_::import("typing");
  m.attr("HelpSource") = typing.attr("Union")[py::make_tuple(path_type(), py::module_::import("builtins").attr("str"))];
  py::object re = py::module_::import("re");
  // The underscore names from here on are Python copies of the ranking settings; the functions
  // bound below do not read them back, so assigning to them changes no result.
  m.attr("_HEADING_RE") = re.attr("compile")(R"(^##+\s+(.*)$)", re.attr("MULTILINE"));
  m.attr("_WORD_RE") = re.attr("compile")("[a-z0-9]+");
  py::list stop;
  for (const auto& w : help::stopwords()) stop.append(py::str(w));
  m.attr("_STOPWORDS") = py::module_::import("builtins").attr("frozenset")(stop);
  m.attr("_BIGRAM_WEIGHT") = help::kBigramWeight;
  py::dict weights;
  // A separate literal, not read from help::source_weight, so a change of weights there has to be
  // repeated here.
  weights["Veltrane_UI_Revamp_Guide"] = 1.5;
  m.attr("_SOURCE_WEIGHTS") = weights;
  m.attr("_MAX_EXCERPT_CHARS") = help::kMaxExcerptChars;
  m.attr("_UNAVAILABLE") = to_str(std::string(help::kUnavailable));
  m.attr("_CONTEXT_MIN_SCORE") = help::kContextMinScore;

  m.def("register_help_source", &register_help_source, py::arg("path_or_text"),
        "Registers a help source: a path (kept resolved; registered once), or a text that names an existing "
        "regular file, or else inline markdown. For the host at start-up only.");
  m.def(
      "iter_help_sources",
      []() {
        // Works on a copy of the registry, so a registration made while the paths are being built
        // does not alter this result.
        auto sources = help::help_sources().snapshot();
        py::tuple out(sources.size());
        for (std::size_t i = 0; i < sources.size(); ++i)
          out[i] = sources[i].is_file ? path_type()(to_str(sources[i].value)) : py::object(to_str(sources[i].value));
        return out;
      },
      "The registered sources in registration order (a snapshot).");
  m.def("reset_help_sources", []() { help::help_sources().reset(); }, "Empties the registry and the corpus cache.");
  m.def(
      "_corpus_key", [](py::handle corpus_path) { return key_to_py(help::corpus_key(corpus_path_of(corpus_path))); },
      py::arg("corpus_path"));

  // The object has no state of its own: it works on the shared corpus_cache(), so cache_clear()
  // also drops what the search functions have loaded.
  py::class_<CorpusLoader> loader(m, "_CorpusLoader");
  loader
      .def("__call__", [](const CorpusLoader&, py::handle key) { return corpus_to_py(load(key_from_py(key))); },
           py::arg("sources_key"))
      .def("cache_clear", [](const CorpusLoader&) { help::corpus_cache().clear(); })
      .def("cache_size", [](const CorpusLoader&) { return help::corpus_cache().size(); });
  // py::cast needs the class to be registered, so this must follow the py::class_ above.
  m.attr("_load_corpus") = py::cast(CorpusLoader{});

  m.def(
      "_tokens", [](py::handle text) {
        py::list out;
        for (const auto& t : help::tokens(text_of(text, "text"))) out.append(py::str(t));
        return out;
      },
      py::arg("text"));
  m.def(
      "_query_tokens",
      [](py::handle query) {
        auto q = help::query_tokens(text_of(query, "query"));
        py::list toks;
        for (const auto& t : q.tokens) toks.append(py::str(t));
        py::dict w;
        // Walks the token list and not the unordered map, which gives the dict a repeatable order.
        // Tokens without a weight are left out, and a repeated token just writes the same value
        // again.
        for (const auto& t : q.tokens)
          if (auto it = q.weights.find(t); it != q.weights.end()) w[py::str(t)] = it->second;
        return py::make_tuple(toks, w);
      },
      py::arg("query"));
  m.def(
      "_score",
      [](py::handle query_tokens, py::handle heading, py::handle body, py::handle weights) {
        std::vector<std::string> toks;
        for (py::handle t : query_tokens) toks.push_back(text_of(t, "token"));
        std::unordered_map<std::string, double> w;
        if (!weights.is_none())
          for (auto [k, v] : py::dict(py::reinterpret_borrow<py::object>(weights))) {
            // -1.0 is both a legal weight and the error return, so only a pending Python error
            // marks a failure.
            const double x = PyFloat_AsDouble(v.ptr());
            if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            w[text_of(k, "token")] = x;
          }
        // None becomes a null pointer, which counts every token 1.0; an empty dict is passed on as
        // an empty map instead.
        return help::score(toks, text_of(heading, "heading"), text_of(body, "body"), weights.is_none() ? nullptr : &w);
      },
      py::arg("query_tokens"), py::arg("heading"), py::arg("body"), py::arg("weights") = py::none());
  m.def(
      "_ranked_sections",
      [](py::handle query, py::handle corpus_path) {
        std::string q = text_of(query, "query");
        help::Corpus corpus = corpus_for(corpus_path);
        // Returns the whole ranking with full bodies: no k, no score cut and no excerpt.
        auto ranked = vt::bind::without_gil([&] { return help::ranked_sections(q, *corpus); });
        py::list out;
        for (const auto& r : ranked)
          out.append(py::make_tuple(r.score, to_str(r.section->source), to_str(r.section->heading),
                                    to_str(r.section->body)));
        return out;
      },
      py::arg("query"), py::arg("corpus_path") = py::none());
  m.def("search_platform_help", &search_platform_help, py::arg("query"), py::kw_only(), py::arg("k") = 3,
        py::arg("corpus_path") = py::none(),
        "The best sections for a question: up to k (1 to 8) maps of source, section and excerpt.");

  py::cpp_function tool_func(
      [](py::handle query, py::handle k) { return to_str(platform_help(query, k)); }, py::name("platform_help"),
      py::arg("query"), py::arg("k") = 3);
  // The default of 3 stands in the signature, in this argument entry and in platform_help's
  // fallback, and the three have to agree.
  m.attr("platform_help") = vt::ai::pyb::make_tool(
      tool_func, "platform_help", kPlatformHelpDoc,
      {{"query", "Query", "string", std::nullopt}, {"k", "K", "integer", vt::json::Value(3)}}, nullptr);

  m.def("platform_help_context", &platform_help_context, py::arg("query"), py::kw_only(), py::arg("k") = 2,
        py::arg("min_score") = help::kContextMinScore, py::arg("corpus_path") = py::none(),
        "The PLATFORM HELP CONTEXT block for a question, or None when the documentation does not match well "
        "enough.");
  m.def(
      "platform_help_enricher",
      [](py::args args, py::kwargs kwargs) -> py::list {
        // Raised outside the try, so a wrong call reaches the caller and is not logged away as an
        // empty list.
        if (args.size()) throw py::type_error("platform_help_enricher() takes keyword arguments only");
        py::list out;
        try {
          py::object query = kwargs.contains("query") ? py::object(kwargs["query"]) : py::object(py::none());
          std::string q;
          // A missing, None or otherwise falsy query leaves q empty, which platform_help_context
          // treats as blank, so the result is an empty list.
          if (!query.is_none() && vt::bind::truthy(query.ptr())) q = str_text(query);
          // Passes None for k, which leaves the choice to the fallback of 2 there.
          py::object block = platform_help_context(to_str(q), py::none(), py::float_(help::kContextMinScore), py::none());
          if (!block.is_none()) out.append(block);
        } catch (py::error_already_set& e) {
          if (!is_exception(e)) throw;
          log().exception("platform_help enricher failed");
          return py::list();
        } catch (const std::exception&) {
          log().exception("platform_help enricher failed");
          return py::list();
        }
        return out;
      },
      "platform_help_enricher(**context: Any) -> list[str]: the context enricher: a list with the help block "
      "for context['query'], or an empty list.");
  // Python calls a module's __getattr__ only after normal lookup fails. _HELP_SOURCES is therefore
  // never stored as an attribute, and each read builds a new list from the current registry;
  // editing that list registers nothing.
  m.def("__getattr__", [](const std::string& name) -> py::object {
    if (name == "_HELP_SOURCES") {
      py::list out;
      for (const auto& s : help::help_sources().snapshot())
        out.append(s.is_file ? path_type()(to_str(s.value)) : py::object(to_str(s.value)));
      return out;
    }
    // It has to be AttributeError, since hasattr() and getattr() with a default rely on that type.
    throw py::attribute_error("module 'core.ai.tools.guide_lookup_tool' has no attribute '" + name + "'");
  });
}
