/*
 * Cuts long text by code points rather than bytes, and recognises document keys by whether the
 * paper-recall parser accepts them, so the key format is kept in one place.
 */
#include "core/ai/tools/tool_rules.hpp"

#include "core/memory/paper_recall_service.hpp"
#include "vt/utf8.hpp"

namespace vt::ai::tools {

std::string truncate_text(const std::string& text, std::int64_t max_chars) {
  if (max_chars <= 0) return text;
  const std::size_t cut = vt::text::skip_code_points(text, 0, static_cast<std::size_t>(max_chars));
  // Text of exactly max_chars characters is returned without the marker.
  if (cut >= text.size()) return text;
  return text.substr(0, cut) + std::string(kTruncationMarker);
}

bool is_document_key(std::string_view doc_key) {
  return vt::memory::paper_recall::parse_doc_key(doc_key).has_value();
}

}  // namespace vt::ai::tools
