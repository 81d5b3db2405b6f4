// Text helpers, requirement candidates and decision records of document
// ingestion. Pure functions over UTF-8 text; lengths count code points.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::ingest::intake {

// str.splitlines() (no keepends).
std::vector<std::string> splitlines(std::string_view s);
std::string clean_line(std::string_view value);
std::string clean_block(const std::vector<std::string>& lines);
std::vector<std::string> split_paragraphs(std::string_view text);
std::string title_from_text(std::string_view text, std::string_view fallback);
std::string slugify(std::string_view value);
// Whitespace runs to one blank, trimmed.
std::string normalize_text(std::string_view value);
// normalize_text(text)[:limit] (a negative limit counts from the end).
std::string page_excerpt(std::string_view text, std::int64_t limit = 240);
std::string normalize_page_text(std::string_view value);
std::string infer_category(std::string_view text, std::string_view section);
// "[7]" or "[]".
std::string page_numbers_json(std::optional<std::int64_t> page);

struct Candidate {
  std::string id, title, text, evidence, category, section;
};

struct RequirementQuery {
  std::string prefix_source;  // id_prefix, else source_name, else "" (slugified)
  std::optional<std::int64_t> page_number;
};

std::vector<Candidate> extract_requirements(std::string_view text, const RequirementQuery& q);

struct MarkdownSections {
  std::optional<std::string> title;
  std::vector<std::pair<std::string, std::string>> sections;
};
MarkdownSections markdown_sections(std::string_view text);

struct Decision {
  std::string id, title, description, status, context, consequences, requirement_refs_json;
};
// nullopt for blank text.
std::optional<Decision> extract_adr(std::string_view text, std::string_view source_name, std::string_view decision_id);

}  // namespace vt::ingest::intake
