// Reads a local document as text for ingestion. Only regular local files:
// URLs are refused (no fetching here), and so are directories, devices,
// pipes and sockets. When $TL_DOCUMENT_ROOTS lists directories (separated
// by ":"), the file must also lie under one of them once links are resolved.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace vt::taskloom::documents {

// Larger files are refused rather than read whole into memory.
inline constexpr std::size_t kMaxDocumentBytes = 64 * 1024 * 1024;

// True for "scheme://..." and the common schemes without slashes (data:, mailto:).
bool looks_like_url(const std::string& source);

// The file's text: UTF-8, bad bytes as U+FFFD, "\r\n" and "\r" as "\n".
// vt::ValueError for a URL, an empty source, a file that is not regular, a
// binary file (NUL bytes), one too large or outside the allowed roots;
// vt::FileNotFoundError when it does not exist.
std::string ingest_document(const std::string& source);

// The checked, resolved path of a readable local document (the same checks
// and errors as ingest_document), and its raw bytes.
std::filesystem::path resolve_document(const std::string& source);
std::string read_document_bytes(const std::string& source);
// The same normalisation for text a caller already holds.
std::string normalise_document_text(const std::string& raw);

}  // namespace vt::taskloom::documents
