// core.ingest.page_layout_extractor: structured text, markdown tables and
// images from PDF, DOCX and plain-text uploads.
#include <pybind11/pybind11.h>

#include "bind/annotated.hpp"
#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/ingest/extract_exit_py.hpp"
#include "core/ingest/page_layout.hpp"
#include "vt/base64.hpp"
#include "vt/log.hpp"

namespace py = pybind11;
namespace ing = vt::ingest;

namespace {

// The kinds the fields hold, as a type checker reads them.
using Str = vt::bind::As<"str">;
using Int = vt::bind::As<"int">;
using Images = vt::bind::As<"list[core.ingest.page_layout_extractor.ExtractedImage]">;
using Pages = vt::bind::As<"list[core.ingest.page_layout_extractor.ExtractedPage]">;

// These records hold Python objects, not C++ strings: they are the storage behind the Python
// classes registered below, apart from the ing::Extracted* structs that the extraction fills.
// to_py carries values from one family to the other.
struct Image {
  Int page_number;
  Str image_id, image_b64, caption;
};
struct Page {
  Int page_number;
  Str text;
  vt::bind::As<"list[str]"> tables_markdown;
  Images images;
};
struct Document {
  Pages pages;
  Str extractor, extractor_version;
};

// Hands the built-in renderer to a host's replacement of _pixmap_png for the
// length of one extraction.
struct DocumentHandle {
  // Borrowed pointer to a renderer that lives only while one png_hook call runs. Null means
  // closed, and pixmap_png tests for that before it dereferences.
  const ing::PngRenderer* render = nullptr;
};

// Looked up by name on each use, so attributes a host has replaced on the module are seen at call
// time. It touches the interpreter, so the caller must hold the GIL.
py::module_ module() { return py::module_::import("core.ingest.page_layout_extractor"); }

const vt::log::Logger& logger() {
  static const vt::log::Logger l(ing::kLogger);
  return l;
}

// Builds the result by calling the module's own Python classes, so the GIL must be held: callers
// run the extraction without it, then come here once it is back. The order of pages, tables and
// images is kept.
py::object to_py(const ing::ExtractedDocument& d) {
  py::module_ m = module();
  py::object img_cls = m.attr("ExtractedImage"), page_cls = m.attr("ExtractedPage"), doc_cls = m.attr("ExtractedDocument");
  py::list pages;
  for (const auto& p : d.pages) {
    py::list tables, images;
    for (const auto& t : p.tables_markdown) tables.append(vt::bind::py_text(t));
    for (const auto& i : p.images)
      images.append(img_cls(i.page_number, vt::bind::py_text(i.image_id), vt::bind::py_text(i.image_b64),
                            vt::bind::py_text(i.caption)));
    pages.append(page_cls(p.page_number, vt::bind::py_text(p.text), tables, images));
  }
  return doc_cls(pages, vt::bind::py_text(d.extractor), vt::bind::py_text(d.extractor_version));
}

// Python's str.strip of any str; "" for a non-str (the derived views only
// join text).
py::str stripped(py::handle v) {
  // None has no strip method, so it is answered before the call.
  if (v.is_none()) return py::str("");
  return py::str(py::reinterpret_borrow<py::object>(v).attr("strip")());
}

// Reads the page through its attributes, so it serves any object with text and tables_markdown,
// not only ExtractedPage. Each part is stripped and blank ones are dropped before joining: text "
// A " with tables ["", "|x|"] gives "A", a blank line, then "|x|".
py::str page_content(py::handle page) {
  py::list parts;
  py::object text = page.attr("text");
  py::str t = stripped(text.is_none() ? py::str("") : text);
  if (py::len(t)) parts.append(t);
  py::list tables(page.attr("tables_markdown"));
  for (py::handle md : tables) {
    py::str s = stripped(md);
    if (py::len(s)) parts.append(s);
  }
  return py::str("\n\n").attr("join")(parts);
}

// Returns a string the caller owns. The extraction reads it with the GIL released, so it must not
// depend on a Python buffer that other threads could change or free.
std::string raw_bytes(py::handle raw) { return vt::bind::bytes_like(raw); }

// Compares identity, not behaviour: module setup binds both names to one function object, so any
// assignment to _pixmap_png makes this false, even if the new function only wraps the old one.
bool builtin_png_hook(py::module_& m) {
  return m.attr("_pixmap_png").is(m.attr("_builtin_pixmap_png"));
}

// Needs the GIL, since it inspects module attributes; callers therefore build the options before
// they release it. The hook is set only when images are wanted and a host has replaced
// _pixmap_png. Otherwise it stays empty, which selects the built-in renderer and spares a trip
// into Python for each image.
ing::PdfOptions pdf_options(bool tables, bool images) {
  ing::PdfOptions opts{tables, images, {}};
  if (!images) return opts;
  py::module_ m = module();
  if (builtin_png_hook(m)) return opts;
  // A host replaced the renderer: call it under the GIL for each image.
  opts.png_hook = [](int xref, const ing::PngRenderer& builtin) -> std::optional<std::string> {
    // The extraction calls this hook while the GIL is released, so it has to be taken again before
    // any Python object is created or called.
    return vt::bind::with_gil([&]() -> std::optional<std::string> {
      // The handle outlives this call if the host keeps it; it goes dead here.
      py::object h = py::cast(DocumentHandle{&builtin});
      // A destructor does the closing so that it also happens when the host's function throws. It
      // must be declared after h: locals are destroyed in reverse order, so the pointer is cleared
      // while h still holds its reference.
      struct Close {
        py::object& h;
        // Clears the instance Python owns, reached through the cast to a reference; the temporary
        // passed to py::cast is a different object. Without this, a handle the host kept would
        // point at a renderer that is gone; with it, a later pixmap_png call gives None.
        ~Close() { h.cast<DocumentHandle&>().render = nullptr; }
      } close{h};
      try {
        py::object png = module().attr("_pixmap_png")(h, xref);
        // None and empty bytes both mean that there is no image for this xref.
        if (png.is_none() || !vt::bind::truthy(png.ptr())) return std::nullopt;
        return vt::bind::bytes_like(png);
      } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they travel on as
        // Python errors. Anything else becomes a plain C++ exception, with its message read while
        // the GIL is still held.
        if (!e.matches(PyExc_Exception)) throw;
        throw std::runtime_error(e.what());
      }
    });
  };
  return opts;
}

