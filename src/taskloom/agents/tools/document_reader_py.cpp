// taskloom.agents.tools.document_reader: reads a local document as text.
//
//   text = ingest_document("/data/report.txt")
//
// Accepts a path (str or path object) or a file-like object with read();
// refuses URLs and anything that is not a regular file (document_reader.hpp).
#include <pybind11/pybind11.h>

#include <string>

#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "taskloom/agents/tools/document_reader.hpp"

namespace py = pybind11;
namespace docs = vt::taskloom::documents;

PYBIND11_MODULE(document_reader, m) {
  vt::bind::install_common(m);
  m.doc() = "Reads local documents as text for ingestion.";
  m.attr("MAX_DOCUMENT_BYTES") = docs::kMaxDocumentBytes;

  m.def(
      "ingest_document",
      [](py::object source) -> std::string {
        if (PyUnicode_Check(source.ptr()) || py::hasattr(source, "__fspath__")) {
          // The file system's own bytes, as os.stat takes a name (lone surrogates included).
          auto text = py::module_::import("os").attr("fsencode")(source).cast<std::string>();
          return vt::bind::without_gil([&] { return docs::ingest_document(text); });
        }
        if (!source.is_none() && py::hasattr(source, "read")) {
          py::object data = source.attr("read")();
          if (PyUnicode_Check(data.ptr())) return docs::normalise_document_text(data.cast<std::string>());
          if (PyBytes_Check(data.ptr())) {
            auto raw = data.cast<std::string>();
            if (raw.find('\0') != std::string::npos) throw py::value_error("Document is not a text file");
            return docs::normalise_document_text(raw);
          }
          throw py::type_error("read() of a document must return str or bytes");
        }
        throw py::type_error("Document source must be a path or a file-like object, not " +
                             py::str(source.get_type().attr("__name__")).cast<std::string>());
      },
      py::arg("source"), "The document's text. Only regular local files; URLs are refused.");
}
