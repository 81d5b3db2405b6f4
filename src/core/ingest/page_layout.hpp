// Structured extraction of uploaded documents: per-page text, tables as
// markdown and, on request, images as base64 PNG. PDF through MuPDF (in
// memory) with a poppler text-only fallback, DOCX through libzip + pugixml,
// anything else as UTF-8 text. Every route returns a document for damaged
// input; only bytes handed to the PDF route that are no PDF at all raise.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::ingest {

inline constexpr const char* kExtractorName = "vt_page_layout_extractor";
inline constexpr const char* kExtractorVersion = "pymupdf-struct-1";
inline constexpr int kMaxImagesPerPage = 6;
inline constexpr std::size_t kMinImageBytes = 1024;
inline constexpr std::size_t kMaxImageBytes = 3000000;
inline constexpr std::size_t kCaptionChars = 200;
inline constexpr const char* kLogger = "core.ingest.page_layout_extractor";
// The setting that bounds the PNG bytes kept per document (all pages together).
inline constexpr const char* kImageBudgetEnv = "VT_INGEST_MAX_IMAGE_BYTES_PER_DOCUMENT";
inline constexpr std::size_t kDefaultImageBudget = 64u * 1000u * 1000u;

struct ExtractedImage {
  std::int64_t page_number = 0;
  std::string image_id;
  std::string image_b64;
  std::string caption;
};

struct ExtractedPage {
  std::int64_t page_number = 0;
  std::string text;
  std::vector<std::string> tables_markdown;
  std::vector<ExtractedImage> images;
  // Narrative first, then the tables, blank line between non-blank parts.
  std::string content() const;
};

struct ExtractedDocument {
  std::vector<ExtractedPage> pages;
  std::string extractor = kExtractorName;
  std::string extractor_version = kExtractorVersion;
  std::string text() const;
};

// Backends a test can hide, to take each fallback route.
enum class Backend { mupdf, poppler, docx };
void set_backend_hidden(Backend b, bool hidden);
bool backend_hidden(Backend b);

// bytes.decode("utf-8", "ignore").
std::string decode_utf8_ignore(std::string_view raw);
// ZIP, OLE compound file or PDF signatures: office or PDF bytes, not text.
bool looks_binary_document(std::string_view raw);

// The plain-text route (pages split at form feeds).
ExtractedDocument extract_text_bytes(std::string_view raw);
// GitHub-flavoured table; empty when every row is blank.
std::string rows_to_markdown(const std::vector<std::vector<std::string>>& rows);

// Renders one image of the document by cross-reference number to PNG bytes.
using PngRenderer = std::function<std::optional<std::string>(int xref)>;
// Replaces the renderer for images (a host's seam); gets the built-in one.
using PngHook = std::function<std::optional<std::string>(int xref, const PngRenderer& builtin)>;

struct PdfOptions {
  bool tables = true;
  bool images = false;
  PngHook png_hook;  // empty: the built-in renderer
  std::string name;  // the file's name as the caller gave it, for errors (empty: none)
};

// Bytes that are no PDF (empty, or with no "%PDF-" header in their first
// 1024 bytes, where readers look for it, and no PDF object the engine could
// recover) raise vt::ValueError naming the file (opts.name, else "the
// document" and its size) and what the bytes hold; a damaged PDF the
// engines cannot read goes to the fallback as before.
ExtractedDocument extract_pdf(std::string_view raw, const PdfOptions& opts = {});
// The text-only fallback: poppler, else the bytes as text.
ExtractedDocument extract_pdf_text_only(std::string_view raw);
ExtractedDocument extract_docx(std::string_view raw);
// Every page's text in file order (poppler), for callers that want a failure
// raised (std::runtime_error) rather than a fallback.
std::vector<std::string> pdf_page_texts(std::string_view raw);
// Picks the route from the file name's suffix and the content type.
ExtractedDocument extract_document(std::string_view filename, std::string_view content_type, std::string_view raw,
                                   const PdfOptions& opts = {});

// One PDF page's tables as markdown, from its ruling lines and character
// boxes (exposed for the tests and the benchmark).
namespace detail {
struct Segment {
  float a0, a1, pos;  // extent along the line, and its fixed coordinate
};
struct CharBox {
  float x, y;  // centre
  char32_t c;
  int line;    // index of the text line the character belongs to
};
std::vector<std::string> tables_from_geometry(std::vector<Segment> horizontal, std::vector<Segment> vertical,
                                              const std::vector<CharBox>& chars);
}  // namespace detail

}  // namespace vt::ingest