// Only the extraction runs without the GIL; the result is turned into Python objects after it is
// back. raw and opts are references, which is sound because the call does not return before the
// work is done.
py::object run_pdf(const std::string& raw, const ing::PdfOptions& opts) {
  auto doc = vt::bind::without_gil([&] { return ing::extract_pdf(raw, opts); });
  return to_py(doc);
}

// The duck-typed page path, for hosts that hand in their own page objects.
py::list table_markdowns(py::handle page) {
  // Failures are handled at two levels. An error from find_tables leaves this function, and
  // extract_page then gives the page no tables; an error from one table's to_markdown skips that
  // table and keeps the others.
  py::list out;
  py::object finder = page.attr("find_tables")();
  // Accepts either a finder object with a tables attribute or a plain iterable of tables.
  py::object tables = py::hasattr(finder, "tables") ? finder.attr("tables") : finder;
  if (tables.is_none() || !vt::bind::truthy(tables.ptr())) return out;
  for (py::handle table : tables) {
    py::object md;
    try {
      md = table.attr("to_markdown")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      logger().debug("table.to_markdown() failed");
      continue;
    }
    if (md.is_none()) continue;
    py::str s = stripped(md);
    if (py::len(s)) out.append(s);
  }
  return out;
}

// Reports failure as None, so page_images can skip one image and go on with the next. That covers
// a missing or foreign document object, a closed handle, an xref that is no number, and a renderer
// that throws a std::exception.
py::object pixmap_png(py::handle doc, py::handle xref) {
  try {
    if (doc.is_none() || !py::isinstance<DocumentHandle>(doc)) throw std::runtime_error("no document to render from");
    auto& h = doc.cast<DocumentHandle&>();
    if (!h.render) throw std::runtime_error("the document is closed");
    // Converts as Python's int() does, then narrows to a C++ int; a value out of range throws and
    // ends as None.
    const int x = py::int_(py::reinterpret_borrow<py::object>(xref)).cast<int>();
    auto png = (*h.render)(x);
    if (!png) return py::none();
    return py::bytes(*png);
  } catch (const std::exception&) {
    logger().debug("pixmap render failed xref=%s", py::str(xref).cast<std::string>());
    return py::none();
  }
}

