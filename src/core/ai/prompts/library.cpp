/*
 * Builds prompt text from plain C++ values. render_prompt feeds the seven fields to one template
 * that is compiled on first use and shared by later calls. Output contracts take a separate path:
 * the normalised kind picks fixed sentences, and join_sections cleans and joins them. The caller
 * brings the two together by placing the contract's wording in formatting_instruction before it
 * renders.
 */
#include "core/ai/prompts/library.hpp"

#include "core/ai/text_util.hpp"
#include "vt/pytext.hpp"

namespace vt::prompts {

const std::string& prompt_template_source() {
  static const auto* source = new std::string(R"(
<system_role>
{{ role }}
</system_role>
{% if context %}
<context>
{{ context }}
</context>
{% endif %}
<instructions>
{{ instruction }}
</instructions>

<formatting_requirements>
{{ formatting_instruction }}
{% if examples %}
Refer to the following examples for schema structure:
<examples>
{{ examples }}
</examples>
{% endif -%}
</formatting_requirements>

<solicitation_document>
{{ data }}
</solicitation_document>
{% if final_instruction %}
<final_instruction>
{{ final_instruction }}
</final_instruction>
{% endif -%}
)");
  return *source;
}

const Template& prompt_template() {
  // Never deleted, so the returned reference stays valid until the process ends.
  static const auto* compiled = new Template(vt::text::strip(dedent(prompt_template_source())));
  return *compiled;
}

std::string join_sections(const std::vector<std::string>& candidates) {
  std::string out;
  for (const auto& c : candidates) {
    std::string s = vt::ai::text::strip(c);
    // Skipped before the separator is added, so "a", " " and "b" give "a", one empty line and "b".
    if (s.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += s;
  }
  return out;
}

std::string normalised_kind(std::string_view kind) {
  std::string k = vt::ai::text::lower(vt::ai::text::strip(kind));
  // An empty kind counts as "text"; one of blanks is compared as written.
  return kind.empty() ? std::string("text") : k;
}

std::string schema_block(const ContractView& c) {
  std::string text;
  if (c.schema_is_json) {
    vt::json::DumpOptions opts;
    opts.indent = 2;
    // Sorted keys give equal schemas the same text, whatever order their maps were filled in.
    opts.sort_keys = true;
    text = vt::json::dumps(c.schema_json, opts);
  } else {
    text = vt::ai::text::strip(dedent(c.schema_text));
  }
  return "JSON schema:\n<output_schema>\n" + text + "\n</output_schema>";
}

std::string render_output_contract(const ContractView& c) {
  std::vector<std::string> sections;
  if (c.name) sections.push_back("Contract: " + *c.name);
  if (c.description) sections.push_back(vt::ai::text::strip(*c.description));
  const std::string kind = normalised_kind(c.kind);
  if (kind == "json" || kind == "json_object") {
    sections.emplace_back(kJsonContract);
  } else if (kind == "json_schema") {
    sections.emplace_back(kJsonContract);
    // strict and the schema count for this kind alone; the other branches ignore both.
    if (c.strict) sections.emplace_back(kStrictSchema);
    if (c.has_schema) sections.push_back(schema_block(c));
  } else if (kind == "markdown") {
    sections.emplace_back(kMarkdownContract);
  } else if (kind != "text") {
    // Uses the kind as the caller spelled it, so "XML" is not written as "xml".
    sections.push_back("Return output in the requested format: " + c.kind + ".");
  }
  return join_sections(sections);
}

bool output_format_is_json(const std::optional<std::string>& output_format) {
  return output_format && vt::ai::text::upper(vt::ai::text::strip(*output_format)) == "JSON";
}

std::optional<std::string> output_format_sentence(const std::optional<std::string>& output_format) {
  if (!output_format) return std::nullopt;
  // Tested before the general sentence, so " json " gives the fixed wording too.
  if (output_format_is_json(output_format)) return std::string(kJsonOnly);
  if (vt::ai::text::strip(*output_format).empty()) return std::nullopt;
  return "Output format: " + *output_format + ".";
}

std::string render_prompt(const PromptFields& f) {
  auto opt = [](const std::optional<std::string>& v) {
    // An empty string is false like an absent one, so its {% if %} block disappears. The parameter
    // is a reference because the value's text must still belong to f while the template renders.
    return v ? TemplateValue{*v, !v->empty()} : TemplateValue{};
  };
  // In the template's order of first use, so each name matches at once.
  const TemplateVars vars{
      {"role", {f.role, !f.role.empty()}},
      {"context", opt(f.context)},
      {"instruction", {f.instruction, !f.instruction.empty()}},
      {"formatting_instruction", {f.formatting_instruction, !f.formatting_instruction.empty()}},
      {"examples", opt(f.examples)},
      {"data", {f.data, !f.data.empty()}},
      {"final_instruction", opt(f.final_instruction)},
  };
  return prompt_template().render(vars);
}

}  // namespace vt::prompts
