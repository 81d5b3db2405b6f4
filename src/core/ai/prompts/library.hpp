// The prompt library: the fixed section template, section joining and the
// wording of output contracts. The binding turns the host's records into
// these plain views and back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai/prompts/template.hpp"
#include "vt/json.hpp"

namespace vt::prompts {

// The section template as the module offers it (begins and ends with "\n").
VT_API const std::string& prompt_template_source();
// The template as render() compiles it: dedented and stripped, parsed once.
VT_API const Template& prompt_template();

inline constexpr std::string_view kJsonOnly = "Return valid JSON only.";
inline constexpr std::string_view kJsonContract =
    "Return valid JSON only. Do not include Markdown fences or explanatory prose.";
inline constexpr std::string_view kStrictSchema = "Strictly conform to the provided schema.";
inline constexpr std::string_view kMarkdownContract = "Return Markdown formatted output.";

// Each candidate stripped; blank ones dropped; joined by one empty line.
// (Values that are absent or false are left out by the caller.)
VT_API std::string join_sections(const std::vector<std::string>& candidates);

// An output contract as rendering reads it.
struct ContractView {
  std::string kind;  // str(kind) as stored; empty when the kind is absent or empty
  bool strict = false;
  bool has_schema = false;
  bool schema_is_json = false;    // a map or a list: written as sorted, indented JSON
  vt::json::Value schema_json;    // when schema_is_json
  std::string schema_text;        // str(schema) otherwise
  std::optional<std::string> name;         // str(name) when non-empty
  std::optional<std::string> description;  // the description when non-empty
};

// The kind as rendering compares it: stripped, lower-cased, "text" when empty.
VT_API std::string normalised_kind(std::string_view kind);
VT_API std::string render_output_contract(const ContractView& contract);
// The schema block: "JSON schema:", "<output_schema>", the schema text, "</output_schema>".
VT_API std::string schema_block(const ContractView& contract);

// The formatting sentence an output format adds: "Return valid JSON only."
// for JSON, "Output format: <format>." for any other non-blank one.
VT_API std::optional<std::string> output_format_sentence(const std::optional<std::string>& output_format);
// True when the output format, stripped and upper-cased, is "JSON".
VT_API bool output_format_is_json(const std::optional<std::string>& output_format);

// The seven template fields of a prompt specification.
struct PromptFields {
  std::string role, instruction, formatting_instruction, data;
  std::optional<std::string> final_instruction, context, examples;
};

VT_API std::string render_prompt(const PromptFields& fields);

}  // namespace vt::prompts
