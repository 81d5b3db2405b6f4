/*
 * Turns document content into canonical text and keeps it as a JSON file named after the hash of
 * that text. Both save methods pick an extractor from the registry and end in store, which writes
 * a record only when no file for that hash is found. get_document goes the other way: it validates
 * the key, derives the path from it and parses the file anew on each call. The extractor registry
 * is shared by the whole process behind one mutex, while a DocumentMemory holds just its
 * organisation id and directory.
 */
#include "taskloom/agents/memory/document_memory.hpp"

#include <map>
#include <mutex>
#include <system_error>

#include "taskloom/agents/tools/document_reader.hpp"
#include "taskloom/store/paths.hpp"
#include "vt/clock.hpp"
#include "vt/digest.hpp"
#include "vt/fileio.hpp"
#include "vt/pyrepr.hpp"

namespace vt::taskloom::documents {

namespace {

constexpr std::string_view kKeyPrefix = "doc:sha256:";

const vt::json::DumpOptions kRecordFormat = [] {
  vt::json::DumpOptions o;
  o.indent = 2;
  o.sort_keys = true;
  return o;
}();

class TextExtractor : public DocumentExtractor {
 public:
  std::string name() const override { return "text"; }
  std::string version() const override { return "1"; }
  Extraction extract(const std::string& content) const override {
    Extraction out;
    std::string raw = content;
    // The BOM goes before normalisation and hashing, so a text saved with and without it gets the
    // same key.
    if (raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
    out.canonical_text = normalise_document_text(raw);
    // Empty text keeps page_count 0. Otherwise the count is one more than the form feeds: a
    // canonical text of "a\fb\fc" has 3 pages, and a trailing form feed counts as opening another
    // page.
    if (!out.canonical_text.empty()) {
      out.page_count = 1;
      for (char c : out.canonical_text)
        if (c == '\f') ++out.page_count;
    }
    return out;
  }
};

// A function-local static is initialised on first use and thread-safely, so an extractor can be
// registered even from another source file's static initialiser.
std::mutex& registry_mutex() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, std::shared_ptr<const DocumentExtractor>>& registry() {
  // The map is never destroyed, so a lookup during process exit still finds it intact. Callers
  // must hold registry_mutex while they use the returned reference.
  static auto* extractors = new std::map<std::string, std::shared_ptr<const DocumentExtractor>>{
      {"text", std::make_shared<TextExtractor>()}};
  return *extractors;
}

}  // namespace

DocumentExtractor::~DocumentExtractor() = default;

void register_extractor(const std::string& content_type, std::shared_ptr<const DocumentExtractor> extractor) {
  std::lock_guard lock(registry_mutex());
  registry()[content_type] = std::move(extractor);
}

// Returns a shared_ptr copy taken under the lock. Extraction then runs without the lock, and the
// extractor stays alive even if register_extractor replaces it meanwhile. An unknown type gives
// nullptr.
std::shared_ptr<const DocumentExtractor> extractor_for(const std::string& content_type) {
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(content_type);
  return it == registry().end() ? nullptr : it->second;
}

// The length must be 11 + 64 = 75 characters. As only 0-9 and a-f may follow the prefix, a key
// that passes holds no slash or dot, and the file name built from it stays inside org_root_.
bool is_document_key(const std::string& key) {
  if (key.size() != kKeyPrefix.size() + 64 || key.compare(0, kKeyPrefix.size(), kKeyPrefix) != 0) return false;
  for (std::size_t i = kKeyPrefix.size(); i < key.size(); ++i) {
    char c = key[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

DocumentMemory::DocumentMemory(const std::filesystem::path& data_dir, const std::string& org_id) : org_id_(org_id) {
  store::check_directory_name(org_id, "org_id");
  org_root_ = data_dir / "cag_documents" / vt::fileio::fitted_name(org_id, org_id);
}

std::string DocumentMemory::save_document(const std::string& content, const std::string& content_type,
                                          const vt::json::Value& metadata) {
  auto extractor = extractor_for(content_type);
  if (!extractor)
    throw vt::ValueError("No text extractor is available for content_type " + vt::py::repr_str(content_type));
  return store(extractor->extract(content), *extractor, content_type, metadata);
}

// The "text" extractor is used whatever content_type says; the given type is only recorded. A type
// with no registered extractor is therefore accepted here, unlike in save_document.
std::string DocumentMemory::save_text(const std::string& text, const std::string& content_type,
                                      const vt::json::Value& metadata) {
  auto extractor = extractor_for("text");
  return store(extractor->extract(text), *extractor, content_type, metadata);
}

std::string DocumentMemory::store(const Extraction& extraction, const DocumentExtractor& extractor,
                                  const std::string& content_type, const vt::json::Value& metadata) {
  if (!metadata.is_null() && !metadata.is_object()) throw vt::TypeError("metadata must be a mapping");
  // Only the canonical text is hashed. Saving the same text with another content type or other
  // metadata gives the same key, and the first record's values stay.
  const std::string hex = vt::digest::sha256_hex(extraction.canonical_text);
  const std::string key = std::string(kKeyPrefix) + hex;
  const auto path = org_root_ / (hex + ".json");
  std::error_code ec;
  // With the error_code overload a failed check returns false instead of throwing, so the save
  // goes on and a real problem shows up in the steps below.
  if (std::filesystem::exists(path, ec)) return key;  // same text, same record
  std::filesystem::create_directories(org_root_, ec);
  if (ec) throw vt::OSError("Cannot create " + org_root_.string() + ": " + ec.message());
  // A writer killed mid-write (kill -9) leaves its temporary file: cleared here.
  vt::fileio::remove_stale_temporaries(org_root_);
  vt::json::Value record = vt::json::Value::object();
  record["doc_key"] = key;
  record["extractor_name"] = extractor.name();
  record["extractor_version"] = extractor.version();
  record["page_count"] = extraction.page_count;
  // Empty text is still stored and gets a key, but is marked as not cacheable.
  record["cacheable"] = !extraction.canonical_text.empty();
  record["metadata"] = metadata.is_object() ? metadata : vt::json::Value::object();
  record["canonical_text"] = extraction.canonical_text;
  record["content_type"] = content_type;
  record["created_at"] = vt::clock::now_isoformat_utc();
  vt::fileio::atomic_write(path, vt::json::dumps(record, kRecordFormat));
  return key;
}

StoredDocument DocumentMemory::get_document(const std::string& key) const {
  // The key is checked before any path is built from it.
  if (!is_document_key(key)) throw vt::KeyError(key);
  const auto path = org_root_ / (key.substr(kKeyPrefix.size()) + ".json");
  std::string text;
  try {
    text = vt::fileio::read_file(path);
  } catch (const vt::FileNotFoundError&) {
    throw vt::KeyError(key);
  }
  vt::json::Value record = vt::json::loads(text);
  if (!record.is_object()) throw vt::ValueError("Document record " + path.string() + " is not a JSON object");
  StoredDocument doc;
  // A field that is missing or of the wrong type reads as an empty string. The number, boolean and
  // mapping fields below likewise keep their StoredDocument defaults, so an incomplete record
  // still loads.
  auto text_of = [&](const char* name) {
    auto it = record.find(name);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  doc.doc_key = text_of("doc_key");
  if (doc.doc_key.empty()) doc.doc_key = key;
  doc.canonical_text = text_of("canonical_text");
  doc.extractor_name = text_of("extractor_name");
  doc.extractor_version = text_of("extractor_version");
  doc.content_type = text_of("content_type");
  if (auto it = record.find("page_count"); it != record.end() && it->is_number_integer())
    doc.page_count = it->get<std::int64_t>();
  if (auto it = record.find("cacheable"); it != record.end() && it->is_boolean()) doc.cacheable = it->get<bool>();
  if (auto it = record.find("metadata"); it != record.end() && it->is_object()) doc.metadata = *it;
  return doc;
}

}  // namespace vt::taskloom::documents
