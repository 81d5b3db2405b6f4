// core.embeddings.grader_corpus: the fabricated golden corpus (33 chunks, 33
// judgments over 11 slices) and the deterministic lexical baseline retriever.
//
// The retriever ranks through an inverted index built once per retriever;
// its results equal a scan of every chunk (count the distinct query tokens
// in the chunk's token set, keep counts of one or more, order by count,
// then chunk id, then input order).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/embeddings/eval_py.hpp"
#include "core/embeddings/grader_corpus.hpp"

namespace py = pybind11;
namespace ev = vt::embeddings;
using vt::embeddings::pyb::Item;
using vt::embeddings::pyb::Judgment;

namespace {

const char* const kModule = "core.embeddings.grader_corpus";

// The Python-visible form of a corpus chunk. Its constructor takes objects of any type; the str
// checks on chunk_id and content happen when a retriever is built from it.
struct FixtureChunk {
  py::object chunk_id, document_id, slice, content;
};

// text.lower() needs a str: anything else fails as the method lookup would.
std::string text_of(py::handle text) {
  if (!PyUnicode_Check(text.ptr()))
    throw py::attribute_error("'" + py::str(py::type::of(text).attr("__name__")).cast<std::string>() +
                              "' object has no attribute 'lower'");
  return vt::bind::utf8_pass(text);
}

py::list tokens_py(py::object text) {
  std::string t = text_of(text);
  py::list out;
  // The scan works on the C++ copy in t, so it can run without the GIL; the Python strings are
  // made once the GIL is held again.
  for (const auto& tok : vt::bind::without_gil([&] { return ev::lexical_tokens(t); })) out.append(py::str(tok));
  return out;
}

// What one retriever holds: the index and the ids it hands back.
struct Built {
  // Hit::index from this index is also the position in chunk_ids and document_ids, so the three
  // must be filled in the same order and have the same length.
  std::unique_ptr<ev::LexicalIndex> index;
  std::vector<py::object> chunk_ids, document_ids;
};

// Reads the chunks into C++ strings under the GIL, builds the index without it, and returns a
// Python function that owns the result. Later changes to the chunk objects do not reach a
// retriever already built.
py::object build_lexical_retriever(py::object chunks, py::object default_chunks) {
  // Only None selects the default; an empty list builds a retriever that returns no hits.
  if (chunks.is_none()) chunks = default_chunks;
  // Shared ownership lets the retrieve closure keep the index and the id objects alive after this
  // function returns.
  auto built = std::make_shared<Built>();
  std::vector<ev::LexicalIndex::Entry> entries;
  std::vector<std::string> contents;
  for (py::handle c : chunks) {  // walked once
    py::object id = c.attr("chunk_id");
    if (!PyUnicode_Check(id.ptr()))
      throw py::type_error("chunk_id must be str, not '" +
                           py::str(py::type::of(id).attr("__name__")).cast<std::string>() + "'");
    py::object doc = c.attr("document_id");
    contents.push_back(text_of(c.attr("content")));
    entries.push_back({vt::bind::utf8_pass(id), {}});
    // The original objects are kept next to the UTF-8 copies, so results carry the caller's own
    // ids. Equal chunk ids are not merged: each chunk keeps its own position and can be returned
    // separately.
    built->chunk_ids.push_back(id);
    built->document_ids.push_back(doc);
  }
  // Nothing in this block touches a Python object, which is what allows the GIL to be released.
  // Tokens must be filled in before the entries are moved into the index.
  vt::bind::without_gil([&] {
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].tokens = ev::lexical_tokens(contents[i]);
    built->index = std::make_unique<ev::LexicalIndex>(std::move(entries));
  });
  py::cpp_function retrieve(
      [built](py::object query) {
        // A query that is not a str raises AttributeError here, before the search starts.
        std::string q = text_of(query);
        auto hits = vt::bind::without_gil([&] { return built->index->search(q); });
        py::list out;
        // The GIL is held again, as creating Items needs it. The overlap becomes a float score:
        // two shared tokens give 2.0.
        for (const auto& h : hits)
          out.append(py::cast(Item{built->chunk_ids[h.index], built->document_ids[h.index],
                                   py::float_(static_cast<double>(h.overlap))}));
        return out;
      },
      py::name("retrieve"), py::arg("query"));
  return retrieve;
}

}  // namespace

