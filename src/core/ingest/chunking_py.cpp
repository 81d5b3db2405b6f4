// core.ingest.chunking: page-aware chunks of an extracted document.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bind/annotated.hpp"
#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/ingest/chunking.hpp"
#include "vt/pytext.hpp"

namespace py = pybind11;

namespace {

// The fields hold Python objects as they were given, so reading an attribute hands back the
// caller's own value rather than a converted copy.
struct DocChunk {
  py::object text, page_number, chunk_index, kind, has_image, image_id, image_b64, caption;
};

// Looks the class up through the module at call time, so records are built by calling the Python
// class, with its keyword arguments and defaults.
py::object chunk_class() { return py::module_::import("core.ingest.chunking").attr("DocChunk"); }

// An integer as Python takes one (TypeError otherwise). Any value beyond
// +-2**61 acts as that bound does: no text is that long, and the C++ sums stay in range.
std::int64_t as_int(py::handle v) {
  // PyNumber_Index accepts int, bool and objects with __index__, and raises TypeError for a float
  // instead of cutting it down.
  auto index = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // -1 is both a valid value and the error mark, so only a pending exception means failure. An
  // overflow also returns -1 but sets no exception; it falls through to the bounds below, where
  // 10**30 becomes 2**61.
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  constexpr std::int64_t bound = std::int64_t{1} << 61;
  if (overflow > 0 || n > bound) return bound;
  if (overflow < 0 || n < -bound) return -bound;
  return n;
}

// Text chunks of one page as Python records, numbered from `first`.
py::list text_chunks(py::handle text, py::handle size, py::handle overlap, py::handle page_number,
                     std::int64_t first) {
  py::list out;
  // A page without text gives no chunks and returns before size and overlap are converted.
  if (text.is_none()) return out;
  const std::string t = vt::bind::utf8_text(text, "text");
  const std::int64_t s = as_int(size), o = as_int(overlap);
  // Everything the split needs is already in C++ values, so other Python threads can run
  // meanwhile. The lambda must not touch a Python object; the records are built after the GIL is
  // held again.
  auto chunks = vt::bind::without_gil([&] { return vt::ingest::chunk_text(t, s, o); });
  py::object cls = chunk_class();
  for (auto& c : chunks)
    out.append(cls(vt::bind::py_text(c.text), py::arg("page_number") = page_number,
                   py::arg("chunk_index") = first + c.chunk_index));
  return out;
}

// None and a caption of only white space both give an empty string, so callers need not tell them
// apart.
std::string strip_caption(py::handle caption) {
  if (caption.is_none()) return {};
  return vt::text::strip(vt::bind::utf8_text(caption, "caption"));
}

}  // namespace

