// taskloom.agents.memory.document_memory: per-organisation document records
// (layout and rules in document_memory.hpp).
//
//   dm = DocumentMemory(data_dir="/var/lib/app", org_id="acme")
//   key = dm.save_document(content=b"...", content_type="text", metadata={"org_id": "acme"})
//   doc = dm.get_document(key)   # Document, or KeyError
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <string>

#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "taskloom/agents/memory/document_memory.hpp"
#include "taskloom/schema_py.hpp"
#include "taskloom/store/config_py.hpp"
#include "taskloom/store/paths.hpp"

namespace py = pybind11;
namespace docs = vt::taskloom::documents;
namespace tpy = vt::taskloom::pyb;

namespace {

// Has the fields of StoredDocument, but holds the metadata as a Python object. Copying or
// destroying one changes a reference count, so the GIL must be held.
struct PyDocument {
  std::string doc_key;
  std::string canonical_text;
  std::int64_t page_count = 0;
  bool cacheable = false;
  py::object metadata;
  std::string extractor_name;
  std::string extractor_version;
  std::string content_type;
};

// Needs the GIL, because it creates the metadata object. The values are matched to the fields by
// position, so a change in the order of PyDocument's fields must be repeated here and in the
// constructor binding; two swapped strings would still compile.
PyDocument to_py_document(const docs::StoredDocument& d) {
  return PyDocument{d.doc_key,        d.canonical_text,    d.page_count,     d.cacheable, vt::bind::to_py(d.metadata),
                    d.extractor_name, d.extractor_version, d.content_type};
}

}  // namespace

PYBIND11_MODULE(document_memory, m) {
  vt::bind::install_common(m);
  m.doc() = "Per-organisation document memory: one JSON record per document, keyed by the SHA-256 of its text.";

  py::class_<PyDocument> document(m, "Document", "A stored document record.");
  // Only doc_key and canonical_text are required. Metadata left out is None here, whereas a
  // document read from disk has a mapping, empty if the record holds none.
  document.def(py::init([](std::string doc_key, std::string canonical_text, std::int64_t page_count, bool cacheable,
                           py::object metadata, std::string extractor_name, std::string extractor_version,
                           std::string content_type) {
                 return PyDocument{std::move(doc_key),        std::move(canonical_text), page_count,
                                   cacheable,                 std::move(metadata),       std::move(extractor_name),
                                   std::move(extractor_version), std::move(content_type)};
               }),
               py::kw_only(), py::arg("doc_key"), py::arg("canonical_text"), py::arg("page_count") = 0,
               py::arg("cacheable") = false, py::arg("metadata") = py::none(), py::arg("extractor_name") = "",
               py::arg("extractor_version") = "", py::arg("content_type") = "");
  vt::bind::def_record(document, {.frozen = true, .dict_methods = {"to_dict"}},
                       vt::bind::field("doc_key", &PyDocument::doc_key),
                       vt::bind::field("canonical_text", &PyDocument::canonical_text),
                       vt::bind::field("page_count", &PyDocument::page_count),
                       vt::bind::field("cacheable", &PyDocument::cacheable),
                       vt::bind::field("metadata", &PyDocument::metadata),
                       vt::bind::field("extractor_name", &PyDocument::extractor_name),
                       vt::bind::field("extractor_version", &PyDocument::extractor_version),
                       vt::bind::field("content_type", &PyDocument::content_type));

  py::class_<docs::DocumentMemory, std::shared_ptr<docs::DocumentMemory>>(
      m, "DocumentMemory", "The documents of one organisation under a data directory.")
      .def(py::init([](py::object data_dir, const std::string& org_id) {
             // An empty result means the argument gave no usable path, which is reported before
             // any DocumentMemory exists. The user expansion is applied here because the C++
             // constructor joins data_dir as it receives it.
             auto dir = tpy::config_path_text(data_dir);
             if (!dir) throw py::value_error("data_dir must be a non-empty path");
             return std::make_shared<docs::DocumentMemory>(vt::taskloom::store::expand_user(*dir), org_id);
           }),
           py::kw_only(), py::arg("data_dir"), py::arg("org_id"))
      .def_property_readonly("org_id", &docs::DocumentMemory::org_id)
      .def_property_readonly("org_root", &docs::DocumentMemory::org_root)
      .def(
          "save_document",
          [](docs::DocumentMemory& self, py::object content, const std::string& content_type, py::object metadata) {
            // Checked before the conversion, so a wrong type raises TypeError before anything is
            // extracted or written. None is stored as an empty mapping.
            if (!metadata.is_none() && !tpy::is_mapping(metadata)) throw py::type_error("metadata must be a mapping");
            auto md = metadata.is_none() ? vt::json::Value::object() : tpy::to_json_lenient(metadata);
            // A str is already decoded, so it takes the save_text path, where content_type is just
            // a label. Bytes-like content goes to save_document and needs an extractor registered
            // for its type.
            if (PyUnicode_Check(content.ptr())) {
              auto text = content.cast<std::string>();
              // Hashing and file access run with the GIL released. The lambda may use only C++
              // values, which is why the text and metadata are converted first.
              return vt::bind::without_gil([&] { return self.save_text(text, content_type, md); });
            }
            if (PyBytes_Check(content.ptr()) || PyByteArray_Check(content.ptr()) || PyMemoryView_Check(content.ptr())) {
              // PyBytes_FromObject returns a new reference, so it is stolen; borrowing it would
              // leak one reference per call. A null result means a Python error is already set,
              // and error_already_set passes it on. For a bytearray or memoryview this makes a
              // copy, so later changes to the caller's buffer do not affect the save.
              py::object raw = py::reinterpret_steal<py::object>(PyBytes_FromObject(content.ptr()));
              if (!raw) throw py::error_already_set();
              // Casting a bytes object copies its raw bytes without decoding, zero bytes included;
              // decoding is left to the extractor.
              auto bytes = raw.cast<std::string>();
              return vt::bind::without_gil([&] { return self.save_document(bytes, content_type, md); });
            }
            throw py::type_error("content must be bytes or str");
          },
          py::arg("content"), py::kw_only(), py::arg("content_type") = "text", py::arg("metadata") = py::none(),
          "Stores the document unless its record exists; returns 'doc:sha256:' + the text's SHA-256.")
      .def(
          "get_document",
          [](docs::DocumentMemory& self, const std::string& key) {
            // Only the read and parse run without the GIL. The lambda returns a plain
            // StoredDocument, and to_py_document builds the Python objects after the GIL is held
            // again.
            return to_py_document(vt::bind::without_gil([&] { return self.get_document(key); }));
          },
          py::arg("doc_key"), "The organisation's document; KeyError when it holds none under the key.");
}