PYBIND11_MODULE(grader_corpus, m) {
  vt::bind::install_common(m);
  m.doc() = "A fabricated golden corpus for offline retrieval evaluation, and its lexical baseline retriever. "
            "Every text is invented; the numbers it yields are illustrative, never a production claim.";
  // Must come before the first cast of a Judgment below: that type and Item are registered by this
  // import, and pybind11 cannot convert an unregistered type.
  py::module_ eval = py::module_::import("core.embeddings.eval");

  py::class_<FixtureChunk> chunk(m, "FixtureChunk", "One synthetic chunk.");
  chunk.def(py::init([](py::object a, py::object b, py::object c, py::object d) { return FixtureChunk{a, b, c, d}; }),
            py::arg("chunk_id"), py::arg("document_id"), py::arg("slice"), py::arg("content"));
  vt::bind::def_record(chunk, {.frozen = true, .dict_methods = {}},
                       vt::bind::field("chunk_id", &FixtureChunk::chunk_id),
                       vt::bind::field("document_id", &FixtureChunk::document_id),
                       vt::bind::field("slice", &FixtureChunk::slice),
                       vt::bind::field("content", &FixtureChunk::content));

  py::list slices;
  for (const auto& s : ev::corpus_slices()) slices.append(py::str(s));
  m.attr("SLICES") = py::tuple(slices);

  py::list chunks;
  for (const auto& c : ev::corpus_chunks())
    chunks.append(py::cast(FixtureChunk{py::str(c.chunk_id), py::str(c.document_id), py::str(c.slice),
                                        py::str(c.content)}));
  m.attr("CORPUS_CHUNKS") = chunks;

  py::list judgments;
  for (const auto& j : ev::golden_judgments()) {
    // New lists for each judgment, so a change to one judgment's relevant ids leaves the others
    // alone.
    py::list rel_chunks, rel_docs;
    rel_chunks.append(py::str(j.chunk_id));
    rel_docs.append(py::str(j.document_id));
    judgments.append(py::cast(Judgment{py::str(j.query_id), py::str(j.query), py::str(j.slice), rel_chunks, rel_docs,
                                       py::bool_(j.exact_identifier)}));
  }
  m.attr("GOLDEN_JUDGMENTS") = judgments;

  // The Python form of the pattern that lexical_tokens scans for by hand. The tokenizer does not
  // read it, so a change to the token rule has to be made in both places.
  m.attr("_TOKEN") = py::module_::import("re").attr("compile")(R"([a-z0-9][a-z0-9.\-]*)");
  py::tuple default_chunks = py::tuple(chunks);  // later additions to CORPUS_CHUNKS are not seen by default

  m.def(
      "corpus_slice_counts",
      []() {
        // The module is looked up on each call, so SLICES or GOLDEN_JUDGMENTS rebound from Python
        // are the ones counted.
        py::module_ self = py::module_::import(kModule);
        py::dict counts;
        // Starting each slice at 0 fixes the order of the keys and keeps slices without judgments
        // in the result.
        for (py::handle s : self.attr("SLICES")) counts[s] = 0;
        for (py::handle j : vt::bind::list_copy(self.attr("GOLDEN_JUDGMENTS"))) {
          py::object slice = j.attr("slice");
          // A slice that SLICES does not list starts from 0 here and lands after the listed ones.
          py::object now = counts.contains(slice) ? py::object(counts[slice]) : py::object(py::int_(0));
          counts[slice] = now + py::int_(1);
        }
        return counts;
      },
      "Golden judgments per slice, SLICES first in their order.");
  m.def("_tokens", &tokens_py, py::arg("text"));
  m.def(
      "build_lexical_retriever",
      [default_chunks](py::object chunks) { return build_lexical_retriever(chunks, default_chunks); },
      py::arg("chunks") = py::none(), "A token-overlap retriever over chunks (default: the corpus as loaded).");
}