PYBIND11_MODULE(chunking, m) {
  vt::bind::install_common(m);
  m.doc() = "Page-aware chunking of extracted documents, ready for embedding.";
  // For Python readers only. The split uses its own pattern in chunking.cpp, so the two must be
  // kept the same.
  m.attr("_PARA_RE") = py::module_::import("re").attr("compile")("\n\\s*\n");

  py::class_<DocChunk> chunk(m, "DocChunk", "One chunk of a document: text, or an image with its caption.");
  chunk.def(py::init([](vt::bind::As<"str"> text, vt::bind::As<"int"> page_number, vt::bind::As<"int"> chunk_index, vt::bind::As<"str"> kind, vt::bind::As<"bool"> has_image, vt::bind::As<"str"> image_id,
                        vt::bind::As<"str"> image_b64, vt::bind::As<"str"> caption) {
              return DocChunk{text, page_number, chunk_index, kind, has_image, image_id, image_b64, caption};
            }),
            py::arg("text"), py::arg("page_number") = 1, py::arg("chunk_index") = 0, py::arg("kind") = "text",
            py::arg("has_image") = false, py::arg("image_id") = "", py::arg("image_b64") = "",
            py::arg("caption") = "");
  // The record is frozen, so a chunk's attributes cannot be assigned once it is built.
  vt::bind::def_record(chunk, {.frozen = true, .dict_methods = {}}, vt::bind::field("text", &DocChunk::text, "str"),
                       vt::bind::field("page_number", &DocChunk::page_number, "int"),
                       vt::bind::field("chunk_index", &DocChunk::chunk_index, "int"),
                       vt::bind::field("kind", &DocChunk::kind, "str"),
                       vt::bind::field("has_image", &DocChunk::has_image, "bool"),
                       vt::bind::field("image_id", &DocChunk::image_id, "str"),
                       vt::bind::field("image_b64", &DocChunk::image_b64, "str"),
                       vt::bind::field("caption", &DocChunk::caption, "str"));

  m.def(
      "chunk_text",
      [](vt::bind::As<"str"> text, vt::bind::As<"int"> size, vt::bind::As<"int"> overlap, vt::bind::As<"int"> page_number)
          -> vt::bind::As<"list[core.ingest.chunking.DocChunk]"> {
        return text_chunks(text, size, overlap, page_number, 0);
      },
      py::arg("text"), py::kw_only(), py::arg("size"), py::arg("overlap"), py::arg("page_number") = 1,
      "Split one page's text into paragraph-aware chunks of at most `size` characters.");

  m.def(
      "chunk_document",
      [](vt::bind::As<"core.ingest.page_layout_extractor.ExtractedDocument"> doc, vt::bind::As<"int"> size, vt::bind::As<"int"> overlap,
         bool include_images) -> vt::bind::As<"list[core.ingest.chunking.DocChunk]"> {
        py::list out;
        // The next free number in the whole document, shared by text and image chunks. If page one
        // gives three text chunks and two images, they take 0 to 2 and 3 to 4, and page two starts
        // at 5.
        std::int64_t index = 0;
        py::object cls = chunk_class();
        // Snapshot the pages first: reading them may run host code.
        py::list pages(doc.attr("pages"));
        for (py::handle page : pages) {
          // Read once per page, so the text chunks and the images of a page carry the same number
          // object.
          py::object number = page.attr("page_number");
          py::list chunks = text_chunks(page.attr("content"), size, overlap, number, index);
          for (py::handle c : chunks) out.append(c);
          // Must advance before the images are numbered, since text_chunks numbered its records
          // from the old value without changing it.
          index += static_cast<std::int64_t>(chunks.size());
          if (!include_images) continue;
          // Read only when images are wanted, so otherwise a page needs no images attribute. Like
          // the pages, they are copied into a list before any attribute of an image is read.
          py::list images(page.attr("images"));
          for (py::handle img : images) {
            const std::string caption = strip_caption(img.attr("caption"));
            // The page number goes through __index__ and a plain int, so the label shows digits
            // even for an int subclass with its own text form.
            std::string label = "[Figure on page " + py::str(py::int_(number.attr("__index__")())).cast<std::string>() + "] " + caption;
            // Stripping removes the space left when there is no caption: the text is "[Figure on
            // page 3] Sales" with one and "[Figure on page 3]" without. The caption itself is also
            // stored in its own field.
            out.append(cls(vt::bind::py_text(vt::text::strip(label)), py::arg("page_number") = number,
                           py::arg("chunk_index") = index++, py::arg("kind") = "image", py::arg("has_image") = true,
                           py::arg("image_id") = img.attr("image_id"), py::arg("image_b64") = img.attr("image_b64"),
                           py::arg("caption") = vt::bind::py_text(caption)));
          }
        }
        return out;
      },
      py::arg("doc"), py::kw_only(), py::arg("size"), py::arg("overlap"), py::arg("include_images") = false,
      "Chunk every page of an ExtractedDocument; chunk_index runs across the whole document.");

  m.def("_split_paragraphs", [](py::object text) {
    py::list out;
    for (auto& p : vt::ingest::split_paragraphs(vt::bind::utf8_text(text, "text"))) out.append(vt::bind::py_text(p));
    return out;
  }, py::arg("text"));
  m.def("_overlap_tail", [](py::object text, py::object overlap) {
    return vt::bind::py_text(vt::ingest::overlap_tail(vt::bind::utf8_text(text, "text"), as_int(overlap)));
  }, py::arg("text"), py::arg("overlap"));
  // Calls the splitter directly, without the clamping of chunk_text: size 0 gives an empty list
  // here, while chunk_text would treat it as 1.
  m.def("_hard_split", [](py::object text, py::object size, py::object overlap) {
    py::list out;
    for (auto& p : vt::ingest::hard_split(vt::bind::utf8_text(text, "text"), as_int(size), as_int(overlap)))
      out.append(vt::bind::py_text(p));
    return out;
  }, py::arg("text"), py::arg("size"), py::arg("overlap"));
}
