// Organisation-scoped document memory: the file-system side and the input
// rules of the document memory service.
//
// Layout: <data root>/cag_documents/<org_id>/<64 hex>.json, one JSON record per
// document, written by the framework's document memory. Files whose names
// begin with "_" in an organisation root are not records.
//
// The org_id names one directory, so it must be one safe directory name: no
// separator, not "." or "..", no NUL. A document's tenant tag ("org_id" in its
// metadata) is always the service's own organisation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vt/errors.hpp"
#include "vt/json.hpp"

namespace vt::memory::paper_recall {

inline constexpr std::string_view kDocumentsDirName = "cag_documents";
inline constexpr std::string_view kHealthProbeName = ".healthcheck";
inline constexpr std::string_view kOrgIdKey = "org_id";
// The four content types, sorted.
inline constexpr std::string_view kValidContentTypes[] = {"docx", "pdf", "pptx", "text"};

inline constexpr std::string_view kEmptyOrgMessage = "PaperRecallService requires a non-empty org_id";
inline constexpr std::string_view kUnsafeOrgMessage =
    "PaperRecallService org_id must be a single directory name (no path separator, '.', '..' or NUL)";
inline constexpr std::string_view kBadKeyMessage = "doc_key must be a canonical SHA-256 document key";
inline constexpr std::string_view kForeignTagMessage =
    "metadata 'org_id' must be the service's own org_id";

// vt::ValueError with kEmptyOrgMessage for "", kUnsafeOrgMessage for a name
// that is not one safe directory component. White space alone is accepted.
void check_org_id(std::string_view org_id);

// A path's text as pathlib gives it after expanduser(): a leading "~" or
// "~user" becomes that home directory; repeated separators, "." components
// and a trailing separator are dropped; ".." and symbolic links are kept;
// relative stays relative ("" is "."). vt::RuntimeError when a home
// directory cannot be determined.
std::string resolve_path_text(std::string_view path);

// content_type.strip().lower() when that is one of the four types.
std::optional<std::string> normalise_content_type(std::string_view content_type);
// "Unsupported content_type <repr>; expected one of ['docx', 'pdf', 'pptx', 'text']".
std::string unsupported_content_type_message(std::string_view repr_of_argument);

// The 64 digits of a canonical key ("doc:sha256:" + 64 lower-case hex, whole
// text, no trailing newline), else nullopt.
std::optional<std::string> parse_doc_key(std::string_view doc_key);
// The first 24 characters, as log lines show a key.
std::string short_key(std::string_view doc_key);

// A copy of `metadata` (null: empty) carrying "org_id" = org_id; a different
// "org_id" already there is refused with vt::ValueError(kForeignTagMessage).
vt::json::Value stamp_tenant(const vt::json::Value& metadata, const std::string& org_id);

struct DocumentSummary {
  std::string doc_key;
  std::string extractor_name;
  std::string extractor_version;
  std::int64_t page_count = 0;
  bool cacheable = false;
  vt::json::Value metadata = vt::json::Value::object();
  std::int64_t canonical_text_chars = 0;

  // The seven keys in field order.
  vt::json::Value to_dict() const;
  bool operator==(const DocumentSummary&) const = default;
};

// One record's summary, by Python's conversions of the record's values:
// page_count as int(v or 0), cacheable as bool(v), metadata as dict(v or {}).
// vt::AttributeError when the record is not an object; vt::ValueError or
// vt::TypeError (vt::OverflowError) for values those conversions refuse.
DocumentSummary summarise_record(const vt::json::Value& record);

// Raised by list_documents for a record that is not valid UTF-8; carries
// the bytes so the binding can raise Python's own UnicodeDecodeError.
class RecordDecodeError : public vt::ValueError {
 public:
  RecordDecodeError(std::string path, std::string bytes);
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The organisation root's document memory, file-system side.
class DocumentShelf {
 public:
  // Checks org_id (check_org_id); nothing is created.
  DocumentShelf(std::filesystem::path data_dir, std::string org_id);

  const std::string& org_id() const { return org_id_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // data_dir / "cag_documents" / org_id.
  const std::filesystem::path& org_root() const { return org_root_; }

  // One summary per readable "*.json" entry of the root (dot-files too, "_"
  // files never), in code-point order of the names. Unreadable or invalid
  // JSON entries are skipped with a WARNING; other conversion failures raise.
  // A missing root gives an empty list and creates nothing.
  std::vector<DocumentSummary> list() const;

  // Creates the root, writes and removes the probe. OS errors are logged at
  // ERROR and give false.
  bool health_check() const;

  // Removes the record of a canonical key: true when one was removed, false
  // when none was stored. vt::ValueError(kBadKeyMessage) for any other text.
  bool remove(std::string_view doc_key) const;

 private:
  std::string org_id_;
  std::filesystem::path data_dir_;
  std::filesystem::path org_root_;
};

}  // namespace vt::memory::paper_recall