// Works on a host's own page object: get_images must give a sliceable sequence whose entries are
// lists or tuples with the xref first. Entries of another shape, or with None as xref, are
// skipped. Errors from the page itself are left to extract_page.
py::list page_images(py::handle page, py::handle doc, py::handle page_number, py::handle caption) {
  py::list out;
  py::object entries = page.attr("get_images")(py::arg("full") = true);
  if (entries.is_none() || !vt::bind::truthy(entries.ptr())) return out;
  // The cut comes before the filters, so skipped entries use up places: with 8 images listed and
  // the first 2 too small, at most 4 are returned, and the last 2 are never looked at.
  py::list first(entries[py::slice(0, ing::kMaxImagesPerPage, 1)]);
  py::module_ m = module();
  py::object img_cls = m.attr("ExtractedImage");
  for (std::size_t i = 0; i < first.size(); ++i) {
    py::handle e = first[i];
    if (!(PyList_Check(e.ptr()) || PyTuple_Check(e.ptr())) || py::len(e) == 0) continue;
    py::object xref = e[py::int_(0)];
    if (xref.is_none()) continue;
    // Called through the module attribute rather than directly, so a host's replacement serves
    // this path too.
    py::object png = m.attr("_pixmap_png")(doc, xref);
    if (png.is_none()) continue;
    const std::string bytes = vt::bind::bytes_like(png);
    // Both bounds are inclusive and apply to the PNG before encoding: 1024 bytes pass and 1023 do
    // not. Base64 adds a third, so the largest accepted image, 3,000,000 bytes, becomes 4,000,000
    // characters.
    if (bytes.empty() || bytes.size() < ing::kMinImageBytes || bytes.size() > ing::kMaxImageBytes) continue;
    // The index is the position in the page's listing, not among the images kept, so ids can have
    // gaps: if the second image of page 3 is dropped, the result holds p3-img0 and p3-img2.
    std::string id = "p" + py::str(page_number).cast<std::string>() + "-img" + std::to_string(i);
    out.append(img_cls(page_number, py::str(id), py::str(vt::base64::encode(bytes)), caption));
  }
  return out;
}

// Text, tables and images are read in separate try blocks, so an ordinary Python error in one
// leaves that part empty and the others intact. Text must come first because the caption is cut
// from it. Errors outside Exception, such as KeyboardInterrupt, pass through.
py::object extract_page(py::handle page, py::handle page_number, py::handle doc, bool tables, bool images) {
  const std::string pn = py::str(page_number).cast<std::string>();
  py::str text("");
  try {
    py::object t = page.attr("get_text")("text");
    if (!t.is_none() && vt::bind::truthy(t.ptr())) text = stripped(t);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    logger().debug("page.get_text failed on page %s", pn);
  }
  py::list md;
  if (tables) {
    try {
      md = table_markdowns(page);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      logger().debug("find_tables unavailable on page %s", pn);
      md = py::list();
    }
  }
  py::list imgs;
  if (images) {
    try {
      // Slicing the Python string counts characters, not UTF-8 bytes, so no character is split.
      // Each image on the page gets the same caption, which is empty when the text could not be
      // read.
      py::str caption = py::str(text[py::slice(0, static_cast<Py_ssize_t>(ing::kCaptionChars), 1)]);
      imgs = page_images(page, doc, page_number, caption);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      logger().debug("image extraction failed on page %s", pn);
      imgs = py::list();
    }
  }
  return module().attr("ExtractedPage")(page_number, text, md, imgs);
}

// Maps the Python-facing library names to the C++ backends; the name "pypdf" hides poppler here.
// An unknown name raises ValueError.
ing::Backend backend_named(const std::string& name) {
  if (name == "pymupdf") return ing::Backend::mupdf;
  if (name == "pypdf") return ing::Backend::poppler;
  if (name == "docx") return ing::Backend::docx;
  throw py::value_error("unknown backend " + py::repr(py::str(name)).cast<std::string>());
}

}  // namespace

