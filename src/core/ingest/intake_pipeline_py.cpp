// core.ingest.intake_pipeline: document sources to text, pages, facts,
// requirement candidates and decision records.
#include <pybind11/pybind11.h>

#include <cstring>
#include <optional>

#include "bind/annotated.hpp"
#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/imported.hpp"
#include "bind/module.hpp"
#include "core/ingest/intake.hpp"
#include "core/ingest/extract_exit_py.hpp"
#include "core/ingest/page_layout.hpp"
#include "taskloom/agents/tools/document_reader.hpp"
#include "vt/log.hpp"
#include "vt/errors.hpp"
#include "vt/pytext.hpp"
#include "vt/re.hpp"

namespace py = pybind11;
namespace in = vt::ingest::intake;

namespace {

// Names both the C++ logger below and the Python logger that the module exposes as its logger
// attribute, so a change here renames the two together.
constexpr const char* kModule = "core.ingest.intake_pipeline";

// The logger is built on the first call and then kept, so nothing is constructed while the
// extension is being loaded.
const vt::log::Logger& logger() {
  static const vt::log::Logger l(kModule);
  return l;
}

// State behind the Python DocumentIngestor class. The fields are plain Python objects, since
// Python code may read and replace them, and the flag is judged by its truth value rather than by
// type. make_ingestor fills them, and kgraph stays None while fact extraction is off.
struct Ingestor {
  py::object enable_fact_extraction = py::bool_(false);
  py::object extractor = py::none();
  py::object kgraph = py::none();
};

bool truthy(py::handle v) {
  const int r = PyObject_IsTrue(v.ptr());
  // PyObject_IsTrue gives -1 when the object's own __bool__ or __len__ raised. Throwing here hands
  // that Python error on; without it the pending exception would surface later at an unrelated
  // call.
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The UTF-8 of a str argument; "" for None or an empty value.
std::string text_or_empty(py::handle v, const char* what) {
  // Any false value, such as 0 or an empty list, ends as "" here, before utf8_text looks at it.
  if (v.is_none() || !truthy(v)) return {};
  return vt::bind::utf8_text(v, what);
}

py::str pytext(const std::string& s) { return vt::bind::py_text(s); }

// str(value) for a true value, "" otherwise (how the record fields take text).
std::string str_or_empty(py::handle v) {
  if (v.is_none() || !truthy(v)) return {};
  return vt::bind::str_text(v);
}

// Goes through the object's own get method, so a missing key reads as None and the callers need
// one test for both absent and None.
py::object mapping_get(py::handle m, const char* key) { return m.attr("get")(key); }

// Looked up on each call, so a loader replaced in core.config takes effect for the next ingestor.
py::object config() { return py::module_::import("core.config").attr("get_module_config_or_load")(); }

// --- reading sources ------------------------------------------------------

py::dict pdf_pages(const std::string& raw);

// A file name's suffix compares in ASCII: the name is the file system's bytes.
std::string ascii_lower(std::string s) {
  // Works byte by byte and leaves bytes outside A to Z alone, so multi-byte characters survive and
  // the locale plays no part: "Plan.PDF" becomes "plan.pdf".
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The text of a PDF or DOCX file named by a path (str or os.PathLike), read
// through the document reader's checks; nullopt for any other source.
std::optional<std::string> office_document_text(py::handle source) {
  // Strings and path objects go on; file-like objects, None and the like leave here, and the
  // caller tries its next way of reading.
  if (!PyUnicode_Check(source.ptr()) && !py::hasattr(source, "__fspath__")) return std::nullopt;
  py::object path = vt::bind::imported("os").attr("fspath")(source);
  // os.fspath may also return bytes for a path object; such a path is not handled here.
  if (!PyUnicode_Check(path.ptr())) return std::nullopt;
  // The file system's own bytes: a name with a lone surrogate is a name, as os.stat takes it.
  const std::string s = vt::bind::imported("os").attr("fsencode")(path).cast<std::string>();
  const std::string l = ascii_lower(s);
  auto ends = [&](const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    // The length test comes first because l.size() - n is unsigned: for a name shorter than the
    // suffix it would wrap round to a huge offset.
    return l.size() >= n && l.compare(l.size() - n, n, suffix) == 0;
  };
  const bool pdf = ends(".pdf"), docx = ends(".docx");
  if (!pdf && !docx) return std::nullopt;
  // A string that merely ends in .pdf or .docx but names no regular file gives nullopt, so the
  // document reader decides about it. The GIL is released because file system calls can block.
  if (!vt::bind::without_gil([&] { return std::filesystem::is_regular_file(std::filesystem::path(s)); }))
    return std::nullopt;
  auto raw = vt::bind::without_gil([&] { return vt::taskloom::documents::read_document_bytes(s); });
  // The PDF branch needs the GIL, because pdf_pages builds Python objects and releases the lock
  // itself around the parsing.
  if (pdf) return vt::bind::str_text(pdf_pages(raw)["text"]);
  // Parsing and joining touch C++ strings alone, so the whole DOCX branch can run without the GIL.
  // Keep Python objects out of this lambda.
  return vt::bind::without_gil([&] {
    std::string joined;
    for (const auto& page : vt::ingest::extract_docx(raw).pages) {
      std::string t = in::normalize_page_text(page.content());
      // Blank pages are left out before the separator is added, so page texts "A", "" and "B" join
      // as "A\nB" with no empty line between them.
      if (t.empty()) continue;
      if (!joined.empty()) joined += '\n';
      joined += t;
    }
    return joined;
  });
}

// Tries the readings in a fixed order: a mapping's own text, then a string holding a newline as
// the text itself, then a PDF or DOCX path, then the document reader. The newline test has to
// precede the path checks, or a long text would be looked up as a file name.
py::str read_source_text(py::object source) {
  if (vt::bind::is_mapping(source)) {
    py::object v = mapping_get(source, "text");
    // An empty text falls back to content, and the None test then decides. With text "" and
    // content "" the result is ""; with text "" and no content the mapping's source is read
    // instead.
    if (v.is_none() || !truthy(v)) v = mapping_get(source, "content");
    if (!v.is_none()) return py::str(v);
    // The mapping's source takes the place of the argument for the steps below. Mappings are
    // unwrapped one level deep, since this test is not repeated.
    source = mapping_get(source, "source");
  }
  if (PyUnicode_Check(source.ptr())) {
    const std::string s = vt::bind::text_in(source, "source");
    // One newline anywhere is enough, even at the end, and the caller's own string comes back
    // unchanged, without normalising.
    if (s.find('\n') != std::string::npos) return py::reinterpret_borrow<py::str>(source);
  }
  if (auto text = office_document_text(source)) return pytext(*text);
  // Every other source is the document reader's: a line that names no file
  // raises there rather than being taken for the document's text.
  py::object reader = py::module_::import("taskloom.agents.tools.document_reader").attr("ingest_document");
  return py::str(reader(source));
}

// The page shape shared by all the page readers here; requirements_from_source reads both keys
// back.
py::dict page_record(std::int64_t n, const std::string& text) {
  py::dict d;
  d["page_number"] = n;
  d["text"] = pytext(text);
  return d;
}

py::dict pdf_pages(const std::string& raw) {
  // The raw bytes and the resulting strings are C++ data, so a large PDF is parsed while other
  // Python threads run.
  auto texts = vt::bind::without_gil([&] {
    try {
      return vt::ingest::pdf_page_texts(raw);
    } catch (const std::runtime_error& e) {
      // The interrupt also arrives as a runtime_error. It must be rethrown before the wrapping
      // below, or Ctrl-C would be reported as an unreadable PDF.
      if (vt::is_interrupt(e)) throw;  // Ctrl-C is not a damaged file
      throw vt::ValueError(std::string("cannot read the PDF: ") + e.what());
    }
  });
  py::list pages;
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string t = in::normalize_page_text(texts[i]);
    // A page with no text gets no record and adds nothing to the joined text. If this holds for
    // every page, the result is an empty text with an empty page list.
    if (t.empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += t;
    // The number comes from the position in the PDF, not in the list: with a blank second page of
    // three, the records carry 1 and 3, so page references still match the document.
    pages.append(page_record(static_cast<std::int64_t>(i + 1), t));
  }
  py::dict out;
  out["text"] = pytext(joined);
  out["pages"] = pages;
  return out;
}

// Unlike pdf_pages, this gives one record numbered 1 even when the text is empty.
py::dict single_page(const std::string& normalized) {
  py::list pages;
  pages.append(page_record(1, normalized));
  py::dict out;
  out["text"] = pytext(normalized);
  out["pages"] = pages;
  return out;
}

// Chooses a reader by the kind of source: a mapping's text is split at form feeds, file-like
// objects are read and rewound, an existing PDF path is read page by page, and the rest goes
// through read_source_text. The result is a dict with the whole text and a list of page records.
py::dict read_source_pages(py::object source) {
  if (vt::bind::is_mapping(source)) {
    py::object v = mapping_get(source, "text");
    if (v.is_none() || !truthy(v)) v = mapping_get(source, "content");
    if (!v.is_none()) {
      const std::string whole = vt::bind::str_text(py::str(v));
      // A run of form feeds counts as one break, so "a\f\f\fb" gives pages 1 and 2. The pattern is
      // static and so compiled once.
      static const vt::re::Pattern breaks("\f+");
      py::list pages;
      std::int64_t n = 0;
      for (const auto& piece : breaks.split(whole)) {
        // Counted before the blank test, so a piece that normalises to nothing still uses up its
        // number: with a blank middle piece of three, the records are 1 and 3.
        ++n;
        std::string t = in::normalize_page_text(piece.value_or(""));
        if (!t.empty()) pages.append(page_record(n, t));
      }
      // Normalised from the whole text, not joined from the pages, so it need not equal the page
      // texts put together.
      const std::string norm = in::normalize_page_text(whole);
      // A mapping with text therefore yields at least one page, even if that page is empty.
      if (py::len(pages) == 0) pages.append(page_record(1, norm));
      py::dict out;
      out["text"] = pytext(norm);
      out["pages"] = pages;
      return out;
    }
    source = mapping_get(source, "source");
  }
  // Comes before the path handling, so an object that offers read is consumed as a stream whatever
  // else it supports.
  if (!source.is_none() && py::hasattr(source, "read")) {
    py::object fn = vt::bind::attr_or_none(source, "filename");
    // The filename attribute serves just to recognise a PDF. Without one, the data is taken as
    // text.
    const std::string name = (fn.is_none() || !truthy(fn)) ? "" : vt::bind::str_text(fn);
    py::object data = source.attr("read")();
    try {
      // Rewinds so that a later reader of the same object finds the data again. Streams that
      // cannot seek raise, and that is ignored because the data is already in hand.
      source.attr("seek")(0);
    } catch (py::error_already_set& e) {
      // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass on instead of
      // being swallowed with the seek errors.
      if (!e.matches(PyExc_Exception)) throw;
    }
    std::string lname = vt::text::lower(name);
    if (lname.size() >= 4 && lname.compare(lname.size() - 4, 4, ".pdf") == 0)
      return pdf_pages(vt::bind::bytes_like(data));
    std::string text;
    // read may return bytes or text, depending on how the stream was opened; bytes must pass a
    // UTF-8 check before they are used as text directly.
    if (PyBytes_Check(data.ptr()) || PyByteArray_Check(data.ptr())) {
      const std::string raw = vt::bind::bytes_like(data);
      if (vt::text::is_valid_utf8(raw) && vt::ingest::decode_utf8_ignore(raw) == raw) text = raw;
      else text = vt::bind::str_text(py::str(data));
    } else {
      text = vt::bind::str_text(py::str(data));
    }
    return single_page(in::normalize_page_text(text));
  }
  if (PyUnicode_Check(source.ptr())) {
    const std::string s = vt::bind::imported("os").attr("fsencode")(source).cast<std::string>();
    const std::string l = ascii_lower(s);
    // The suffix is tested first, so the disk is touched for names ending in .pdf and not for
    // every string. A .pdf name that does not exist falls through to read_source_text.
    if (l.size() >= 4 && l.compare(l.size() - 4, 4, ".pdf") == 0 &&
        vt::bind::without_gil([&] { return std::filesystem::exists(std::filesystem::path(s)); })) {
      // Read through the document reader's checks (regular file, size, roots).
      auto raw = vt::bind::without_gil([&] { return vt::taskloom::documents::read_document_bytes(s); });
      return pdf_pages(raw);
    }
  }
  // All that is left ends as a single page 1. That includes DOCX files and path objects, even a
  // path object that names a PDF, whose pages arrive here already joined.
  return single_page(in::normalize_page_text(vt::bind::str_text(read_source_text(source))));
}

// --- facts ----------------------------------------------------------------

py::dict prepared_metadata(py::handle metadata, py::handle org_id, py::handle user_id) {
  // A fresh dict, so the changes below do not reach the caller's metadata.
  py::dict meta;
  if (!metadata.is_none() && truthy(metadata)) meta.attr("update")(metadata);
  // The explicit tenant and user win; None or "" in the metadata count as absent.
  for (auto [key, value] : {std::pair{"org_id", org_id}, std::pair{"user_id", user_id}}) {
    // An empty argument does not erase what the metadata holds: org_id "" with metadata org_id
    // "acme" keeps "acme".
    if (!value.is_none() && truthy(value)) {
      meta[key] = value;
    } else if (meta.contains(key)) {
      py::object current = meta[key];
      // Just None and the empty string are dropped. Other false values, such as 0, stay as the
      // caller gave them.
      if (current.is_none() || (PyUnicode_Check(current.ptr()) && py::len(current) == 0)) PyDict_DelItemString(meta.ptr(), key);
    }
  }
  return meta;
}

// The last step of each ingestion path. It extracts facts, writes them to the graph one by one and
// reports the ids. With the flag off or the text empty it touches neither extractor nor graph and
// reports zero facts.
py::dict ingest_text(Ingestor& self, vt::bind::As<"str"> text, vt::bind::As<"Optional[dict[str, Any]]"> metadata, vt::bind::As<"Optional[str]"> org_id, vt::bind::As<"Optional[str]"> user_id) {
  py::dict meta = prepared_metadata(metadata, org_id, user_id);
  py::list ids;
  if (truthy(self.enable_fact_extraction) && truthy(text)) {
    // Converting to a list finishes the extraction before the first write. An error from the
    // extractor goes to the caller, unlike an error from a single upsert below.
    py::list facts = self.extractor.attr("extract")(text, py::arg("metadata") = meta);
    for (py::handle f : facts) {
      // The try stands inside the loop so that one rejected fact does not cost the others; facts
      // already written stay written.
      try {
        py::object id = self.kgraph.attr("upsert_fact")(
            f.attr("subject"), f.attr("predicate"), f.attr("obj"), py::arg("metadata") = f.attr("metadata"),
            py::arg("org_id") = meta.attr("get")("org_id"), py::arg("user_id") = meta.attr("get")("user_id"));
        ids.append(id);
      } catch (py::error_already_set& e) {
        // Interrupts and exits leave the loop at once; ordinary errors are logged at debug level
        // and the fact is skipped.
        if (!e.matches(PyExc_Exception)) throw;
        logger().debug("Fact upsert failed: %s", py::str(e.value()).cast<std::string>());
      }
    }
  }
  py::dict out;
  // Counts successful upserts, not facts found: three facts with one failed write give 2.
  out["facts_added"] = py::len(ids);
  out["fact_ids"] = ids;
  // Lets the caller tell "no facts found" from "extraction was off", which both report zero.
  out["fact_extraction_enabled"] = self.enable_fact_extraction;
  return out;
}

// Builds the state for the class and for the module-level helpers. A graph that cannot be reached
// downgrades the ingestor instead of failing it, so reading and requirement extraction still work.
Ingestor make_ingestor(py::object enable) {
  py::object cfg = config();
  Ingestor s;
  // None means "ask the configuration"; an explicit False wins over a configuration that switches
  // extraction on.
  s.enable_fact_extraction = enable.is_none() ? cfg.attr("features").attr("enable_fact_extraction") : enable;
  s.extractor = py::module_::import("core.kgraph.claim_extractor").attr("ClaimExtractor")();
  // Returns before the graph service is requested, so a disabled ingestor does not need a working
  // graph. The extractor has been created by then in either case.
  if (!truthy(s.enable_fact_extraction)) return s;
  py::object framework = cfg.attr("taskloom");
  try {
    s.kgraph = py::module_::import("core.kgraph.fact_graph_service").attr("get_fact_graph_service")(framework);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    logger().warning("DocumentIngestor fact extraction disabled because KGraph initialization failed: %s",
                     py::str(e.value()).cast<std::string>());
    // Both fields are reset together: ingest_text looks at the flag alone before using kgraph, and
    // the cleared flag also shows up in its report.
    s.enable_fact_extraction = py::bool_(false);
    s.kgraph = py::none();
  }
  return s;
}

// --- requirements -----------------------------------------------------------

py::list candidates_to_py(const std::vector<in::Candidate>& cands, const std::string& source_name, py::handle source_type,
                          const std::string& document_id, std::optional<std::int64_t> page) {
  py::list out;
  // Page 0 counts as no page here, so page_numbers stays empty for it.
  const bool has_page = page && *page != 0;
  const std::string pj = in::page_numbers_json(page);
  for (const auto& c : cands) {
    py::dict d;
    d["id"] = pytext(c.id);
    d["title"] = pytext(c.title);
    d["text"] = pytext(c.text);
    d["evidence"] = pytext(c.evidence);
    d["category"] = pytext(c.category);
    // Made anew for each candidate, so changing one record's page list in Python does not alter
    // the others.
    py::list pages;
    if (has_page) pages.append(*page);
    d["page_numbers"] = pages;
    d["source"] = source_type;
    // The metadata repeats evidence and category and holds the pages as a JSON string, so it can
    // be used apart from the record around it.
    py::dict md;
    md["source_name"] = pytext(source_name);
    md["document_id"] = pytext(document_id);
    md["source_section"] = pytext(c.section);
    md["page_numbers_json"] = pytext(pj);
    md["evidence"] = pytext(c.evidence);
    md["category"] = pytext(c.category);
    d["metadata"] = md;
    out.append(d);
  }
  return out;
}

py::list requirements_from_text(py::handle text, py::handle source_name, py::handle source_type, py::handle id_prefix,
                                py::handle document_id, py::handle page_number) {
  // A value that is not a string gives an empty list rather than an error.
  if (!PyUnicode_Check(text.ptr())) return py::list();
  const std::string t = vt::bind::utf8_text(text, "text");
  in::RequirementQuery q;
  // The explicit prefix wins and the source name stands in for it; with neither, the prefix source
  // stays empty.
  q.prefix_source = text_or_empty(id_prefix, "id_prefix");
  if (q.prefix_source.empty()) q.prefix_source = text_or_empty(source_name, "source_name");
  // Converted by Python's int(), and the cast then raises for a number that does not fit 64 bits.
  if (!page_number.is_none()) q.page_number = py::int_(py::reinterpret_borrow<py::object>(page_number)).cast<std::int64_t>();
  // The text and query were copied into C++ values above, which is what allows the search to run
  // without the GIL.
  auto cands = vt::bind::without_gil([&] { return in::extract_requirements(t, q); });
  return candidates_to_py(cands, str_or_empty(source_name), source_type, str_or_empty(document_id), q.page_number);
}

// "docs/adr/0007.md" gives "0007.md". A path ending in a slash gives "", which the callers treat
// as no name.
std::string last_component(const std::string& s) {
  const auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Picks the name in order: the explicit argument, a mapping's name, a mapping's source, then the
// last part of a path string. A mapping's source is kept whole, so {"source": "docs/a.md"} is
// named "docs/a.md" while the plain string "docs/a.md" is named "a.md".
py::object effective_source_name(py::handle source, py::handle source_name) {
  if (!source_name.is_none() && truthy(source_name)) return py::reinterpret_borrow<py::object>(source_name);
  std::string name;
  if (vt::bind::is_mapping(source)) {
    py::object v = mapping_get(source, "name");
    if (v.is_none() || !truthy(v)) v = mapping_get(source, "source");
    name = str_or_empty(v);
  }
  if (name.empty() && PyUnicode_Check(source.ptr())) {
    const std::string s = vt::bind::utf8_text(source, "source");
    // A string with a newline is the document's text, not its path, so no name is taken from it.
    if (s.find('\n') == std::string::npos) name = last_component(s);
  }
  // Hands back the argument as given, None or empty, so callers have to test the result again.
  if (name.empty()) return py::reinterpret_borrow<py::object>(source_name);
  return pytext(name);
}

// Reads the source once, settles the name and document id, searches page by page and finally
// ingests the facts. The order matters for failures: the graph is written last, so an error while
// reading or searching leaves no facts behind.
py::dict requirements_from_source(Ingestor& self, py::object source, vt::bind::As<"Optional[str]"> source_name, vt::bind::As<"str"> source_type,
                                  vt::bind::As<"Optional[str]"> id_prefix, vt::bind::As<"Optional[dict[str, Any]]"> metadata, vt::bind::As<"Optional[str]"> org_id, vt::bind::As<"Optional[str]"> user_id) {
  py::dict payload = read_source_pages(source);
  py::object tv = payload.attr("get")("text");
  py::str text = (tv.is_none() || !truthy(tv)) ? py::str("") : py::str(tv);
  py::object name = effective_source_name(source, source_name);
  std::string doc_id;
  if (vt::bind::is_mapping(source)) {
    py::object v = mapping_get(source, "document_id");
    if (v.is_none() || !truthy(v)) v = mapping_get(source, "id");
    doc_id = str_or_empty(v);
  }
  if (doc_id.empty()) {
    // Without an id in the mapping, the document id is the slug of the prefix, or of the source
    // name if there is no prefix.
    std::string basis = text_or_empty(id_prefix, "id_prefix");
    if (basis.empty()) basis = str_or_empty(name);
    doc_id = in::slugify(basis);
  }
  py::object pv = payload.attr("get")("pages");
  py::list pages = pv.is_none() ? py::list() : py::list(pv);
  // Counts page records, not physical pages: a PDF with one non-blank page is treated as a single
  // page.
  const bool multi = py::len(pages) >= 2;
  py::list reqs;
  for (py::handle page : pages) {
    py::object number = page.attr("get")("page_number");
    py::object ptext = page.attr("get")("text");
    py::str pt = (ptext.is_none() || !truthy(ptext)) ? py::str("") : py::str(ptext);
    if (py::len(pt) == 0) continue;
    py::object prefix = id_prefix;
    // Pages are searched separately, so each gets its own prefix to keep their ids apart: with
    // document id "spec", pages 1 and 3 use "spec-p1" and "spec-p3". A single page keeps the
    // caller's prefix, and without one the source name steps in.
    if (multi && !number.is_none()) {
      std::string base = text_or_empty(id_prefix, "id_prefix");
      if (base.empty()) base = doc_id;
      prefix = pytext(base + "-p" + py::str(number).cast<std::string>());
    }
    for (py::handle c : requirements_from_text(pt, name, source_type, prefix, pytext(doc_id), number)) reqs.append(c);
  }
  // A second try over the whole text when no page gave a candidate, for instance because a
  // sentence runs across a page break. These candidates carry no page number.
  if (py::len(reqs) == 0) reqs = requirements_from_text(text, name, source_type, id_prefix, pytext(doc_id), py::none());
  py::dict out;
  out["text"] = text;
  out["document_id"] = pytext(doc_id);
  out["pages"] = pages;
  out["requirements"] = reqs;
  out["ingestion"] = ingest_text(self, text, metadata, org_id, user_id);
  out["source_name"] = (name.is_none() || !truthy(name)) ? py::str("") : py::str(name);
  return out;
}

// --- decision records ----------------------------------------------------------

py::object adr_from_text(py::handle text, py::handle source_name, py::handle decision_id, py::handle source_type) {
  // A value that is not a string counts as "no decision found", the same answer as for blank text.
  if (!PyUnicode_Check(text.ptr())) return py::none();
  const std::string t = vt::bind::utf8_text(text, "text");
  const std::string sn = str_or_empty(source_name);
  const std::string did = text_or_empty(decision_id, "decision_id");
  // Works on the C++ copies made above, so the GIL can be released.
  auto d = vt::bind::without_gil([&] { return in::extract_adr(t, sn, did); });
  if (!d) return py::none();
  py::dict md;
  md["source_name"] = pytext(sn);
  md["source_type"] = source_type;
  md["context"] = pytext(d->context);
  md["consequences"] = pytext(d->consequences);
  // The references stay a JSON string in the metadata rather than becoming a Python list.
  md["requirement_refs_json"] = pytext(d->requirement_refs_json);
  py::dict r;
  r["id"] = pytext(d->id);
  r["title"] = pytext(d->title);
  r["description"] = pytext(d->description);
  r["status"] = pytext(d->status);
  r["source"] = source_type;
  r["metadata"] = md;
  return r;
}

py::str normalize_text_value(py::handle v) {
  if (v.is_none() || !truthy(v)) return py::str("");
  return pytext(in::normalize_text(vt::bind::str_text(v)));
}

// Makes patterns of Python's own re module for the module attributes. The C++ code here does not
// read them back: read_source_pages, for example, splits with its own pattern, so a change to
// _PAGE_BREAK_RE must be made there too.
py::object compile(const char* pattern, bool ignorecase = false) {
  py::module_ re = py::module_::import("re");
  return ignorecase ? re.attr("compile")(pattern, re.attr("IGNORECASE")) : re.attr("compile")(pattern);
}

}  // namespace

PYBIND11_MODULE(intake_pipeline, m) {
  vt::bind::install_common(m);
  vt::ingest::bind::stop_extractions_at_exit();
  // Imported at load time so that a missing dependency fails the import of this module and not the
  // first call; later imports find the modules already loaded.
  py::module_::import("core.config");
  py::module_::import("core.kgraph.fact_graph_service");
  py::module_::import("core.kgraph.claim_extractor");
  m.doc() = "Document ingestion helpers for Veltrane.\n\nIncludes optional fact extraction wired to the FactGraphService.";
  m.attr("logger") = py::module_::import("logging").attr("getLogger")(kModule);
  m.attr("_PAGE_BREAK_RE") = compile("\f+");
  // "REQ-12: Store logs" gives id "REQ-12" and body "Store logs". The id must be in capitals, and
  // a colon, dot or hyphen must follow it.
  m.attr("_REQUIREMENT_ID_RE") =
      compile(R"(^\s*(?P<id>[A-Z]{2,}(?:[-_][A-Z0-9]+)+|\bREQ[-_][A-Z0-9-]+)\s*[:.-]\s*(?P<body>.+?)\s*$)");
  // Takes "- x", "3) x" and "12. x", with body "x". The blank after the marker is required, so
  // "-x" is no list item.
  m.attr("_LIST_ITEM_RE") = compile(R"(^\s*(?:[-*+]|(?:\d+)[.)])\s+(?P<body>.+?)\s*$)");
  // Matches "## Scope" as well as a bare line such as "Access control:". The bare form needs a
  // capital and at least two more characters, and a full stop or comma in the line rules it out.
  m.attr("_HEADING_RE") = compile(R"(^\s{0,3}(?:#{1,6}\s+.+|[A-Z][A-Za-z0-9 /()_-]{2,}:?)\s*$)");
  // Word boundaries on both sides mean that "support" and "supports" count but "supported" does
  // not.
  m.attr("_REQ_SIGNAL_RE") = compile(R"(\b(must|shall|should|will|required|needs to|supports?)\b)", true);
  // Digits are tried first, but must end at a word boundary: "ADR-0007" gives "0007", while
  // "ADR-12A" backs off to the second form and gives "12A".
  m.attr("_ADR_ID_RE") = compile(R"(\bADR[-_\s:]*(?P<id>\d+|[A-Z0-9_-]+)\b)", true);
  // Without the MULTILINE flag the anchors mean the ends of the whole string, so this pattern and
  // the title pattern below are meant for one line at a time.
  m.attr("_STATUS_RE") = compile(R"(^\s*status\s*:\s*(?P<value>.+?)\s*$)", true);
  m.attr("_TITLE_RE") = compile(R"(^\s*title\s*:\s*(?P<value>.+?)\s*$)", true);
  m.attr("_REQ_REF_RE") = compile(R"(\bREQ[-_][A-Z0-9-]+\b)", true);
  {
    // A list of (category, words) pairs. "retention" stands under both privacy and data, so the
    // order matters to any reader that stops at the first match.
    py::list rules;
    auto rule = [&](const char* cat, std::initializer_list<const char*> words) {
      py::tuple w(words.size());
      std::size_t i = 0;
      for (const char* x : words) w[i++] = py::str(x);
      rules.append(py::make_tuple(cat, w));
    };
    rule("compliance", {"compliance", "hipaa", "sox", "fedramp", "nist", "audit", "control"});
    rule("regulation", {"regulation", "statute", "law", "legal", "mandate", "rulemaking"});
    rule("security", {"security", "authentication", "authorization", "iam", "encryption", "vulnerability"});
    rule("privacy", {"privacy", "pii", "phi", "consent", "retention", "deletion"});
    rule("data", {"schema", "database", "migration", "record", "lineage", "retention"});
    rule("integration", {"api", "event", "message", "integration", "contract", "interface"});
    rule("operations", {"deploy", "deployment", "monitoring", "runbook", "rollback", "availability"});
    m.attr("_CATEGORY_RULES") = rules;
  }

  m.def("_normalize_text", &normalize_text_value, py::arg("value"));
  m.def("_normalize_page_text", [](py::object v) {
    if (v.is_none() || !truthy(v)) return py::str("");
    return pytext(in::normalize_page_text(vt::bind::str_text(v)));
  }, py::arg("value"));
  m.def("_clean_line", [](py::object v) { return pytext(in::clean_line(text_or_empty(v, "value"))); }, py::arg("value"));
  m.def("_clean_block", [](py::iterable lines) {
    std::vector<std::string> ls;
    // None and other false items become empty lines, so they keep their place in the block.
    for (py::handle l : lines) ls.push_back(text_or_empty(l, "line"));
    return pytext(in::clean_block(ls));
  }, py::arg("lines"));
  m.def("_split_paragraphs", [](py::object t) {
    py::list out;
    for (auto& p : in::split_paragraphs(vt::bind::utf8_text(t, "text"))) out.append(pytext(p));
    return out;
  }, py::arg("text"));
  m.def("_title_from_text", [](py::object t, py::object fallback) {
    const std::string s = text_or_empty(t, "text");
    // Blank text returns the caller's fallback object itself, so it can be None or any other type.
    if (in::clean_line(s).empty()) return fallback;
    // An empty C++ fallback makes "no title found" visible as "", which the next line swaps for
    // the Python fallback.
    std::string title = in::title_from_text(s, "");
    return title.empty() ? fallback : py::object(pytext(title));
  }, py::arg("text"), py::kw_only(), py::arg("fallback"));
  m.def("_slugify", [](py::object v) { return pytext(in::slugify(text_or_empty(v, "value"))); }, py::arg("value"));
  m.def("_page_excerpt", [](py::object t, py::object limit) {
    return pytext(in::page_excerpt(str_or_empty(t), py::int_(limit).cast<std::int64_t>()));
  }, py::arg("text"), py::kw_only(), py::arg("limit") = 240);
  m.def("_infer_requirement_category", [](py::object t, py::object section) {
    return pytext(in::infer_category(vt::bind::utf8_text(t, "text"), text_or_empty(section, "section")));
  }, py::arg("text"), py::arg("section") = py::none());
  m.def("_extract_markdown_sections", [](py::object t) {
    auto ms = in::markdown_sections(vt::bind::utf8_text(t, "text"));
    py::dict secs;
    // A dict holds one entry per heading: if a heading occurs twice, the later text replaces the
    // earlier one.
    for (const auto& [k, v] : ms.sections) secs[pytext(k)] = pytext(v);
    return py::make_tuple(ms.title ? py::object(pytext(*ms.title)) : py::none(), secs);
  }, py::arg("text"));

  // dynamic_attr gives instances a __dict__, so Python code can set attributes of its own on them.
  py::class_<Ingestor> cls(m, "DocumentIngestor", py::dynamic_attr(),
                           "Minimal ingestion helper that can extract facts into the KGraph.");
  cls.def(py::init([](vt::bind::As<"Optional[bool]"> enable) { return make_ingestor(enable); }), py::kw_only(),
          py::arg("enable_fact_extraction") = py::none())
      .def_readwrite("enable_fact_extraction", &Ingestor::enable_fact_extraction, "enable_fact_extraction(self) -> bool")
      .def_readwrite("_extractor", &Ingestor::extractor)
      .def_readwrite("_kgraph", &Ingestor::kgraph)
      .def("read_source_text", [](Ingestor&, py::object s) { return read_source_text(s); }, py::arg("source"),
           "Normalize a document source (path, URL, file-like, or raw text) into text.")
      .def("read_source_pages", [](Ingestor&, py::object s) { return read_source_pages(s); }, py::arg("source"),
           "The source's normalised text and its pages, as {\"text\": ..., \"pages\": [...]}.")
      .def("ingest_text", &ingest_text, py::arg("text"), py::kw_only(), py::arg("metadata") = py::none(),
           py::arg("org_id") = py::none(), py::arg("user_id") = py::none(),
           "Ingest raw text and optionally extract facts into the knowledge graph.")
      .def("ingest_source",
           [](Ingestor& self, py::object source, vt::bind::As<"Optional[dict[str, Any]]"> md, vt::bind::As<"Optional[str]"> org, vt::bind::As<"Optional[str]"> user) {
             // The text goes on as read, without the page normalising that
             // extract_requirements_from_source applies before its ingestion.
             return ingest_text(self, read_source_text(source), md, org, user);
           },
           py::arg("source"), py::kw_only(), py::arg("metadata") = py::none(), py::arg("org_id") = py::none(),
           py::arg("user_id") = py::none(),
           "Ingest a document source (path, URL, or file-like) and extract facts.\n\n"
           "This uses Taskloom's document_reader tool to normalize text.")
      .def("extract_requirements_from_text",
           [](Ingestor&, vt::bind::As<"str"> text, vt::bind::As<"Optional[str]"> sn, vt::bind::As<"str"> st, vt::bind::As<"Optional[str]"> prefix, vt::bind::As<"Optional[str]"> doc,
              vt::bind::As<"Optional[int]"> page) -> vt::bind::As<"list[dict[str, Any]]"> {
             return requirements_from_text(text, sn, st, prefix, doc, page);
           },
           py::arg("text"), py::kw_only(), py::arg("source_name") = py::none(), py::arg("source_type") = "document",
           py::arg("id_prefix") = py::none(), py::arg("document_id") = py::none(), py::arg("page_number") = py::none(),
           "The requirement candidates found in the text, with their source references.")
      .def("extract_requirements_from_source", &requirements_from_source, py::arg("source"), py::kw_only(),
           py::arg("source_name") = py::none(), py::arg("source_type") = "document", py::arg("id_prefix") = py::none(),
           py::arg("metadata") = py::none(), py::arg("org_id") = py::none(), py::arg("user_id") = py::none(),
           "Read a source, optionally extract facts, and derive candidate requirements.")
      .def("extract_adr_from_text",
           [](Ingestor&, vt::bind::As<"str"> text, vt::bind::As<"Optional[str]"> sn, vt::bind::As<"Optional[str]"> did, vt::bind::As<"str"> st)
               -> vt::bind::As<"dict[str, Any] | None"> {
             return adr_from_text(text, sn, did, st);
           },
           py::arg("text"), py::kw_only(), py::arg("source_name") = py::none(), py::arg("decision_id") = py::none(),
           py::arg("source_type") = "adr",
           "The architecture decision record found in the text, or None.")
      .def("extract_adr_from_source",
           [](Ingestor& self, py::object source, vt::bind::As<"Optional[str]"> sn, vt::bind::As<"Optional[str]"> did, vt::bind::As<"str"> st, vt::bind::As<"Optional[dict[str, Any]]"> md,
              vt::bind::As<"Optional[str]"> org, vt::bind::As<"Optional[str]"> user) {
             py::str text = read_source_text(source);
             // Finds the name in the same order as effective_source_name but holds it as a C++
             // string; keep the two in step.
             std::string name = str_or_empty(sn);
             if (name.empty() && vt::bind::is_mapping(source)) {
               py::object v = mapping_get(source, "name");
               if (v.is_none() || !truthy(v)) v = mapping_get(source, "source");
               name = str_or_empty(v);
             }
             if (name.empty() && PyUnicode_Check(source.ptr())) {
               const std::string s = vt::bind::utf8_text(source, "source");
               if (s.find('\n') == std::string::npos) name = last_component(s);
             }
             // With no name found, the original argument is passed on, and adr_from_text turns it
             // into "".
             py::object name_arg = name.empty() ? py::object(sn) : py::object(pytext(name));
             py::object decision = adr_from_text(text, name_arg, did, st);
             py::dict out;
             out["text"] = text;
             out["decision"] = decision;
             // Facts are ingested even when decision is None, since the text may hold facts
             // without being a decision record.
             out["ingestion"] = ingest_text(self, text, md, org, user);
             out["source_name"] = pytext(name);
             return out;
           },
           py::arg("source"), py::kw_only(), py::arg("source_name") = py::none(), py::arg("decision_id") = py::none(),
           py::arg("source_type") = "adr", py::arg("metadata") = py::none(), py::arg("org_id") = py::none(),
           py::arg("user_id") = py::none(),
           "Reads the source, extracts its architecture decision record and ingests it.");

  m.def(
      "ingest_text_with_facts",
      [](vt::bind::As<"str"> text, vt::bind::As<"Optional[dict[str, Any]]"> md, vt::bind::As<"Optional[str]"> org, vt::bind::As<"Optional[str]"> user, vt::bind::As<"Optional[bool]"> enable) {
        // Each call builds its own ingestor, so the configuration is read again, and with
        // extraction on the graph service is requested again. For many texts, one DocumentIngestor
        // avoids that.
        Ingestor s = make_ingestor(enable);
        return ingest_text(s, text, md, org, user);
      },
      py::arg("text"), py::kw_only(), py::arg("metadata") = py::none(), py::arg("org_id") = py::none(),
      py::arg("user_id") = py::none(), py::arg("enable_fact_extraction") = py::none(),
      "Convenience helper to ingest text and extract facts.");
  m.def(
      "ingest_source_with_facts",
      [](py::object source, vt::bind::As<"Optional[dict[str, Any]]"> md, vt::bind::As<"Optional[str]"> org, vt::bind::As<"Optional[str]"> user, vt::bind::As<"Optional[bool]"> enable) {
        Ingestor s = make_ingestor(enable);
        // The ingestor already exists when the source is read, so a configuration error shows up
        // before any file is opened.
        return ingest_text(s, read_source_text(source), md, org, user);
      },
      py::arg("source"), py::kw_only(), py::arg("metadata") = py::none(), py::arg("org_id") = py::none(),
      py::arg("user_id") = py::none(), py::arg("enable_fact_extraction") = py::none(),
      "Convenience helper to ingest a document source and extract facts.");
}
