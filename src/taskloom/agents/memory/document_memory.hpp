// Per-organisation document memory: one JSON record per document at
// <data_dir>/cag_documents/<org_id>/<64 hex>.json, keyed by the SHA-256 of
// the document's canonical text ("doc:sha256:<hex>").
//
// A record holds doc_key, extractor_name, extractor_version, page_count,
// cacheable, metadata, canonical_text, content_type and created_at, written
// whole (two-space indent, sorted keys) through an atomic rename. Saving the
// same text again returns the same key and leaves the record as it was.
// Reads look only in the organisation's own directory and keep no copy.
//
// Text extraction: "text" content is decoded as UTF-8 (bad bytes become
// U+FFFD), line ends made "\n", a leading BOM dropped; form feeds separate
// pages. Other content types need an extractor registered for them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vt/errors.hpp"
#include "vt/json.hpp"

namespace vt::taskloom::documents {

struct StoredDocument {
  std::string doc_key;
  std::string canonical_text;
  std::int64_t page_count = 0;
  bool cacheable = false;
  vt::json::Value metadata = vt::json::Value::object();
  std::string extractor_name;
  std::string extractor_version;
  std::string content_type;
};

struct Extraction {
  std::string canonical_text;
  std::int64_t page_count = 0;
};

// Turns one content type's bytes into text. Called from any thread.
class VT_API DocumentExtractor {
 public:
  virtual ~DocumentExtractor();
  virtual std::string name() const = 0;
  virtual std::string version() const = 0;
  virtual Extraction extract(const std::string& content) const = 0;
};

// Process-wide; replaces an earlier extractor of the type. "text" is built in.
void register_extractor(const std::string& content_type, std::shared_ptr<const DocumentExtractor> extractor);
std::shared_ptr<const DocumentExtractor> extractor_for(const std::string& content_type);

// True when `key` is "doc:sha256:" and 64 lower-case hex digits, exactly.
bool is_document_key(const std::string& key);

class VT_API DocumentMemory {
 public:
  // vt::ValueError when org_id is not a single directory name. Nothing is
  // created until the first save.
  DocumentMemory(const std::filesystem::path& data_dir, const std::string& org_id);

  const std::string& org_id() const { return org_id_; }
  const std::filesystem::path& org_root() const { return org_root_; }

  // Stores the document (unless its record exists) and returns its key.
  // vt::ValueError for a content type without an extractor.
  std::string save_document(const std::string& content, const std::string& content_type,
                            const vt::json::Value& metadata);
  // Text content is already text: extraction is only the normalisation.
  std::string save_text(const std::string& text, const std::string& content_type, const vt::json::Value& metadata);

  // vt::KeyError when the key is not canonical or the organisation holds
  // no such document.
  StoredDocument get_document(const std::string& key) const;

 private:
  std::string store(const Extraction& extraction, const DocumentExtractor& extractor,
                    const std::string& content_type, const vt::json::Value& metadata);

  std::string org_id_;
  std::filesystem::path org_root_;
};

}  // namespace vt::taskloom::documents