PYBIND11_MODULE(page_layout_extractor, m) {
  vt::bind::install_common(m);
  vt::ingest::bind::stop_extractions_at_exit();
  m.doc() =
      "Structured document extraction: per-page text, tables as markdown and image crops as base64 PNG, "
      "each tagged with its page number for citation.";
  m.attr("EXTRACTOR_NAME") = ing::kExtractorName;
  m.attr("EXTRACTOR_VERSION") = ing::kExtractorVersion;
  // These attributes are copies for readers. page_images uses the C++ constants, so assigning to
  // them from Python changes no limit.
  m.attr("_MAX_IMAGES_PER_PAGE") = ing::kMaxImagesPerPage;
  m.attr("_MIN_IMAGE_BYTES") = ing::kMinImageBytes;
  m.attr("_MAX_IMAGE_BYTES") = ing::kMaxImageBytes;
  m.attr("_CAPTION_CHARS") = ing::kCaptionChars;
  m.attr("logger") = py::module_::import("logging").attr("getLogger")(ing::kLogger);
  m.attr("__all__") = py::make_tuple("EXTRACTOR_NAME", "EXTRACTOR_VERSION", "ExtractedImage", "ExtractedPage",
                                     "ExtractedDocument", "extract_page", "extract_pdf", "extract_docx",
                                     "extract_document");

  py::class_<Image> img(m, "ExtractedImage", "A single image or figure crop with the text near it as caption.");
  img.def(py::init([](Int n, Str id, Str b64, Str cap) { return Image{n, id, b64, cap}; }),
          py::arg("page_number"), py::arg("image_id"), py::arg("image_b64"), py::arg("caption") = "");
  vt::bind::def_record(img, {.frozen = true, .dict_methods = {}}, vt::bind::field("page_number", &Image::page_number),
                       vt::bind::field("image_id", &Image::image_id), vt::bind::field("image_b64", &Image::image_b64),
                       vt::bind::field("caption", &Image::caption));

  py::class_<Page> page(m, "ExtractedPage", "One source page: narrative text, markdown tables and image crops.");
  page.def(py::init([](Int n, Str text, vt::bind::As<"Optional[list[str]]"> tables,
                       vt::bind::As<"Optional[list[core.ingest.page_layout_extractor.ExtractedImage]]"> images) {
             // None is replaced by a new list for each page, so pages built with the defaults
             // never share one. A list that is passed in is kept by reference, not copied.
             return Page{n, text, tables.is_none() ? py::object(py::list()) : py::object(tables),
                         images.is_none() ? py::object(py::list()) : py::object(images)};
           }),
           py::arg("page_number"), py::arg("text"), py::arg("tables_markdown") = py::none(),
           py::arg("images") = py::none());
  vt::bind::def_record(page, {.frozen = true, .dict_methods = {}}, vt::bind::field("page_number", &Page::page_number),
                       vt::bind::field("text", &Page::text), vt::bind::field("tables_markdown", &Page::tables_markdown),
                       vt::bind::field("images", &Page::images));
  // Computed on every access, so changes made to the page's table list show up the next time it is
  // read.
  page.def_property_readonly("content", [](py::object self) { return page_content(self); },
                             "The page text followed by its markdown tables, blank line between parts.");

  py::class_<Document> doc(m, "ExtractedDocument", "A whole document as ordered pages plus extraction provenance.");
  doc.def(py::init([](Pages pages, Str extractor, Str version) {
            return Document{pages, extractor, version};
          }),
          py::arg("pages"), py::arg("extractor") = ing::kExtractorName,
          py::arg("extractor_version") = ing::kExtractorVersion);
  vt::bind::def_record(doc, {.frozen = true, .dict_methods = {}}, vt::bind::field("pages", &Document::pages),
                       vt::bind::field("extractor", &Document::extractor),
                       vt::bind::field("extractor_version", &Document::extractor_version));
  // Pages with no content are left out along with their separator, so the joined text cannot be
  // split back into page numbers. Each page goes straight to page_content, so the entries need no
  // content property of their own.
  doc.def_property_readonly("text", [](py::object self) -> vt::bind::As<"str"> {
    py::list parts;
    py::list pages(self.attr("pages"));
    for (py::handle p : pages) {
      py::str c = page_content(p);
      if (py::len(c)) parts.append(c);
    }
    return py::str("\n\n").attr("join")(parts);
  });
  // Gives a new list on each access, in page order; changing it leaves the pages as they were.
  doc.def_property_readonly("images", [](py::object self) -> vt::bind::As<"list[core.ingest.page_layout_extractor.ExtractedImage]"> {
    py::list out;
    py::list pages(self.attr("pages"));
    for (py::handle p : pages) {
      py::list imgs(p.attr("images"));
      for (py::handle i : imgs) out.append(i);
    }
    return out;
  });
  doc.def_property_readonly("has_images", [](py::object self) {
    py::list pages(self.attr("pages"));
    for (py::handle p : pages)
      if (vt::bind::truthy(p.attr("images").ptr())) return true;
    return false;
  });

  // Registered without a constructor, so Python code can receive a handle but not create one. The
  // registration is required: the py::cast in the png_hook fails for an unknown type.
  py::class_<DocumentHandle>(m, "_DocumentHandle", "An open PDF, valid while its extraction runs.");

  m.def("_extract_text_bytes", [](py::object raw) {
    const std::string b = raw_bytes(raw);
    return to_py(vt::bind::without_gil([&] { return ing::extract_text_bytes(b); }));
  }, py::arg("raw"));
  m.def("_extract_pdf_pypdf", [](py::object raw) {
    const std::string b = raw_bytes(raw);
    return to_py(vt::bind::without_gil([&] { return ing::extract_pdf_text_only(b); }));
  }, py::arg("raw"));
  // No file name is known on this route, so the options keep an empty name and an error speaks of
  // "the document" instead.
  m.def("extract_pdf", [](vt::bind::As<"bytes"> raw, bool tables, bool images) -> vt::bind::As<"core.ingest.page_layout_extractor.ExtractedDocument"> {
    return run_pdf(raw_bytes(raw), pdf_options(tables, images));
  }, py::arg("raw"), py::kw_only(), py::arg("extract_tables") = true, py::arg("extract_images") = false,
        "Extract a PDF held in memory; falls back to text-only extraction when the engine fails on it. Bytes "
        "that are no PDF (no %PDF- header in their first 1024 bytes and no PDF object) raise ValueError.");
  m.def("extract_docx", [](vt::bind::As<"bytes"> raw) -> vt::bind::As<"core.ingest.page_layout_extractor.ExtractedDocument"> {
    const std::string b = raw_bytes(raw);
    return to_py(vt::bind::without_gil([&] { return ing::extract_docx(b); }));
  }, py::arg("raw"), "Extract a DOCX file: paragraphs as text, tables as markdown; degrades to plain text.");
  m.def("extract_document", [](vt::bind::As<"Optional[str]"> filename, vt::bind::As<"Optional[str]"> content_type,
                                vt::bind::As<"bytes"> raw, bool tables, bool images) -> vt::bind::As<"core.ingest.page_layout_extractor.ExtractedDocument"> {
    const std::string name = filename.is_none() ? "" : vt::bind::utf8_text(filename, "filename");
    const std::string type = content_type.is_none() ? "" : vt::bind::utf8_text(content_type, "content_type");
    const std::string b = raw_bytes(raw);
    // Built before the GIL is released, because it reads module attributes, and before the route
    // is known.
    auto opts = pdf_options(tables, images);
    return to_py(vt::bind::without_gil([&] { return ing::extract_document(name, type, b, opts); }));
  }, py::arg("filename"), py::arg("content_type"), py::arg("raw"), py::kw_only(), py::arg("extract_tables") = true,
        py::arg("extract_images") = false, "Pick the route from the file name and content type and extract.");
  m.def("_rows_to_markdown", [](py::iterable rows) {
    std::vector<std::vector<std::string>> cells;
    for (py::handle row : rows) {
      // The row is added before its cells are read, so an empty row still counts as a row. The
      // reference stays valid because cells does not grow until the next outer step.
      auto& r = cells.emplace_back();
      for (py::handle cell : row) {
        // Any falsy cell becomes an empty one: None and "" do, and so does the number 0, while the
        // string "0" is kept.
        if (cell.is_none() || !vt::bind::truthy(cell.ptr())) r.emplace_back();
        else r.push_back(vt::bind::str_text(cell));
      }
    }
    return vt::bind::py_text(ing::rows_to_markdown(cells));
  }, py::arg("rows"));
  // With doc left at None the built-in renderer has nothing to render from, so asking for images
  // then gives an empty list, not an error.
  m.def("extract_page", [](py::object page, py::object page_number, py::object doc, bool tables, bool images)
            -> vt::bind::As<"core.ingest.page_layout_extractor.ExtractedPage"> {
    return extract_page(page, page_number, doc, tables, images);
  }, py::arg("page"), py::arg("page_number"), py::arg("doc") = py::none(), py::kw_only(),
        py::arg("extract_tables") = true, py::arg("extract_images") = false,
        "Extracts one PDF page: text, markdown tables and (when asked) image crops.");
  m.def("_table_markdowns", [](py::object page) { return table_markdowns(page); }, py::arg("page"));
  m.def("_page_images", [](py::object page, py::object doc, py::object n, py::object caption) {
    return page_images(page, doc, n, caption);
  }, py::arg("page"), py::arg("doc"), py::arg("page_number"), py::kw_only(), py::arg("caption"));
  m.def("_pixmap_png", &pixmap_png, py::arg("doc"), py::arg("xref"));
  // Must follow the definition above and bind the very same object, because builtin_png_hook
  // compares the two by identity. Redefining _pixmap_png after this line would make every
  // extraction with images take the slower path through Python.
  m.attr("_builtin_pixmap_png") = m.attr("_pixmap_png");
  // Test seam: hide a document library so its fallback route runs.
  m.def("_set_backend_available", [](const std::string& name, bool available) {
    // The Python side speaks of available and the C++ side of hidden, hence the negation.
    ing::set_backend_hidden(backend_named(name), !available);
  }, py::arg("name"), py::arg("available"));
}
